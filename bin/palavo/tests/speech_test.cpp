// `palavo transcribe --apple` with the real speech bridge on read English
// speech: its windows must not cost accuracy against the bridge's own answer
// for each whole file, and standard output holds only the text. Run alone:
// every recording is decoded twice.
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

using palavo::testing::ReadSpeech;
using palavo::testing::ScopedEnv;

std::string binary(char const* name) { return (palavo::testing::binary_dir() / "bin" / name).string(); }

TEST(TranscribeSpeech, WindowedAppleFilesAreNoWorseThanTheBridgesWholeFileAnswer)
{
    auto all = palavo::testing::librivox_recordings();
    if (all.size() != 5)
        GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    palavo::testing::TempDir data;
    ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", binary("palavo-stt-bridge"));
    ScopedEnv no_script("PALAVO_STT_BRIDGE_SCRIPT", std::nullopt);

    double const own = palavo::testing::word_error_rate(all, [](ReadSpeech const& recording) {
        palavo::apple_stt::BridgeRequest request { .command = "transcribe", .locale = "en-US", .audio_path = recording.path,
            .allow_download = false, .deadline_policy = palavo::apple_stt::AppleDeadlinePolicy::WholeFile };
        auto response = palavo::apple_stt::run_bridge_with_timeout(request, std::chrono::seconds(300));
        EXPECT_TRUE(response);
        return response ? response->text : std::string();
    });
    double const windowed = palavo::testing::word_error_rate(all, [&](ReadSpeech const& recording) {
        auto result = palavo::testing::run_process({ binary("palavo"), "transcribe", "--apple", "--no-bus", "--no-truth", recording.path },
            {}, { "PALAVO_DATA_DIR=" + data.path().string(), "PALAVO_APPLE_STT_LOCALE=en-US" });
        EXPECT_EQ(result.status, 0) << result.err;
        // Standard output is the transcript line and nothing else.
        EXPECT_TRUE(!result.out.empty() && result.out.back() == '\n' && result.out.find('\n') == result.out.size() - 1)
            << result.out;
        EXPECT_EQ(result.out.find("engine="), std::string::npos);
        return result.out;
    });
    std::printf("word error rate: bridge whole file %.3f, palavo transcribe --apple %.3f\n", own, windowed);
    EXPECT_LE(windowed, own + 1e-9) << "own " << own << " windowed " << windowed;
}

} // namespace
