/*
 * Checks the process-wide tray status store and the thermal probe that feeds it. Updates change a
 * snapshot of voice, mode and status and pass it to a registered sink, so the tests count
 * notifications as well as reading the store. The probe takes a level from a source and sets or
 * clears the Thermal status when that level changes; a fake source drives it here, and the tests
 * call the notification function themselves. The last tests build thermal zone directories on disk
 * and check the level worked out from them.
 */
#include <palavo/os/tray_status.h>

#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace palavo::os;
namespace fs = std::filesystem;
using palavo::thermal::ThermalLevel;

namespace {

// Every case runs in a process of its own, so each starts with a fresh store.
struct RecordingSink {
    // Guards seen, which the sink fills and the tests read, possibly on different threads.
    std::mutex lock;
    std::vector<TrayStatusSnapshot> seen;

    RecordingSink()
    {
        // The callback keeps a bare pointer to this object, so it must not stay registered after
        // the object is gone; the destructor sees to that.
        set_tray_status_sink(std::make_shared<std::function<void(TrayStatusSnapshot)> const>([this](TrayStatusSnapshot s) {
            // The sink may read the store: no lock is held while it runs.
            EXPECT_EQ(current_tray_status_snapshot().status, current_tray_status_snapshot().status);
            // Taken after the store has been read, so this lock is never held while calling into
            // the store.
            std::lock_guard guard(lock);
            seen.push_back(s);
        }));
    }
    // Runs before the members are destroyed, so later updates no longer reach seen or its mutex.
    ~RecordingSink() { set_tray_status_sink(nullptr); }
    std::size_t size()
    {
        std::lock_guard guard(lock);
        return seen.size();
    }
    // Needs at least one notification, since back() on an empty vector is undefined.
    TrayStatusSnapshot last()
    {
        std::lock_guard guard(lock);
        return seen.back();
    }
};

TrayStatusSnapshot snap(CursorVoice v, BadgeMode m, TrayStatus s) { return TrayStatusSnapshot { v, m, s }; }

class FakeThermal final : public ThermalSource {
public:
    // Atomic because the probe's own thread may read it while the test sets a new value.
    std::atomic<int> state { 0 };
    int thermal_state() override { return state.load(); }
};

} // namespace

// No sink is registered in this test. The update still has to reach the store, and the trace line
// is its one other effect.
TEST(TrayStatus, FreshStoreAndAnUpdateWithoutSinkOnlyTraces)
{
    auto log = palavo::testing::log_capture("trace");
    EXPECT_EQ(current_tray_status_snapshot(), snap(CursorVoice::Unobserved, BadgeMode::Hold, TrayStatus::Idle));
    update_tray_status(TrayStatus::Success);
    EXPECT_EQ(current_tray_status(), TrayStatus::Success);
    EXPECT_EQ(log->count("Tray status updated before the shell's listener was registered status=success indicator_mode=hold"), 1u);
}

