/*
 * Checks virtual devices against the clock and the sample count, then probes the real sound host
 * in a child process. The sources are tested first, since the input device test plays one. In both
 * stream tests the callbacks run while the test thread waits, so results are polled with
 * deadlines. Timing checks mostly bound how fast a device may go, because a loaded machine can
 * only slow it down.
 */
#include "test_support.h"

#include <palavo/audio_devices/virtual_device.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace palavo::audio_devices;
using namespace palavo::audio_devices::test;

TEST(VirtualSource, ReadsFloatAndIntegerWavsInterleaved)
{
    TempDir dir;
    std::vector<float> const stereo { 0.5f, -0.25f, 1.0f, -1.0f, 0.0f, 0.125f };
    write_file(dir / "f.wav", float_wav(stereo, 48000, 2));
    auto source = VirtualSource::from_wav(dir / "f.wav");
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ(source->sample_rate, 48000u);
    EXPECT_EQ(source->channels, 2);
    // Six interleaved samples over two channels make three frames.
    EXPECT_EQ(source->frames, 3u);
    std::vector<float> out(6);
    source->fill(0, out);
    EXPECT_EQ(out, stereo);

    // A 16-bit file made by sox: values arrive scaled by 1/32768.
    auto const made = run_process({ "sox", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "i.wav").string(), "synth", "0.01", "sine", "440" });
    ASSERT_EQ(made.status, 0) << made.err;
    auto tone = VirtualSource::from_wav(dir / "i.wav");
    ASSERT_TRUE(tone) << tone.error().to_string();
    // 0.01 s at 16000 Hz is 160 frames.
    EXPECT_EQ(tone->frames, 160u);

    // The RIFF and WAVE tags sit where a real header has them, so the refusal has to come from
    // what follows.
    write_file(dir / "bad.wav", "RIFF....WAVEjunk");
    EXPECT_FALSE(VirtualSource::from_wav(dir / "bad.wav"));
}

TEST(VirtualSource, SpeedTextParses)
{
    EXPECT_EQ(parse_virtual_speed("1"), 1.0);
    EXPECT_EQ(parse_virtual_speed(" 4 "), 4.0);
    // "max" and "0" both parse to 0.0, so zero is an accepted speed while a negative number is
    // refused.
    EXPECT_EQ(parse_virtual_speed("max"), 0.0);
    EXPECT_EQ(parse_virtual_speed("0"), 0.0);
    EXPECT_FALSE(parse_virtual_speed("-1"));
    EXPECT_FALSE(parse_virtual_speed("fast"));
}

TEST(VirtualInputDevice, PacesRealTimeThenDeliversSilenceAndReportsInjectedErrors)
{
    // 200 ms of ones at 8 kHz, played in real time.
    auto mic = std::make_shared<VirtualInputDevice>("Test Mic", VirtualSource::from_samples(std::vector<float>(1600, 1.0f), 8000, 1));
    // Declared before the stream and so destroyed after it: the callbacks hold references to these
    // counters.
    std::atomic<std::uint64_t> ones { 0 }, zeros { 0 };
    std::atomic<bool> errored { false };
    auto config = mic->default_input_config();
    ASSERT_TRUE(config);
    auto stream = mic->build_input_stream(*config, [&](std::span<float const> data) {
            for (float v : data)
                (v == 1.0f ? ones : zeros)++;
        },
        [&](std::string const&) { errored = true; });
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(mic->wait_source_done(std::chrono::seconds(5)));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    // 1600 frames at 8000 Hz last 200 ms; the bound leaves 50 ms of slack.
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    // Silence follows the source, so once a zero has been counted the count of ones is final. The
    // exact 1600 then catches lost and repeated samples alike.
    EXPECT_TRUE(wait_for([&] { return zeros.load() > 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(ones.load(), 1600u);
    mic->inject_error("device unplugged");
    EXPECT_TRUE(wait_for([&] { return errored.load(); }, std::chrono::seconds(2)));
}

TEST(NullOutputDevice, PullsBuffersAtItsRate)
{
    NullOutputDevice device({ .sample_rate = 8000, .channels = 1, .buffer_frames = 80, .format = SampleFormat::f32 }, 1.0);
    auto stream = device.build_output_stream(*device.default_output_config(), [](OutputBuffer const& buffer) {
        // The cast relies on the f32 format requested above, and the fill counts samples, not
        // frames.
        std::fill_n(static_cast<float*>(buffer.data), buffer.frames * buffer.channels, 0.0f); }, nullptr);
    ASSERT_TRUE(stream);
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*stream)->play());
    // Paced at 8 kHz in buffers of 80 frames: the first buffer at once, each
    // next one 10 ms later. A busy machine only makes it slower, so wait for
    // 800 frames, however long that takes, and check it was never faster.
    auto const give_up = start + std::chrono::seconds(30);
    while (device.frames_rendered() < 800 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto const reached = std::chrono::steady_clock::now();
    // The stream goes before the clock is read again, so frames rendered while it shuts down still
    // fall within the elapsed time.
    stream->reset();
    auto const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(device.frames_rendered(), 800u);
    // 800 frames are ten buffers, the first without a wait, so at least nine gaps of 10 ms: 0.09
    // s.
    EXPECT_GE(std::chrono::duration<double>(reached - start).count(), (800.0 - 80.0) / 8000.0);
    // After 0.1 s, for example, at most 80 + 800 = 880 frames may have been rendered.
    EXPECT_LE(static_cast<double>(device.frames_rendered()), 80.0 + elapsed * 8000.0);
}

TEST(PortAudioHost, EnumeratesOrRefusesCleanlyWithoutSoundHardware)
{
    // Whatever this machine has, asking must not crash or hang; every device
    // listed must describe itself and report a usable configuration or an error.
    int const status = palavo::testing::run_in_child([] {
        auto host = portaudio_host();
        auto inputs = host->input_devices();
        if (inputs) {
            for (auto const& device : *inputs) {
                if (!device->description())
                    return 2;
                // An error instead of a configuration passes; only a configuration with other than
                // one or two channels fails.
                if (auto config = device->default_input_config(); config && (config->channels < 1 || config->channels > 2))
                    return 3;
            }
        }
        (void)host->default_input_device();
        (void)host->default_output_device();
        return 0;
    });
    // 2 means a device without a description, 3 a bad channel count. A refused enumeration skips
    // the loop and still gives 0.
    EXPECT_EQ(status, 0);
}
