// The controller's take harness: the real recorder on the virtual "Test
// Mic", a scripted live session, a fake desktop and chrome, the real emitter
// and bus, a temporary data directory and HOME. The hold delay is a gate the
// test opens.
#pragma once

#include <palavo/controller/assistive_indicators.h>
#include <palavo/controller/recording_controller.h>

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/base/fs.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/eventually.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "runtime_steps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <thread>

// POSIX leaves this declaration to the program. It stays at global scope: inside the namespace it
// would name a different variable, and environment() would fail to link.
extern char** environ;

namespace palavo::controller::harness {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

inline std::shared_ptr<palavo::testing::LogCapture> logs() { return palavo::testing::log_capture("debug"); }

// Polls a condition (bounded): the tasks under test run on the runtime.
inline bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = 20s)
{
    return palavo::testing::eventually(condition, limit);
}

inline std::set<std::string> environment()
{
    std::set<std::string> out;
    for (char** entry = environ; *entry; ++entry)
        out.insert(*entry);
    return out;
}

// Stands in for the tray and badge and records calls instead of drawing. Runtime tasks call it
// while the test reads it, so the counters are atomic and the two vectors need `mutex` on both
// sides.
class RecordingChrome final : public ControllerChrome {
public:
    void hide_badge() override { ++hides; }
    void set_tray_idle() override { ++tray_idles; }
    std::uint64_t take_token() override { return 3; }
    void update_voice(std::uint64_t, pipeline::CursorVoice) override { }
    void show_badge(os::HoldBadgeConfig config) override
    {
        std::lock_guard lock(mutex);
        badges.push_back(config.mode);
    }
    void set_tray_indicator_mode(os::BadgeMode mode) override
    {
        std::lock_guard lock(mutex);
        tray_modes.push_back(mode);
    }
    void set_tray_assistive_session(bool) override { }
    void paint_overlay(std::uint64_t, std::string_view) override { }

    std::atomic<int> hides { 0 };
    std::atomic<int> tray_idles { 0 };
    std::mutex mutex;
    std::vector<os::BadgeMode> badges;
    std::vector<os::BadgeMode> tray_modes;
};

// What the scripted live session saw.
struct SessionLog {
    // Guards the fields below in both directions: the session appends what it saw, the test sets
    // `words` and `events`, which the session reads late, after its audio has ended.
    std::mutex mutex;
    // The three vectors grow together under one lock, so index n is the same session in each:
    // profiles[1] and silences[1] belong to the second one recorded.
    std::vector<std::optional<streaming::TranscriptionProfile>> profiles;
    std::vector<std::optional<float>> silences;
    std::vector<bool> composer_turns;
    // What the session hears the take say.
    std::string words;
    // Sent to the take's event sink once the take's audio ended.
    std::function<std::vector<pipeline::EngineEvent>(streaming::LiveSessionInputs const&)> events;
};

class TakeStartTest : public ::testing::Test {
protected:
    TakeStartTest()
    {
        fs::create_directories(dir.path() / "data");
        runtime_owner = std::move(*runtime::Runtime::build({ .worker_threads = 3 }));
        auto [sender, receiver] = runtime::make_watch<int>(0);
        gate_sender.emplace(std::move(sender));
        gate.emplace(std::move(receiver));
        log->clear();
    }
    ~TakeStartTest() override
    {
        // A hold start still waiting for its delay ends at its generation check.
        if (controller)
            (void)controller->cancel_pending_hold_start();
        // The order matters: the cancel above outdates a waiting hold first, so opening the gate
        // lets its task run into the check and end. Opened earlier, the gate could let that hold
        // start a take during teardown.
        open_gate();
        // The stop is awaited on the runtime, so it has to come before shutdown(); the controller
        // is dropped in between, while the runtime it was given a handle to still runs.
        if (controller && controller->current_state() != State::IDLE)
            (void)runtime_owner->handle().block_on(controller->stop_current_capture());
        controller.reset();
        runtime_owner->shutdown();
    }

    void open_gate() { gate_sender->send(1); }

