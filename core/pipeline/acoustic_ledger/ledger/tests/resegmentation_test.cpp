/*
 * Checks how new words replace committed ones when the word boundaries have changed.
 * resegment_word_slots splits both sides into partitions, each pairing committed slots with the
 * fresh slots that take their place. For such a partition the ledger names the kind of operation,
 * picks the policy that justifies it and, where speech evidence allows, proves that the new pins
 * cover the speech. The policy ends up in the rule id of the operation, and the coverage receipts
 * are stored with that operation.
 */
#include "ledger_fixtures.h"

#include <palavo/acoustic_ledger/resegmentation.h>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
namespace policy = resegmentation_policy;

// Every slot has the same text, so the tests that use this helper can differ in the number and
// position of words alone.
std::vector<WordSlot> words(ObservationIdentity const& observation, Ranges const& ranges)
{
    std::vector<WordSlot> slots;
    for (auto [start, end] : ranges)
        slots.push_back(WordSlot::of(observation, start, end, "słowo"));
    return slots;
}

TEST(Resegmentation, OperationKindFollowsTheShapeOfTheRegrouping)
{
    auto const o = occ(0, 16000);
    ObservationIdentity const apple_obs = apple(o);
    ObservationIdentity const whisper { P::Whisper, 2, 0, o };
    struct Row {
        char const* name;
        Ranges committed;
        Ranges fresh;
        SlotOperationKind kind;
    };
    // More new words than old make a Split and fewer make a Merge. With equal counts, one word
    // keeps Correct if its pins are unchanged, but moving its start from 0 to 100 makes it a
    // Split, and two words placed differently make a Merge.
    Row const rows[] = {
        { "one for one, same pins", { { 0, 8000 } }, { { 0, 8000 } }, SlotOperationKind::Correct },
        { "one for one, moved", { { 0, 8000 } }, { { 100, 8000 } }, SlotOperationKind::Split },
        { "one into two", { { 0, 8000 } }, { { 0, 4000 }, { 4000, 8000 } }, SlotOperationKind::Split },
        { "two into two, placed differently", { { 0, 8000 }, { 8000, 16000 } }, { { 0, 6000 }, { 6000, 16000 } }, SlotOperationKind::Merge },
        { "two into three", { { 0, 8000 }, { 8000, 16000 } }, { { 0, 5000 }, { 5000, 9000 }, { 9000, 16000 } }, SlotOperationKind::Split },
        { "three into two", { { 0, 5000 }, { 5000, 9000 }, { 9000, 16000 } }, { { 0, 8000 }, { 8000, 16000 } }, SlotOperationKind::Merge },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SlotPartition const partition { words(apple_obs, row.committed), words(whisper, row.fresh) };
        EXPECT_EQ(AcousticLedger::regrouping_kind(partition), row.kind);
    }

    // The operation records the policy, replaces the committed words and stands on their sources.
    ScriptedLedger scripted;
    // The boundary between the two words moves from 8000 to 6000. The source ranges in the receipt
    // must be those of the committed words, not of the new ones.
    SlotPartition const partition { words(apple_obs, { { 0, 8000 }, { 8000, 16000 } }), words(whisper, { { 0, 6000 }, { 6000, 16000 } }) };
    auto const receipt = scripted.ledger.regrouping_operation(whisper, partition, policy::pin_coverage);
    EXPECT_EQ(receipt.rule_id, "acoustic_resegmentation/pin-coverage/v1");
    EXPECT_EQ(receipt.sources, partition.committed);
    EXPECT_EQ(receipt.outputs, partition.fresh);
    EXPECT_EQ(receipt.source_ranges, (std::vector { occ(0, 8000), occ(8000, 16000) }));
}

