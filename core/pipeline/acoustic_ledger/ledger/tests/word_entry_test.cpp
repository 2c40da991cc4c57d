#include "ledger_fixtures.h"

#include <palavo/acoustic_ledger/normalize_word.h>

#include <limits>

namespace palavo::ledger {
namespace {

using enum ObservationProducer;

struct WordEntry : OnScriptedLedger {
    LedgerState& state = ScriptedWordAdmission::mutable_state(ledger);
    OccurrenceIdentity const owner = occ(16000, 24000);

    ObservationIdentity observation(ObservationProducer producer, std::uint64_t request, std::uint64_t generation = 0,
        OccurrenceIdentity const* where = nullptr)
    {
        return { producer, request, generation, where ? *where : owner };
    }
};

TEST_F(WordEntry, NextObservationFollowsTheProducerHistory)
{
    EXPECT_EQ(ledger.next_word_observation(Whisper, 3, owner), observation(Whisper, 3, 0));
    ledger.note_answered(observation(Whisper, 9, 4));
    EXPECT_EQ(ledger.next_word_observation(Whisper, 3, owner), observation(Whisper, 9, 5));
    // An older answer counts but leaves the latest pair.
    ledger.note_answered(observation(Whisper, 2, 1));
    EXPECT_EQ(state.owner_histories[owner].answers, 2u);
    EXPECT_EQ(state.owner_histories[owner].producers[Whisper].latest_request, 9u);
    EXPECT_EQ(ledger.next_word_observation(Apple, 7, owner), observation(Apple, 7, 0));

    ledger.note_answered(observation(Whisper, 9, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(ledger.next_word_observation(Whisper, 3, owner), std::nullopt); // exhausted: logged, no identity
}

TEST_F(WordEntry, CoveredSpanOnlyWidens)
{
    ledger.note_covered_span(occ(5, 5));
    EXPECT_EQ(state.first_covered_sample, std::nullopt);
    ledger.note_covered_span(occ(100, 200));
    ledger.note_covered_span(occ(50, 150));
    ledger.note_covered_span(occ(120, 130));
    EXPECT_EQ(state.first_covered_sample, 50u);
    EXPECT_EQ(state.last_covered_sample, 200u);
}

TEST_F(WordEntry, ClockLieAtThirtyCharactersASecond)
{
    ledger.set_sample_rate(16000);
    ScriptedWordAdmission::commit_label(ledger, observation(Apple, 1), std::string(15, 'a'));
    EXPECT_FALSE(state.clock_lie_occurrences.contains(owner));
    ScriptedWordAdmission::commit_label(ledger, observation(Whisper, 2), std::string(16, 'a'));
    EXPECT_TRUE(state.clock_lie_occurrences.contains(owner));

    // A slot observed under another occurrence of the capture names the neighbour.
    auto const other = occ(20000, 30000);
    EXPECT_EQ(ledger.replace_neighbour(occ(20000, 30000), { WordSlot::of(observation(Apple, 1, 0, &other), 20000, 24000, "x") }), owner);
    EXPECT_EQ(ledger.replace_neighbour(occ(20000, 30000), { WordSlot::of(observation(Apple, 1), 16000, 24000, "x") }), std::nullopt);
    EXPECT_EQ(ledger.replace_neighbour(occ(24000, 30000), { WordSlot::of(observation(Apple, 1, 0, &other), 20000, 24000, "x") }), std::nullopt);
}

TEST_F(WordEntry, BlankLabelsAndRefusalCounts)
{
    ScriptedWordAdmission::commit_label(ledger, observation(Apple, 1), "dzień dobry");
    auto held = ledger.refuse_replacement(observation(Whisper, 2), " ", RefuseReasonCode::EmptyLabel);
    EXPECT_EQ(held, (MutationReceipt { MutationReceipt::Preserve { owner, Apple } }));
    auto refused = ledger.refuse_replacement(observation(Whisper, 3), " ", RefuseReasonCode::AuthorityConflict);
    EXPECT_EQ(refused, (MutationReceipt { MutationReceipt::Refuse { owner, RefuseReasonCode::AuthorityConflict } }));
    auto kept = ledger.keep_visible_unanchored(observation(Whisper, 4), "dzien", NoAuthorityReason::NoRange);
    EXPECT_TRUE(std::holds_alternative<MutationReceipt::KeepVisibleUnanchored>(kept.value));
    EXPECT_EQ(state.word_adjudication.observations_admitted, 3u);
    EXPECT_EQ(state.kept_visible_unanchored, 1u);
    EXPECT_TRUE(state.answered.contains(observation(Whisper, 4)));
    EXPECT_EQ(ledger.refuse_replayed_range(observation(Whisper, 5), "x"),
        (MutationReceipt { MutationReceipt::Refuse { owner, RefuseReasonCode::ReplayedRangeIdentity } }));
}

TEST_F(WordEntry, AlternativesAndReturnedWords)
{
    auto const w = observation(Whisper, 1, 3);
    ledger.retain_slot_alternative(w, "dom", { WordSlot::of(w, 16000, 20000, "dom") }, "protected_source");
    ledger.retain_slot_alternative(w, "dom", { WordSlot::of(w, 16000, 20000, "dom") }, "protected_source");
    EXPECT_EQ(ledger.slot_alternatives().size(), 1u);

    ledger.retain_rejected_word_pin(w, WordSlot::of(w, 16000, 20000, "dom"));
    ledger.retain_rejected_word_pin(w, WordSlot::of(observation(Whisper, 1, 5), 16000, 20000, "dym"));
    ledger.retain_rejected_word_pin(w, WordSlot::of(observation(Whisper, 1, 4), 16000, 20000, "dum"));
    ASSERT_EQ(state.returned_word_debt[owner].size(), 1u);
    EXPECT_EQ(state.returned_word_debt[owner][0].text, "dym");

    // A decode word one sample past its window is not retained.
    ASSERT_TRUE(ledger.qualify(evidence_for(owner), calibration()).is_qualified());
    WordPin pin { 16000, 20001, "dom" };
    pin.decode_start = 8000;
    pin.decode_end = 20000;
    auto const decode = observation(Whisper, 2);
    ledger.retain_rejected_decode_word(decode, pin);
    EXPECT_FALSE(state.decode_windows.contains(decode));
    pin.sample_end = 20000;
    ledger.retain_rejected_decode_word(decode, pin);
    EXPECT_EQ(state.decode_windows[decode], (std::pair<std::uint64_t, std::uint64_t> { 8000, 20000 }));
    EXPECT_EQ(ledger.slot_alternatives().back().reason, "decode_window_clipped");
}

TEST_F(WordEntry, CoveredRefusedSlotIsRefusedUnderAnEmptyRange)
{
    // A manual word covers the whole refused slot: nothing is owed, the refusal names an empty range at its end.
    auto const manual = observation(ManualHuman, 1);
    CommittedObservation committed;
    committed.slots = { WordSlot::of(manual, 16000, 24000, "dom") };
    committed.producer = ManualHuman;
    committed.recompose();
    state.committed[owner] = committed;
    auto const whisper = observation(Whisper, 4);
    ledger.record_word_slot_refusal(whisper, WordSlot::of(whisper, 18000, 22000, "dym"), true);
    EXPECT_FALSE(state.returned_word_debt.contains(owner));
    auto const& decision = ledger.layer_trail().back();
    EXPECT_EQ(decision.observation.occurrence, occ(22000, 22000));
    EXPECT_EQ(decision.verdict, (MutationReceipt { MutationReceipt::Refuse { occ(22000, 22000), RefuseReasonCode::SlotAdmissionRejected } }));
}

TEST_F(WordEntry, OwnerOfAnOverlappingPin)
{
    auto const a = occ(0, 20000);
    auto const b = occ(8000, 20000);
    auto const c = occ(8000, 16000);
    for (auto const& o : { a, b, c })
        ASSERT_TRUE(ledger.qualify(evidence_for(o), calibration()).is_qualified());
    auto const pin = occ(10000, 14000);
    EXPECT_EQ(ledger.word_owner_index(pin, { a, b, c }), 2u); // same start: the earlier end
    EXPECT_EQ(ledger.word_owner_index(pin, { c, a, c }), 2u); // identical: the later index
    EXPECT_EQ(ledger.word_owner_index(occ(12000, 12000), { a }), std::nullopt);
    EXPECT_EQ(ledger.word_owner_index(occ(15000, 17001), { c }), std::nullopt); // midpoint 16000 is c's end
    EXPECT_EQ(ledger.word_owner_index(pin, { occ(0, 20000, 2) }), std::nullopt);

    using enum OverlapPinClass::Unrouted;
    EXPECT_EQ(ledger.classify_overlap_pin(occ(12000, 22000), 0, 20000, { a, b }, false), OverlapPinClass::unrouted(Ambiguous));
    EXPECT_EQ(ledger.classify_overlap_pin(occ(9000, 10000), 0, 20000, { a, c }, false), OverlapPinClass::unrouted(Ambiguous));
    EXPECT_EQ(ledger.classify_overlap_pin(occ(1000, 2000), 0, 20000, { a, c }, false), OverlapPinClass::member(0));
    EXPECT_EQ(ledger.classify_overlap_pin(occ(1000, 1000), 0, 20000, { a }, false), OverlapPinClass::unrouted(EmptyPin));
    EXPECT_EQ(ledger.classify_overlap_pin(occ(1000, 2000), 0, 20000, { occ(0, 9, 2) }, false), OverlapPinClass::unrouted(NoCandidate));
    EXPECT_EQ(ledger.classify_overlap_pin(pin, 0, 20000, { a, b, c }, true), OverlapPinClass::member(2));
}

TEST(WordLabels, ComposeAndTokens)
{
    WordSlot a;
    a.text = "a";
    WordSlot empty;
    EXPECT_EQ(compose_label({ a, empty }), "a ");
    EXPECT_EQ(compose_label({}), "");
    EXPECT_EQ(acoustic_ledger::normalize_word_token("«Łódź»!"), "Łódź");
    EXPECT_EQ(acoustic_ledger::normalize_word_token("--"), "");
    EXPECT_EQ(acoustic_ledger::normalize_word_token("e-mail"), "e-mail");
}

} // namespace
} // namespace palavo::ledger
