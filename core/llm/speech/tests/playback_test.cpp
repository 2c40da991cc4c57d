/*
 * Plays short clips on virtual output devices and checks the frames the device was handed, the
 * value `play` returned and the errors it gave. `begin` hands out a generation that `play` takes
 * along, and `stop` makes it stale: a stale play is no error but returns false, where a clip heard
 * to its end returns true. The generation lives outside `PlayOptions`, so the tests share that
 * state, and each one starts its own before it plays.
 */
#include <palavo/speech/playback.h>

#include <palavo/audio/ducking.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

namespace palavo::llm::speech::playback {
namespace {

using namespace audio_devices;

// `options.duck` holds the address of this object's own `duck`, so a copied or moved world would
// still point into the old one. Build it where it is used.
struct NullWorld {
    explicit NullWorld(SampleFormat format, double speed = 0.0)
        : device(std::make_shared<NullOutputDevice>(StreamConfig { .sample_rate = 48000, .channels = 2, .buffer_frames = 480, .format = format }, speed))
    {
        VirtualHost::Devices devices;
        devices.default_output = device;
        options.host = std::make_shared<VirtualHost>(devices);
        options.duck = &duck;
        // 1 << 20 is 1,048,576 frames, about 21.8 s at 48 kHz, which is more than the 960,000
        // frames of the longest clip in these tests.
        device->keep_frames(1 << 20);
    }
    std::shared_ptr<NullOutputDevice> device;
    // The clock stands still at 0, so an `until_ms()` above 0 can only come from `play`, not from
    // time passing.
    audio::SpeechDuck duck { [] { return std::uint64_t(0); } };
    PlayOptions options;
};

// An output whose stream is built and started but never pulls a buffer.
class StuckOutput final : public OutputDevice {
public:
    Result<std::string> description() const override { return std::string("stuck"); }
    Result<StreamConfig> default_output_config() const override { return StreamConfig { .sample_rate = 24000, .channels = 1 }; }
    Result<std::unique_ptr<AudioStream>> build_output_stream(StreamConfig const&, OutputDataCallback, StreamErrorCallback) override
    {
        // Counting here tells a play that was refused before it touched the device from one that
        // got a stream and then timed out.
        ++built;
        struct Idle final : AudioStream {
            // Reports success, but the data callback was dropped when the stream was built, so no
            // buffer is ever asked for.
            Result<void> play() override { return {}; }
        };
        return std::unique_ptr<AudioStream>(std::make_unique<Idle>());
    }
    int built { 0 };
};

TEST(PlaybackTest, A24kHzClipOnA48kHzDeviceGetsInterpolatedMidpoints)
{
    // Doubling the rate puts one new frame after each sample, halfway to the next: between 0.5 and
    // -0.25 that is 0.125. The last sample has no successor and is repeated, hence 1.0 twice. In
    // 16 bits 0.125 becomes 4096, and 1.0 would be 32768, which is clamped to 32767.
    std::vector<float> clip { 0.0f, 0.5f, -0.25f, 1.0f };
    struct Case {
        SampleFormat format;
        std::vector<double> expected;
    } const cases[] = {
        { SampleFormat::f32, { 0.0, 0.25, 0.5, 0.125, -0.25, 0.375, 1.0, 1.0 } },
        // trunc(x * 32768) clamped, read back as value / 32768.
        { SampleFormat::i16, { 0.0, 8192 / 32768.0, 16384 / 32768.0, 4096 / 32768.0, -8192 / 32768.0, 12288 / 32768.0, 32767 / 32768.0, 32767 / 32768.0 } },
        { SampleFormat::u16, { 0.0, 8192 / 32768.0, 16384 / 32768.0, 4096 / 32768.0, -8192 / 32768.0, 12288 / 32768.0, 32767 / 32768.0, 32767 / 32768.0 } },
    };
    for (auto const& c : cases) {
        NullWorld world(c.format);
        auto played = play(clip, 24000, begin(), world.options);
        ASSERT_TRUE(played) << played.error().to_string();
        EXPECT_TRUE(*played);
        auto rendered = world.device->first_channel();
        // The clip's 8 frames must be followed by at least one whole 480-frame buffer, and the
        // loop below requires all of that tail to be silent.
        ASSERT_GE(rendered.size(), 8u + 480u);
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_DOUBLE_EQ(rendered[i], c.expected[i]) << "format " << static_cast<int>(c.format) << " frame " << i;
        for (std::size_t i = 8; i < rendered.size(); ++i)
            ASSERT_EQ(rendered[i], 0.0) << i;
        EXPECT_GT(world.duck.until_ms(), 0u);
    }
    EXPECT_EQ(resample_for_device(clip, 24000, 48000).size(), 8u);
    // 3 samples at 48000 give 2.76 at 44100, so a fraction of this size must add a frame rather
    // than be cut off.
    EXPECT_EQ(resample_for_device(std::vector<float>(3, 1.0f), 48000, 44100).size(), 3u);

    // Samples without a 16-bit value play as silence; out-of-range ones clamp.
    NullWorld world(SampleFormat::i16);
    // The clip already has the device's rate, so samples and frames match one to one. NaN and the
    // infinity have no 16-bit value and give 0.0; 2.0 and -2.0 are merely too large and stop at
    // the two ends of the range.
    std::vector<float> odd { std::numeric_limits<float>::quiet_NaN(), 2.0f, -std::numeric_limits<float>::infinity(), -2.0f };
    auto played = play(odd, 48000, begin(), world.options);
    ASSERT_TRUE(played && *played);
    auto rendered = world.device->first_channel();
    ASSERT_GE(rendered.size(), 4u);
    EXPECT_EQ(std::vector<double>(rendered.begin(), rendered.begin() + 4), (std::vector<double> { 0.0, 32767 / 32768.0, 0.0, -1.0 }));
}

TEST(PlaybackTest, SpokenClipAt24kHzPlaysTwiceAsManyFramesAt48kHz)
{
    palavo::testing::TempDir dir;
    auto raw = (dir / "raw.wav").string();
    // espeak-ng and sox must be installed: a nonzero status fails the test instead of skipping it.
    auto made = palavo::testing::run_process({ "espeak-ng", "-v", "pl", "-w", raw, "Dzień dobry, mówi asystent." });
    ASSERT_EQ(made.status, 0) << made.err;
    auto converted = palavo::testing::run_process({ "sox", raw, "-t", "f32", "-r", "24000", "-c", "1", (dir / "speech.f32").string() });
    ASSERT_EQ(converted.status, 0) << converted.err;
    auto bytes = palavo::testing::read_file(dir / "speech.f32");
    // The f32 output is bare samples of 4 bytes with no header, so the byte count gives the sample
    // count directly.
    std::vector<float> speech(bytes.size() / 4);
    std::memcpy(speech.data(), bytes.data(), speech.size() * 4);
    ASSERT_GT(speech.size(), 24000u);

    NullWorld world(SampleFormat::f32);
    auto played = play(speech, 24000, begin(), world.options);
    ASSERT_TRUE(played) << played.error().to_string();
    EXPECT_TRUE(*played);
    auto rendered = world.device->first_channel();
    auto const n = speech.size();
    ASSERT_GE(rendered.size(), 2 * n);
    for (std::size_t j = 0; j < n; ++j) {
        // The last sample is interpolated towards itself, so its second frame repeats it, as in
        // the short clip above.
        float next = j + 1 < n ? speech[j + 1] : speech[j];
        ASSERT_FLOAT_EQ(static_cast<float>(rendered[2 * j]), speech[j]) << j;
        ASSERT_FLOAT_EQ(static_cast<float>(rendered[2 * j + 1]), speech[j] + (next - speech[j]) * 0.5f) << j;
    }
    EXPECT_TRUE(std::all_of(rendered.begin() + static_cast<std::ptrdiff_t>(2 * n), rendered.end(), [](double v) { return v == 0.0; }));
}

TEST(PlaybackTest, StaleGenerationBuildsNoStream)
{
    auto stuck = std::make_shared<StuckOutput>();
    VirtualHost::Devices devices;
    devices.default_output = stuck;
    PlayOptions options;
    options.host = std::make_shared<VirtualHost>(devices);
    audio::SpeechDuck duck { [] { return std::uint64_t(0); } };
    options.duck = &duck;
    // The order matters: the generation is taken first and made stale by `stop` before `play` sees
    // it.
    auto stale = begin();
    stop();
    EXPECT_FALSE(current(stale));
    auto played = play(std::vector<float>(100, 0.5f), 24000, stale, options);
    ASSERT_TRUE(played);
    EXPECT_FALSE(*played);
    EXPECT_EQ(stuck->built, 0);

    // A device that never pulls ends with the time-out (grace shrunk).
    options.grace = std::chrono::milliseconds(50);
    // 24 samples at 24 kHz last 1 ms, so the wait is nearly all grace.
    auto timed_out = play(std::vector<float>(24, 0.5f), 24000, begin(), options);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "Speech audio output timed out");
    EXPECT_EQ(stuck->built, 1);

