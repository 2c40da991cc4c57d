/*
 * Drives the recording controller through its injected dependencies: state changes and broadcasts,
 * the stopping of captures, admission, settings generations, calibration and the level feed.
 * ControllerTest supplies each dependency as a callback that reads a field of the fixture, so a
 * test changes a field and then watches the controller's answer, its events or the log. Most stop
 * tests set the session id and the state by hand and let ScriptedStop stand for the stop path,
 * which holds a stop open until let_go() is called. The calibration and level tests feed a virtual
 * microphone instead. Coroutines run to their end on the fixture's own runtime, and the controller
 * is dropped before that runtime shuts down.
 */
#include <palavo/controller/recording_controller.h>

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/calibration/calibration_file.h>
#include <palavo/energy/capture_level.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/presentation/visible_paint.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/controller/delivery_input.h>
#include <palavo/controller/level_broadcast.h>
#include <palavo/controller/stranded_takes.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "runtime_steps.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <future>
#include <thread>

namespace palavo::controller {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

// The wall clock of these tests. In ISO form it is 2023-11-14T22:13:20.123Z, the timestamp the
// first broadcast test expects, and the 123 shows that milliseconds survive the formatting.
constexpr std::int64_t fixed_unix_ms = 1'700'000'000'123;

// Stands in for the badge and the tray and only records what it was asked to do. Counters are
// atomic and the voice list has a lock, so calls from runtime threads and reads from the test do
// not collide.
class FakeChrome final : public ControllerChrome {
public:
    void hide_badge() override { ++hides; }
    void set_tray_idle() override { ++tray_idles; }
    // A fixed token lets a test check that the controller hands the token it took back with the
    // voice update.
    std::uint64_t take_token() override { return 7; }
    void update_voice(std::uint64_t token, pipeline::CursorVoice voice) override
    {
        std::lock_guard lock(mutex);
        voices.emplace_back(token, voice);
    }

    std::atomic<int> hides { 0 };
    std::atomic<int> tray_idles { 0 };
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, pipeline::CursorVoice>> voices;
};

// A stop path the test drives: each call counts, then waits for the test's
// release and answers the scripted outcome.
struct ScriptedStop {
    std::atomic<int> calls { 0 };
    runtime::WatchSender<int> release_sender;
    runtime::WatchReceiver<int> release;
    // When set, the stop reports the feed as closed before it waits for the release. This
    // separates the two moments a caller can wait for: microphone closed and stop settled.
    std::atomic<bool> close_feed_first { false };
    // Read only after the release, so a test could still change the outcome while a stop is being
    // held.
    std::atomic<CaptureStopOutcome> answer { CaptureStopOutcome::Stopped };

    // One make_watch call yields both ends, while the members are initialised separately.
    // Delegating to the constructor below lets both come from the same pair.
    ScriptedStop()
        : ScriptedStop(runtime::make_watch<int>(0))
    {
    }
    explicit ScriptedStop(std::pair<runtime::WatchSender<int>, runtime::WatchReceiver<int>> watch)
        : release_sender(std::move(watch.first))
        , release(std::move(watch.second))
    {
    }
    // The release stays in force. A stop that begins after let_go() passes straight through, which
    // the test of the dead stop task relies on when it releases first and stops afterwards.
    void let_go() { release_sender.send(1); }

    StopPathBody body()
    {
        // The body keeps a pointer to this object, so the ScriptedStop must outlive every
        // controller that was given it. The fixture holds it as a member for that reason.
        return [this](std::shared_ptr<RecordingController>, std::string, AdmittedSender admitted) -> asio::awaitable<Result<CaptureStopOutcome>> {
            ++calls;
            if (close_feed_first)
                admitted.send(true);
            // Each call waits on its own copy of the receiver, so two stops would not disturb each
            // other's view of the watch.
            auto waiting = release;
            co_await waiting.until_set();
            co_return answer.load();
        };
    }
};

// A task that stays unfinished while its sender is open: new values do not end it, only changed()
// answering false does. Tests must therefore keep the sender in scope for as long as the task has
// to look busy.
asio::awaitable<void> wait_forever(runtime::WatchReceiver<int> never)
{
    for (;;) {
        bool const open = co_await never.changed();
        if (!open)
            break;
    }
}

// Common fixture of the controller tests. Its fields are the knobs behind the callbacks in deps(),
// and its environment points into a temporary directory so that settings, calibration and port
// files of the machine stay out of reach. Fields the runtime threads may read are atomic or
// guarded by probe_mutex.
class ControllerTest : public ::testing::Test {
protected:
    ControllerTest()
    {
        fs::create_directories(dir.path() / "data");
        runtime_owner = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    }
    ~ControllerTest() override
    {
        // The test body has ended, so its own copies of the controller are gone and this drops the
        // fixture's reference while the runtime can still run what the teardown needs. Reversing
        // the two lines would take the runtime away first.
        controller.reset();
        runtime_owner->shutdown();
    }

    // Returns a complete set of dependencies that a test may alter before build(). The callbacks
    // capture the fixture, so later changes to its fields take effect without building the
    // controller again.
    RecordingControllerDeps deps()
    {
        RecordingControllerDeps d;
        // Without a recorder the controller must still start. Tests that need sound replace this
        // factory with recorder_on().
        d.recorder_factory = []() -> Result<std::unique_ptr<streaming::StreamingRecorder>> { return err("no device in this test"); };
        d.desktop = desktop;
        d.chrome = chrome;
        d.runtime = runtime_owner->handle();
        d.clock = [] { return from_unix_ms(fixed_unix_ms); };
        d.steady_clock = [this] { return steady_now.load(); };
        d.data_dir = dir.path() / "data";
        d.list_local_models = []() -> Result<std::vector<std::string>> { return std::vector<std::string> {}; };
        d.prewarm = [](config::RuntimeSettingsSnapshot const&) -> Result<void> { return {}; };
        d.start_retention_maintenance = [] { };
        d.load_snapshot = [this]() -> Result<SnapshotHandle> {
            // Counts attempts and not successes, as the count goes up before the refusal is
            // considered.
            ++snapshot_loads;
            if (refuse_snapshot)
                return err("settings digest is empty");
            return config::load_runtime_snapshot_without_keychain();
        };
        d.hotkey_manager_active = [this] { return hotkeys_active.load(); };
        d.home_dir = [this] { return std::optional<fs::path>(dir.path()); };
        d.stop_path = stop.body();
        d.admission.microphone_permission = [this] { return permission.load(); };
        d.admission.probe_capture_path = [this](SnapshotRef const&) -> Result<audio_devices::CapturePathProbe> {
            // The probe may be asked from another thread than the test's, so the error and the
            // probe are read under the same lock the tests take to change them.
            std::lock_guard lock(probe_mutex);
            if (probe_error)
                return err("{}", *probe_error);
            return probe;
        };
        d.admission.seal_lane = [this](SnapshotRef const&) { return seal_lane.load(); };
        d.admission.clock = []() -> calibration::CalibrationResult<std::uint64_t> { return std::uint64_t(fixed_unix_ms); };
        // Twenty seconds is far more than a scripted stop needs, so a slow machine does not turn
        // these limits into failures. Tests about running out of time set 20 milliseconds instead.
        d.limits.stop_wait = std::chrono::seconds(20);
        d.limits.admitted_stop_wait = std::chrono::seconds(20);
        d.limits.shutdown = std::chrono::seconds(20);
        return d;
    }

    std::shared_ptr<RecordingController> build(RecordingControllerDeps d)
    {
        // The first snapshot is loaded here directly and not through d.load_snapshot. That is why
        // snapshot_loads is still 0 after a build and counts only the refreshes.
        controller = RecordingController::with_runtime_settings(std::move(d), config::load_runtime_snapshot_without_keychain(), "ControllerTest");
        return controller;
    }
    std::shared_ptr<RecordingController> build() { return build(deps()); }

    template<typename T>
    T run(asio::awaitable<T> body)
    {
        return test_steps::run_to_end(*runtime_owner, std::move(body));
    }

    // Returns a factory and not a recorder, since the controller decides when to create one. The
    // microphone and the folder are captured by value, so the factory does not depend on this
    // call's locals.
    std::function<Result<std::unique_ptr<streaming::StreamingRecorder>>()> recorder_on(std::shared_ptr<audio_devices::InputDevice> mic)
    {
        auto takes = dir.path() / "takes";
        fs::create_directories(takes);
        return [mic, takes] { return test_steps::recorder_on_global_runtime(mic, takes); };
    }