// The steps build on each other: voice, mode and counts carry over from one block to the next, so
// moving a block changes what later ones expect.
TEST(TrayStatus, UpdateRulesAndNotifications)
{
    RecordingSink sink;
    update_tray_status(TrayStatus::Listening);
    set_tray_voice_for_take(take_token(), CursorVoice::Quiet);
    // One notification for the status and one for the voice.
    ASSERT_EQ(sink.size(), 2u);
    EXPECT_EQ(sink.last(), snap(CursorVoice::Quiet, BadgeMode::Hold, TrayStatus::Listening));

    // Idle while the agent channels listen: Listening, Assistive, the voice kept.
    set_agent_channels_listening(true);
    // Idle is asked for, but Listening is stored, because the agent channels are still listening.
    // The Quiet set above survives since listening never stopped.
    update_tray_status(TrayStatus::Idle);
    EXPECT_EQ(sink.last(), snap(CursorVoice::Quiet, BadgeMode::Assistive, TrayStatus::Listening));
    EXPECT_TRUE(current_tray_status_snapshot().is_assistive_visible());
    set_agent_channels_listening(false);

    // Thinking: Processing and the voice cleared; a mode asked meanwhile stays Processing, silently.
    update_tray_status(TrayStatus::Thinking);
    EXPECT_EQ(sink.last(), snap(CursorVoice::Unobserved, BadgeMode::Processing, TrayStatus::Thinking));
    // Later counts are taken from here, so they do not depend on how many notifications the steps
    // above sent.
    std::size_t const before = sink.size();
    set_tray_indicator_mode(BadgeMode::Toggle);
    set_tray_indicator_mode(BadgeMode::Refused);
    EXPECT_EQ(sink.size(), before);
    // Reads the store as well as the count, since a dropped notification alone would not prove
    // that the mode was left unchanged.
    EXPECT_EQ(current_tray_status_snapshot().indicator_mode, BadgeMode::Processing);

    // The same status twice is two notifications; a changed mode one, the same mode none.
    update_tray_status(TrayStatus::Success);
    update_tray_status(TrayStatus::Success);
    EXPECT_EQ(sink.size(), before + 2);
    set_tray_indicator_mode(BadgeMode::Toggle);
    set_tray_indicator_mode(BadgeMode::Toggle);
    EXPECT_EQ(sink.size(), before + 3);
    EXPECT_EQ(sink.last(), snap(CursorVoice::Unobserved, BadgeMode::Toggle, TrayStatus::Success));
    set_tray_assistive_session(true);
    EXPECT_EQ(current_tray_status_snapshot().indicator_mode, BadgeMode::Assistive);
    // Ending the session gives Hold, not the Toggle that was set before it began.
    set_tray_assistive_session(false);
    EXPECT_EQ(current_tray_status_snapshot().indicator_mode, BadgeMode::Hold);
}

// A voice update carries the token of the take it belongs to, so a late one from an earlier take
// cannot alter the current display.
TEST(TrayStatus, VoiceOnlyForTheCurrentTakeWhileListening)
{
    RecordingSink sink;
    std::uint64_t const old_take = take_token();
    set_tray_voice_for_take(old_take, CursorVoice::Speaking); // Idle: ignored
    EXPECT_EQ(sink.size(), 0u);
    update_tray_status(TrayStatus::Listening);
    // From here on old_take is stale, although the status is still Listening.
    std::uint64_t const take = advance_take_token();
    set_tray_voice_for_take(old_take, CursorVoice::Speaking); // a hide moved the token on
    // The one notification is the change to Listening; both voice updates with the old token were
    // ignored.
    EXPECT_EQ(sink.size(), 1u);
    set_tray_voice_for_take(take, CursorVoice::Lagging);
    // Repeating the same voice sends nothing, so the count goes from 1 to 2 and not to 3.
    set_tray_voice_for_take(take, CursorVoice::Lagging);
    EXPECT_EQ(sink.size(), 2u);
    EXPECT_EQ(current_tray_status_snapshot().voice, CursorVoice::Lagging);
}

