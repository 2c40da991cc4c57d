// `palavo replay` with the real speech bridge (PocketSphinx) on read English
// speech: two live-pace runs of one take recognise the same text. Run alone:
// each run takes as long as the recording.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>

#include "bridge_answer.h"

namespace {

TEST(ReplaySpeech, TwoRunsOfARecordingWithTheRealRecogniserAgree)
{
    auto const jfk = palavo::testing::shared_data("audio/jfk.wav");
    if (!jfk)
        GTEST_SKIP() << "the reference recording jfk.wav is missing";
    palavo::testing::TempDir home;
    auto const bin = palavo::testing::binary_dir() / "bin";
    // Seal-ledger admission needs a calibrated device, which a file has not:
    // the direct transcript is what the recogniser's words reach here.
    auto result = palavo::testing::run_process({ (bin / "palavo").string(), "replay", jfk->string(), "--ledger", "off", "--runs", "2", "--json" },
        {},
        { "HOME=" + home.path().string(), "PALAVO_DATA_DIR=" + (home / "data").string(), "XDG_STATE_HOME=" + (home / "state").string(),
            "PALAVO_APPLE_STT_BRIDGE=" + (bin / "palavo-stt-bridge").string(), "PALAVO_STT_BRIDGE_SCRIPT", "PALAVO_APPLE_STT_LOCALE=en-US" });
    ASSERT_EQ(result.status, 0) << result.err;
    auto const receipt = nlohmann::ordered_json::parse(result.out);
    ASSERT_EQ(receipt["runs"].size(), 2u);
    EXPECT_EQ(receipt["runs_agree"], true) << receipt["runs"].dump(2);
    auto const text = receipt["runs"][0]["text"].get<std::string>();
    EXPECT_FALSE(text.empty());
    // The recogniser's words, lower-cased as it gives them.
    EXPECT_TRUE(std::ranges::none_of(text, [](unsigned char c) { return c >= 'A' && c <= 'Z'; })) << text;
    EXPECT_GE(receipt["runs"][0]["elapsed_seconds"].get<double>(), 11.0); // live pace

    // The words: as good as the bridge's own answer for the whole file.
    auto const reference = palavo::testing::scored_words(
        "and so my fellow americans ask not what your country can do for you ask what you can do for your country");
    auto const rate = [&](std::string const& said) {
        return double(palavo::testing::word_edit_distance(reference, palavo::testing::scored_words(said))) / double(reference.size());
    };
    palavo::cli::tests::RealBridge bridge;
    auto const own = palavo::cli::tests::whole_file_text(jfk->string());
    ASSERT_TRUE(own);
    EXPECT_LE(rate(text), rate(*own) + 0.1) << "replay: " << text << "\nbridge: " << *own;
}

} // namespace
