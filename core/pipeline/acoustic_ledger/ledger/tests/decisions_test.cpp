/*
 * Checks what the ledger writes down about its decisions: trail entries and their links, clock-lie
 * flags, counters, and the receipts returned when a replacement is refused. A test builds a
 * ScriptedLedger, feeds it evidence, commits or decisions, and reads the outcome back from the
 * trail, the state or the conservation counters. What a decision records depends on the calls
 * before it, so the order of calls is part of the test input. Commits go through
 * ScriptedWordAdmission, and such a commit puts an insert decision on the trail ahead of those the
 * test records itself.
 */
#include "ledger_fixtures.h"

namespace palavo::ledger {
namespace {

MutationReceipt insert(OccurrenceIdentity const& o) { return { MutationReceipt::Insert { o } }; }
MutationReceipt refuse(OccurrenceIdentity const& o, RefuseReason reason) { return { MutationReceipt::Refuse { o, reason } }; }

TEST(LayerDecisions, PredecessorsSerialsAndIds)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const a = occ(0, 100);
    auto const b = occ(100, 200);
    ledger.record_layer_decision(apple(a), "raz dwa", insert(a));
    // a is not qualified yet, so its first decision has no evidence behind it. The check has to
    // stand before qualify; the decision on a made after that call, ordinal 2, is backed.
    EXPECT_FALSE(ledger.layer_trail()[0].is_evidence_backed());
    ledger.qualify(evidence_for(a), calibration());
    ledger.record_layer_decision(apple(b), "inne", insert(b));
    ObservationIdentity lexicon { ObservationProducer::Lexicon, 9, 3, a };
    ledger.record_layer_decision(lexicon, "raz  dwa", refuse(a, RefuseReasonCode::EmptyLabel));

