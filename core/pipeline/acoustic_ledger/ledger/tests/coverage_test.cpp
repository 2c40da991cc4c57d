/*
 * Checks whether committed text accounts for the measured speech of a capture, and what that means
 * for its end. Coverage is assessed from speech evidence and committed occurrences, giving a
 * receipt that takes effect on the ledger once recorded. Pending text recoveries count against it
 * until complete decodes span them. The last test combines recorded coverage, pending recoveries
 * and terminal seals into a single answer: sealed, no speech or refused with a reason.
 */
#include "ledger_fixtures.h"

#include <palavo/energy/capture_energy.h>

namespace palavo::ledger {
namespace {

using Kind = SealCoverageStatus::Kind;

// The reach is how far the capture was measured, and it comes back as observed_samples. Speech or
// committed text beyond it makes the assessment unavailable.
energy::AcousticSpeechEvidence speech(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t reach = 1'000,
    std::string producer = "capture_energy")
{
    return measured_speech(std::move(ranges), reach, std::move(producer));
}

using SealCoverage = OnScriptedLedger;

// The text covers [0, 150) of 200 speech samples, so 50 are left and the ratio is 150 / 200 =
// 0.75. The ranges are given out of order on purpose of the check: the result is still one
// uncovered range.
TEST_F(SealCoverage, MeasuredSpeechAgainstCommittedText)
{
    ScriptedWordAdmission::commit_label(ledger, apple(occ(0, 150)), "tekst");
    auto const evidence = speech({ { 100, 200 }, { 0, 100 } });

    auto at_50 = ledger.assess_seal_coverage(take, 1, evidence, 50);
    // The threshold is inclusive: 50 uncovered samples pass at 50 and fail at 49.
    EXPECT_EQ(at_50.status, SealCoverageStatus { Kind::Complete });
    EXPECT_EQ(at_50.speech_samples, 200u);
    EXPECT_EQ(at_50.covered_samples, 150u);
    EXPECT_EQ(at_50.uncovered_speech_ranges, std::vector { occ(150, 200) });
    EXPECT_EQ(at_50.max_uncovered_samples, 50u);
    EXPECT_EQ(at_50.observed_samples, 1'000u);
    EXPECT_EQ(at_50.availability, "observed");
    EXPECT_EQ(at_50.coverage_ratio(), 0.75);
    EXPECT_EQ(ledger.assess_seal_coverage(take, 1, evidence, 49).status, SealCoverageStatus { Kind::Incomplete });
}

// Evidence that cannot be relied on gives Unavailable with a gap, and not a low coverage. A caller
// can thus tell missing measurement from missing text.
TEST_F(SealCoverage, UnavailableMeasurements)
{
    ScriptedWordAdmission::commit_label(ledger, apple(occ(0, 150)), "tekst");
    struct Case {
        char const* what;
        energy::AcousticSpeechEvidence evidence;
        AcousticEvidenceGap gap;
    };
    // Takes the evidence by value, changes that copy and returns it, so each case differs from
    // valid evidence in one respect.
    auto with = [](energy::AcousticSpeechEvidence evidence, auto change) {
        change(evidence);
        return evidence;
    };
    // The last two cases sit one sample over the edge: speech to 201 with a reach of 200, and text
    // to 150 with a reach of 149.
    Case const cases[] = {
        { "another capture's evidence", with(speech({ { 0, 100 } }), [](auto& e) { e.identity.capture_epoch = 2; }), AcousticEvidenceGap::IdentityMismatch },
        { "not observed", with(speech({ { 0, 100 } }), [](auto& e) { e.availability = energy::AcousticAvailability::not_observed(); }), AcousticEvidenceGap::NotObserved },
        { "discontinuous", with(speech({ { 0, 100 } }), [](auto& e) { e.availability = energy::AcousticAvailability::discontinuous(900); }), AcousticEvidenceGap::PartialObservation },
        { "a range of another capture", with(speech({ { 0, 100 } }), [](auto& e) { e.ranges[0].capture_epoch = 2; }), AcousticEvidenceGap::IdentityMismatch },
        { "producer silero", speech({ { 0, 100 } }, 1'000, "silero"), AcousticEvidenceGap::InvalidMeasurement },
        { "an empty range", speech({ { 0, 100 }, { 50, 50 } }), AcousticEvidenceGap::InvalidMeasurement },
        { "speech one sample past the reach", speech({ { 0, 201 } }, 200), AcousticEvidenceGap::PartialObservation },
        { "committed text past the reach", speech({ { 0, 100 } }, 149), AcousticEvidenceGap::PartialObservation },
    };
    for (auto const& c : cases) {
        auto receipt = ledger.assess_seal_coverage(take, 1, c.evidence, 10);
        EXPECT_EQ(receipt.status, (SealCoverageStatus { Kind::Unavailable, c.gap })) << c.what;
        // No partial figures are given. The sample count stays 0 and the observed extent and ratio
        // are absent, while the requested threshold is still reported.
        EXPECT_EQ(receipt.speech_samples, 0u) << c.what;
        EXPECT_FALSE(receipt.observed_samples) << c.what;
        EXPECT_FALSE(receipt.coverage_ratio()) << c.what;
        EXPECT_EQ(receipt.incomplete_threshold_samples, 10u) << c.what;
    }
}

// Text is committed over all of the speech, yet a pending recovery makes it count as uncovered.
// The threshold of 1000 does not help, although only 100 samples are affected.
TEST_F(SealCoverage, PendingRecoveryIsUncovered)
{
    auto const o = occ(0, 150);
    // The occurrence has to be qualified first, because a recovery for an unqualified one is
    // turned down.
    ledger.qualify(evidence_for(o), calibration());
    ScriptedWordAdmission::commit_label(ledger, apple(o), "tekst");
    ASSERT_TRUE(ledger.require_text_recovery(o));
    auto receipt = ledger.assess_seal_coverage(take, 1, speech({ { 0, 100 } }), 1'000);
    EXPECT_EQ(receipt.status, SealCoverageStatus { Kind::Incomplete });
    EXPECT_EQ(receipt.uncovered_speech_ranges, std::vector { occ(0, 100) });

    // A complete decode over it ends the pending state without removing it.
    ledger.record_complete_decode_span(take, 1, 0, 100);
    ledger.record_complete_decode_span(take, 1, 100, 150); // touching spans join
    EXPECT_FALSE(ledger.text_recovery_pending(o));
    EXPECT_TRUE(ledger.state().pending_text_recoveries.contains(o));
    // A threshold of 0 leaves no slack, so Complete means that no speech sample is uncovered any
    // more.
    EXPECT_EQ(ledger.assess_seal_coverage(take, 1, speech({ { 0, 100 } }), 0).status, SealCoverageStatus { Kind::Complete });
}

// A receipt is refused if its own epoch or the epoch of a single listed range is foreign. A
// refusal changes neither the state nor the trail.
TEST_F(SealCoverage, RecordingRefusesAnotherCapture)
{
    ScriptedWordAdmission::commit_label(ledger, apple(occ(0, 150)), "tekst");
    auto receipt = ledger.assess_seal_coverage(take, 1, speech({ { 0, 100 } }), 0);
    auto other = receipt;
    other.capture_epoch = 2;
    // Copied before the refusals so that the whole state can be compared afterwards.
    auto const before = ledger.state();
    EXPECT_FALSE(ledger.record_seal_coverage(other));
    auto foreign_range = receipt;
    foreign_range.uncovered_speech_ranges.push_back(occ(0, 10, 2));
    EXPECT_FALSE(ledger.record_seal_coverage(foreign_range));
    EXPECT_EQ(ledger.state(), before);
    EXPECT_EQ(scripted.trail->count("coverage_recorded"), 0);
    EXPECT_TRUE(ledger.record_seal_coverage(receipt));
    EXPECT_EQ(ledger.latest_seal_coverage(), receipt);
    EXPECT_EQ(scripted.trail->count("coverage_recorded"), 1);
}

TEST(TextRecovery, RequireAndUnrecoveredSpeech)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const o = occ(100, 200);
    auto const before = ledger.state();
    EXPECT_FALSE(ledger.require_text_recovery(o)); // not qualified
    EXPECT_EQ(ledger.state(), before);
    ledger.qualify(evidence_for(o), calibration());
    EXPECT_TRUE(ledger.require_text_recovery(o));
    // Asking again succeeds but adds no second trail event, so repeated calls are harmless to the
    // count.
    EXPECT_TRUE(ledger.require_text_recovery(o));
    EXPECT_EQ(scripted.trail->count("recovery_required"), 1);
    EXPECT_EQ(ledger.pending_text_recoveries(take, 1), std::vector { o });
    EXPECT_TRUE(ledger.pending_text_recoveries(take, 2).empty());

    MutationReceipt const refused { MutationReceipt::Refuse { o, RefuseReasonCode::UnrecoveredSpeech } };
    // The refusal is the normal answer of this call, not a sign that it failed. The second call
    // gives the same receipt and leaves the layer trail at one entry.
    EXPECT_EQ(ledger.note_unrecovered_speech(o), refused);
    EXPECT_EQ(ledger.note_unrecovered_speech(o), refused);
    ASSERT_EQ(ledger.layer_trail().size(), 1u);
    // The entry has no real decode behind it, so its identity is made from the occurrence's start
    // and end, 100 and 200.
    EXPECT_EQ(ledger.layer_trail()[0].observation, (ObservationIdentity { ObservationProducer::Whisper, 100, 200, o }));
}

// Each block uses a fresh ledger, because what has been committed, sealed or recorded decides the
// answer.
TEST(TerminalFinality, Answers)
{
    auto const a = occ(0, 16'000);
    auto const b = occ(20'000, 30'000);
    // Assesses and records in one step, with a reach of 40000 and a threshold of 1000. The lambda
    // returns nothing, as ASSERT_TRUE requires, and a failure inside it does not stop the calling
    // test.
    auto coverage_of = [](AcousticLedger& ledger, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
        ASSERT_TRUE(ledger.record_seal_coverage(ledger.assess_seal_coverage(take, 1, speech(std::move(ranges), 40'000), 1'000)));
    };

    {
        ScriptedLedger scripted;
        coverage_of(scripted.ledger, {});
        // An answer of no speech rests on two facts: recorded coverage with zero speech samples,
        // and a ledger with nothing committed.
        auto finality = scripted.ledger.terminal_finality(take, 1);
        ASSERT_TRUE(finality.no_speech());
        EXPECT_EQ(finality.no_speech()->coverage.speech_samples, 0u);
        // Once something is committed, silence is no longer proof.
        ScriptedWordAdmission::commit_label(scripted.ledger, apple(a), "raz");
        finality = scripted.ledger.terminal_finality(take, 1);
        ASSERT_TRUE(finality.refused());
        EXPECT_EQ(finality.refused()->reason, TerminalFinalityRefusalReason::TerminalReceiptMissing);
        EXPECT_TRUE(finality.refused()->coverage);
    }
    {
        // No coverage receipt at all: the terminal seal alone decides.
        ScriptedLedger scripted;
        make_sealable(scripted, a, "raz");
        ASSERT_TRUE(scripted.ledger.seal_terminal(take, 1));
        auto older = scripted.ledger.terminal_finality(take, 1);
        ASSERT_TRUE(older.sealed());
        EXPECT_EQ(older.sealed()->receipt.occurrences, std::vector { a });

        // An older terminal seal that misses a new occurrence is skipped.
        ASSERT_TRUE(scripted.ledger.qualify(evidence_for(b), calibration()).is_qualified());
        auto finality = scripted.ledger.terminal_finality(take, 1);
        ASSERT_TRUE(finality.refused());
        EXPECT_EQ(finality.refused()->reason, TerminalFinalityRefusalReason::TerminalReceiptMissing);
        EXPECT_FALSE(finality.refused()->coverage);
        scripted.ledger.schedule_frontier(b, { ObservationProducer::Apple });
        scripted.ledger.note_frontier_return(b, ObservationProducer::Apple);
        ScriptedWordAdmission::commit_label(scripted.ledger, apple(b), "dwa");
        // The second seal succeeds once b's scheduled producer has returned and its text is
        // committed. It then lists both occurrences.
        ASSERT_TRUE(scripted.ledger.seal_terminal(take, 1));
        finality = scripted.ledger.terminal_finality(take, 1);
        ASSERT_TRUE(finality.sealed());
        EXPECT_EQ(finality.sealed()->receipt.occurrences, (std::vector { a, b }));
        EXPECT_TRUE(scripted.ledger.terminal_finality(take, 2).refused()); // another capture

        // Incomplete coverage refuses; so does a pending recovery, first.
        coverage_of(scripted.ledger, { { 0, 16'000 }, { 16'000, 40'000 } });
        EXPECT_EQ(scripted.ledger.terminal_finality(take, 1).refused()->reason, TerminalFinalityRefusalReason::CoverageRefused);
    }
    {
        ScriptedLedger scripted;
        scripted.ledger.qualify(evidence_for(a), calibration());
        // Nothing is committed here, so coverage is incomplete too. The pending recovery is the
        // reason reported, which shows that it is looked at before coverage.
        scripted.ledger.require_text_recovery(a);
        coverage_of(scripted.ledger, { { 0, 16'000 } });
        EXPECT_EQ(scripted.ledger.terminal_finality(take, 1).refused()->reason, TerminalFinalityRefusalReason::TextRecoveryPending);
    }
}

} // namespace
} // namespace palavo::ledger