    // A controller whose recorder hears `source` on the "Test Mic" at full
    // speed; the calibration's sleep waits until the source was heard whole.
    std::shared_ptr<RecordingController> build_with_test_mic(audio_devices::VirtualSource source)
    {
        auto mic = std::make_shared<audio_devices::VirtualInputDevice>("Test Mic", std::move(source), audio_devices::VirtualPace { .speed = 0.0 });
        auto d = deps();
        d.recorder_factory = recorder_on(mic);
        // Takes the place of the calibration's waiting time. It notes the length asked for and
        // returns as soon as the source has been heard, so a capture of many seconds takes only as
        // long as the data needs.
        d.sleep = [this, mic](std::chrono::milliseconds length, std::stop_token) {
            std::lock_guard lock(probe_mutex);
            // The list is guarded by probe_mutex, which here protects more than the probe.
            slept.push_back(length);
            EXPECT_TRUE(mic->wait_source_done(std::chrono::seconds(60)));
            // True reports a wait that ran its full length, as opposed to one cut short by a stop
            // request.
            return true;
        };
        return build(std::move(d));
    }

    // Uses a try-lock, so it does not wait for somebody who holds the recorder. It answers false
    // in that case too, and a test should call it only when the controller has let go.
    bool recorder_active()
    {
        auto access = controller->try_lock_recorder();
        return access && access->recorder && access->recorder->recorder().is_active();
    }

    // Takes what is queued at this moment and returns at the first attempt that yields no value.
    // It does not wait, so it suits events that were sent before the call.
    std::vector<ipc::IpcEvent> drain(ipc::IpcReceiver& receiver)
    {
        std::vector<ipc::IpcEvent> out;
        for (auto got = receiver.try_recv(); got.has_value(); got = receiver.try_recv())
            out.push_back(std::move(*got.value));
        return out;
    }

    // Declared ahead of the environment entries because they are built from its path. Members are
    // destroyed in reverse, so the variables are put back while the directory still exists.
    TempDir dir;
    ScopedEnv home { "HOME", dir.path().string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    ScopedEnv no_fusion { "PALAVO_SILERO_FUSION", std::nullopt };
    std::shared_ptr<palavo::testing::LogCapture> log_ready = palavo::testing::log_capture("info");
    std::unique_ptr<runtime::Runtime> runtime_owner;
    std::shared_ptr<FakeChrome> chrome = std::make_shared<FakeChrome>();
    std::shared_ptr<os::testing::FakeDesktop> desktop = std::make_shared<os::testing::FakeDesktop>();
    std::atomic<os::PermissionStatus> permission { os::PermissionStatus::Granted };
    std::atomic<bool> refuse_snapshot { false };
    std::atomic<int> snapshot_loads { 0 };
    std::atomic<bool> hotkeys_active { true };
    // Guards probe, probe_error and slept. The seal lane and the permission are atomics and need
    // no lock.
    std::mutex probe_mutex;
    audio_devices::CapturePathProbe probe { "Test Mic", 16000, 1 };
    std::optional<std::string> probe_error;
    std::atomic<streaming::SealLaneProbe> seal_lane { streaming::SealLaneProbe { true, true } };
    // The steady clock stands still until a test moves it. Time-based closing of level batches
    // therefore happens only when a test asks for it.
    std::atomic<std::chrono::steady_clock::time_point> steady_now { std::chrono::steady_clock::time_point {} };
    ScriptedStop stop;
    std::vector<std::chrono::milliseconds> slept;
    std::shared_ptr<RecordingController> controller;
};

std::shared_ptr<palavo::testing::LogCapture> logs() { return palavo::testing::log_capture("info"); }

// Unwraps a spawned task for tests that only need it to exist, and records a failure with the
// runtime's message when the spawn was refused.
template<typename T>
runtime::Task<T> spawned(runtime::RuntimeResult<runtime::Task<T>> task)
{
    if (!task)
        ADD_FAILURE() << task.error().message;
    return std::move(*task);
}

// ---- State machine and broadcasts ----

TEST_F(ControllerTest, StateChangesBroadcastOnceAndIdleHidesTheBadge)
{
    auto c = build();
    auto events = c->subscribe_events();

    c->set_state(State::REC_TOGGLE);
    // Setting the state that is already set must be silent. One event is expected from the two
    // calls.
    c->set_state(State::REC_TOGGLE);
    auto sent = drain(events);
    ASSERT_EQ(sent.size(), 1u);
    // Events carry the wire spelling in lower case, "rec_toggle", whereas messages for people use
    // REC_HOLD, as the calibration_busy text shows.
    EXPECT_EQ(sent[0].kind, ipc::IpcEventKind(ipc::kinds::StateChanged { "idle", "rec_toggle" }));
    EXPECT_EQ(sent[0].timestamp, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(chrome->hides.load(), 0);

    c->set_state(State::REC_HOLD);
    c->set_state(State::IDLE);
    sent = drain(events);
    // Two changes give two events, but only the one that ends in IDLE hides the badge, so the
    // count goes from 0 to 1.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind, ipc::IpcEventKind(ipc::kinds::StateChanged { "rec_hold", "idle" }));
    EXPECT_EQ(chrome->hides.load(), 1);
    EXPECT_EQ(to_ipc_str(std::optional<State> {}), "unknown");
}

// A controller without a microphone is still built and goes through the same three acquisitions in
// the same order. Only starting a take fails, with the caller's own tag in front of the reason.
TEST_F(ControllerTest, WithoutARecorderEveryStartIsRefusedAndTheStartupOrderIsKept)
{
    // The record of acquisitions is shared by all controllers in the process, so earlier tests may
    // have filled it. The test compares the growth and the last three entries, not the whole list.
    auto before = startup_acquisitions().size();
    auto c = build();
    auto acquired = startup_acquisitions();
    ASSERT_EQ(acquired.size(), before + 3);
    EXPECT_EQ(std::vector<std::string>(acquired.end() - 3, acquired.end()),
        (std::vector<std::string> { "streaming recorder", "model discovery", "STT prewarm thread" }));
    EXPECT_TRUE(logs()->mentions("ControllerTest: failed to initialize streaming recorder: no device in this test"));
    EXPECT_TRUE(logs()->mentions("Recorder unavailable at controller init; voice capture is disabled"));

    // The controller comes in as a coroutine parameter and is copied into the frame, so it stays
    // alive across the wait for the lock.
    auto refused = run([](std::shared_ptr<RecordingController> c) -> asio::awaitable<std::string> {
        auto access = co_await c->lock_recorder();
        auto recorder = c->recorder_from_guard(access, "start_toggle_recording");
        co_return recorder ? std::string("recorder") : recorder.error().to_string();
    }(c));
    EXPECT_EQ(refused, "start_toggle_recording: streaming recorder unavailable");
    EXPECT_EQ(c->current_state(), State::IDLE);
    // The check finds the phrase behind a prefix such as "start: ", so callers can add context to
    // the error without hiding it.
    EXPECT_TRUE(RecordingController::is_already_in_progress_error(Error("start: Recording is already in progress")));
}

// Five broadcasts go out and are then read back in order, so the index into the list tells which
// call made the event. The warnings share one event kind, while the projections and the status
// travel as JSON.
TEST_F(ControllerTest, BroadcastsCarryTheirTagsAndTheRefusalSettlesTheChrome)
{
    auto c = build();
    auto events = c->subscribe_events();
    auto blocker = AdmissionBlocker::from_calibration_refusal("Test Mic", calibration::refusals::Missing { "/x" });

    c->broadcast_capture_transcription_warning(blocker);
    c->publish_stop_warning("stop_code", "stop message");
    presentation::TranscriptBusEvidenceEvent evidence;
    evidence.session_id = "take-1";
    c->broadcast_transcript_projection(evidence);
    c->broadcast_admission_refusal("take-1", AdmissionBlocker::microphone_permission_unavailable(os::PermissionStatus::Denied));
    presentation::CompactProjection projection;
    projection.session_id = "take-1";
    projection.voice = pipeline::CursorVoice::Speaking;
    c->broadcast_compact_projection(projection);

    auto sent = drain(events);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].kind_name(), sent[1].kind_name());
    auto const* warning = sent[0].get_if<ipc::kinds::Engine>();
    ASSERT_NE(warning, nullptr);
    auto const* text = warning->event.get_if<pipeline::events::Warning>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->code, "capture_transcription_unavailable");
    // The text joins three parts: a fixed opening, the blocker's explanation with the device name
    // in brackets, and the blocker's advice on what to do.
    EXPECT_EQ(text->message, "Audio recording remains available; transcription cannot qualify: no acoustic calibration measured yet (Test Mic) "
                             "Run Calibrate microphone in Settings › Audio (about 10 seconds of normal speech).");
    auto const* projected = sent[2].get_if<ipc::kinds::TranscriptProjectionJson>();
    ASSERT_NE(projected, nullptr);
    EXPECT_EQ(nlohmann::json::parse(projected->json).at("session_id"), "take-1");
    auto const* status = sent[3].get_if<ipc::kinds::PresentationStatusJson>();
    ASSERT_NE(status, nullptr);
    auto parsed = MUST(presentation::PresentationStatusProjection::from_json(status->json));
    EXPECT_EQ(parsed.schema, "palavo.presentation-status.v1");
    EXPECT_EQ(parsed.code, "admission_microphone_permission_unavailable");
    EXPECT_EQ(parsed.session_id, "take-1");
    EXPECT_EQ(parsed.message, "microphone permission is denied — Enable Palavo in System Settings › Privacy & Security › Microphone.");
    // Of the five calls only the refused admission settles the chrome: one hidden badge and one
    // idle tray. The warnings and projections leave both counts alone.
    EXPECT_EQ(chrome->hides.load(), 1);
    EXPECT_EQ(chrome->tray_idles.load(), 1);
    auto const* compact = sent[4].get_if<ipc::kinds::CompactProjectionJson>();
    ASSERT_NE(compact, nullptr);
    EXPECT_EQ(MUST(presentation::CompactProjection::from_json(compact->json)), projection);
    std::lock_guard lock(chrome->mutex);
    ASSERT_EQ(chrome->voices.size(), 1u);
    // The compact projection also reaches the chrome, with the token from take_token() and the
    // voice from the projection.
    EXPECT_EQ(chrome->voices[0], std::make_pair(std::uint64_t { 7 }, pipeline::CursorVoice::Speaking));
}

