// `palavo report` with the real speech bridge on read English speech: the
// batch's raw word error rate stays near the bridge's own whole-file answer
// scored the same way. Run alone: every recording is decoded twice.
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/quality/quality_report.h>
#include <palavo/quality/report_batch.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "bridge_answer.h"
#include "cli_tests.h"

namespace {

using namespace palavo::cli::tests;
using palavo::testing::ScopedEnv;

// Lays each recording and its reference text in a day folder under a temporary data folder, where
// the report command picks them up as WAV and TXT pairs. The same recordings then go through
// whole_file_text, and the mean of their word error rates is held against the average that the
// built program writes to report.json.
TEST(ReportSpeech, RawWordErrorRateMatchesTheBridgesWholeFileAnswer)
{
    REQUIRE_LIBRIVOX(all);
    palavo::testing::TempDir data;
    auto day = data / "transcriptions" / "librivox";
    fs::create_directories(day);
    for (auto const& recording : all) {
        fs::copy_file(recording.path, day / fs::path(recording.path).filename());
        palavo::testing::write_file(day / fs::path(recording.path).filename().replace_extension(".txt"), recording.reference_text());
    }
    RealBridge bridge;

    double whole_file = 0;
    for (auto const& recording : all) {
        auto text = whole_file_text(recording.path);
        ASSERT_TRUE(text);
        auto ref = palavo::quality::normalize_for_eval(recording.reference_text());
        auto hyp = palavo::quality::normalize_for_eval(*text);
        whole_file += palavo::quality::word_error_rate(ref.words, hyp.words);
    }
    // A mean over recordings, not over pooled words, so a short recording weighs as much as a long
    // one.
    whole_file /= double(all.size());

    auto out = data / "reports" / "speech";
    // A limit of 0 lifts the default cap, so the whole set is reported; the names without a value
    // clear any cloud settings inherited from the shell.
    auto result = palavo::testing::run_process({ built_program("palavo"), "report", "--skip-cloud", "--skip-formatting", "--limit", "0", "--out", out.string() },
        {}, { "PALAVO_DATA_DIR=" + data.path().string(), "PALAVO_APPLE_STT_LOCALE=en-US", "STT_FILE_ENDPOINT", "STT_FILE_API_KEY" });
    ASSERT_EQ(result.status, 0) << result.err;
    auto report = palavo::quality::read_quality_report(palavo::testing::read_file(out / "report.json"));
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_EQ(report->entries.size(), 5u);
    ASSERT_TRUE(report->summary.avg_raw_wer);
    std::printf("avg raw word error rate: bridge whole file %.3f, palavo report %.3f\n", whole_file, *report->summary.avg_raw_wer);
    // The bound works both ways: a batch that scores better by more than 0.1 fails too.
    EXPECT_NEAR(*report->summary.avg_raw_wer, whole_file, 0.1);
}

} // namespace