TEST(TrayStatus, AssistiveVisibleOnlyWhileStartingOrListening)
{
    struct Case {
        BadgeMode mode;
        TrayStatus status;
        bool visible;
    };
    // Assistive mode is paired with eight statuses, and two of them show it. The last three rows
    // use Starting or Listening with other modes, so the status alone is not enough either.
    Case const cases[] = {
        { BadgeMode::Assistive, TrayStatus::Starting, true },
        { BadgeMode::Assistive, TrayStatus::Listening, true },
        { BadgeMode::Assistive, TrayStatus::Idle, false },
        { BadgeMode::Assistive, TrayStatus::Thinking, false },
        { BadgeMode::Assistive, TrayStatus::Success, false },
        { BadgeMode::Assistive, TrayStatus::Error, false },
        { BadgeMode::Assistive, TrayStatus::Thermal, false },
        { BadgeMode::Assistive, TrayStatus::HotkeyConflict, false },
        { BadgeMode::Hold, TrayStatus::Listening, false },
        { BadgeMode::Toggle, TrayStatus::Starting, false },
        { BadgeMode::Processing, TrayStatus::Listening, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(snap(CursorVoice::Unobserved, c.mode, c.status).is_assistive_visible(), c.visible)
            << as_str(c.mode) << " " << as_str(c.status);
}

TEST(ThermalProbe, CriticalShowsThermalAndLowerPressureClearsOnlyThermal)
{
    auto log = palavo::testing::log_capture("trace");
    RecordingSink sink;
    auto source = std::make_shared<FakeThermal>();
    // Set before installing, because the probe reads its source at once and logs that first level
    // as initial.
    source->state = 3;
    // The poll never fires within the test; the test drives the notifications.
    install_thermal_probe(source, std::chrono::hours(24));
    EXPECT_EQ(current_tray_status(), TrayStatus::Thermal);
    EXPECT_EQ(palavo::thermal::current_process_thermal_level(), ThermalLevel::Critical);
    EXPECT_EQ(log->count("macOS thermal pressure critical level=critical source=initial"), 1u);
    EXPECT_EQ(log->count("macOS thermal probe installed"), 1u);

    // Serious is still high, but Thermal stands for critical alone, so the status goes back to
    // Idle.
    source->state = 2;
    thermal_state_did_change();
    EXPECT_EQ(current_tray_status(), TrayStatus::Idle);
    EXPECT_EQ(log->count("macOS thermal pressure serious level=serious source=notification"), 1u);
    // The baseline for the repeat below, which has to be silent both in the sink and in the log.
    std::size_t const notified = sink.size();
    thermal_state_did_change(); // the same level: nothing
    EXPECT_EQ(sink.size(), notified);
    EXPECT_EQ(log->count("macOS thermal pressure serious"), 1u);

    // A take replaced Thermal: falling pressure leaves it.
    source->state = 3;
    thermal_state_did_change();
    // Replaces Thermal while the level is still critical, so the next fall finds a status that the
    // probe did not set and must not clear.
    update_tray_status(TrayStatus::Listening);
    source->state = 7; // out of range reads as Nominal
    thermal_state_did_change();
    EXPECT_EQ(palavo::thermal::current_process_thermal_level(), ThermalLevel::Nominal);
    EXPECT_EQ(current_tray_status(), TrayStatus::Listening);
    EXPECT_EQ(log->count("macOS thermal pressure changed level=nominal source=notification"), 1u);

    // A second install re-applies the state of the installed source only.
    install_thermal_probe(std::make_shared<FakeThermal>(), std::chrono::hours(24));
    // The count stays at 1 because the second call does not install anew. Its source would report
    // 0, while the first one still reports 7.
    EXPECT_EQ(log->count("macOS thermal probe installed"), 1u);
}

// The probe's thread is stopped and joined at exit, before the tray and log
// state it updates are torn down.
TEST(ThermalProbe, TheProbeThreadEndsWithTheProcess)
{
    // Uses a separate process because the behaviour under test happens at exit. Status 0 means
    // that the process also got through its shutdown with the probe's thread running.
    EXPECT_EQ(palavo::testing::exit_status_in_fresh_process("thermal-probe", [] {
        install_thermal_probe(std::make_shared<FakeThermal>(), std::chrono::hours(24));
        EXPECT_EQ(palavo::testing::threads_named("thermal-probe"), 1u);
    }),
        0);
}

TEST(ThermalProbe, SysfsZonesAndTripPoints)
{
    // Contents of the files in one zone. Temperatures are in thousandths of a degree Celsius, as
    // sysfs gives them, so 80000 is 80 degrees.
    struct Zone {
        std::string temp;
        std::vector<std::pair<std::string, std::string>> trips; // type, temp
    };
    struct Case {
        char const* name;
        std::vector<Zone> zones;
        int expected;
    };
    // 1,048,576 digits, far more than a temperature file holds. The two rows that use it expect 0,
    // so such a value counts as unreadable and is not taken as a very high number.
    std::string const big(1 << 20, '9');
    // Passive gives 1, hot 2 and critical 3, and the highest trip reached in any zone decides. In
    // the "hot" row 95000 is past active and hot but below critical, so the result is 2. Reaching
    // a trip exactly counts, as 80000 against 80000 shows. Active trips add nothing, and a trip at
    // 0 is ignored; otherwise 40000 would read as critical.
    Case const cases[] = {
        { "no zones", {}, 0 },
        { "below every trip", { { "40000\n", { { "passive\n", "80000\n" }, { "critical\n", "105000\n" } } } }, 0 },
        { "passive reached", { { "80000\n", { { "passive\n", "80000\n" }, { "critical\n", "105000\n" } } } }, 1 },
        { "hot", { { "95000\n", { { "active\n", "50000\n" }, { "hot\n", "90000\n" }, { "critical\n", "105000\n" } } } }, 2 },
        { "critical in the second zone", { { "30000", {} }, { "106000\n", { { "critical\n", "105000\n" } } } }, 3 },
        { "only an active trip", { { "90000\n", { { "active\n", "50000\n" } } } }, 0 },
        { "disabled trip at 0", { { "40000\n", { { "critical\n", "0\n" } } } }, 0 },
        { "temp not a number", { { "abc\n", { { "critical\n", "1000\n" } } } }, 0 },
        { "a 1 MiB temp", { { big, { { "critical\n", "1000\n" } } } }, 0 },
        { "a 1 MiB trip temp", { { "50000\n", { { "critical\n", big } } } }, 0 },
    };
    for (auto const& c : cases) {
        palavo::testing::TempDir dir;
        // A neighbour that is not a thermal zone, to show that other entries in the directory do
        // no harm.
        palavo::testing::write_file(dir / "cooling_device0", "");
        for (std::size_t z = 0; z < c.zones.size(); ++z) {
            fs::path const zone = dir / ("thermal_zone" + std::to_string(z));
            fs::create_directory(zone);
            palavo::testing::write_file(zone / "temp", c.zones[z].temp);
            for (std::size_t t = 0; t < c.zones[z].trips.size(); ++t) {
                palavo::testing::write_file(zone / ("trip_point_" + std::to_string(t) + "_type"), c.zones[z].trips[t].first);
                palavo::testing::write_file(zone / ("trip_point_" + std::to_string(t) + "_temp"), c.zones[z].trips[t].second);
            }
        }
        EXPECT_EQ(make_sysfs_thermal_source(dir.path())->thermal_state(), c.expected) << c.name;
    }
    // A machine without this directory reads as 0 instead of failing.
    EXPECT_EQ(make_sysfs_thermal_source("/nonexistent/thermal")->thermal_state(), 0);
}

TEST(ThermalProbe, FifoWhereAFileBelongsDoesNotBlock)
{
    palavo::testing::TempDir dir;
    fs::path const zone = dir / "thermal_zone0";
    fs::create_directory(zone);
    // With no writer, a blocking open would never return. The critical trip at 1000 is valid, so
    // only the missing temperature keeps this zone at 0.
    ASSERT_EQ(::mkfifo((zone / "temp").c_str(), 0600), 0);
    palavo::testing::write_file(zone / "trip_point_0_type", "critical\n");
    palavo::testing::write_file(zone / "trip_point_0_temp", "1000\n");
    fs::path const other = dir / "thermal_zone1";
    fs::create_directory(other);
    palavo::testing::write_file(other / "temp", "50000\n");
    // The second zone has the FIFO in another place: 50000 is well past 1000, but without a
    // readable type the trip cannot count as critical.
    ASSERT_EQ(::mkfifo((other / "trip_point_0_type").c_str(), 0600), 0);
    palavo::testing::write_file(other / "trip_point_0_temp", "1000\n");
    EXPECT_EQ(make_sysfs_thermal_source(dir.path())->thermal_state(), 0);
}