// Two live engine names are rewritten to their local ones. A plain "live" and names that are
// already local pass unchanged, so applying the mapping to its own output does no harm.
TEST(ServingVerdict, LiveEnginesAreReportedAsTheirLocalNames)
{
    struct Case {
        std::string_view engine;
        std::string_view reported;
    };
    for (auto const& [engine, reported] : { Case { "live_apple", "local_apple" }, Case { "live_whisper", "local_whisper" },
             Case { "live", "live" }, Case { "local_whisper", "local_whisper" }, Case { "local_apple", "local_apple" } }) {
        auto verdict = LastServingVerdict::from_live_session(engine);
        EXPECT_EQ(verdict, (LastServingVerdict { std::string(reported), "live", std::nullopt, false })) << engine;
    }
    // The last verdict is kept for the whole process and not per controller. A later test that
    // publishes another one replaces it.
    publish_last_serving(LastServingVerdict::from_live_session("live_apple"));
    EXPECT_EQ(current_last_serving()->engine, "local_apple");
}

// Arming and insertion are separate answers. The payload is armed even when the shortcut cannot
// insert it, and unavailable_reason then tells the user why. The causes are tried one at a time:
// shortcut disabled, registration failed, conflict with a system shortcut.
TEST_F(ControllerTest, DeferredPayloadNamesWhyPasteHereCannotInsertIt)
{
    auto c = build();
    config::Config settings;
    settings.deferred_insert_shortcut = config::DeferredInsertShortcut::Disabled;
    auto armed = c->arm_or_copy_deferred_payload("hello", settings);
    EXPECT_TRUE(armed.armed);
    EXPECT_EQ(armed.unavailable_reason, "Paste Here shortcut is disabled");

    settings.deferred_insert_shortcut = config::DeferredInsertShortcut::CommandShiftV;
    hotkeys_active = false;
    EXPECT_EQ(c->arm_or_copy_deferred_payload("hello", settings).unavailable_reason, "Paste Here hotkey registration failed");

    hotkeys_active = true;
    EXPECT_EQ(c->arm_or_copy_deferred_payload("hello", settings).shortcut_label, std::string(config::label(settings.deferred_insert_shortcut)));

    auto prefs = dir.path() / "Library/Preferences/com.apple.symbolichotkeys.plist";
    fs::create_directories(prefs.parent_path());
    // The preference file lies under the temporary home that d.home_dir returns, so the machine's
    // own shortcuts play no part. It holds one enabled entry, and its key 200 reappears in the
    // reason as "macOS #200".
    palavo::testing::write_file(prefs,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AppleSymbolicHotKeys</key><dict>\n"
        "<key>200</key><dict><key>enabled</key><true/><key>value</key><dict><key>parameters</key><array><integer>65535</integer>"
        "<integer>9</integer><integer>1179648</integer></array><key>type</key><string>standard</string></dict></dict>\n"
        "</dict></dict></plist>\n");
    EXPECT_EQ(c->arm_or_copy_deferred_payload("hello", settings).unavailable_reason, "⌘⇧V conflicts with macOS system shortcut (macOS #200).");
    // Empty text is the one case here that is not armed at all, since there would be nothing to
    // insert.
    EXPECT_FALSE(c->arm_or_copy_deferred_payload("", settings).armed);
}

// A stored time is kept and a gap is filled with the time of the delivery. The first message keeps
// its moment 5000 ms before the delivery, and the second, left without one, takes the delivery's.
TEST(DeliveryInput, MessagesWithoutATimeTakeTheDeliverysTime)
{
    auto const at = from_unix_ms(fixed_unix_ms);
    auto const earlier = from_unix_ms(fixed_unix_ms - 5000);
    std::vector<agent::Message> messages(2);
    messages[0].role = agent::Role::User;
    messages[0].timestamp = earlier;
    messages[1].role = agent::Role::Assistant;
    auto stored = runtime_delivery_input(messages, at);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].timestamp, earlier);
    EXPECT_EQ(stored[1].timestamp, at);
    EXPECT_EQ(stored[1].role, "assistant");
}

// ---- Capture admission gate ----

TEST_F(ControllerTest, QuiescenceNeverWaitsAndIdleRestartClosesAdmission)
{
    auto c = build();
    EXPECT_TRUE(c->capture_work_is_quiescent());
    {
        auto held = c->state.hold();
        // Asked from a second thread while this one holds the state lock. The question must be
        // answered with false at once, because a version that waited for the lock would hang in
        // get().
        EXPECT_FALSE(std::async(std::launch::async, [&] { return c->capture_work_is_quiescent(); }).get());
    }

    auto [never_sender, never] = runtime::make_watch<int>(0);
    // A hold start that waits out its delay counts as work, although the state is IDLE and there
    // is no session id.
    c->pending_hold_start.set(spawned(runtime_owner->handle().spawn(wait_forever(never))));
    EXPECT_FALSE(c->reserve_idle_restart());
    // A refused reservation must leave admission open. Otherwise a restart that did not happen
    // would still lock the user out of recording.
    EXPECT_FALSE(c->capture_admission_closed->load());

    c->pending_hold_start.set(std::nullopt);
    // Quiet is not the same as settled: nothing is running, but admission is still open and a take
    // could begin at any moment. Settled becomes true only after the reservation below has closed
    // it.
    EXPECT_FALSE(c->capture_shutdown_settled());
    EXPECT_TRUE(c->reserve_idle_restart());
    EXPECT_TRUE(c->capture_admission_closed->load());
    // The reservation is given once. A second caller is refused even though the controller is just
    // as quiet as before.
    EXPECT_FALSE(c->reserve_idle_restart());
    EXPECT_TRUE(c->capture_shutdown_settled());

    // A session id alone, with the state still IDLE, is enough to count as unfinished work.
    c->session_id.set("take-1");
    EXPECT_FALSE(c->capture_work_is_quiescent());
}


// ---- Capture-stop settlement ----

TEST_F(ControllerTest, ConcurrentStopsShareOneTaskAndOneOutcome)
{
    auto c = build();
    c->session_id.set("take-1");
    c->set_state(State::REC_TOGGLE);

    // Both stops are requested before the release, so the first is certainly still open when the
    // second arrives. The second has to join it, and the count of 1 at the end shows that the stop
    // path ran once.
    auto first = c->current_capture_stop();
    auto second = c->current_capture_stop();
    ASSERT_TRUE(std::holds_alternative<JoinedStop>(first));
    ASSERT_TRUE(std::holds_alternative<JoinedStop>(second));
    EXPECT_FALSE(c->capture_work_is_quiescent());
    stop.let_go();
    auto a = run(c->await_capture_stop(std::get<JoinedStop>(first).outcome));
    auto b = run(c->await_capture_stop(std::get<JoinedStop>(second).outcome));
    EXPECT_EQ(a, CaptureStopOutcome::Stopped);
    EXPECT_EQ(b, CaptureStopOutcome::Stopped);
    EXPECT_EQ(stop.calls.load(), 1);
}