    auto const& trail = ledger.layer_trail();
    ASSERT_EQ(trail.size(), 3u);
    EXPECT_FALSE(trail[0].predecessor_ordinal);
    EXPECT_EQ(trail[2].predecessor_ordinal, 0u); // b's decision came in between
    // The id joins the layer, the observation's request 9 and generation 3, and the decision's
    // ordinal 2, so two decisions about one observation still get different ids.
    EXPECT_EQ(trail[2].receipt_id, "retained_text-9-3-2");
    EXPECT_EQ(trail[2].layer(), "retained_text");
    // A run of spaces counts as one break: the double space in the label leaves no empty token
    // between the words.
    EXPECT_EQ(trail[2].candidate_tokens, (std::vector<std::string> { "raz", "dwa" }));
    EXPECT_TRUE(trail[2].is_evidence_backed());
    EXPECT_EQ(trail[2].serials[0], *ledger.serial_of(a));
    EXPECT_EQ(ledger.layer_trail_for(a).size(), 2u);
    // The history holds trail ordinals, not a count of its own, so b's decision shows up as the
    // missing 1.
    EXPECT_EQ(ledger.state().owner_histories.at(a).decision_ordinals, (std::vector<std::size_t> { 0, 2 }));
}

TEST(LayerDecisions, ClockLieCountsCodePoints)
{
    struct Case {
        char const* what;
        std::string label;
        bool refuse;
        std::optional<std::uint32_t> rate;
        bool expected;
    };
    std::string polish;
    for (int i = 0; i < 30; ++i)
        polish += "ż"; // 30 characters, 60 bytes
    // The occurrence spans 16,000 samples, one second at 16 kHz, so a label's length is also its
    // rate per second. Only more than 30 is a lie: 31 is flagged, 30 is not. With the rate absent
    // or zero there is no duration to divide by, and no flag is raised.
    Case const cases[] = {
        { "31 characters in one second", std::string(31, 'a'), false, 16'000, true },
        { "exactly 30 per second", std::string(30, 'a'), false, 16'000, false },
        { "refused label", std::string(31, 'a'), true, 16'000, false },
        { "no sample rate", std::string(31, 'a'), false, std::nullopt, false },
        { "zero sample rate", std::string(31, 'a'), false, 0, false },
        { "30 two-byte characters", polish, false, 16'000, false },
    };
    for (auto const& c : cases) {
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        // The rate has to be set before the commit, because the commit's own insert decision is
        // already judged for a clock lie.
        ledger.set_sample_rate(c.rate);
        auto const o = occ(16'000, 32'000);
        CommittedObservation committed = CommittedObservation::from_label(apple(o), c.label);
        // Commit (one insert decision), then decide once more.
        ScriptedWordAdmission::commit(ledger, apple(o), committed);
        ledger.record_layer_decision(apple(o, 1), c.label, c.refuse ? refuse(o, RefuseReasonCode::AuthorityConflict) : insert(o));
        EXPECT_EQ(ledger.layer_trail().back().clock_lie, c.expected) << c.what;
        // (The committing decision before it was an insert: only the refusal's own flag is asked.)
        if (!c.refuse) {
            EXPECT_EQ(ledger.state().clock_lie_occurrences.contains(o), c.expected) << c.what;
        }
    }
}

TEST(LayerDecisions, ClockLieBlocker)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    ledger.set_sample_rate(16'000);
    auto const fast = occ(0, 1'600); // 0.1 s
    ScriptedWordAdmission::commit_label(ledger, apple(fast), "zdecydowanie za długo"); // 210 characters a second
    ASSERT_TRUE(ledger.state().clock_lie_occurrences.contains(fast));

    // A wider occurrence whose text holds a word of the fast one's capture, taken from another occurrence.
    auto const wide = occ(0, 16'000);
    // Five characters in one second are far below the limit, so wide is no clock lie itself and
    // its blocker has to be found in another occurrence.
    CommittedObservation committed = CommittedObservation::from_label(apple(wide), "słowo");
    // Samples 800 to 1,600 lie inside fast's 0 to 1,600, and the slot now names an occurrence
    // other than wide. That overlap is what leads the refusal below to fast.
    committed.slots[0].observation.occurrence = occ(800, 1'600);
    ScriptedWordAdmission::commit(ledger, apple(wide), committed);
    ledger.record_layer_decision(apple(wide, 1), "x", refuse(wide, RefuseReasonCode::ClockLie));
    EXPECT_EQ(ledger.layer_trail().back().clock_lie_blocker, fast);
    // A given blocker is kept as given.
    ledger.record_layer_decision(apple(wide, 2), "x", refuse(wide, RefuseReasonCode::ClockLie), occ(5, 6));
    EXPECT_EQ(ledger.layer_trail().back().clock_lie_blocker, occ(5, 6));

}

TEST(LayerDecisions, CountersByVerdict)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const o = occ(0, 100);
    // Keeping an unanchored label visible is not a mutating decision, and its reason is counted in
    // the same map as the refusal reasons: two of these give 2 beside the single empty label.
    MutationReceipt const kept { MutationReceipt::KeepVisibleUnanchored { o, "x", NoAuthorityReason::NoMeasuredSpeech } };
    ledger.record_layer_decision(apple(o), "x", kept);
    ledger.record_layer_decision(apple(o, 1), "x", kept);
    ledger.record_layer_decision(apple(o, 2), "", refuse(o, RefuseReasonCode::EmptyLabel));
    auto conservation = ledger.conservation();
    EXPECT_EQ(conservation.decisions_recorded, 3u);
    EXPECT_EQ(conservation.mutating_decisions, 0u);
    EXPECT_EQ(conservation.refusals_by_reason, (std::map<std::string, std::uint64_t> { { "empty_label", 1 }, { "no_measured_speech", 2 } }));
    ledger.record_layer_decision(apple(o, 3), "x", insert(o));
    EXPECT_EQ(ledger.conservation().mutating_decisions, 1u);
}

TEST(WordAdmissionBridge, RefusalsAreDecisionsWithTheStagedInput)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    ledger.set_sample_rate(16'000);
    auto const o = occ(0, 16'000);
    ObservationIdentity const whisper { ObservationProducer::Whisper, 4, 0, o };

    // Nothing committed: a refusal.
    auto receipt = ledger.refuse_replacement(whisper, "", RefuseReasonCode::SlotAdmissionRejected);
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Refuse { o, RefuseReasonCode::SlotAdmissionRejected } }));
    ASSERT_EQ(scripted.trail->decision_inputs.size(), 1u);
    auto const& input = scripted.trail->decision_inputs[0];
    ASSERT_TRUE(input && input->non_mutating);
    EXPECT_EQ(input->capture_rate_hz, 16'000u);
    EXPECT_FALSE(ledger.state().pending_admission); // taken by the decision
    EXPECT_TRUE(ledger.state().answered.contains(whisper));
    EXPECT_EQ(ledger.state().revision, 1u);

    // Committed text is held against a blank label.
    ScriptedWordAdmission::commit_label(ledger, apple(o), "dzień");
    // The label matters as well as the reason code. Blank text leaves the committed word standing
    // and names its producer, Apple; the same code with real text comes back as a plain refusal.
    receipt = ledger.refuse_replacement({ ObservationProducer::Whisper, 4, 1, o }, " ", RefuseReasonCode::EmptyLabel);
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Preserve { o, ObservationProducer::Apple } }));
    receipt = ledger.refuse_replacement({ ObservationProducer::Whisper, 4, 2, o }, "inne", RefuseReasonCode::EmptyLabel);
    EXPECT_TRUE(std::holds_alternative<MutationReceipt::Refuse>(receipt.value));

    // Owner history: latest pair only moves forward.
    auto const& history = ledger.state().owner_histories.at(o);
    EXPECT_EQ(history.producers.at(ObservationProducer::Whisper).latest_generation, 2u);
    // Generation is compared before request: request 9 is above 4, but generation 1 is behind 2,
    // so the latest pair stays as it was. The answer is still counted, the fifth after three
    // refusals and one commit.
    ledger.note_answered({ ObservationProducer::Whisper, 9, 1, o });
    EXPECT_EQ(ledger.state().owner_histories.at(o).producers.at(ObservationProducer::Whisper).latest_request, 4u);
    EXPECT_EQ(ledger.state().owner_histories.at(o).answers, 5u);

    // Without a trail nothing is staged and no decision record is built.
    scripted.trail->enabled = false;
    // Decisions were already counted above, so the next refusal is compared with this number.
    // Qualification and frontier events had no earlier cause in this test and can be compared with
    // zero.
    auto const decisions_seen = scripted.trail->count("decision");
    ledger.record_non_mutating_input(whisper, { TrailNonMutatingInput::Refuse { RefuseReasonCode::ClockLie } });
    EXPECT_FALSE(ledger.state().pending_admission);
    ledger.refuse_replacement({ ObservationProducer::Whisper, 4, 3, o }, "x", RefuseReasonCode::ClockLie);
    EXPECT_EQ(scripted.trail->count("decision"), decisions_seen);
    ledger.qualify(evidence_for(o), calibration());
    ledger.schedule_frontier(o, { ObservationProducer::Apple });
    EXPECT_EQ(scripted.trail->count("qualification") + scripted.trail->count("frontier"), 0);
}

} // namespace
} // namespace palavo::ledger
