#include "anchor_fixtures.h"

#include <algorithm>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using Range = std::pair<std::uint64_t, std::uint64_t>;

WordPin pin(std::uint64_t start, std::uint64_t end, std::string text, std::optional<Range> window = std::nullopt)
{
    WordPin out(start, end, std::move(text));
    if (window) {
        out.decode_start = window->first;
        out.decode_end = window->second;
    }
    return out;
}

energy::SpeechAnchor anchor(std::uint64_t start, std::uint64_t end, bool live = false)
{
    energy::SpeechAnchor a;
    a.identity = { take, 1 };
    a.sample_start = start;
    a.sample_end = end;
    a.at_live_edge = live;
    return a;
}

energy::SpeechAnchorEvidence anchor_evidence(std::vector<energy::SpeechAnchor> anchors, std::uint64_t reach)
{
    energy::SpeechAnchorEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(reach);
    evidence.identity = { take, 1 };
    evidence.anchors = std::move(anchors);
    return evidence;
}

energy::AcousticSpeechEvidence speech(std::vector<Range> ranges, std::uint64_t reach, std::string producer = "capture_energy")
{
    energy::AcousticSpeechEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(reach);
    evidence.identity = { take, 1 };
    for (auto [start, end] : ranges)
        evidence.ranges.push_back({ take, 1, start, end });
    evidence.producer = std::move(producer);
    return evidence;
}

bool has_alternative(AcousticLedger const& ledger, std::string_view reason)
{
    auto const& held = ledger.slot_alternatives();
    return std::any_of(held.begin(), held.end(), [&](SlotAlternative const& a) { return a.reason == reason; });
}

std::size_t operations_with(AcousticLedger const& ledger, std::string_view rule)
{
    auto const& operations = ledger.slot_operations();
    return std::size_t(std::count_if(operations.begin(), operations.end(), [&](SlotOperationReceipt const& r) { return r.rule_id == rule; }));
}

std::vector<std::string> texts(std::vector<WordSlot> const& slots)
{
    std::vector<std::string> out;
    for (auto const& slot : slots)
        out.push_back(slot.text);
    return out;
}

MutationReceipt refused(OccurrenceIdentity const& occurrence, RefuseReasonCode code)
{
    return { MutationReceipt::Refuse { occurrence, code } };
}

struct WordSlots : ::testing::Test {
    ScriptedLedger scripted;
    AcousticLedger& ledger = scripted.ledger;
    OccurrenceIdentity const owner = occ(0, 48000);

    void SetUp() override
    {
        ledger.set_sample_rate(rate);
        ASSERT_TRUE(ledger.qualify(evidence_for(owner), calibration()).is_qualified());
    }
    static ObservationIdentity of(P producer, OccurrenceIdentity const& occurrence, std::uint64_t request = 1, std::uint64_t generation = 0)
    {
        return { producer, request, generation, occurrence };
    }
};

