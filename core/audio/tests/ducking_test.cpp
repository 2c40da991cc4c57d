/*
 * Checks when captured audio must be dropped because speech is playing, first with SpeechDuck
 * objects on a hand-driven clock, then through marker files that announce another process's
 * playback. The marker tests build JSON text with marker(), write it to a temporary directory and
 * ask external_playback_active about it. The watcher tests run in processes of their own, because
 * the duck and the thread they start belong to a whole process and would carry over into other
 * tests.
 */
#include <palavo/audio/ducking.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace palavo::audio;
using palavo::testing::TempDir;
using palavo::testing::write_file;

namespace {

struct ManualClock {
    // The clock handed out holds its own reference to this counter, so a test can still move time
    // after the duck has taken the clock.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(0);
    SpeechDuck::Clock clock() const
    {
        return [now = now] { return *now; };
    }
};

// The pid and the deadline go in without quotes, so a caller can also pass a quoted string or a
// fraction to build a marker with a wrong type.
std::string marker(std::string const& schema, std::string const& pid, std::string const& until)
{
    return "{\"schema\":\"" + schema + "\",\"pid\":" + pid + ",\"until_ms\":" + until + "}";
}

} // namespace

TEST(SpeechDuck, TimelineOfRepliesAndPlaybackNeverMovesBack)
{
    ManualClock clock;
    SpeechDuck duck(clock.clock());
    EXPECT_FALSE(duck.channel_capture_should_drop()); // never armed
    *clock.now = 10000;
    duck.observe_spoken_reply(true);
    // A spoken reply holds the duck for 750 ms from the current time: 10000 + 750 = 10750.
    EXPECT_EQ(duck.until_ms(), 10750u);
    *clock.now = 10100;
    duck.arm_for(std::chrono::seconds(2));
    EXPECT_EQ(duck.until_ms(), 12100u);
    *clock.now = 10200;
    duck.observe_spoken_reply(true);
    // This reply alone would end at 10200 + 750 = 10950, which is before 12100, so the later
    // deadline stays.
    EXPECT_EQ(duck.until_ms(), 12100u);
    duck.observe_spoken_reply(false);
    EXPECT_EQ(duck.until_ms(), 12100u);
    *clock.now = 12099;
    EXPECT_TRUE(duck.channel_capture_should_drop());
    *clock.now = 12100; // the deadline millisecond itself no longer drops
    EXPECT_FALSE(duck.channel_capture_should_drop());
    *clock.now = 20000;
    EXPECT_FALSE(duck.channel_capture_should_drop());
}

TEST(SpeechDuck, ArmingSaturatesInsteadOfWrapping)
{
    ManualClock clock;
    *clock.now = std::numeric_limits<std::uint64_t>::max() - 5;
    SpeechDuck duck(clock.clock());
    duck.arm_for(std::chrono::milliseconds(100));
    // Plain addition would wrap round to 94, a deadline long past, and capture would not be
    // dropped at all.
    EXPECT_EQ(duck.until_ms(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(duck.channel_capture_should_drop());
}

TEST(PlaybackMarker, OnlyAFreshWellFormedMarkerOfALiveProcessCounts)
{
    TempDir dir;
    auto const path = dir / "agent-playback-now.json";
    auto const self = std::to_string(::getpid());
    std::uint64_t const now = 1'700'000'000'000;
    std::string const schema = playback_marker_schema;
    // A child that has exited and been reaped: its pid is no longer live.
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);

    struct Case {
        std::string name;
        std::string text;
        bool active;
    };
    // The numeric pid cases sit where a narrowed pid changes meaning: 4294967296 cut to 32 bits is
    // 0, and 4294967295 read as signed is -1. For kill(2) these stand for the caller's process
    // group and for every process it may signal, not for one live process.
    std::vector<Case> const cases {
        { "live", marker(schema, self, "1700000001000"), true },
        { "past deadline", marker(schema, self, "1699999999000"), false },
        { "deadline now", marker(schema, self, "1700000000000"), false },
        { "pid 0", marker(schema, "0", "1700000001000"), false },
        { "pid 2^32", marker(schema, "4294967296", "1700000001000"), false },
        { "pid negative as signed", marker(schema, "4294967295", "1700000001000"), false },
        { "pid text", marker(schema, "\"1\"", "1700000001000"), false },
        { "dead pid", marker(schema, std::to_string(dead), "1700000001000"), false },
        { "wrong schema", marker("palavo.agent-playback-now.v2", self, "1700000001000"), false },
        { "not json", "{", false },
        { "until fractional", marker(schema, self, "1700000001000.5"), false },
        { "extra keys", "{\"x\":1," + marker(schema, self, "1700000001000").substr(1), true },
    };
    for (auto const& c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(external_playback_active(path, now), c.active) << c.name;
    }
    // Padded to exactly the limit it still counts; one byte more and it is ignored.
    auto text = marker(schema, self, "1700000001000");
    // Trailing spaces are legal JSON whitespace, so the text stays well formed and its size alone
    // decides the result.
    text.resize(playback_marker_max_bytes, ' ');
    write_file(path, text);
    EXPECT_TRUE(external_playback_active(path, now));
    text.push_back(' ');
    write_file(path, text);
    EXPECT_FALSE(external_playback_active(path, now));
    EXPECT_FALSE(external_playback_active(dir / "missing.json", now));
    // Process 1 exists but (unless we are root) belongs to another user.
    write_file(path, marker(schema, "1", "1700000001000"));
    EXPECT_TRUE(external_playback_active(path, now));
}

TEST(PlaybackMarker, WatcherArmsTheProcessDuckAndStartsOnce)
{
    int status = palavo::testing::run_in_child([] {
        TempDir dir;
        auto const path = dir / "marker.json";
        // The marker's own deadline is a minute away, so the duck can end within this test only
        // because the marker is removed.
        auto const until = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 60000;
        write_file(path, marker(playback_marker_schema, std::to_string(::getpid()), std::to_string(until)));
        watch_external_playback(path);
        // The second call must not take over: other.json is never written, so a watcher that moved
        // to it would find no playback.
        watch_external_playback(dir / "other.json");
        for (int i = 0; i < 100 && !channel_capture_should_drop(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!channel_capture_should_drop())
            return 2;
        // The marker goes; the duck ends within its 340 ms hold.
        std::filesystem::remove(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return channel_capture_should_drop() ? 3 : 0;
    });
    EXPECT_EQ(status, 0);
}

// The watcher is stopped and joined at exit, before the duck it arms goes.
TEST(PlaybackMarker, TheWatcherThreadEndsWithTheProcess)
{
    EXPECT_EQ(palavo::testing::exit_status_in_fresh_process("tts-duck-external", [] {
        watch_external_playback("/nonexistent-palavo/marker.json");
        EXPECT_EQ(palavo::testing::threads_named("tts-duck-external"), 1u);
    }),
        0);
}
