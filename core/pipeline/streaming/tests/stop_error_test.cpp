/*
 * Pins the messages of the errors a stop can end with, and what survives copying them. A StopError
 * wraps a plain error, an archive error, a refused seal or a stop failure, and a stop failure
 * holds further StopErrors through shared pointers. The tests build each one by hand, compare its
 * text word for word and, for copies, check the kind and the fields as well as the text.
 */
#include <palavo/streaming/stop_error.h>

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::streaming;

namespace {

StopError plain(std::string message) { return StopError(Error(std::move(message))); }

} // namespace

TEST(CaptureStopFailure, DisplaysTheKeptWavOrItsAbsenceAndTheTaskFailure)
{
    struct Case {
        std::optional<fs::path> path;
        bool task_failed;
        std::string expected;
    };
    Case const cases[] = {
        { std::nullopt, false, "capture processing failed: drain timed out; no finalized WAV receipt" },
        { fs::path("/takes/a.wav"), false, "capture processing failed: drain timed out; source WAV retained at /takes/a.wav" },
        { fs::path("/takes/a.wav"), true,
            "capture processing failed: drain timed out; source WAV retained at /takes/a.wav; transcription task also failed: bridge exited" },
    };
    // The cause comes first, then the WAV or its absence, then the task failure when there is one.
    for (auto const& c : cases) {
        CaptureStopFailure failure;
        failure.audio_path = c.path;
        failure.cause = share(plain("drain timed out"));
        if (c.task_failed)
            failure.task_failure = share(plain("bridge exited"));
        EXPECT_EQ(StopError(failure).to_string(), c.expected);
    }
}

TEST(TerminalSealRefused, DisplaysTheReasonWithTheCoverageFigures)
{
    TerminalSealRefused refused;
    refused.finality.reason = TerminalFinalityReason::TextRecoveryPending;
    // No coverage receipt is set yet, so the message ends at the reason.
    EXPECT_EQ(refused.to_string(), "terminal transcript refused: text_recovery_pending");

    ledger::SealCoverageReceipt coverage;
    coverage.covered_samples = 100;
    coverage.speech_samples = 400;
    coverage.max_uncovered_samples = 300;
    coverage.incomplete_threshold_samples = 240;
    refused.finality.reason = TerminalFinalityReason::CoverageRefused;
    refused.finality.coverage = coverage;
    EXPECT_EQ(refused.to_string(), "terminal transcript refused: coverage_refused (100/400 samples covered; measured max gap 300; threshold 240)");
    // The receipt is still set from the step before: the figures follow whenever there is one,
    // also under another reason.
    refused.finality.reason = TerminalFinalityReason::TerminalReceiptMissing;
    EXPECT_TRUE(refused.to_string().starts_with("terminal transcript refused: terminal_receipt_missing ("));
}

TEST(CopyStopError, KeepsArchiveErrorsAndStopFailuresAndFlattensTheRest)
{
    audio::CaptureArchiveError archive;
    archive.message = "spill sample accounting does not cover the captured take";
    archive.captured = 150;
    archive.written = 100;
    auto archive_copy = copy_stop_error(StopError(archive));
    // The copy keeps its kind, so a caller can still read the sample counts and needn't parse the
    // text.
    ASSERT_TRUE(archive_copy.as_archive_error());
    EXPECT_EQ(archive_copy.as_archive_error()->captured, 150u);
    EXPECT_EQ(archive_copy.to_string(), StopError(archive).to_string());

    Error chained("open x");
    chained.context("finalize take");
    auto flat = copy_stop_error(StopError(chained));
    ASSERT_TRUE(flat.as_error());
    // The context and the message collapse into one entry that holds the whole text, so the text
    // survives but the separate links don't.
    EXPECT_EQ(flat.as_error()->chain().size(), 1u);
    EXPECT_EQ(flat.to_string(), "finalize take: open x");

    CaptureStopFailure inner;
    inner.session_id = "s";
    inner.capture_epoch = 3;
    inner.audio_path = "/takes/t.wav";
    inner.cause = share(StopError(chained));
    inner.task_failure = share(StopError(archive));
    StopError original(inner);
    original.context("stop");
    auto copy = copy_stop_error(original);
    auto const* failure = copy.as_stop_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->session_id, "s");
    EXPECT_EQ(failure->capture_epoch, 3u);
    EXPECT_EQ(failure->audio_path, fs::path("/takes/t.wav"));
    // The cause is a new object, not a second pointer to the original's.
    EXPECT_NE(failure->cause.get(), inner.cause.get());
    EXPECT_EQ(failure->cause->as_error()->chain().size(), 1u);
    // Copying goes down into the failure: the nested archive error keeps its kind while the nested
    // plain error above is flattened.
    EXPECT_TRUE(failure->task_failure->as_archive_error());
    EXPECT_EQ(copy.to_string(), original.to_string());
    // The context added to the outer error leads the text, so copying keeps it along with the
    // failure's fields.
    EXPECT_TRUE(copy.to_string().starts_with("stop: capture processing failed: finalize take: open x; source WAV retained at /takes/t.wav"));
}