// A stop with nothing to stop still has an effect: it raises the hold generation, so a delayed
// start that remembers the old number can see that it is out of date. The states that cannot be
// stopped answer without touching the stop path, which stays at 0 calls.
TEST_F(ControllerTest, StopWhileIdleInvalidatesTheDelayedHoldStart)
{
    auto c = build();
    auto before = c->hold_generation->load();
    EXPECT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::NoLiveCapture);
    EXPECT_EQ(c->hold_generation->load(), before + 1);
    // For an outside caller, finding nothing to stop is a success, since the wanted condition
    // already holds.
    EXPECT_TRUE(run(c->stop_recording_from_external_surface()).has_value());
    EXPECT_EQ(stop.calls.load(), 0);

    for (auto busy : { State::BUSY, State::CONVERSATION }) {
        c->set_state(busy);
        EXPECT_EQ(std::get<CaptureStopOutcome>(c->current_capture_stop()), CaptureStopOutcome::AdmissionUnavailable);
    }
    c->set_state(State::REC_HOLD);
    EXPECT_EQ(std::get<CaptureStopOutcome>(c->current_capture_stop()), CaptureStopOutcome::AdmissionUnavailable) << "no session id";
    {
        auto held = c->capture_settlement.hold();
        // The settlement slot is locked by this thread and the stop is asked for on another. It
        // must answer that admission is unavailable and not queue behind the lock.
        EXPECT_EQ(std::get<CaptureStopOutcome>(std::async(std::launch::async, [&] { return c->current_capture_stop(); }).get()),
            CaptureStopOutcome::AdmissionUnavailable);
    }
}

// A conditional stop names the take it means to end and must not touch another one. The outcomes
// tell apart a take that is already stopping, somebody else's take and no take at all, and only
// the matching one is stopped.
TEST_F(ControllerTest, ConditionalStopsPassTheIdentityGate)
{
    auto d = deps();
    d.stop_path = stop_capture_discarding_take;
    auto c = build(std::move(d));
    // The ":stopping" ending marks a take whose stop is under way. "A" still matches it and gets
    // AlreadyStopping, while "B" is foreign whatever the ending says.
    c->session_id.set("A:stopping");
    c->set_state(State::REC_TOGGLE);
    EXPECT_EQ(run(c->stop_capture_if_owned("A")), CaptureStopOutcome::AlreadyStopping);
    EXPECT_EQ(run(c->stop_capture_if_owned("B")), CaptureStopOutcome::ForeignCapture);
    c->session_id.set(std::nullopt);
    EXPECT_EQ(run(c->stop_capture_if_owned("C")), CaptureStopOutcome::NoLiveCapture);

    c->session_id.set("D");
    EXPECT_EQ(run(c->stop_capture_if_owned("D")), CaptureStopOutcome::Stopped);
    EXPECT_EQ(c->current_state(), State::IDLE);
    // After the stop the id is gone, the state is IDLE and the feed counts as closed, so the gate
    // has no objection to the next take.
    EXPECT_EQ(c->session_id.get(), std::nullopt);
    EXPECT_TRUE(c->stopped_capture_feed_closed());
    EXPECT_EQ(c->capture_gate(std::nullopt), std::nullopt);
}

// If the stop task dies, nobody will ever fill in its result, so the waiters must be told by the
// loss itself. The spent settlement must not be joined again either, or each later stop would
// inherit the same failure.
TEST_F(ControllerTest, AStopTaskThatDiesTellsItsWaitersOnceAndTheNextStopRegistersAfresh)
{
    auto c = build();
    c->session_id.set("take-1");
    c->set_state(State::REC_TOGGLE);
    auto joined = std::get<JoinedStop>(c->current_capture_stop());
    // Aborts the task inside the slot while the scripted stop is waiting for its release, so it
    // ends without an answer.
    c->capture_settlement.with([](std::optional<CaptureSettlement>& slot) { slot->task->abort(); });
    auto lost = run(c->await_capture_stop(joined.outcome));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), "capture settlement task ended without a terminal result; recovery remains owed");
    // The same loss reads differently on the two paths: the full wait speaks of recovery being
    // owed, the admitted wait only of the lost owner.
    EXPECT_EQ(run(c->await_admitted_stop(CurrentStop(joined))).error().to_string(), "capture settlement owner lost");

    // The dead settlement is spent: this stop registers a new one.
    stop.let_go();
    EXPECT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::Stopped);
}

// A stop path may fail halfway, after it has already made the controller BUSY. BUSY refuses both
// stops and shutdown, so if it were left standing the application could not get out of it.
TEST_F(ControllerTest, AStopThatDiesAfterMakingTheControllerBusyLeavesItIdle)
{
    auto d = deps();
    d.stop_path = [](std::shared_ptr<RecordingController> c, std::string, AdmittedSender) -> asio::awaitable<Result<CaptureStopOutcome>> {
        c->set_state(State::BUSY);
        // Because the lambda contains a co_return it is a coroutine, and the exception is raised
        // when the stop task runs it, not when it is called. The line after the throw is there
        // only to make it one.
        throw std::runtime_error("a step failed");
        co_return CaptureStopOutcome::Stopped;
    };
    auto c = build(std::move(d));
    c->session_id.set("take-1");
    c->set_state(State::REC_TOGGLE);
    auto joined = std::get<JoinedStop>(c->current_capture_stop());
    auto lost = run(c->await_capture_stop(joined.outcome));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), "capture settlement task ended without a terminal result; recovery remains owed");
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_EQ(c->session_id.get(), std::nullopt);
    // Later stops and the shutdown are answered again.
    EXPECT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::NoLiveCapture);
    // Shutdown succeeds, which it would not do from a leftover BUSY state.
    EXPECT_TRUE(run(c->settle_capture_for_shutdown()).has_value());
}

// Running out of time is an answer for the waiter, not an end of the stop. The second wait joins
// the stop that the first one left running, hence a single call.
TEST_F(ControllerTest, WaitsThatRunOutAnswerPending)
{
    auto d = deps();
    d.limits.stop_wait = std::chrono::milliseconds(20);
    d.limits.admitted_stop_wait = std::chrono::milliseconds(20);
    auto c = build(std::move(d));
    c->session_id.set("take-1");
    c->set_state(State::REC_TOGGLE);
    EXPECT_EQ(run(c->stop_recording_from_external_surface()).error().to_string(), "Stop remains unresolved: Pending");
    EXPECT_EQ(run(c->await_admitted_stop(c->current_capture_stop())).error().to_string(), "Stop admission unresolved: Pending");
    EXPECT_EQ(stop.calls.load(), 1);
    // Releases the held stop so that its task can finish on its own before the fixture takes the
    // runtime down.
    stop.let_go();
}

// The hotkey caller needs to know only that the microphone is closed, so it returns while the rest
// of the stop is still held. The full stop is waited for separately and gets its outcome after the
// release.
TEST_F(ControllerTest, TheHotkeyPathReturnsOnceTheMicrophoneIsClosed)
{
    auto c = build();
    stop.close_feed_first = true;
    c->session_id.set("take-1");
    c->set_state(State::REC_HOLD);
    EXPECT_TRUE(run(c->await_admitted_stop(c->current_capture_stop())).has_value());
    EXPECT_TRUE(c->stopped_capture_feed_closed());
    stop.let_go();
    EXPECT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::Stopped);

    // BUSY allows no stop to be admitted, so the wait reports the outcome by name and does not run
    // into its time limit.
    c->set_state(State::BUSY);
    EXPECT_EQ(run(c->await_admitted_stop(c->current_capture_stop())).error().to_string(), "Stop admission unresolved: AdmissionUnavailable");
}

