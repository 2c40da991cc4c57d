#include "test_support.h"

#include <palavo/audio_devices/audio_output.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace palavo;
using namespace palavo::audio_devices;
using namespace palavo::audio_devices::test;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::testing::read_file;
using palavo::testing::write_file;

TEST(AudioPlayer, ResamplesToTheDeviceRateAndArmsTheDuckForTheLength)
{
    auto device = std::make_shared<NullOutputDevice>(StreamConfig { .sample_rate = 48000, .channels = 2, .buffer_frames = 4800, .format = SampleFormat::i16 }, 0.0);
    device->keep_frames(200000);
    auto host = std::make_shared<VirtualHost>(VirtualHost::Devices { .default_output = device });
    auto player = AudioPlayer::create(host);
    ASSERT_TRUE(player) << player.error().to_string();
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    audio::SpeechDuck duck([now] { return *now; });
    std::vector<float> samples(48000, 0.5f);
    ASSERT_TRUE(player->play(samples, 24000, duck));
    EXPECT_EQ(duck.until_ms(), 3000u); // armed for 2 s
    auto const rendered = device->first_channel();
    ASSERT_GE(rendered.size(), 96000u);
    EXPECT_EQ(std::count(rendered.begin(), rendered.begin() + 96000, 0.5), 96000);
    EXPECT_TRUE(std::all_of(rendered.begin() + 96000, rendered.end(), [](double v) { return v == 0.0; }));

    EXPECT_EQ(resample_linear(samples, 24000, 48000).size(), 96000u);
    auto const ramp = resample_linear(std::vector<float> { 0.0f, 1.0f }, 1, 2);
    EXPECT_EQ(ramp, (std::vector<float> { 0.0f, 0.5f, 1.0f, 1.0f }));
}

TEST(AudioPlayer, UnsignedFormatIsOffsetAndNoDeviceIsAnError)
{
    auto device = std::make_shared<NullOutputDevice>(StreamConfig { .sample_rate = 8000, .channels = 1, .buffer_frames = 80, .format = SampleFormat::u16 }, 0.0);
    device->keep_frames(160);
    auto player = AudioPlayer::create(std::make_shared<VirtualHost>(VirtualHost::Devices { .default_output = device }));
    ASSERT_TRUE(player);
    audio::SpeechDuck duck;
    ASSERT_TRUE(player->play(std::vector<float>(40, -0.5f), 8000, duck));
    auto const rendered = device->first_channel();
    // The clip fills the first 40 frames of the one 80-frame buffer; the rest is mid-scale silence.
    ASSERT_GE(rendered.size(), 80u);
    EXPECT_DOUBLE_EQ(rendered[0], -0.5);
    EXPECT_DOUBLE_EQ(rendered[60], 0.0);

    auto none = AudioPlayer::create(std::make_shared<VirtualHost>(VirtualHost::Devices {}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "No audio output device available");
    auto dummy = AudioPlayer::dummy();
    EXPECT_TRUE(dummy.play(std::vector<float>(10, 0.1f), 8000));
}

TEST(SystemSound, UnsafeNamesAreRefused)
{
    for (char const* bad : { "../x", "a/b", "..", "Tink;rm -rf ~", "", "x.aiff", "$(id)", "a\nb" })
        EXPECT_FALSE(is_safe_sound_name(bad)) << bad;
    for (char const* good : { "Tink", "Glass Two", "bell-1", "click_2" })
        EXPECT_TRUE(is_safe_sound_name(good)) << good;
}

TEST(SystemSound, PlayerRunsFromAnArgumentListWithTheClampedVolume)
{
    TempDir dir;
    auto const sounds = dir / "sounds";
    auto const bin = dir / "bin";
    std::filesystem::create_directories(sounds);
    std::filesystem::create_directories(bin);
    write_file(sounds / "Glass Two.wav", "not really audio");
    auto const log = dir / "args.txt";
    // A stand-in player that records each argument on its own line.
    write_file(bin / "paplay", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log.string() + ".tmp && mv " + log.string() + ".tmp " + log.string() + "\n");
    ::chmod((bin / "paplay").c_str(), 0755);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    ScopedEnv sounds_dir("PALAVO_SOUNDS_DIR", sounds.string());

    play_sound_with_volume("Glass Two", 1.7f);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(log); }, std::chrono::seconds(5)));
    EXPECT_EQ(read_file(log), "--volume=65536\n" + (sounds / "Glass Two.wav").string() + "\n");

    std::filesystem::remove(log);
    play_sound_with_volume("Glass Two", -0.2f);
    play_sound_with_volume("Glass Two", 0.0f);
    play_sound_with_volume("../sounds/Glass Two", 1.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(log)); // muted or refused: nothing started

    auto const command = system_sound_command(sounds / "Glass Two.wav", 0.5f);
    ASSERT_TRUE(command);
    EXPECT_EQ((*command)[1], "--volume=32768");
}