TEST(Resegmentation, PolicyIsTheStrongestProofThenPinsThenContent)
{
    auto const o = occ(0, 16000);
    ObservationIdentity const apple_obs = apple(o);
    ObservationIdentity const whisper { P::Whisper, 2, 0, o };
    // These two words touch at 8000 and fill the range, so any new pin that falls short leaves a
    // visible hole.
    std::vector<WordSlot> const committed { WordSlot::of(apple_obs, 0, 8000, "ala"), WordSlot::of(apple_obs, 8000, 16000, "ma") };
    // New pins that leave [7000, 8000) of the first committed word uncovered.
    std::vector<WordSlot> const gapped { WordSlot::of(whisper, 0, 7000, "ala"), WordSlot::of(whisper, 8000, 16000, "ma") };
    std::vector<WordSlot> const covering { WordSlot::of(whisper, 0, 8000, "ala"), WordSlot::of(whisper, 8000, 16000, "ma") };
    std::vector<WordSlot> const dropping { WordSlot::of(whisper, 0, 7000, "ala") }; // loses "ma": the group is kept
    // With evidence_held, the ledger has speech evidence for this capture before it is asked. The
    // proof holds what the caller has already established, strongest first.
    struct Row {
        char const* name;
        std::vector<WordSlot> fresh;
        RegroupingProof proof;
        bool evidence_held;
        std::string_view policy;
    };
    // The first three rows clear the proof flags one by one, so each shows which policy is next in
    // line. Without a proof, pins that cover the committed words win even though the content
    // matches too. Content decides for pins with a hole, provided that no evidence is held and no
    // word of the group is lost. Otherwise the answer falls back to pin coverage.
    Row const rows[] = {
        { "coverage proven", gapped, { true, true, true }, false, policy::speech_coverage },
        { "retokenising decode", gapped, { false, true, true }, false, policy::decode_window },
        { "every new word's own speech", gapped, { false, false, true }, false, policy::partial_speech },
        { "pins cover, content would align", covering, {}, false, policy::pin_coverage },
        { "pins leave a hole, content aligns", gapped, {}, false, policy::content_preserved },
        { "pins leave a hole, evidence held", gapped, {}, true, policy::pin_coverage },
        { "pins leave a hole, group words kept", dropping, {}, false, policy::pin_coverage },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLedger scripted;
        if (row.evidence_held) {
            // The evidence says that the capture was observed up to sample 16000 and lists no
            // speech ranges. Its presence alone is enough to rule out the content policy.
            energy::AcousticSpeechEvidence evidence;
            evidence.availability = energy::AcousticAvailability::observed(16000);
            evidence.identity = { take, 1 };
            scripted.ledger.record_speech_evidence(evidence);
        }
        EXPECT_EQ(scripted.ledger.resegmentation_policy_for({ committed, row.fresh }, row.proof), row.policy);
    }
}