// Shutdown closes admission and then settles whatever is left. The four cases cover an idle
// controller, a state that cannot be stopped, a stop that outlasts the limit, and leftover work
// after a stop. Each has a controller of its own, since closed admission would carry over.
TEST_F(ControllerTest, ShutdownSettlement)
{
    {
        auto c = build();
        EXPECT_TRUE(run(c->settle_capture_for_shutdown()).has_value());
        EXPECT_TRUE(c->capture_admission_closed->load());
    }
    {
        auto c = build();
        c->set_state(State::CONVERSATION);
        EXPECT_EQ(run(c->settle_capture_for_shutdown()).error().to_string(), "application shutdown refused: Stop remains AdmissionUnavailable");
    }
    {
        auto d = deps();
        d.limits.shutdown = std::chrono::milliseconds(20);
        auto c = build(std::move(d));
        c->session_id.set("take-1");
        c->set_state(State::REC_TOGGLE);
        // The limit is printed in seconds, so the 20 milliseconds set above appear as 0.02s.
        EXPECT_EQ(run(c->settle_capture_for_shutdown()).error().to_string(),
            "application shutdown timed out after 0.02s while stopping recording");
        stop.let_go();
    }
    {
        // Work the last stop left running ends by itself: shutdown waits for it
        // (here past its limit) instead of refusing the settled take.
        auto d = deps();
        d.limits.shutdown = std::chrono::milliseconds(20);
        auto c = build(std::move(d));
        auto [finish_sender, finished] = runtime::make_watch<int>(0);
        auto work = spawned(runtime_owner->handle().spawn(wait_forever(finished)));
        // The task is placed among the capture work directly, without any take. Shutdown has to
        // look at this list as well as at the state and the session id.
        c->capture_work.with([&](std::vector<runtime::Task<void>>& tasks) { tasks.push_back(std::move(work)); });
        EXPECT_EQ(run(c->settle_capture_for_shutdown()).error().to_string(),
            "application shutdown timed out after 0.02s while stopping recording");
        // With the list emptied the same controller settles. An earlier timeout does not spoil a
        // later attempt.
        c->capture_work.with([](std::vector<runtime::Task<void>>& tasks) { tasks.clear(); });
        EXPECT_TRUE(run(c->settle_capture_for_shutdown()).has_value());
    }
}

TEST_F(ControllerTest, AFailedStopHandsItsTextToEveryCaller)
{
    auto d = deps();
    d.stop_path = [](std::shared_ptr<RecordingController>, std::string, AdmittedSender) -> asio::awaitable<Result<CaptureStopOutcome>> {
        // The context goes in front of the cause, giving "capture processing failed: archive
        // unreadable". Both callers below must show this text whole, with shutdown adding its own
        // opening.
        co_return err(Error("archive unreadable").context("capture processing failed"));
    };
    auto c = build(std::move(d));
    c->session_id.set("take-1");
    c->set_state(State::REC_TOGGLE);
    EXPECT_EQ(run(c->stop_recording_from_external_surface()).error().to_string(), "capture processing failed: archive unreadable");
    c->session_id.set("take-2");
    EXPECT_EQ(run(c->settle_capture_for_shutdown()).error().to_string(),
        "application shutdown could not settle recording: capture processing failed: archive unreadable");
}

// ---- Admission ----

std::shared_ptr<config::RuntimeSettingsSnapshot const> with_seal_ledger(SnapshotRef const& snapshot, bool enabled, bool override_lane = false)
{
    // Snapshots are shared and const, so the change is made on a copy and the generation installed
    // in the controller stays as it was.
    auto copy = std::make_shared<config::RuntimeSettingsSnapshot>(*snapshot);
    copy->settings.seal_ledger_enabled = enabled;
    if (override_lane)
        copy->provenance.env_overlay_keys.push_back("PALAVO_SILERO_FUSION");
    return copy;
}

// Each stage is made to fail alone and is then repaired, so the next message can only come from
// the next check: permission, then device, then calibration. The same snapshot gives a grant
// without the seal ledger and a blocker with it.
TEST_F(ControllerTest, AdmissionChecksInOrderAndTheFirstFailureWins)
{
    auto c = build();
    auto const plain = c->runtime_settings_arc();
    auto const ledger = with_seal_ledger(plain, true);
    // Folds the answer into one string, "grant" or the blocker's full display, so that one
    // comparison covers code, explanation and advice.
    auto blocked = [&](SnapshotRef const& snapshot) {
        auto answer = evaluate_live_admission(snapshot, c->deps().admission);
        return answer ? std::string("grant") : answer.error().display();
    };

    permission = os::PermissionStatus::NotDetermined;
    EXPECT_EQ(blocked(plain), "admission_microphone_permission_unavailable: microphone permission is not determined — "
                              "Enable Palavo in System Settings › Privacy & Security › Microphone.");
    permission = os::PermissionStatus::Granted;
    {
        std::lock_guard lock(probe_mutex);
        probe_error = "no default input device";
    }
    EXPECT_EQ(blocked(plain), "admission_capture_device_unavailable: no input device: no default input device — "
                              "Connect a microphone and refresh Audio settings.");
    {
        std::lock_guard lock(probe_mutex);
        probe_error.reset();
    }
    // Without the seal ledger a missing calibration neither blocks nor warns.
    EXPECT_EQ(blocked(plain), "grant");
    EXPECT_EQ(blocked(ledger), "admission_calibration_missing: no acoustic calibration measured yet (Test Mic) — "
                               "Run Calibrate microphone in Settings › Audio (about 10 seconds of normal speech).");
    EXPECT_EQ(calibration_status_view(*plain).label, "missing");

    // A clock that cannot be trusted blocks whether or not the ledger is on.
    auto refused_clock = c->deps().admission;
    refused_clock.clock = []() -> calibration::CalibrationResult<std::uint64_t> {
        return std::unexpected(calibration::EnergyCalibrationRefusal(calibration::refusals::ClockUnavailable { "before the epoch" }));
    };
    auto clock_answer = evaluate_live_admission(plain, refused_clock);
    ASSERT_FALSE(clock_answer);
    EXPECT_EQ(clock_answer.error().code(), "admission_calibration_unusable");
}

// Several refusals share a code but differ in their explanation, so the table checks both. An
// empty list of measured devices is written as "none" and not left blank.
TEST(AdmissionBlockers, CalibrationRefusalsMapToTheirBlockers)
{
    namespace r = calibration::refusals;
    struct Case {
        calibration::EnergyCalibrationRefusal refusal;
        std::string explanation;
        std::string code;
    };
    std::vector<Case> const cases {
        { r::NoProfileForDevice { "USB Mic", { "A", "B" } }, "no calibration profile for `USB Mic` (measured: A, B)",
            "admission_calibration_no_profile" },
        { r::NoProfileForDevice { "USB Mic", {} }, "no calibration profile for `USB Mic` (measured: none)",
            "admission_calibration_no_profile" },
        { r::DigestMismatch { "/cal.json" }, "acoustic calibration refused (/cal.json): digest mismatch", "admission_calibration_refused" },
        { r::UnknownSchema { "/cal.json", "v9" }, "acoustic calibration refused (/cal.json): unknown schema `v9`",
            "admission_calibration_refused" },
        { r::Missing { "/cal.json" }, "no acoustic calibration measured yet (USB Mic)", "admission_calibration_missing" },
    };
    for (auto const& [refusal, explanation, code] : cases) {
        auto const blocker = AdmissionBlocker::from_calibration_refusal("USB Mic", refusal);
        EXPECT_EQ(blocker.explanation(), explanation);
        EXPECT_EQ(blocker.code(), code) << explanation;
    }
    auto stale = AdmissionBlocker::from_calibration_refusal("USB Mic", r::Stale { 1, 2, 3 });
    EXPECT_EQ(stale.code(), "admission_calibration_unusable");
    EXPECT_TRUE(stale.explanation().starts_with("calibration for `USB Mic` cannot serve this take: "));
    // A stale calibration is reported but does not refuse the take. Compare the failing probe in
    // the next test, where refuses_take() is true.
    EXPECT_FALSE(stale.refuses_take());

    EXPECT_EQ(AdmissionBlocker::seal_vad_unavailable().display(), "admission_seal_vad_unavailable: Silero VAD is not available in this process — "
                                                                  "Silero VAD failed to load; check the app log and reinstall the build.");
    EXPECT_EQ(AdmissionBlocker::seal_lane_disarmed(SealLaneSource::Settings).display(),
        "admission_seal_lane_disarmed: seal lane is off in Settings › Audio, so no utterance can commit — Enable Seal lane in Settings › Audio.");
}

