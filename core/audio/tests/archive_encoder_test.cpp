/*
 * Runs FfmpegArchiveEncoder against real child processes: its default program, or small shell
 * scripts that stand in for it and force a failure, a hang or a leftover helper. Fixtures are a
 * generated WAV tone and output files opened by the tests, which pass raw descriptors and keep
 * ownership of them. After a run the tests look beyond the returned result, at the staging
 * directory, the child table, /proc and what the script recorded. Pointing TMPDIR at a private
 * directory before encoding is what makes the staging checks meaningful.
 */
#include <palavo/audio/archive_encoder.h>
#include <palavo/audio/wav.h>
#include <palavo/base/fd.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace palavo;
using namespace palavo::audio;
using palavo::testing::TempDir;

namespace {

// The mode 0600 matters only when extra contains O_CREAT. A failed open yields an empty UniqueFd,
// which callers catch with ASSERT_TRUE. Opening the input read-write too lets one test pass it as
// the destination.
UniqueFd open_rw(fs::path const& path, int extra = 0)
{
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | extra, 0600));
}

fs::path tone_wav(TempDir const& dir)
{
    // 16000 samples at 16000 Hz make exactly one second.
    std::vector<std::int16_t> samples(16000);
    // The peak of 8000 stays well inside the 16-bit range of 32767, so the cast cannot overflow.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000));
    auto path = dir / "take.wav";
    EXPECT_TRUE(write_wav_i16(path, samples, 16000));
    return path;
}

// Writes a shell script into dir and marks it executable for the owner, without which it could not
// be started as a program. The caller supplies only the body; the interpreter line and final
// newline are added here.
fs::path script(TempDir const& dir, std::string const& name, std::string const& body)
{
    auto path = dir / name;
    palavo::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
}

bool folder_empty(fs::path const& path) { return fs::is_empty(path); }

