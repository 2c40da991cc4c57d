// `palavo transcribe --apple` with the real speech bridge on read English
// speech: its windows must not cost accuracy against the bridge's own answer
// for each whole file, and standard output holds only the text. Run alone:
// every recording is decoded twice.
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "bridge_answer.h"
#include "cli_tests.h"

namespace {

using namespace palavo::cli::tests;
using palavo::testing::ReadSpeech;
using palavo::testing::ScopedEnv;

TEST(TranscribeSpeech, WindowedAppleFilesAreNoWorseThanTheBridgesWholeFileAnswer)
{
    REQUIRE_LIBRIVOX(all);
    palavo::testing::TempDir data;
    RealBridge bridge;

    double const own = palavo::testing::word_error_rate(all, [](ReadSpeech const& recording) {
        auto text = whole_file_text(recording.path);
        EXPECT_TRUE(text);
        return text.value_or(std::string());
    });
    double const windowed = palavo::testing::word_error_rate(all, [&](ReadSpeech const& recording) {
        auto result = palavo::testing::run_process({ built_program("palavo"), "transcribe", "--apple", "--no-bus", "--no-truth", recording.path },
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

// A newcomer names English on the command line and leaves the configured
// locale alone: the platform is checked for English, and the words are the
// same as with English configured. Without a language the refusal says which
// setting chose the locale.
TEST(TranscribeSpeech, TheNamedLanguageDecidesThePlatformCheck)
{
    REQUIRE_LIBRIVOX(all);
    palavo::testing::TempDir data;
    auto const& recording = all[0];
    auto run = [&](std::vector<std::string> flags, std::vector<std::string> env) {
        std::vector<std::string> args { built_program("palavo"), "transcribe", "--apple", "--no-bus", "--no-truth", "--raw" };
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(recording.path);
        env.insert(env.end(), { "PALAVO_DATA_DIR=" + data.path().string(), "PALAVO_APPLE_STT_BRIDGE=" + built_program("palavo-stt-bridge"),
                                  "PALAVO_STT_BRIDGE_SCRIPT" });
        return palavo::testing::run_process(args, {}, env);
    };
    auto named = run({ "-l", "en-US" }, { "PALAVO_APPLE_STT_LOCALE" });
    EXPECT_EQ(named.status, 0) << named.err;
    auto configured = run({}, { "PALAVO_APPLE_STT_LOCALE=en-US" });
    EXPECT_EQ(configured.status, 0) << configured.err;
    EXPECT_EQ(palavo::testing::scored_words(named.out), palavo::testing::scored_words(configured.out));
    EXPECT_FALSE(palavo::testing::scored_words(named.out).empty());

    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> env;
        std::string said;
    } const refusals[] = {
        { {}, { "PALAVO_APPLE_STT_LOCALE" }, "speech platform absent: bridge does not serve locale 'pl-PL' (the default; set PALAVO_APPLE_STT_LOCALE or name a language)" },
        { { "-l", "en-US" }, { "PALAVO_APPLE_STT_LOCALE=pl-PL" }, "speech platform absent: bridge does not serve locale 'pl-PL' (set by PALAVO_APPLE_STT_LOCALE)" },
        { { "-l", "de-DE" }, { "PALAVO_APPLE_STT_LOCALE" }, "speech platform absent: bridge does not serve locale 'de-DE' (the requested language)" },
    };
    for (auto const& c : refusals) {
        auto refused = run(c.flags, c.env);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
    }
}

} // namespace