// The probe is a callback that may throw, and the exception must not leave the readiness check. It
// is turned into a device blocker that keeps the exception's text, so the user gets a reason and
// the take is refused.
TEST_F(ControllerTest, AProbeThatThrowsIsReportedAsADeviceProblem)
{
    auto d = deps();
    d.admission.probe_capture_path = [](SnapshotRef const&) -> Result<audio_devices::CapturePathProbe> {
        throw std::runtime_error("device table corrupt");
    };
    auto c = build(std::move(d));
    auto answer = run(c->admission_readiness());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().explanation(), "no input device: admission probe panicked: device table corrupt");
    EXPECT_TRUE(answer.error().refuses_take());
}

// ---- Settings generations ----

TEST_F(ControllerTest, ASettingsWriteDuringATakeWaitsForTheNextStart)
{
    auto c = build();
    auto const first = c->runtime_settings_arc();
    // A take keeps the snapshot it began with. The refresh is noted in settings_refresh_pending
    // and the loader is not even called, so the count stays 0.
    c->set_state(State::REC_TOGGLE);
    logs()->clear();
    run(c->refresh_runtime_settings_from_disk());
    EXPECT_TRUE(logs()->mentions("settings refresh deferred: active take keeps its immutable snapshot generation"));
    EXPECT_EQ(c->runtime_settings_arc(), first);
    EXPECT_EQ(snapshot_loads.load(), 0);
    EXPECT_TRUE(c->settings_refresh_pending.load());

    // The next start applies it under its start lock.
    c->set_state(State::IDLE);
    // The start lock is taken inside the coroutine and held until co_return, because the function
    // called next expects its caller to own it.
    auto applied = run([](std::shared_ptr<RecordingController> c) -> asio::awaitable<Result<void>> {
        auto start = co_await c->start_lock.lock();
        co_return c->refresh_pending_runtime_settings_locked();
    }(c));
    EXPECT_TRUE(applied.has_value());
    // Pointers are compared: a refresh installs a new snapshot object and does not change the old
    // one, which a running take may still hold.
    EXPECT_NE(c->runtime_settings_arc(), first);
    EXPECT_FALSE(c->settings_refresh_pending.load());
    EXPECT_EQ(snapshot_loads.load(), 1);

    // A hold start waiting out its delay defers the refresh as well.
    auto [never_sender, never] = runtime::make_watch<int>(0);
    c->pending_hold_start.set(spawned(runtime_owner->handle().spawn(wait_forever(never))));
    run(c->refresh_runtime_settings_from_disk());
    // The loader was not called again, so the count is still the 1 from the start above.
    EXPECT_EQ(snapshot_loads.load(), 1);
    c->pending_hold_start.set(std::nullopt);
}

// A failed load must lose neither the old settings nor the wish to refresh. The generation stays
// in use, the flag stays set, and the next call that needs settings tries again.
TEST_F(ControllerTest, ARefusedSnapshotKeepsTheGenerationAndTheRefreshPending)
{
    auto c = build();
    auto const first = c->runtime_settings_arc();
    refuse_snapshot = true;
    logs()->clear();
    run(c->refresh_runtime_settings_from_disk());
    EXPECT_TRUE(logs()->mentions("settings refresh pending: runtime snapshot refused: pending_settings_snapshot_refresh_failed: settings digest is empty"));
    EXPECT_TRUE(c->settings_refresh_pending.load());
    EXPECT_EQ(c->runtime_settings_arc(), first);

    refuse_snapshot = false;
    // Asking for formatter settings also works off the pending refresh and then applies the
    // requested policy to the result. This is why the flag is clear afterwards without another
    // explicit refresh.
    auto smart = run(c->formatter_revision_settings(config::FormattingPolicy::Smart));
    EXPECT_FALSE(c->settings_refresh_pending.load());
    EXPECT_EQ(smart->formatting_policy, config::FormattingPolicy::Smart);
}

// Choosing a consultation is a follow-up to new settings and not a condition for them. The new
// generation is installed and the failure appears only in the log.
TEST_F(ControllerTest, AFailedConsultationSelectionNeverBlocksTheInstall)
{
    auto d = deps();
    d.select_consultation = [](SnapshotHandle const&) -> Result<std::optional<ConsultationPreparation>> { return err("no provider"); };
    auto c = build(std::move(d));
    logs()->clear();
    auto next = config::load_runtime_snapshot_without_keychain();
    c->install_runtime_settings_generation(next);
    EXPECT_EQ(c->runtime_settings_arc(), next);
    EXPECT_TRUE(logs()->mentions("Vez selection after settings change requires attention: no provider"));
}

// ---- Guided energy calibration ----

TEST_F(ControllerTest, CalibrationOnTheTestMicStoresTheProfileAndAdmitsTheNextTake)
{
    // The recording is shared data that may be absent. The test is then skipped, not failed.
    auto const jfk = palavo::testing::shared_data("audio/jfk.wav");
    if (!jfk)
        GTEST_SKIP() << "shared data audio/jfk.wav is missing";
    auto c = build_with_test_mic(MUST(audio_devices::VirtualSource::from_wav(*jfk)));
    auto events = c->subscribe_events();
    auto const before = c->runtime_settings_arc();

    // Asks for 2 seconds, but the recorded wait is 4. Short requests are raised to a minimum, and
    // the silence test shows the upper end, where 60 becomes 30.
    auto report = run(c->capture_energy_calibration(2));
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds> { std::chrono::seconds(4) });
    EXPECT_EQ(report->device, "Test Mic");
    EXPECT_EQ(report->rate, 16000u);
    EXPECT_NE(palavo::testing::read_file(calibration::energy_calibration_path()).find("\"Test Mic\""), std::string::npos);
    EXPECT_FALSE(recorder_active());
    // A stored profile takes effect through a new settings generation, so one load and a different
    // snapshot pointer are expected.
    EXPECT_EQ(snapshot_loads.load(), 1);
    ASSERT_NE(c->runtime_settings_arc(), before);

    auto sent = drain(events);
    // Other events may come first while the microphone is open. The result of the calibration is
    // the last one sent.
    ASSERT_FALSE(sent.empty());
    auto const* json = sent.back().get_if<ipc::kinds::PresentationStatusJson>();
    ASSERT_NE(json, nullptr);
    auto status = MUST(presentation::PresentationStatusProjection::from_json(json->json));
    EXPECT_EQ(status.kind, presentation::PresentationStatusKind::calibration_succeeded);
    EXPECT_EQ(status.message, fmt::format("Test Mic at 16000 Hz is ready for recording (profile {}).", report->profile));

    // The new generation carries the sealed profile the next take is admitted with.
    auto const sealed = c->runtime_settings_arc();
    EXPECT_EQ(calibration_status_view(*sealed).label, "sealed");
    EXPECT_EQ(calibration_status_view(*sealed).devices, std::vector<std::string> { "Test Mic" });
    auto const ledger = with_seal_ledger(sealed, true);
    auto granted = evaluate_live_admission(ledger, c->deps().admission);
    ASSERT_TRUE(granted) << granted.error().display();
    EXPECT_TRUE(granted->calibration.has_value());

    // The two flags are told apart by the blockers they cause: a false first flag gives a disarmed
    // lane, a false second one an unavailable VAD.
    seal_lane = streaming::SealLaneProbe { false, true };
    // The override key is added to the snapshot's provenance, so the blocker names the environment
    // variable as the source and its advice speaks of the override, not of the settings page.
    auto overridden = evaluate_live_admission(with_seal_ledger(sealed, true, true), c->deps().admission);
    ASSERT_FALSE(overridden);
    EXPECT_EQ(overridden.error().explanation(), "seal lane is disarmed by the PALAVO_SILERO_FUSION override, so no utterance can commit");
    EXPECT_EQ(overridden.error().action(), "PALAVO_SILERO_FUSION power-user override is off; remove the override or set it to 1.");
    seal_lane = streaming::SealLaneProbe { true, false };
    EXPECT_EQ(evaluate_live_admission(ledger, c->deps().admission).error().kind, AdmissionBlocker::Kind::SealVadUnavailable);
    {
        std::lock_guard lock(probe_mutex);
        // Changes the device that the probe reports while the profile stays as measured. A
        // calibration belongs to one microphone by name, and the refusal lists the devices that do
        // have one.
        probe.device_name = "USB Mic";
    }
    EXPECT_EQ(evaluate_live_admission(ledger, c->deps().admission).error().explanation(),
        "no calibration profile for `USB Mic` (measured: Test Mic)");
}