    // Builds the microphone once and returns a factory that wraps it in a fresh recorder per call.
    // `mic_samples` is read here, not in the factory, so a test must change it before calling
    // deps().
    std::function<Result<std::unique_ptr<streaming::StreamingRecorder>>()> test_mic()
    {
        // Where the process keeps them: under the data directory, which the capture lease owns.
        auto takes = dir.path() / "data" / "takes";
        fs::create_directories(takes);
        auto mic = std::make_shared<audio_devices::VirtualInputDevice>("Test Mic",
            audio_devices::VirtualSource::from_samples(std::vector<float>(mic_samples, 0.01f), 16000, 1), audio_devices::VirtualPace { .speed = 0.0 });
        auto log = session;
        return [mic, takes, log]() -> Result<std::unique_ptr<streaming::StreamingRecorder>> {
            streaming::StreamingRecorderDeps deps;
            deps.live_session.record_replay_card = [](streaming::LiveSessionInputs const&) { };
            deps.live_session.engine = "live_scripted";
            deps.live_session.run_session = [log](streaming::LiveSessionInputs inputs) -> Result<void> {
                {
                    std::lock_guard lock(log->mutex);
                    log->profiles.push_back(inputs.profile);
                    log->silences.push_back(inputs.utterance_silence_sec);
                    log->composer_turns.push_back(inputs.composer_turn);
                }
                // Runs until the feed yields no more blocks, which ends the session's listening.
                // The script is copied after this loop, so a test may still change it during the
                // take.
                while (auto block = inputs.feed->recv()) { }
                std::string words;
                std::function<std::vector<pipeline::EngineEvent>(streaming::LiveSessionInputs const&)> events;
                {
                    std::lock_guard lock(log->mutex);
                    words = log->words;
                    events = log->events;
                }
                if (events && inputs.event_sink)
                    for (auto const& event : events(inputs))
                        inputs.event_sink->on_event(event);
                {
                    // Text first, signal second: whoever waits for live_finals must already find
                    // the words in the buffer.
                    std::lock_guard lock(inputs.transcript_buffer->mutex);
                    inputs.transcript_buffer->text = words;
                }
                inputs.live_finals.set_value();
                (void)inputs.finalized_archive->recv_for(5s);
                return {};
            };
            return recorder_on(mic, takes, std::move(deps));
        };
    }

    // A streaming recorder on `mic` alone (auto-silence off), its take files in `takes`.
    static Result<std::unique_ptr<streaming::StreamingRecorder>> recorder_on(std::shared_ptr<audio_devices::InputDevice> mic, fs::path const& takes,
        streaming::StreamingRecorderDeps deps = {})
    {
        return test_steps::recorder_on_global_runtime(std::move(mic), takes, std::move(deps));
    }

    // Several hooks capture `this`, so the controller must not outlive the fixture; the destructor
    // drops it. Tests adjust the returned struct between this call and build().
    RecordingControllerDeps deps(bool with_mic = true)
    {
        RecordingControllerDeps d;
        // Without a microphone the factory itself fails, which leaves the controller without a
        // recorder; tests use that to reach the "streaming recorder unavailable" errors.
        if (with_mic)
            d.recorder_factory = test_mic();
        else
            d.recorder_factory = []() -> Result<std::unique_ptr<streaming::StreamingRecorder>> { return err("no device in this test"); };
        d.desktop = desktop;
        d.chrome = chrome;
        d.runtime = runtime_owner->handle();
        // Wall time is frozen, at the same value as the admission clock below, while the steady
        // clock runs on so that elapsed times still advance.
        d.clock = [] { return from_unix_ms(1'700'000'000'123); };
        d.steady_clock = [] { return std::chrono::steady_clock::now(); };
        d.data_dir = dir.path() / "data";
        d.list_local_models = []() -> Result<std::vector<std::string>> { return std::vector<std::string> {}; };
        d.prewarm = [](config::RuntimeSettingsSnapshot const&) -> Result<void> { return {}; };
        d.start_retention_maintenance = [] { };
        d.load_snapshot = []() -> Result<SnapshotHandle> { return config::load_runtime_snapshot_without_keychain(); };
        d.home_dir = [this] { return std::optional<fs::path>(dir.path()); };
        // Read at the time of the check, so a test can deny or grant between two starts of the
        // same controller.
        d.admission.microphone_permission = [this] { return permission.load(); };
        d.admission.probe_capture_path = [](SnapshotRef const&) -> Result<audio_devices::CapturePathProbe> {
            return audio_devices::CapturePathProbe { "Test Mic", 16000, 1 };
        };
        d.admission.seal_lane = [](SnapshotRef const&) { return streaming::SealLaneProbe { true, true }; };
        d.admission.clock = []() -> calibration::CalibrationResult<std::uint64_t> { return std::uint64_t(1'700'000'000'123); };
        // Replaces waiting for time: notes the delay the controller asked for, then waits for
        // open_gate(). The lock is released before co_await, because the coroutine may resume on
        // another thread and a std::mutex must be unlocked by the thread that locked it.
        d.hold_delay = [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
            {
                std::lock_guard lock(mutex);
                delays.push_back(delay);
            }
            auto waiting = *gate;
            co_await waiting.until_set();
        };
        d.open_transcript_bus = [this](presentation::TranscriptSession session) {
            return presentation::TranscriptBus::open_with_path(std::move(session), bus_path());
        };
        d.play_sound = [this](std::string_view name, float) {
            std::lock_guard lock(mutex);
            sounds.emplace_back(name);
        };
        return d;
    }