TEST(Resegmentation, NewWordWithAnOrdinaryTargetLinksToNoOtherCommittedWord)
{
    // "ala" and a merged "ma kota" (two source ranges) are committed; Whisper's "ala" runs 500 samples
    // into "ma kota" but stands on the committed "ala" only.
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const o = occ(0, 12000);
    ObservationIdentity const whisper { P::Whisper, 1, 0, o };
    ObservationIdentity const lexicon { P::Lexicon, 1, 1, o };
    auto const ala = WordSlot::of(whisper, 0, 4000, "ala");
    auto const ma_kota = WordSlot::of(lexicon, 4000, 12000, "ma kota");
    CommittedObservation committed;
    committed.slots = { ala, ma_kota };
    committed.producer = P::Lexicon;
    committed.recompose();
    ScriptedWordAdmission::commit(ledger, lexicon, committed);
    auto& state = ScriptedWordAdmission::mutable_state(ledger);
    // Marks both observations as word-level, as the committed slots come from two different
    // producers.
    state.slotted_observations.insert(whisper);
    state.slotted_observations.insert(lexicon);
    // Without this record "ma kota" would be a plain single slot. The merge gives it the source
    // ranges 4000 to 8000 and 8000 to 12000, on which the new "ma" and "kota" can stand.
    ledger.record_slot_operation({ lexicon, { WordSlot::of(whisper, 4000, 8000, "ma"), WordSlot::of(whisper, 8000, 12000, "kota") }, { ma_kota },
        { occ(4000, 8000), occ(8000, 12000) }, "merge-rule", SlotOperationKind::Merge });

    ObservationIdentity const fresh_obs { P::Whisper, 2, 1, o };
    // "ala" now ends at 4500 where the committed one ended at 4000, so by overlap alone it would
    // touch both committed words and join everything into one group.
    std::vector<WordSlot> const fresh { WordSlot::of(fresh_obs, 0, 4500, "ala"), WordSlot::of(fresh_obs, 4500, 8000, "ma"),
        WordSlot::of(fresh_obs, 8000, 12000, "kota") };
    auto const partitions = ledger.resegment_word_slots({ ala, ma_kota }, fresh, {});
    ASSERT_EQ(partitions.size(), 2u);
    // The overlap of 500 samples does not link the groups, so "ala" stays one for one and "ma
    // kota" is split into two words.
    EXPECT_EQ(partitions[0], (SlotPartition { { ala }, { fresh[0] } }));
    EXPECT_EQ(partitions[1], (SlotPartition { { ma_kota }, { fresh[1], fresh[2] } }));

    // Declared as one group, both committed words take every new word either targets.
    auto const declared = ledger.resegment_word_slots({ ala, ma_kota }, fresh, { { SlotTarget::from(ala), SlotTarget::from(ma_kota) } });
    ASSERT_EQ(declared.size(), 1u);
    EXPECT_EQ(declared[0], (SlotPartition { { ala, ma_kota }, fresh }));
}

TEST(Resegmentation, CoverageProofNeedsEveryGroupSlotCovered)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const o = occ(0, 16000);
    ObservationIdentity const apple_obs = apple(o);
    ObservationIdentity const whisper { P::Whisper, 2, 0, o };
    energy::AcousticSpeechEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(16000);
    evidence.identity = { take, 1 };
    // Each speech range lies inside one committed word, 1000 to 7000 in the first and 9000 to
    // 15000 in the second. The new pins are shorter than the committed words but still contain the
    // speech, and that is what the proof asks for.
    evidence.ranges = { { take, 1, 1000, 7000 }, { take, 1, 9000, 15000 } };
    ledger.record_speech_evidence(evidence);
    SlotPartition const partition { words(apple_obs, { { 0, 8000 }, { 8000, 16000 } }), words(whisper, { { 500, 7500 }, { 8500, 15500 } }) };
    auto receipts = ledger.group_coverage_proof(whisper, partition);
    ASSERT_TRUE(receipts.has_value());
    // One receipt comes back for each of the two words, in their order, so the second one names
    // the speech from 9000 to 15000.
    ASSERT_EQ(receipts->size(), 2u);
    EXPECT_EQ((*receipts)[0].policy, "group-speech-coverage/v1");
    EXPECT_EQ((*receipts)[1].coverage.front().speech, occ(9000, 15000));
    auto const operation = ledger.regrouping_operation(whisper, partition, policy::speech_coverage);
    // The receipts are made before an operation exists. Recording them is the step that ties each
    // to the operation it supports.
    ledger.record_group_speech_coverage(*receipts, operation);
    EXPECT_EQ(ledger.state().group_speech_coverage_receipts.size(), 2u);
    EXPECT_EQ(ledger.state().group_speech_coverage_receipts[0].operation, operation);

    // The second pin now starts at 9500 and misses the speech from 9000 to 9500. The proof holds
    // for the group as a whole, so the covered first word yields no receipt either.
    SlotPartition const short_pins { partition.committed, words(whisper, { { 500, 7500 }, { 9500, 15500 } }) };
    EXPECT_FALSE(ledger.group_coverage_proof(whisper, short_pins).has_value());
}

} // namespace
} // namespace palavo::ledger
