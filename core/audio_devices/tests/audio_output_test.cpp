#include "test_support.h"

#include <palavo/audio_devices/audio_output.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <stop_token>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace palavo;
using namespace palavo::audio_devices;
using namespace palavo::audio_devices::test;
using palavo::testing::read_file;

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

TEST(AudioPlayer, AStopRequestEndsAPlayBeforeItsEnd)
{
    auto device = std::make_shared<NullOutputDevice>(StreamConfig { .sample_rate = 8000, .channels = 1, .buffer_frames = 80, .format = SampleFormat::f32 }, 1.0);
    auto player = AudioPlayer::create(std::make_shared<VirtualHost>(VirtualHost::Devices { .default_output = device }));
    ASSERT_TRUE(player);
    audio::SpeechDuck duck;
    std::stop_source stop;
    std::vector<float> const hour(8000 * 600, 0.25f);
    std::optional<Result<void>> played;
    std::thread playing([&] {
        auto const token = stop.get_token();
        played = player->play(hour, 8000, duck, token);
    });
    EXPECT_TRUE(wait_for([&] { return device->frames_rendered() > 0; }, std::chrono::seconds(30)));
    stop.request_stop();
    playing.join();
    ASSERT_TRUE(played);
    ASSERT_FALSE(*played);
    EXPECT_EQ(played->error().to_string(), "Playback stopped");
    EXPECT_TRUE(played->error().is(ErrorKind::cancelled));
    EXPECT_LT(device->frames_rendered(), hour.size());

    // Asked before it starts, a play renders nothing of the sound.
    auto const before = device->frames_rendered();
    EXPECT_FALSE(player->play(hour, 8000, duck, stop.get_token()));
    EXPECT_LT(device->frames_rendered() - before, hour.size());
}

// A sounds folder holding one sound and a bin folder for a stand-in player,
// with the sound folder and PATH (the bin folder, then `path_after`) set.
struct SoundStage {
    SoundStage(std::string const& sound_file, std::string const& sound_bytes, std::string const& path_after)
        : path("PATH", (dir / "bin").string() + path_after)
        , sounds_dir("PALAVO_SOUNDS_DIR", (dir / "sounds").string())
    {
        std::filesystem::create_directories(sounds);
        std::filesystem::create_directories(bin);
        write_file(sounds / sound_file, sound_bytes);
    }
    // The stand-in `paplay`: an executable shell script.
    void player(std::string const& script) const
    {
        write_file(bin / "paplay", script);
        ::chmod((bin / "paplay").c_str(), 0755);
    }

    TempDir dir;
    std::filesystem::path const sounds { dir / "sounds" };
    std::filesystem::path const bin { dir / "bin" };
    ScopedEnv path;
    ScopedEnv sounds_dir;
};

// A process that ends during a sound stops it and waits for its thread: the
// WAV played through the device (no player program on PATH), and the reaper
// of a player program that is still playing.
void start_a_long_sound(bool with_player)
{
    SoundStage stage("Long.wav", float_wav(std::vector<float>(8000 * 600, 0.25f), 8000, 1), "");
    if (with_player)
        stage.player("#!/bin/sh\nexec /bin/sleep 20\n");
    ScopedEnv host("PALAVO_AUDIO_HOST", "virtual");
    play_sound_with_volume("Long", 1.0f);
}

TEST(SystemSound, TheThreadPlayingAWavEndsWithTheProcess)
{
    EXPECT_EQ(palavo::testing::exit_status_in_fresh_process("system-sound", [] {
        start_a_long_sound(false);
        EXPECT_EQ(palavo::testing::threads_named("system-sound"), 1u);
    }),
        0);
}

TEST(SystemSound, TheReaperOfAPlayingPlayerEndsWithTheProcess)
{
    EXPECT_EQ(palavo::testing::exit_status_in_fresh_process("sound-reaper", [] {
        start_a_long_sound(true);
        EXPECT_EQ(palavo::testing::threads_named("sound-reaper"), 1u);
    }),
        0);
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
    SoundStage stage("Glass Two.wav", "not really audio", ":/usr/bin:/bin");
    auto const& sounds = stage.sounds;
    auto const log = stage.dir / "args.txt";
    // A stand-in player that records each argument on its own line.
    stage.player("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log.string() + ".tmp && mv " + log.string() + ".tmp " + log.string() + "\n");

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

// A stand-in player first on PATH records its environment and pid, then stays
// alive as a long sound would, so its descriptors can be read.
TEST(SystemSound, PlayerGetsTheSoundServerButNoCredentialAndNoDescriptor)
{
    SoundStage stage("Tink.wav", "not really audio", ":/usr/bin:/bin");
    auto const record = stage.dir / "env.txt";
    auto const pid_file = stage.dir / "pid.txt";
    stage.player(
        fmt::format("#!/bin/sh\nenv > '{0}.part' && mv '{0}.part' '{0}'\necho $$ > '{1}.part' && mv '{1}.part' '{1}'\nexec sleep 60\n",
            record.string(), pid_file.string()));
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    ScopedEnv pulse("PULSE_SERVER", "unix:/run/user/4242/pulse/native");
    ScopedEnv pipewire("PIPEWIRE_REMOTE", "pipewire-0");
    ScopedEnv key("OPENAI_API_KEY", "sk-player-LEAK-1");
    ScopedEnv token("PALAVO_ACCOUNT_TOKEN", "tok-player-LEAK-2");
    ScopedEnv other("AWS_SECRET_ACCESS_KEY", "aws-player-LEAK-3");
    // A descriptor opened without close-on-exec, as a library might.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    play_sound_with_volume("Tink", 0.5f);
    ::close(stray);

    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(30)));
    pid_t const player = std::stoi(read_file(pid_file));
    struct Reaper {
        pid_t pid;
        ~Reaper() { ::kill(pid, SIGTERM); }
    } reaper { player };
    // The shell has become the sleeping player (its own script descriptor gone).
    auto const comm = fmt::format("/proc/{}/comm", player);
    ASSERT_TRUE(wait_for([&] { return read_file(comm) == "sleep\n"; }, std::chrono::seconds(30)));

    auto const environment = read_file(record);
    EXPECT_EQ(environment.find("LEAK"), std::string::npos) << environment;
    for (char const* needed : { "XDG_RUNTIME_DIR=/run/user/4242\n", "PULSE_SERVER=unix:/run/user/4242/pulse/native\n",
             "PIPEWIRE_REMOTE=pipewire-0\n" })
        EXPECT_NE(environment.find(needed), std::string::npos) << needed << " missing from\n" << environment;
    // Right after exec, sleep may still hold a file of its own start-up (the
    // locale aliases) for a moment; an inherited descriptor never goes away.
    std::vector<std::string> held;
    wait_for([&] {
        held.clear();
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", player), ignored)) {
            auto const target = std::filesystem::read_symlink(entry.path(), ignored).string();
            if (std::stoi(entry.path().filename().string()) > 2 || target != "/dev/null")
                held.push_back(entry.path().filename().string() + " -> " + target);
        }
        return held.empty();
    }, std::chrono::seconds(3));
    EXPECT_TRUE(held.empty()) << fmt::format("{}", fmt::join(held, ", "));
}
