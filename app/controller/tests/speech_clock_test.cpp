/*
 * Drives a channel's speech clock with hand-made observations and fixed times, and checks the
 * phase it reaches, the auto-seal deadline and the JSON file that tells others the phase.
 * Observations move the phase in memory; publish_to() names the file and writes it, and
 * publish_now() writes again after the phase has changed, until withdraw_now() removes file and
 * target. Time is passed in by the caller, so the phase and deadline checks need no sleeping. The
 * last test kills real child processes to show that a reader finds no half-written file.
 */
#include <palavo/agent_channel/speech_clock.h>

#include <sys/stat.h>

#include <limits>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/fs.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::agent_channel {
namespace {

using namespace std::chrono_literals;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using Kind = SpeechObservation::Kind;

SystemTime const t0 = from_unix_ms(1'700'000'000'000);

// Gives the same position twice because an observation whose two positions differ is not one
// boundary and is ignored. Source 7 and epoch 1 are the defaults that belong together in these
// tests.
SpeechObservation at(Kind kind, std::uint64_t sequence, std::uint64_t position, std::uint64_t source = 7, std::uint32_t epoch = 1)
{
    return { kind, source, epoch, position, position, sequence };
}

// An unreadable file gives a null JSON value, so the field checks of the caller fail instead of
// this helper throwing.
nlohmann::json published(fs::path const& path)
{
    auto text = read_file_bounded(path, 1 << 16);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(SpeechClock, PhasesFollowTheAcceptedBoundaries)
{
    ChannelSpeechClock clock;
    EXPECT_EQ(clock.phase_text(), "fresh");
    struct Step {
        SpeechObservation observation;
        std::string_view phase;
    };
    // The steps build on one another in a single clock. A refused observation must leave the
    // stored sequence and position alone: sequence 4 is refused three times and still ends the
    // speech when it comes with the right source, epoch and position 300.
    std::vector<Step> const steps {
        { at(Kind::Silence, 1, 100), "unmeasured" }, // accepted, nothing to end
        { at(Kind::Speech, 2, 200), "speaking" },
        { at(Kind::Speech, 2, 300), "speaking" },          // sequence not greater: ignored
        { at(Kind::Silence, 3, 150), "speaking" },         // position went back: ignored
        { at(Kind::Silence, 4, 300, 8), "speaking" },      // another source: ignored
        { at(Kind::Silence, 4, 300, 7, 2), "speaking" },   // another capture: ignored
        { { Kind::Silence, 7, 1, 400, 401, 4 }, "speaking" }, // not one boundary: ignored
        { at(Kind::Silence, 4, 300), "quiet" },
        { at(Kind::Silence, 5, 300), "quiet" },            // same boundary again
        { at(Kind::Silence, 6, 400), "unmeasured" },       // a second end without a start
    };
    for (auto const& step : steps) {
        clock.observe(step.observation, t0);
        EXPECT_EQ(clock.phase_text(), step.phase) << step.observation.sequence;
    }
    ChannelSpeechClock fresh;
    fresh.observe(at(Kind::Speech, 1, 0, 0), t0); // no source
    fresh.observe(at(Kind::Speech, 1, 0, 7, 0), t0); // no epoch
    EXPECT_EQ(fresh.phase_text(), "fresh");
}

TEST(SpeechClock, SilenceIsDueAfterTheWholeDelay)
{
    ChannelSpeechClock clock;
    EXPECT_FALSE(clock.silence_due(t0 + 1h, 5));
    clock.observe(at(Kind::Speech, 1, 10), t0);
    clock.observe(at(Kind::Silence, 2, 20), t0);
    // The delay is counted from the silence at t0 and its end is included: 4999 ms is too early, 5
    // s is due. A delay of 0 turns the seal off, however long the quiet lasts.
    EXPECT_FALSE(clock.silence_due(t0 + 4999ms, 5));
    EXPECT_TRUE(clock.silence_due(t0 + 5s, 5));
    EXPECT_FALSE(clock.silence_due(t0 + 1h, 0));
    EXPECT_FALSE(clock.silence_due(t0 - 1h, 5)); // the clock went back
    EXPECT_EQ(clock.deadline(5), t0 + 5s);
    EXPECT_EQ(clock.deadline(0), std::nullopt);
    EXPECT_EQ(clock.deadline(std::numeric_limits<std::uint64_t>::max()), SystemTime::max());
}

TEST(SpeechClock, AutosealDelayAndSilenceMilliseconds)
{
    struct Case {
        std::optional<std::string> value;
        std::uint64_t secs;
    };
    // "0" is a real setting and is kept, while unset, negative, empty and non-numeric values fall
    // back to 5.
    for (auto const& c : std::vector<Case> { { std::nullopt, 5 }, { " 12 ", 12 }, { "0", 0 }, { "-3", 5 }, { "soon", 5 }, { "", 5 } }) {
        ScopedEnv env("PALAVO_CHANNEL_AUTOSEAL_SECS", c.value);
        EXPECT_EQ(channel_autoseal_secs(), c.secs) << c.value.value_or("<unset>");
    }
    // Rounded, not cut: 1.2345 s is 1235 ms. Converting NaN, a negative or a too large float
    // straight to an unsigned integer is undefined in C++, so these inputs need fixed results.
    EXPECT_EQ(utterance_silence_ms(1.2345f), 1235u);
    EXPECT_EQ(utterance_silence_ms(0.0f), 0u);
    EXPECT_EQ(utterance_silence_ms(-1.0f), 0u);
    EXPECT_EQ(utterance_silence_ms(std::nanf("")), 0u);
    EXPECT_EQ(utterance_silence_ms(1e12f), UINT32_MAX);
}

TEST(SpeechClock, PublishesEachPhaseOnceWithItsStart)
{
    TempDir dir;
    auto const path = channel_speech_now_path(dir.path(), 0);
    ChannelSpeechClock clock;
    clock.publish_to(path, 0, "agent-channel-0-x", t0);
    auto row = published(path);
    EXPECT_EQ(row["schema"], "palavo.channel-speech-now.v1");
    EXPECT_EQ(row["channel"], "0");
    EXPECT_EQ(row["phase"], "fresh");
    EXPECT_EQ(row["since_ms"], 1'700'000'000'000u);
    EXPECT_EQ(row["pid"], ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    clock.observe(at(Kind::Speech, 1, 10), t0 + 1s);
    clock.publish_now(t0 + 1s);
    EXPECT_EQ(published(path)["since_ms"], 1'700'000'001'000u);
    // Still speaking: the file is not written again.
    fs::remove(path);
    clock.observe(at(Kind::Speech, 2, 20), t0 + 2s);
    clock.publish_now(t0 + 2s);
    EXPECT_FALSE(fs::exists(path));

    clock.observe(at(Kind::Silence, 3, 30), t0 + 3s);
    clock.publish_now(t0 + 4s);
    row = published(path);
    EXPECT_EQ(row["phase"], "quiet");
    EXPECT_EQ(row["since_ms"], 1'700'000'003'000u); // the start of the quiet, not the write

    clock.withdraw_now();
    EXPECT_FALSE(fs::exists(path));
    clock.publish_now(t0 + 5s); // no target any more
    EXPECT_FALSE(fs::exists(path));
}

TEST(SpeechClock, AFailedPublicationIsRetriedNextTime)
{
    auto log = palavo::testing::log_capture("debug");
    TempDir dir;
    // A runtime folder that cannot hold the file (a plain file in its place).
    palavo::testing::write_file(dir.path() / "runtime", "");
    auto const path = channel_speech_now_path(dir.path(), 3);
    ChannelSpeechClock clock;
    clock.publish_to(path, 3, "c", t0);
    EXPECT_TRUE(log->mentions("channel speech phase not published"));
    // A failed write must not count as published, or publish_now() would take the unchanged phase
    // for already written and the file would stay missing.
    EXPECT_EQ(clock.last_published(), std::nullopt);
    fs::remove(dir.path() / "runtime");
    clock.publish_now(t0);
    EXPECT_EQ(published(path)["phase"], "fresh");
}

TEST(SpeechClock, AKilledPublisherLeavesTheOldOrTheNewFile)
{
    TempDir dir;
    auto const path = channel_speech_now_path(dir.path(), 2);
    for (int round = 0; round < 20; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ChannelSpeechClock clock;
            // Odd rounds observe speech and even rounds silence, so the phase keeps changing and
            // the child writes until it is killed.
            for (std::uint64_t i = 1;; ++i) {
                clock.publish_to(path, 2, "c", t0);
                clock.observe(at(i % 2 ? Kind::Speech : Kind::Silence, i, i * 10), t0);
                clock.publish_now(t0);
            }
        }
        // Waits of 1 to 20 ms let the kill land at different moments. The file stays between
        // rounds, so later kills can hit the replacement of an existing one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed before its first write leaves no file, which is a valid outcome.
        if (!fs::exists(path))
            continue;
        auto text = read_file_bounded(path, 1 << 16);
        ASSERT_TRUE(text);
        ASSERT_FALSE(text->empty());
        EXPECT_EQ(text->back(), '\n');
        EXPECT_FALSE(nlohmann::json::parse(*text, nullptr, false).is_discarded()) << *text;
    }
}

} // namespace
} // namespace palavo::agent_channel