    VirtualHost::Devices none;
    options.host = std::make_shared<VirtualHost>(none);
    auto no_device = play(std::vector<float>(24, 0.5f), 24000, begin(), options);
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error().message(), "No audio output device");
}

TEST(PlaybackTest, StopMidClipSilencesTheNextBufferAndReturnsFalse)
{
    // With a speed of 1.0 instead of the default 0.0 the device is paced, so the clip is still
    // running when `stop` comes.
    NullWorld world(SampleFormat::f32, 1.0);
    std::vector<float> clip(48000 * 20, 0.5f); // 20 s, far longer than the test
    auto generation = begin();
    auto result = std::async(std::launch::async, [&] { return play(clip, 48000, generation, world.options); });
    // 4800 frames are ten buffers, or 100 ms of sound, so `stop` hits a clip that is already being
    // heard.
    while (world.device->frames_rendered() < 4800)
        std::this_thread::yield();
    stop();
    auto played = result.get();
    ASSERT_TRUE(played);
    EXPECT_FALSE(*played);
    auto rendered = world.device->first_channel();
    // The clip is 0.5 throughout, so the first 0.0 marks where the stop took effect; no sound may
    // come back after it.
    auto first_silent = std::find(rendered.begin(), rendered.end(), 0.0);
    EXPECT_GE(first_silent - rendered.begin(), 4800);
    EXPECT_TRUE(std::all_of(first_silent, rendered.end(), [](double v) { return v == 0.0; }));
}

} // namespace
} // namespace palavo::llm::speech::playback