TEST_F(WordSlots, ALateWordOnASealedOccurrenceIsKeptVisibleAfterTheEarlierLateText)
{
    ScriptedLedger other;
    make_sealable(other, owner);
    ASSERT_TRUE(other.ledger.seal(owner).has_value());
    auto first = other.ledger.admit_word_slots(of(P::Whisper, owner, 2), { pin(100, 200, "ala") });
    EXPECT_EQ(first, (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala", NoAuthorityReason::LateWhisperWordSealedOwner } }));
    auto second = other.ledger.admit_word_slots(of(P::Whisper, owner, 3), { pin(300, 400, "ma"), pin(400, 500, "kota") });
    EXPECT_EQ(second,
        (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala ma kota", NoAuthorityReason::LateWhisperWordSealedOwner } }));
    // Whichever late reason came before, the text accumulates.
    auto cloud = other.ledger.admit_word_slots(of(P::CloudLive, owner, 4), { pin(500, 600, "!") });
    EXPECT_EQ(cloud,
        (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala ma kota !", NoAuthorityReason::LateCloudLiveWordSealedOwner } }));
    EXPECT_EQ(other.ledger.text_of(owner), "dzień dobry");
}

TEST_F(WordSlots, NewWordsAreInsertedAndTheSameIdentityTwiceIsABatchDuplicate)
{
    auto const observation = of(P::Apple, owner);
    auto receipt = ledger.admit_word_slots(observation, { pin(16000, 24000, "ala"), pin(26000, 40000, "ma") });
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Insert { owner } }));
    EXPECT_EQ(texts(ledger.slots_of(owner)), (std::vector<std::string> { "ala", "ma" }));
    auto const before = ledger.slots_of(owner);
    EXPECT_EQ(ledger.admit_word_slots(observation, { pin(16000, 24000, "ola") }), refused(owner, RefuseReasonCode::BatchDuplicate));
    EXPECT_EQ(ledger.slots_of(owner), before);
}

TEST_F(WordSlots, EveryPinCutAtTheLiveEdgeIsDeferredAndTheLabelRejected)
{
    // The voiced stretch [16000, 32000) was still open when the decode ended with it.
    ledger.record_speech_anchor_evidence(anchor_evidence({ anchor(16000, 32000, true) }, 32000));
    auto const cut = occ(0, 32000);
    ASSERT_TRUE(ledger.qualify(evidence_for(cut), calibration()).is_qualified());
    auto const observation = of(P::Whisper, cut);
    auto receipt = ledger.admit_word_slots(observation, { pin(16500, 31000, "kot", Range(0, 32000)) });
    EXPECT_EQ(receipt, refused(cut, RefuseReasonCode::SlotAdmissionRejected));
    auto const& deferred = ledger.state().word_adjudication.deferred_anchor_words;
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].occurrence, cut);
    EXPECT_EQ(deferred[0].target_range, occ(16000, 32000));
    EXPECT_EQ(deferred[0].slot_target, (SlotTarget { observation, 16500, 31000 }));
    ASSERT_FALSE(ledger.word_choices().empty());
    EXPECT_EQ(ledger.word_choices().back().reason, "live_edge_cut_pending");
    EXPECT_FALSE(ledger.word_choices().back().accepted);
    EXPECT_TRUE(has_alternative(ledger, "live_edge_cut_pending"));
    EXPECT_TRUE(ledger.text_recovery_pending(cut));
    EXPECT_EQ(ledger.slots_of(cut), std::vector<WordSlot> {});
}

TEST_F(WordSlots, AnExactWhisperRepeatChangesNothingAndIsSlotCommitted)
{
    ledger.record_speech_anchor_evidence(anchor_evidence({ anchor(16000, 25600), anchor(28800, 41600) }, 48000));
    std::vector<WordPin> const pins { pin(16000, 25600, "ala", Range(0, 48000)), pin(28800, 41600, "ma", Range(0, 48000)) };
    auto first = ledger.admit_word_slots(of(P::Whisper, owner, 1), pins);
    EXPECT_EQ(first, (MutationReceipt { MutationReceipt::Insert { owner } }));
    auto const committed = ledger.slots_of(owner);
    ASSERT_EQ(texts(committed), (std::vector<std::string> { "ala", "ma" }));

    auto const again = of(P::Whisper, owner, 2, 1);
    EXPECT_EQ(ledger.admit_word_slots(again, pins), refused(owner, RefuseReasonCode::ReplayedRangeIdentity));
    EXPECT_EQ(ledger.slots_of(owner), committed);
    EXPECT_TRUE(ledger.state().slotted_observations.contains(again));
    EXPECT_EQ(operations_with(ledger, "speech_anchor_agreement/v2"), 2u);
}

TEST_F(WordSlots, ADictationWitnessMarksTheUnwitnessedWordsAbsent)
{
    auto const committed = of(P::Apple, owner);
    commit_slots(ledger, committed, { word_slot(committed, 1000, 8000, "ala"), word_slot(committed, 30000, 40000, "kota") });
    auto const dictation = of(P::AppleDictation, owner, 5);
    ledger.bind_word_provider(WordProviderBinding::describe({ 7, { take, 1, 0, 16000 } }, "apple_dictation", "apple_dictation",
        "final", "exact_sample_range"));
    ledger.admit_word_slots(dictation, {});
    auto const slots = ledger.slots_of(owner);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].witness, (SlotWitness { SlotWitness::Absent { occ(0, 16000) } }));
    EXPECT_EQ(slots[1].witness, SlotWitness {}); // outside the dictation's range
    EXPECT_EQ(operations_with(ledger, "witness_absence_preserves_speech/v1"), 1u);
}

TEST_F(WordSlots, MeasuredAnchorsWithNoneUnderTheLabelKeepItVisibleWithoutARange)
{
    ledger.record_speech_anchor_evidence(anchor_evidence({ anchor(60000, 70000) }, 80000));
    auto const observation = of(P::Apple, owner);
    auto receipt = ledger.admit_word_slots(observation, { pin(16000, 24000, "ala") });
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala", NoAuthorityReason::NoRange } }));
    EXPECT_TRUE(has_alternative(ledger, "no_measured_speech_under_declaration"));
    EXPECT_EQ(ledger.text_of(owner), std::nullopt);
}

TEST_F(WordSlots, APinPastItsDecodeWindowIsAnsweredAloneOnAFreshObservation)
{
    auto const observation = of(P::Apple, owner);
    auto receipt = ledger.admit_word_slots(observation,
        { pin(16000, 24000, "ala", Range(16000, 24000)), pin(24000, 32001, "ma", Range(24000, 32000)) });
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Insert { owner } }));
    EXPECT_EQ(texts(ledger.slots_of(owner)), (std::vector<std::string> { "ala" }));
    EXPECT_TRUE(has_alternative(ledger, "contradictory_decode_bounds"));
    auto const& decisions = ledger.layer_trail();
    auto const answer = std::find_if(decisions.begin(), decisions.end(), [](LayerDecisionReceipt const& d) {
        return d.candidate_label == "ma";
    });
    ASSERT_NE(answer, decisions.end());
    EXPECT_NE(answer->observation, observation);
    EXPECT_EQ(answer->observation.occurrence, occ(24000, 32001));
    EXPECT_EQ(answer->verdict, refused(occ(24000, 32001), RefuseReasonCode::SlotAdmissionRejected));
}

} // namespace
} // namespace palavo::ledger
