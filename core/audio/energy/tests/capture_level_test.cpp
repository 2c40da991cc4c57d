/*
 * Checks the receipt that CaptureLevelAccumulator builds from pushed blocks, and the helpers
 * around it: the median in dB, the low threshold read from the environment and the naming of the
 * capture path. Control runs from push_samples through finalize, which takes the path details and
 * returns the receipt, to emit_capture_level_receipt, which sends a warning event for a low
 * receipt and none for a healthy one. The threshold variable and the published capture path are
 * state of the whole process, so tests that depend on them pin the variable with ScopedEnv or
 * publish the path in a child process.
 */
#include <palavo/energy/capture_level.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/testing/testing.h>

using namespace palavo::energy;
using palavo::testing::ScopedEnv;

namespace {

constexpr float neg_inf = -std::numeric_limits<float>::infinity();

std::vector<float> level_block(std::size_t n, float value) { return std::vector<float>(n, value); }

// Keeps a copy of each event it receives, so a test can count and inspect them after the emit call
// returns.
struct RecordingSink final : palavo::pipeline::EventSink {
    std::vector<palavo::pipeline::EngineEvent> events;
    void on_event(palavo::pipeline::EngineEvent const& event) override { events.push_back(event); }
};

} // namespace

TEST(CaptureLevel, PureDigitalSilenceIsLowAndWarns)
{
    // Holds the variable unset while the test runs, so a value from the developer's shell cannot
    // shift the default threshold of -52 dB checked below.
    ScopedEnv env("PALAVO_CAPTURE_LEVEL_LOW_DB", std::nullopt);
    auto owner = CaptureEnergyOwner::bind("take", 1);
    auto acc = CaptureLevelAccumulator::bound_to_at_rate(owner, 48000).value();
    for (int i = 0; i < 10; ++i)
        acc.push_samples(level_block(480, 0.0f));
    auto receipt = acc.finalize(CapturePathMeta::from_open_path(48000, 1, "USB Mic"));

    EXPECT_EQ(receipt.code, "capture_level_receipt");
    EXPECT_EQ(receipt.sample_count, 4800u);
    EXPECT_EQ(receipt.digital_zero_samples, 4800u);
    EXPECT_EQ(receipt.active_speech_samples, 0u);
    EXPECT_EQ(receipt.active_speech_median_db, neg_inf);
    EXPECT_EQ(receipt.noise_floor_db, neg_inf);
    EXPECT_EQ(receipt.all_audio_median_db, neg_inf);
    EXPECT_EQ(receipt.peak_db, neg_inf);
    // Speech and noise floor are both minus infinity here, and their difference is not a number.
    // The ratio is therefore absent, and the log line leaves the field out instead of printing it.
    EXPECT_FALSE(receipt.snr_db);
    EXPECT_EQ(receipt.threshold_db, -52.0f);
    EXPECT_TRUE(receipt.low);
    EXPECT_EQ(receipt.quality(), "low");
    EXPECT_EQ(receipt.log_fields().find("snr_db"), std::string::npos);
    EXPECT_NE(receipt.log_fields().find("active_speech_median_db=-inf"), std::string::npos);

    RecordingSink sink;
    emit_capture_level_receipt(sink, receipt);
    ASSERT_EQ(sink.events.size(), 1u);
    // get_if gives a null pointer when the event holds another kind, so this has to be checked
    // before the fields are read.
    auto const* warning = sink.events[0].get_if<palavo::pipeline::events::Warning>();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->code, "capture_level_low");
    EXPECT_EQ(warning->message,
        "active_speech_median_db=-inf threshold_db=-52.0 all_audio_median_db=-inf peak_db=-inf samples=4800 "
        "digital_zero=4800 clip=0 dropout=0 device=USB Mic rate=48000 ch=1");
}

TEST(CaptureLevel, HealthySpeechOnlyLogs)
{
    ScopedEnv env("PALAVO_CAPTURE_LEVEL_LOW_DB", std::nullopt);
    // An accumulator can also run without an owner; the receipt then comes from the pushed samples
    // alone.
    CaptureLevelAccumulator acc;
    acc.push_samples(level_block(480, 0.00005f)); // quiet
    acc.push_samples(level_block(480, 0.1f));     // voiced
    acc.push_samples(level_block(480, 0.995f));   // voiced, clipping
    auto receipt = acc.finalize(CapturePathMeta::from_open_path(16000, 1, std::nullopt));
    // The quieter of the two voiced levels, 0.1, is -20 dB, far above the threshold of -52 dB.
    EXPECT_FALSE(receipt.low);
    ASSERT_TRUE(receipt.snr_db);
    EXPECT_NEAR(*receipt.snr_db, receipt.active_speech_median_db - receipt.noise_floor_db, 1e-4);
    EXPECT_EQ(receipt.clipping_samples, 480u);
    // Clipping lowers the quality without making the receipt low, and only a low one leads to a
    // warning, so the sink stays empty.
    EXPECT_EQ(receipt.quality(), "degraded");
    RecordingSink sink;
    emit_capture_level_receipt(sink, receipt);
    EXPECT_TRUE(sink.events.empty());
}

