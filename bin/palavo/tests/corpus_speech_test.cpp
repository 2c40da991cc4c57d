// `palavo corpus run` with the real speech bridge (PocketSphinx) on three
// read English recordings: every execution is an "ok" row and the profile's
// mean word error rate stays near the bridge's own whole-file answer on the
// same recordings, both scored by the corpus measure. Run alone: each
// recording is replayed at live pace once and decoded once more whole.
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/quality/accuracy_metrics.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "bridge_answer.h"
#include "cli_tests.h"
#include <nlohmann/json.hpp>

namespace {

using namespace palavo::cli::tests;
using palavo::testing::ScopedEnv;

TEST(CorpusSpeech, ThreeRecordingsAreMeasuredNearTheBridgesWholeFileAnswer)
{
    REQUIRE_LIBRIVOX(all);
    // The three shortest, to keep the live-pace replays brief.
    std::ranges::sort(all, {}, [](auto const& r) { return fs::file_size(r.path); });
    all.resize(3);

    palavo::testing::TempDir home;
    auto const corpus = home / "corpus";
    fs::create_directories(corpus);
    for (auto const& recording : all) {
        auto const name = fs::path(recording.path).filename();
        fs::copy_file(recording.path, corpus / name);
        palavo::testing::write_file(corpus / (name.stem().string() + "_human_transcription.txt"), recording.reference_text() + "\n");
    }

    double whole_file = 0;
    {
        RealBridge bridge;
        for (auto const& recording : all) {
            auto text = whole_file_text(recording.path);
            ASSERT_TRUE(text);
            whole_file += palavo::quality::metrics::word_error_rate(recording.reference_text(), *text);
        }
        whole_file /= double(all.size());
    }

    auto const out = home / "out";
    auto result = palavo::testing::run_process({ built_program("palavo"), "corpus", "run", "--root", corpus.string(), "--out-dir", out.string(),
                                                   "--commit", "abc1234", "--apple-bridge", built_program("palavo-stt-bridge"), "--profiles",
                                                   "apple-layer0", "--language", "en" },
        {},
        { "HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "PALAVO_DATA_DIR=" + (home / "data").string(),
            "XDG_STATE_HOME=" + (home / "state").string(), "PALAVO_APPLE_STT_LOCALE=en-US", "PALAVO_STT_BRIDGE_SCRIPT" });
    ASSERT_EQ(result.status, 0) << result.err;
    auto const report = nlohmann::json::parse(palavo::testing::read_file(out / "profile-apple-layer0.json"));
    ASSERT_EQ(report["rows"].size(), 3u);
    for (auto const& row : report["rows"])
        EXPECT_EQ(row["status"], "ok") << row.dump();
    ASSERT_TRUE(report["mean_wer"].is_number()) << report.dump(2);
    auto const measured = report["mean_wer"].get<double>();
    std::printf("mean word error rate on three recordings: bridge whole file %.3f, corpus run %.3f\n", whole_file, measured);
    EXPECT_NEAR(measured, whole_file, 0.1);
}

} // namespace