    // `tune` runs last, so it can override the start beep switched on here. The controller is also
    // kept in the fixture, which lets the destructor stop a take the test left running.
    std::shared_ptr<RecordingController> build(RecordingControllerDeps d, std::function<void(config::RuntimeSettingsSnapshot&)> tune = {})
    {
        auto snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(*config::load_runtime_snapshot_without_keychain());
        snapshot->config.beep_on_start = true;
        if (tune)
            tune(*snapshot);
        controller = RecordingController::with_runtime_settings(std::move(d), std::move(snapshot), "TakeStartTest");
        return controller;
    }

    template<typename T>
    T run(asio::awaitable<T> body)
    {
        // Blocks the test thread until the coroutine ends. Don't hold `mutex`, chrome->mutex or
        // session->mutex across it: hooks on the runtime take them.
        return test_steps::run_to_end(*runtime_owner, std::move(body));
    }

    fs::path bus_path() const { return dir.path() / "bus" / "transcript-events.jsonl"; }
    std::string bus_text() const
    {
        auto text = read_file_bounded(bus_path(), 1 << 24);
        return text ? *text : std::string();
    }

    // True when nobody holds a capture lease on the data directory.
    bool no_capture_lease() const
    {
        // A flock lock belongs to the open file description, so this separate open conflicts with
        // a lease held in the same process.
        int fd = ::open((dir.path() / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A directory that can't be opened counts as not free, so a missing one can't make the
        // check pass.
        if (fd < 0)
            return false;
        bool const free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    // Drains what has already arrived and doesn't wait, so first wait for the state or log line
    // that proves the events were sent. A second call returns just the newer ones; `all` is
    // appended to, not cleared, and gets the state changes too.
    std::vector<ipc::kinds::StateChanged> state_changes(ipc::IpcReceiver& receiver, std::vector<ipc::IpcEvent>* all = nullptr)
    {
        std::vector<ipc::kinds::StateChanged> out;
        for (auto got = receiver.try_recv(); got.has_value(); got = receiver.try_recv()) {
            if (auto const* change = std::get_if<ipc::kinds::StateChanged>(&got.value->kind))
                out.push_back(*change);
            if (all)
                all->push_back(*got.value);
        }
        return out;
    }

    static HotkeyInput hold(HotkeyAction action, HoldMode mode = HoldMode::Raw, bool assistive = false)
    {
        return HotkeyInput { .assistive = assistive, .hotkey_type = HotkeyType::Hold, .action = action, .hold_mode = mode };
    }
    static HotkeyInput toggle(bool force_raw = false, bool assistive = false)
    {
        return HotkeyInput { .assistive = assistive, .force_raw = force_raw, .hotkey_type = HotkeyType::Toggle, .action = HotkeyAction::Press };
    }

    // Declared first because the environment overrides below take their paths from it; destruction
    // runs in reverse, so they are undone before the directory goes.
    TempDir dir;
    ScopedEnv home { "HOME", dir.path().string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    ScopedEnv no_fusion { "PALAVO_SILERO_FUSION", std::nullopt };
    std::shared_ptr<palavo::testing::LogCapture> log = logs();
    std::unique_ptr<runtime::Runtime> runtime_owner;
    std::optional<runtime::WatchSender<int>> gate_sender;
    std::optional<runtime::WatchReceiver<int>> gate;
    std::shared_ptr<RecordingChrome> chrome = std::make_shared<RecordingChrome>();
    std::shared_ptr<os::testing::FakeDesktop> desktop = std::make_shared<os::testing::FakeDesktop>();
    std::atomic<os::PermissionStatus> permission { os::PermissionStatus::Granted };
    std::shared_ptr<SessionLog> session = std::make_shared<SessionLog>();
    // The Test Mic's source at 16 kHz.
    std::size_t mic_samples { 1600 };
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::string> sounds;
    std::shared_ptr<RecordingController> controller;
};

} // namespace palavo::controller::harness