// One second of exact zeros is no quiet room but a dead input, and it gets a refusal of its own.
// Nothing may be stored or reloaded: there is no profile file and the load count stays 0.
TEST_F(ControllerTest, DigitalSilenceIsRefusedAndLeavesTheArtefactAlone)
{
    auto c = build_with_test_mic(audio_devices::VirtualSource::from_samples(std::vector<float>(16000, 0.0f), 16000, 1));
    auto outcome = run(c->capture_energy_calibration(60));
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().refusal.has_value());
    EXPECT_TRUE(outcome.error().refusal->is<calibration::refusals::DigitalSilence>()) << outcome.error().message;
    EXPECT_TRUE(outcome.error().message.starts_with("calibration_refused: "));
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds> { std::chrono::seconds(30) });
    EXPECT_FALSE(fs::exists(calibration::energy_calibration_path()));
    // The recorder has to be stopped on the failing path too, or the microphone would stay open
    // after the refusal.
    EXPECT_FALSE(recorder_active());
    EXPECT_EQ(snapshot_loads.load(), 0);
}

TEST_F(ControllerTest, AShutdownCutsARunningCalibrationShort)
{
    auto mic = std::make_shared<audio_devices::VirtualInputDevice>("Test Mic",
        audio_devices::VirtualSource::from_samples(std::vector<float>(16000, 0.1f), 16000, 1), audio_devices::VirtualPace { .speed = 0.0 });
    auto d = deps();
    d.recorder_factory = recorder_on(mic);
    // Tells the test that the calibration has reached its wait. Shutting down before that point
    // would test an early refusal and not the interruption.
    std::promise<void> sleeping;
    d.sleep = [&sleeping](std::chrono::milliseconds length, std::stop_token stop) {
        sleeping.set_value();
        // Uses the real interruptible sleep, unlike build_with_test_mic. The wait would last the
        // full length if the stop token were ignored.
        return sleep_unless_stopped(length, stop);
    };
    auto c = build(std::move(d));
    // The calibration blocks a thread of its own, so the test thread is free to ask for the
    // shutdown.
    auto calibration = std::async(std::launch::async, [&] { return runtime_owner->handle().block_on(c->capture_energy_calibration(30)); });
    ASSERT_EQ(sleeping.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    c->request_capture_shutdown();
    // The capture would last 30 seconds; the shutdown ends it at once.
    ASSERT_EQ(calibration.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto done = calibration.get();
    // The outer layers say that the runtime ran the coroutine to its end. Only the innermost
    // result is the calibration's own, and that one is an error here.
    ASSERT_TRUE(done && *done);
    auto const& outcome = **done;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "calibration_cancelled: the application is shutting down");
    EXPECT_FALSE(recorder_active());
    EXPECT_FALSE(fs::exists(calibration::energy_calibration_path()));
    // A calibration begun after the shutdown request is refused before it sleeps. If it got as far
    // as the sleep, the promise would be set a second time and throw.
    EXPECT_EQ(run(c->capture_energy_calibration(4)).error().message, "calibration_cancelled: the application is shutting down");
}

// Two refusals at the door: no recorder and no idle state. The first also sends one failed status,
// so a settings window that waits for a result is not left hanging.
TEST_F(ControllerTest, CalibrationNeedsAnIdleControllerAndARecorder)
{
    auto c = build();
    auto events = c->subscribe_events();
    auto missing = run(c->capture_energy_calibration(10));
    EXPECT_EQ(missing.error().message, "Calibration: streaming recorder unavailable");
    auto sent = drain(events);
    ASSERT_EQ(sent.size(), 1u);
    auto status = MUST(presentation::PresentationStatusProjection::from_json(sent[0].get_if<ipc::kinds::PresentationStatusJson>()->json));
    EXPECT_EQ(status.kind, presentation::PresentationStatusKind::calibration_failed);

    c->set_state(State::REC_HOLD);
    EXPECT_EQ(run(c->capture_energy_calibration(10)).error().message, "calibration_busy: cannot calibrate while state=REC_HOLD");
}

// ---- Levels ----

TEST(LevelFeed, BatchesCloseAt64LevelsOrAfter250Milliseconds)
{
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point const t0 {};
    LevelBatcher burst(t0);
    // With the time fixed at 100 ms the clock cannot close the batch, so only the count can. 63
    // levels return nothing and the 64th returns all 64.
    for (int i = 0; i < 63; ++i)
        EXPECT_FALSE(burst.push(0.1f, t0 + 100ms));
    auto full = burst.push(0.2f, t0 + 100ms);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 64u);

    // Here the count stays small and the clock decides. The level that arrives at 250 ms is still
    // part of the batch it closes, which makes four.
    LevelBatcher trickle(t0);
    EXPECT_FALSE(trickle.push(0.1f, t0));
    EXPECT_FALSE(trickle.push(0.2f, t0 + 100ms));
    EXPECT_FALSE(trickle.push(0.3f, t0 + 200ms));
    EXPECT_EQ(trickle.push(0.4f, t0 + 250ms), (std::vector<float> { 0.1f, 0.2f, 0.3f, 0.4f }));
    // The window starts afresh when a batch closes. 400 ms is only 150 ms after the last one,
    // while 500 ms is 250 ms after it and returns the two levels gathered since.
    EXPECT_FALSE(trickle.push(0.5f, t0 + 400ms));
    EXPECT_EQ(trickle.push(0.6f, t0 + 500ms), (std::vector<float> { 0.5f, 0.6f }));

    // Each frame has its own level as rms, but peak is the highest level of the whole batch, so
    // 0.5 appears in both frames.
    EXPECT_EQ(level_feed_body(std::vector<float> { 0.25f, 0.5f }), R"({"frames":[{"peak":0.5,"rms":0.25},{"peak":0.5,"rms":0.5}]})");
    // The peak does not go below 0.0, even when the only level is negative.
    EXPECT_EQ(level_feed_body(std::vector<float> { -1.0f }), R"({"frames":[{"peak":0.0,"rms":-1.0}]})");
}