// Whether the process is gone (a zombie awaiting its new parent counts as gone).
bool process_gone(pid_t pid)
{
    // Polls up to 500 times with 10 ms pauses, so a process that stays alive costs about five
    // seconds before the answer is false.
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto stat = palavo::testing::read_file(fmt::format("/proc/{}/stat", pid));
        // The state letter follows the parenthesised command name: in "123 (sleep) Z 1" the search
        // stops at the closing parenthesis, and two characters on is the Z. An empty read means
        // the /proc entry has vanished.
        auto state = stat.find(") ");
        if (stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(ArchiveEncoder, EncodesAacInM4aAndLeavesNoStaging)
{
    TempDir dir;
    auto staging = dir / "tmp";
    fs::create_directory(staging);
    palavo::testing::ScopedEnv tmpdir("TMPDIR", staging.string());
    auto input = open_rw(tone_wav(dir));
    // O_EXCL makes the open fail if the file already exists, so whatever ffprobe reads later was
    // written by this run.
    auto output = open_rw(dir / "out.m4a", O_CREAT | O_EXCL);
    ASSERT_TRUE(input && output);

    auto result = FfmpegArchiveEncoder().encode_wav_to_m4a(input.get(), output.get());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(folder_empty(staging));

    // These options print bare values without keys or section wrappers. The format name of an
    // MP4-family file is a comma-separated list that includes m4a, hence the substring searches.
    auto probe = palavo::testing::run_process({ "ffprobe", "-v", "error", "-show_entries",
        "stream=codec_name:format=format_name", "-of", "default=nw=1:nk=1", (dir / "out.m4a").string() });
    EXPECT_EQ(probe.status, 0);
    EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("m4a"), std::string::npos) << probe.out;
}

TEST(ArchiveEncoder, RefusalsLeaveNoChildAndNoStaging)
{
    TempDir dir;
    auto staging = dir / "tmp";
    fs::create_directory(staging);
    palavo::testing::ScopedEnv tmpdir("TMPDIR", staging.string());
    // One byte repeated 4096 times has no RIFF header, so the encoder program itself has to reject
    // it.
    palavo::testing::write_file(dir / "noise.wav", std::string(4096, '\x5a'));

    // The expected text is matched as a substring, so a case may give just the stable part of a
    // message, such as "exit status" without a number.
    struct Case {
        char const* name;
        fs::path input;
        FfmpegEncoderOptions options;
        char const* expected;
    };
    auto wav = tone_wav(dir);
    // Options list the program first and the deadline second; whatever is left out keeps its
    // default. In sleeper.sh, exec replaces the shell, so the sleeping process is the direct child
    // and 200 ms runs out long before its 30 seconds. The script that writes output.m4a uses a
    // relative name, so it relies on the working directory the encoder starts it in.
    std::vector<Case> cases {
        { "random bytes", dir / "noise.wav", {}, "archive encoder failed: exit status" },
        { "no program", wav, { dir / "missing-ffmpeg" }, "spawn archive encoder" },
        { "exit 1", wav, { script(dir, "fail.sh", "exit 1") }, "archive encoder failed: exit status 1" },
        { "past the deadline", wav,
            { script(dir, "sleeper.sh", "exec sleep 30"), std::chrono::milliseconds(200) },
            "archive encoder deadline exceeded" },
        { "empty output", wav, { script(dir, "empty.sh", ": > output.m4a") }, "archive encoder returned empty success" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = open_rw(c.input);
        auto output_path = dir / fmt::format("{}.m4a", c.name);
        auto output = open_rw(output_path, O_CREAT | O_EXCL);
        ASSERT_TRUE(input && output);
        auto result = FfmpegArchiveEncoder(c.options).encode_wav_to_m4a(input.get(), output.get());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().to_string().find(c.expected), std::string::npos) << result.error().to_string();
        // With WNOHANG, waitpid returns 0 for a running child and a pid for an unreaped one. Only
        // a process with no children at all gets -1 with ECHILD, so this covers both a survivor
        // and a zombie.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        // Reads the errno left by the waitpid above, so no call that may change errno can go
        // between them.
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(folder_empty(staging));
    }
}

TEST(ArchiveEncoder, AProcessTheEncoderForkedEndsWithIt)
{
    TempDir dir;
    auto staging = dir / "tmp";
    fs::create_directory(staging);
    palavo::testing::ScopedEnv tmpdir("TMPDIR", staging.string());
    auto wav = tone_wav(dir);
    auto pid_file = dir / "helper.pid";
    // The shell's $! is the pid of the background sleep. Its 300 seconds far outlast the polling
    // in process_gone, so the helper cannot pass the check by finishing on its own. The trailing
    // separator lets each case append its own ending.
    auto forks = "sleep 300 & echo $! > '" + pid_file.string() + "'; ";
    // With "wait" the shell stays alive until the 300 ms deadline; with "exit 1" it ends at once
    // and orphans the helper. The helper must be ended in both situations.
    struct Case {
        char const* name;
        FfmpegEncoderOptions options;
        char const* expected;
    } const cases[] = {
        { "killed at the deadline", { script(dir, "hang.sh", forks + "wait"), std::chrono::milliseconds(300) },
            "archive encoder deadline exceeded" },
        { "exits leaving a helper", { script(dir, "leave.sh", forks + "exit 1") }, "archive encoder failed: exit status 1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a script that failed to record its helper would be judged by the pid from
        // the previous case.
        fs::remove(pid_file);
        auto input = open_rw(wav);
        auto output = open_rw(dir / fmt::format("{}.m4a", c.name), O_CREAT | O_EXCL);
        auto result = FfmpegArchiveEncoder(c.options).encode_wav_to_m4a(input.get(), output.get());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().to_string().find(c.expected), std::string::npos) << result.error().to_string();
        auto helper = palavo::testing::read_file(pid_file);
        ASSERT_FALSE(helper.empty());
        // The helper is a grandchild, so waitpid cannot report on it and /proc is consulted
        // instead.
        EXPECT_TRUE(process_gone(pid_t(std::stol(helper))));
    }
}

TEST(ArchiveEncoder, StaleStagingFoldersOfThisUserAreRemoved)
{
    TempDir dir;
    palavo::testing::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    auto now = std::chrono::system_clock::now();
    // Builds a staging-like folder of a given mode and age. The mode is set by a separate chmod
    // because the umask would otherwise influence it.
    auto make = [&](std::string const& name, unsigned mode, std::chrono::minutes age, bool extra = false) {
        auto folder = dir / name;
        fs::create_directory(folder);
        ::chmod(folder.c_str(), mode);
        palavo::testing::write_file(folder / "input.wav", "RIFF");
        if (extra)
            palavo::testing::write_file(folder / "keep.txt", "");
        // The timestamp has to be set last: creating input.wav or keep.txt inside the folder
        // updates its modification time and would make it look new.
        auto when = std::chrono::system_clock::to_time_t(now - age);
        struct timespec times[2] = { { when, 0 }, { when, 0 } };
        ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
        return folder;
    };
    // Only this folder meets every condition. Each of the others differs in one respect: 5 minutes
    // old instead of 90, mode 0755, an additional file, or another name prefix.
    auto stale = make("palavo-encoder-abc123", 0700, std::chrono::minutes(90));
    auto fresh = make("palavo-encoder-def456", 0700, std::chrono::minutes(5));
    auto shared = make("palavo-encoder-ghi789", 0755, std::chrono::minutes(90));
    auto foreign = make("palavo-encoder-jkl012", 0700, std::chrono::minutes(90), true);
    auto other = make("other-abc123", 0700, std::chrono::minutes(90));
    EXPECT_EQ(remove_stale_encoder_staging(std::chrono::hours(1), now), 1u);
    EXPECT_FALSE(fs::exists(stale));
    for (auto const& kept : { fresh, shared, foreign, other })
        EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST(ArchiveEncoder, InputAndOutputMustBeDistinctRegularFiles)
{
    TempDir dir;
    auto input = open_rw(tone_wav(dir));
    // A directory cannot be opened for writing, so open_rw would fail here.
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FfmpegArchiveEncoder encoder;
    auto same = encoder.encode_wav_to_m4a(input.get(), input.get());
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().to_string(), "archive encoder input aliases destination");
    auto dir_out = encoder.encode_wav_to_m4a(input.get(), folder.get());
    ASSERT_FALSE(dir_out);
    EXPECT_EQ(dir_out.error().to_string(), "archive encoder destination must be regular");
    // The WAV descriptor serves as a regular destination, which leaves the directory input as the
    // one thing to refuse.
    auto dir_in = encoder.encode_wav_to_m4a(folder.get(), input.get());
    ASSERT_FALSE(dir_in);
    EXPECT_EQ(dir_in.error().to_string(), "archive encoder input must be regular");
}

// A stand-in encoder records its environment and the targets of its open
// descriptors; a marker file held open without close-on-exec, as a library
// might, must not be among them, nor any key of ours.
TEST(ArchiveEncoder, EncoderGetsNoVariableAndNoDescriptorOfOurs)
{
    TempDir dir;
    auto input = open_rw(tone_wav(dir));
    auto output = open_rw(dir / "out.m4a", O_CREAT | O_EXCL);
    ASSERT_TRUE(input && output);
    auto const env_record = dir / "env.txt";
    auto const fd_record = dir / "fds.txt";
    // $$ stays the pid of the script's shell even though readlink runs as its child, so the loop
    // lists the descriptors the shell holds. The single byte written to output.m4a avoids the
    // empty-output error and lets the run succeed.
    auto recorder = script(dir, "recorder.sh",
        fmt::format("env > '{}'\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '{}'\nprintf x > output.m4a",
            env_record.string(), fd_record.string()));
    // The marker sits in the value, so the search below finds it under whatever variable name it
    // might arrive.
    palavo::testing::ScopedEnv key("OPENAI_API_KEY", "sk-encoder-LEAK-1");
    UniqueFd stray(::open((dir / "stray-marker").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(stray);

    auto result = FfmpegArchiveEncoder({ recorder }).encode_wav_to_m4a(input.get(), output.get());
    ASSERT_TRUE(result) << result.error().to_string();
    auto const environment = palavo::testing::read_file(env_record);
    EXPECT_EQ(environment.find("LEAK"), std::string::npos) << environment;
    auto const held = palavo::testing::read_file(fd_record);
    EXPECT_EQ(held.find("stray-marker"), std::string::npos) << held;
    // Guards the check above, which an empty record would also satisfy: finding /dev/null proves
    // that descriptors were really listed.
    EXPECT_NE(held.find("/dev/null"), std::string::npos) << held;
}