TEST(CaptureLevel, DropoutsCountDeadBlocksBeforeVoicedAfterSpeech)
{
    struct Case {
        std::vector<float> blocks;
        std::uint64_t dropouts;
    };
    // Dead blocks after speech are held as pending and are counted only once a voiced block
    // follows. In the first case blocks 2 and 3 wait until block 4 confirms both, while block 0
    // has no speech before it.
    std::vector<Case> cases {
        { { 0.0f, 0.1f, 0.0f, 0.0f, 0.1f }, 2 },      // leading dead block does not count
        { { 0.1f, 0.0f, 0.00005f, 0.0f, 0.1f }, 1 },  // a quiet block cancels the pending count
        { { 0.1f, 0.0f, 0.0f }, 0 },                  // trailing dead blocks never count
    };
    for (auto const& c : cases) {
        CaptureLevelAccumulator acc;
        for (float level : c.blocks)
            acc.push_samples(level_block(160, level));
        EXPECT_EQ(acc.dropout_blocks(), c.dropouts);
    }
}

TEST(CaptureLevel, MedianDb)
{
    std::vector<float> two { 0.001f, 0.01f };
    // With an even count the two middle values are averaged as amplitudes, before the change to
    // dB: (0.001 + 0.01) / 2 = 0.0055, about -45.2 dB. Averaging -60 and -40 dB would give -50
    // instead.
    EXPECT_NEAR(median_db(two), 20.0f * std::log10(0.0055f), 1e-4);
    EXPECT_NEAR(median_db(two), -45.2f, 0.05f);
    EXPECT_EQ(median_db({}), neg_inf);
    std::vector<float> zero { 0.0f };
    EXPECT_EQ(median_db(zero), neg_inf);
    // The values are out of order, so the middle one, 0.1, is found only after sorting.
    std::vector<float> odd { 0.1f, 1.0f, 0.01f };
    EXPECT_NEAR(median_db(odd), -20.0f, 1e-4);
}

TEST(CaptureLevel, LowThresholdFromEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        float expected;
    };
    // Space around the number is ignored, but the rest must be a finite negative number from start
    // to end. Everything else, such as zero, a positive value or a trailing unit, falls back to
    // -52.
    std::vector<Case> cases {
        { " -45.5 ", -45.5f }, { "\t-60\n", -60.0f }, { "0", -52.0f }, { "12", -52.0f }, { "loud", -52.0f },
        { "-inf", -52.0f }, { "-40dB", -52.0f }, { std::nullopt, -52.0f },
    };
    for (auto const& c : cases) {
        ScopedEnv env("PALAVO_CAPTURE_LEVEL_LOW_DB", c.value);
        EXPECT_EQ(capture_level_low_db(), c.expected) << c.value.value_or("(unset)");
    }
}

TEST(CaptureLevel, CapturePathNames)
{
    EXPECT_EQ(CapturePathMeta::from_open_path(48000, 0, "  Mic  ").device, "Mic");
    // A channel count of 0 becomes 1.
    EXPECT_EQ(CapturePathMeta::from_open_path(48000, 0, "  ").channels, 1);
    // The fourth argument stands in when the device name is blank; if it is blank or absent too,
    // the name is system_default.
    EXPECT_EQ(CapturePathMeta::from_open_path(48000, 2, "   ", "Studio In").device, "Studio In");
    EXPECT_EQ(CapturePathMeta::from_open_path(48000, 2, "   ").device, "system_default");
    EXPECT_EQ(CapturePathMeta::from_open_path(48000, 2, std::nullopt, " ").device, "system_default");

    // Publishing a path changes what resolve returns for the rest of the process, so it happens in
    // a child and cannot leak into other tests. The child reports through its exit status, with a
    // different number for each failed step.
    int status = palavo::testing::run_in_child([] {
        // Without a published path, resolve is from_open_path.
        if (CapturePathMeta::resolve(16000, 1, std::nullopt).device != "system_default")
            return 1;
        publish_open_capture_path({ "Built-in", 44100, 2 });
        auto meta = CapturePathMeta::resolve(0, 1, std::nullopt);
        if (meta != CapturePathMeta { "Built-in", 44100, 2 })
            return 2;
        // A device and a rate given by the caller win over the published ones, and the name is
        // trimmed. The channel count does not follow that rule: the published 2 wins over the 1
        // passed here.
        meta = CapturePathMeta::resolve(48000, 1, " USB ");
        if (meta != CapturePathMeta { "USB", 48000, 2 })
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(CaptureLevel, ZeroRateIsRefusedAndTheProcessLives)
{
    auto owner = CaptureEnergyOwner::bind("take", 1);
    auto refused = CaptureLevelAccumulator::bound_to_at_rate(owner, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "capture rate must be positive");
    EXPECT_TRUE(refused.error().is(palavo::ErrorKind::invalid_argument));
    // The lowest real rate still cuts hops.
    auto one_hertz = CaptureLevelAccumulator::bound_to_at_rate(owner, 1);
    // 20 ms at 1 Hz is 0.02 of a sample, so the hop length has to be held at one sample or more; a
    // length of 0 could never fill or advance.
    ASSERT_TRUE(one_hertz);
    EXPECT_EQ(one_hertz->hop_samples(), 1u);
}