// The port file decides where levels are sent, so it is taken only if it is a regular file that
// others cannot write and that holds one plausible number. Anything else means no feed, without an
// error.
TEST(LevelFeed, ThePortComesOnlyFromAPrivateWellFormedFile)
{
    TempDir home;
    auto const file = home.path() / ".palavo" / "tovasco" / "port";
    fs::create_directories(file.parent_path());
    auto write = [&](std::string const& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        // Removing the file first gives every case a fresh one. Otherwise the group or world bit
        // of an earlier case could still be on it while the new text is written.
        fs::remove(file);
        palavo::testing::write_file(file, text);
        fs::permissions(file, perms);
    };
    EXPECT_EQ(lab_feed_port(home.path()), std::nullopt) << "no file, no feed";
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    // White space around the number and a plus sign are accepted. Refused are 80, the value 70000,
    // which does not fit in 16 bits (at most 65535), words, nothing, two numbers, and a valid
    // number that comes after 65 spaces.
    for (auto const& [text, port] : { Case { "9000 \n", 9000 }, Case { " +9000", 9000 }, Case { "80", std::nullopt },
             Case { "70000", std::nullopt }, Case { "x", std::nullopt }, Case { "", std::nullopt }, Case { "9000 9001", std::nullopt },
             Case { std::string(65, ' ') + "9000", std::nullopt } }) {
        write(text);
        EXPECT_EQ(lab_feed_port(home.path()), port) << '"' << text << '"';
    }
    write("9000", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    EXPECT_EQ(lab_feed_port(home.path()), std::nullopt) << "group-writable";
    write("9000", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    EXPECT_EQ(lab_feed_port(home.path()), std::nullopt) << "world-writable";
    auto const target = home.path() / "elsewhere";
    palavo::testing::write_file(target, "9000");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(file);
    // The target is private and well formed, so the link itself is what gets refused.
    fs::create_symlink(target, file);
    EXPECT_EQ(lab_feed_port(home.path()), std::nullopt) << "symbolic link";
    fs::remove(file);
    // The pipe is readable by its owner only, so its kind is the reason to refuse it. An ordinary
    // blocking open for reading would wait for a writer, so a reader that did not check first
    // could hang the test here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(lab_feed_port(home.path()), std::nullopt) << "FIFO";
}

// Runs the level feed from end to end: samples pushed by hand go through the recorder's callback,
// appear as meter events and are posted in batches to a local HTTP server. The port file in the
// temporary home leads the controller to that server.
class LevelBroadcastTest : public ControllerTest {
protected:
    LevelBroadcastTest()
    {
        // Written before the controller is built and the feed configured, with owner-only rights,
        // since a file that others can write would switch the feed off.
        auto const file = dir.path() / ".palavo" / "tovasco" / "port";
        fs::create_directories(file.parent_path());
        palavo::testing::write_file(file, std::to_string(server.port()) + "\n");
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        auto d = deps();
        d.recorder_factory = recorder_on(mic);
        build(std::move(d));
        // Subscribed before the capture starts, so that speak() can find the meter event of the
        // very first chunk.
        events.emplace(controller->subscribe_events());
        auto access = controller->try_lock_recorder();
        // The order matters: the level callback is set up first, then the fan-out that delivers
        // samples to it, and the capture starts last. The restart in the failing-endpoint test
        // follows the same steps.
        controller->configure_level_broadcast(*access->recorder);
        access->recorder->install_pcm_fanout_callback();
        EXPECT_TRUE(access->recorder->recorder().start().has_value());
    }
    ~LevelBroadcastTest() override
    {
        // Runs before the base destructor drops the controller, so the capture is stopped while
        // the microphone and the server are still there.
        if (auto access = controller->try_lock_recorder())
            (void)access->recorder->recorder().stop();
    }

    // One chunk at a constant level; waits for its meter event, so that no
    // level is dropped by the one-slot channel.
    float speak(float level)
    {
        // 480 samples at 48000 Hz are 10 ms and exactly one device buffer. With every sample at
        // the same value, the RMS equals that value, so the caller can compare it directly.
        std::vector<float> chunk(480, level);
        EXPECT_TRUE(mic->push(chunk));
        for (;;) {
            auto got = events->recv_for(std::chrono::seconds(20));
            if (!got.has_value()) {
                ADD_FAILURE() << "no level event: status " << int(got.status);
                // Not a possible RMS, so the caller's comparison fails as well when the event did
                // not arrive.
                return -1.0f;
            }
            if (auto const* meter = got.value->get_if<ipc::kinds::AudioLevel>())
                return meter->rms;
        }
    }

    palavo::testing::LoopbackHttpServer server;
    std::shared_ptr<audio_devices::ManualInputDevice> mic = std::make_shared<audio_devices::ManualInputDevice>(
        "Test Mic", audio_devices::StreamConfig { .sample_rate = 48000, .channels = 1, .buffer_frames = 480, .format = audio_devices::SampleFormat::f32 });
    std::optional<ipc::IpcReceiver> events;
};

TEST_F(LevelBroadcastTest, SixtyFourQuickLevelsArePostedAsOneBatch)
{
    server.set_fallback(palavo::testing::Reply::text(200, "ok"));
    // The steady clock is not moved here, so the batch is closed by the count alone. Each level
    // differs, from 0.001 to 0.064, which makes the order within the batch visible.
    for (int i = 1; i <= 64; ++i)
        EXPECT_NEAR(speak(0.001f * float(i)), 0.001f * float(i), 1e-6f);
    ASSERT_TRUE(server.wait_for_requests(1));
    auto const request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/lab/live-frames");
    auto const body = nlohmann::json::parse(request.body);
    ASSERT_EQ(body.at("frames").size(), 64u);
    EXPECT_NEAR(body.at("frames").at(0).at("rms").get<float>(), 0.001f, 1e-6f);
    // Frame 5 has a level of 0.006, but its peak is the maximum of the batch, the 0.064 of the
    // last chunk.
    EXPECT_NEAR(body.at("frames").at(5).at("peak").get<float>(), 0.064f, 1e-6f);
    EXPECT_EQ(server.request_count(), 1u);

    // A second configuration while the capture runs starts nothing new:
    // the levels keep flowing through the first task.
    {
        auto access = controller->try_lock_recorder();
        controller->configure_level_broadcast(*access->recorder);
    }
    EXPECT_NEAR(speak(0.5f), 0.5f, 1e-6f);
}

// The feed is an extra, and losing its receiver must not disturb the recording. After one failed
// post nothing more is sent for that capture, while the meter event arrives for each chunk as
// before. Both a refusing server and one that does not answer are tried.
TEST_F(LevelBroadcastTest, AFailingEndpointSwitchesTheFeedOffButNotTheMeter)
{
    for (auto reply : { palavo::testing::Reply::text(500, "no"), palavo::testing::Reply::silent() }) {
        server.set_fallback(reply);
        // Requests add up over both rounds on the same server, so each round counts from here.
        auto const seen = server.request_count();
        for (int i = 0; i < 64; ++i)
            speak(0.1f);
        ASSERT_TRUE(server.wait_for_requests(seen + 1));
        // Many later batches, each due by the clock: none is posted.
        for (int i = 0; i < 40; ++i) {
            // 300 ms is more than the 250 ms limit, so each of the 40 levels would close a batch
            // of its own. A feed that was still on would show in the request count.
            steady_now = steady_now.load() + std::chrono::milliseconds(300);
            EXPECT_NEAR(speak(0.2f), 0.2f, 1e-6f);
        }
        EXPECT_EQ(server.request_count(), seen + 1);
        // A new capture starts a new feed.
        auto access = controller->try_lock_recorder();
        (void)access->recorder->recorder().stop();
        // The old callback is removed before configuring again. A second configuration on top of a
        // running one starts nothing new, as the previous test shows, and the next round needs a
        // feed that is on.
        access->recorder->set_level_callback(std::nullopt);
        controller->configure_level_broadcast(*access->recorder);
        access->recorder->install_pcm_fanout_callback();
        ASSERT_TRUE(access->recorder->recorder().start().has_value());
    }
}

// What a crash left on the bus for one session: the latest revision's
// delivered text, its rendered text when that is blank, else the lifecycle
// text; rows of other sessions, of no text session or no object are passed by.
TEST(StrandedTakes, TheBusTextOfASessionIsItsLatestRevisionElseItsLifecycleText)
{
    // Doubled braces are how the format string writes a literal one. The values are inserted as
    // they are, so the case texts must not hold quotes or backslashes.
    auto const evidence = [](std::string_view session, int revision, std::string_view delivery, std::string_view rendered) {
        return fmt::format(R"({{"schema":"palavo.transcript-evidence.v1","session_id":"{}","reducer_revision":{},)"
                           R"("delivery_text":"{}","rendered_text":"{}"}})",
            session, revision, delivery, rendered);
    };
    auto const lifecycle = [](std::string_view session, std::string_view text) {
        return fmt::format(R"({{"schema":"palavo.transcript.v1","session_id":"{}","text":"{}"}})", session, text);
    };
    // The order of rows is part of the cases. Revision 2 written before revision 1 still wins, so
    // the number decides. With equal numbers the later row wins, and among lifecycle rows the last
    // one does.
    struct Case {
        char const* name;
        std::vector<std::string> rows;
        std::optional<std::string> text;
    } const cases[] = {
        { "delivered text", { evidence("s1", 1, "Ala ma kota.", "ala ma kota") }, "Ala ma kota." },
        { "blank delivery reads the rendered text", { evidence("s1", 1, "  ", "ala ma kota") }, "ala ma kota" },
        { "latest revision wins", { evidence("s1", 2, "drugi", ""), evidence("s1", 1, "pierwszy", "") }, "drugi" },
        { "an equal revision later wins", { evidence("s1", 2, "drugi", ""), evidence("s1", 2, "trzeci", "") }, "trzeci" },
        { "lifecycle text", { lifecycle("s1", "pierwszy"), lifecycle("s1", "drugi") }, "drugi" },
        { "blank revision falls back to lifecycle", { lifecycle("s1", "zapis"), evidence("s1", 3, "", " ") }, "zapis" },
        { "other session", { evidence("s2", 1, "obce", "obce") }, std::nullopt },
        { "session id not text", { R"({"schema":"palavo.transcript.v1","session_id":7,"text":"liczba"})" }, std::nullopt },
        { "schema not text", { R"({"schema":1,"session_id":"s1","text":"bez schematu"})" }, std::nullopt },
        { "row no object", { R"(["s1","tekst"])", lifecycle("s1", "obiekt") }, "obiekt" },
        { "no text at all", { R"({"schema":"palavo.transcript.v1","session_id":"s1"})" }, std::nullopt },
    };
    palavo::testing::TempDir dir;
    for (auto const& c : cases) {
        std::string content;
        for (auto const& row : c.rows)
            content += row + "\n";
        // Each case writes the same file anew with one row per line, so no rows of the case before
        // it are left to be read.
        palavo::testing::write_file(dir / "bus.jsonl", content);
        // The case name is printed on failure, because the compared texts alone do not tell which
        // rule was broken.
        EXPECT_EQ(bus_session_text(dir / "bus.jsonl", "s1"), c.text) << c.name;
    }
}

} // namespace
} // namespace palavo::controller
