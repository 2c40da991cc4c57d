/*
 * Drives hotkey events through routing, dispatch and the full runtime, and checks what the shell
 * is told at each stage. An event pushed into the tap is routed first: interface commands go to
 * the app action listener, the rest pass through a channel to the dispatcher, which works the
 * controller and the transcription listener. The tests enter that path at different points,
 * through route, the harness's dispatch or a started PalavoHotkeys. They share process-wide state:
 * the capture gate CAPTURE_OWNER, PREPARING_PENDING, the tray status and the installed listeners.
 * Tests therefore set what they depend on first, and wait for listener calls that arrive from
 * other threads.
 */
#include <gtest/gtest.h>

#include <palavo/os/tray_status.h>
#include <palavo/testing/log_capture.h>

#include "hotkey_harness.h"
#include "hotkeys.h"
#include "hotkeys/tray.h"
#include "lifecycle.h"

#include <future>

namespace palavo::bridge {
namespace {

using namespace std::chrono_literals;
using testing::HotkeyHarness;
using E = HotkeyEvent;

// Comparing the recorded notifications with this one-element list also proves that there was
// exactly one, so a message shown twice fails as well.
std::vector<std::pair<std::string, std::string>> palavo_notifications(std::string body)
{
    return { { "Palavo", std::move(body) } };
}

// Routes one event with a dispatch channel whose receiver the test keeps.
struct Routed {
    std::vector<HotkeyEvent> dispatched;
};

// Returns the events that came out at the dispatcher's end. The listener may be null, as in the
// first routing test.
Routed route(HotkeyEvent event, std::shared_ptr<AppActionListener> listener)
{
    // The order matters: route, destroy the sender, then drain. The receive loop ends only when
    // the channel is closed and empty, so with the sender still alive block_on would wait without
    // end.
    auto [sender, receiver] = make_dispatch_channel();
    route_hotkey_event(event, listener, sender);
    { auto closing = std::move(sender); }
    Routed routed;
    // The receiver is a parameter taken by value, so the coroutine owns it for as long as it runs.
    // The lambda captures nothing, and routed can be a reference because block_on returns only
    // after the coroutine has finished.
    auto body = [](DispatchReceiver receiver, Routed& routed) -> boost::asio::awaitable<void> {
        while (auto next = co_await receiver.recv())
            routed.dispatched.push_back(*next);
    };
    auto done = runtime::ApplicationRuntime::global().block_on(body(std::move(receiver), routed));
    EXPECT_TRUE(done.has_value());
    return routed;
}

TEST(HotkeyRouting, InterfaceCommandsNeverReachTheController)
{
    auto log = palavo::testing::log_capture("debug");
    HotkeyHarness h;
    // There is no app action listener here: the command is still consumed and logged, and does not
    // fall through to the dispatcher.
    auto routed = route(E { E::ShowAgent {} }, nullptr);
    EXPECT_TRUE(routed.dispatched.empty());
    EXPECT_EQ(log->count("Agent summon command: dispatching UI-only app action"), 1u);

    routed = route(E { E::AgentGesture { hotkeys::AgentGestureInput::scroll(-3) } }, h.actions);
    routed = route(E { E::ToggleWidget {} }, h.actions);
    EXPECT_TRUE(routed.dispatched.empty());
    // The harness listener records both commands in the order they were routed, and the scroll
    // amount keeps its sign.
    EXPECT_EQ(h.actions->calls(), (std::vector<std::string> { "gesture:scroll:-3", "toggle_widget" }));

    routed = route(E { E::InsertHere {} }, h.actions);
    EXPECT_TRUE(routed.dispatched.empty());
    // With nothing waiting to be inserted, the command ends in a notification and is not
    // dispatched.
    EXPECT_EQ(h.desktop->notifications(), palavo_notifications("Nothing to insert"));
    EXPECT_FALSE(current_controller()) << "interface commands and the deferred insert build no controller";
}

TEST(HotkeyRouting, AssistiveCommandsShowTheAgentAndAreDispatched)
{
    HotkeyHarness h;
    // What shows the agent is the start of an assistive take: a hold in Chat mode does so on the
    // way down, while a Raw hold does not. The Selection row is a release, so it does not either.
    // All five events are still dispatched.
    struct Case {
        HotkeyEvent event;
        bool shows_agent;
    } const cases[] = {
        { E { E::ToggleAssistive {} }, true },
        { E { E::Hold { hotkeys::HoldAction::Down, hotkeys::HoldMode::Chat } }, true },
        { E { E::Hold { hotkeys::HoldAction::Down, hotkeys::HoldMode::Raw } }, false },
        { E { E::Hold { hotkeys::HoldAction::Up, hotkeys::HoldMode::Selection } }, false },
        { E { E::ToggleNormal {} }, false },
    };
    for (auto const& c : cases) {
        // A fresh listener for each row keeps the count at 0 or 1 and free of calls from earlier
        // rows.
        auto actions = std::make_shared<testing::RecordingAppActionListener>();
        auto routed = route(c.event, actions);
        EXPECT_EQ(routed.dispatched, std::vector<HotkeyEvent> { c.event }) << hotkeys::debug_string(c.event);
        EXPECT_EQ(actions->count("show_agent"), c.shows_agent ? 1u : 0u) << hotkeys::debug_string(c.event);
    }
}

TEST(HotkeyRouting, ADeadDispatcherIsReported)
{
    HotkeyHarness h;
    auto [sender, receiver] = make_dispatch_channel();
    { auto gone = std::move(receiver); }
    // The receiver was destroyed just above, so the push has nowhere to go. Without the report the
    // key press would simply appear to do nothing.
    route_hotkey_event(E { E::ToggleNormal {} }, nullptr, sender);
    EXPECT_EQ(h.desktop->notifications(), palavo_notifications("Hotkey recording dispatcher stopped"));
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Error);
}

// Status calls can come from a different thread than the one reading the list, so both sides take
// the mutex. seen returns a copy, which lets the caller keep iterators into it while more statuses
// arrive.
struct RecordingTray final : TrayStatusListener {
    std::mutex mutex;
    std::vector<PlTrayStatusKind> kinds;
    void on_tray_status(PlTrayStatusPayload const& payload) override
    {
        std::lock_guard lock(mutex);
        kinds.push_back(payload.kind);
    }
    std::vector<PlTrayStatusKind> seen()
    {
        std::lock_guard lock(mutex);
        return kinds;
    }
};

TEST(HotkeyDispatch, AToggleAtIdleStartsATakeAndTheNextStopsIt)
{
    HotkeyHarness h;
    shared_listener()->set(h.listener);
    auto tray = std::make_shared<RecordingTray>();
    PalavoTrayStatus().set_listener(tray);
    h.controller();

    // A successful dispatch does not mean that recording has begun, hence the wait for "started"
    // before anything else is checked.
    ASSERT_TRUE(h.dispatch(E { E::ToggleNormal {} }).has_value());
    ASSERT_TRUE(h.listener->wait_for("started"));
    auto calls = h.listener->calls();
    EXPECT_EQ(calls.front(), "preparing");
    auto kinds = tray->seen();
    // The search for Listening begins at the first Starting, so a Listening recorded only before
    // it would not satisfy the check. The ASSERT between the two guards the starting point of the
    // second search.
    auto starting = std::find(kinds.begin(), kinds.end(), PlTrayStatusKind::Starting);
    ASSERT_NE(starting, kinds.end());
    EXPECT_NE(std::find(starting, kinds.end(), PlTrayStatusKind::Listening), kinds.end()) << "Starting, then Listening";
    EXPECT_TRUE(CAPTURE_OWNER.load()) << "a live capture keeps the gate";

    ASSERT_TRUE(h.dispatch(E { E::ToggleNormal {} }).has_value());
    ASSERT_TRUE(h.listener->wait_for("stopped"));
    // The count covers both toggles, so 1 means that only the first showed the overlay.
    EXPECT_EQ(h.listener->count("preparing"), 1u) << "the stopping toggle shows no overlay";
    // The gate may be freed later than the "stopped" call, so it is polled: 6000 rounds of 10 ms,
    // up to a minute, and the loop ends as soon as the gate is free.
    for (int i = 0; i < 6000 && CAPTURE_OWNER.load(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(CAPTURE_OWNER.load());
}

TEST(HotkeyDispatch, ARefusedStartClosesItsPreparingOverlayOnce)
{
    HotkeyHarness h;
    // Denying the microphone makes the start fail after the overlay has been shown, which is the
    // path that has to undo everything.
    h.desktop->set_permission(os::Permission::microphone, os::PermissionStatus::Denied);
    shared_listener()->set(h.listener);
    (void)h.dispatch(E { E::ToggleNormal {} });
    EXPECT_EQ(h.controller()->current_state(), State::IDLE);
    // The refusal itself reaches the shell as a presentation status, through
    // the forwarder and so at its own moment.
    ASSERT_TRUE(h.listener->wait_for("presentation_status"));
    EXPECT_EQ(h.listener->calls().front(), "preparing");
    EXPECT_EQ(h.listener->count("stopped"), 1u);
    // The three calls are "preparing", "stopped" and "presentation_status". Only the first
    // position is fixed, because the status arrives in its own time, so the test counts the others
    // instead of comparing a list.
    EXPECT_EQ(h.listener->calls().size(), 3u);
    EXPECT_FALSE(CAPTURE_OWNER.load()) << "the gate is free again";
    EXPECT_FALSE(PREPARING_PENDING.load());
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Idle);
}

TEST(HotkeyDispatch, AHoldKeepsItsPreparingOverlayThroughTheDelayAndATapClosesIt)
{
    using Hold = E::Hold;
    HotkeyHarness h;
    shared_listener()->set(h.listener);
    h.controller();

    // A tap: the release cancels the scheduled start and closes the overlay once.
    ASSERT_TRUE(h.dispatch(E { Hold { hotkeys::HoldAction::Down, hotkeys::HoldMode::Raw } }).has_value());
    // The hold start is delayed, so the overlay is up before any recording exists. Closing it when
    // dispatch returns would make it flicker on each held key; PREPARING_PENDING marks that it
    // still waits for an outcome.
    EXPECT_EQ(h.listener->count("stopped"), 0u) << "the delay is running: the overlay stays";
    EXPECT_TRUE(PREPARING_PENDING.load());
    ASSERT_TRUE(h.dispatch(E { Hold { hotkeys::HoldAction::Up, hotkeys::HoldMode::Raw } }).has_value());
    EXPECT_TRUE(h.listener->wait_for("stopped"));
    EXPECT_FALSE(PREPARING_PENDING.load());

    // A held key: preparing, then started, with no "stopped" between them.
    ASSERT_TRUE(h.dispatch(E { Hold { hotkeys::HoldAction::Down, hotkeys::HoldMode::Raw } }).has_value());
    ASSERT_TRUE(h.listener->wait_for("started"));
    auto const calls = h.listener->calls();
    auto const started = std::find(calls.begin(), calls.end(), "started");
    // Up to the first "started" the tap has added one "preparing" and one "stopped", and the held
    // key one more "preparing". That gives two and one; a second "stopped" would mean that the
    // held key's overlay was closed during the delay.
    EXPECT_EQ(std::count(calls.begin(), started, "stopped"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), started, "preparing"), 2);
    ASSERT_TRUE(h.dispatch(E { Hold { hotkeys::HoldAction::Up, hotkeys::HoldMode::Raw } }).has_value());
    // The tap has already recorded one "stopped", so waiting for the first would succeed at once.
    // The wait is for the second, which belongs to the held key.
    EXPECT_TRUE(h.listener->wait_for("stopped", 2));
}

TEST(HotkeyDispatch, HoldEdgesAndTheOverlayMode)
{
    HotkeyHarness h;
    shared_listener()->set(h.listener);
    h.controller()->set_state(State::IDLE);
    // preparing_mode returns an empty optional for events that show no overlay. Dereferencing it
    // is fine here because a press in Raw mode has a mode, Hold.
    arm_preparing_overlay(*preparing_mode(E { E::Hold { hotkeys::HoldAction::Down, hotkeys::HoldMode::Raw } }));
    EXPECT_EQ(os::current_tray_status_snapshot().indicator_mode, os::BadgeMode::Hold);
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Starting);
    EXPECT_EQ(preparing_mode(E { E::Hold { hotkeys::HoldAction::Down, hotkeys::HoldMode::Selection } }), os::BadgeMode::Assistive);
    EXPECT_EQ(preparing_mode(E { E::ToggleRaw {} }), os::BadgeMode::Toggle);
    // Releases and agent channels have no overlay mode and are not capture starts. The two
    // functions have to agree on this, or an overlay could be shown for an event that never takes
    // the gate.
    EXPECT_FALSE(preparing_mode(E { E::Hold { hotkeys::HoldAction::Up, hotkeys::HoldMode::Raw } }));
    EXPECT_FALSE(preparing_mode(E { E::AgentChannel { 3 } }));
    EXPECT_FALSE(is_capture_start_gesture(E { E::Hold { hotkeys::HoldAction::Up, hotkeys::HoldMode::Raw } }));
    EXPECT_FALSE(is_capture_start_gesture(E { E::AgentChannel { 3 } }));

    // A new listener and cleared flags separate this part from the overlay armed above; otherwise
    // its calls would hide whether the release itself armed anything.
    h.listener = std::make_shared<testing::RecordingTranscriptionListener>();
    shared_listener()->set(h.listener);
    PREPARING_PENDING.store(false);
    CAPTURE_OWNER.store(false);
    (void)h.dispatch(E { E::Hold { hotkeys::HoldAction::Up, hotkeys::HoldMode::Raw } });
    EXPECT_TRUE(h.listener->calls().empty()) << "a release arms no overlay";
    EXPECT_FALSE(CAPTURE_OWNER.load());
}

TEST(HotkeyDispatch, ATakenGateRefusesTheStart)
{
    HotkeyHarness h;
    shared_listener()->set(h.listener);
    h.controller();
    // Setting the gate by hand stands for another capture that is already starting.
    CAPTURE_OWNER.store(true);
    auto dispatched = h.dispatch(E { E::ToggleNormal {} });
    ASSERT_FALSE(dispatched.has_value());
    EXPECT_EQ(dispatched.error().error.message(), "Another transcription capture is already starting");
    EXPECT_TRUE(h.listener->calls().empty()) << "no overlay";
    // The refused start must not clear a gate it did not take, since that would let a third start
    // run beside the real owner.
    EXPECT_TRUE(CAPTURE_OWNER.load()) << "the gate is left to its owner";
    // dispatch only returns the error. The tray change and the notification come from this
    // separate step, which is why they are checked after it.
    report_hotkey_dispatch_error(dispatched.error());
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Error);
    EXPECT_EQ(h.desktop->notifications(), palavo_notifications("Another transcription capture is already starting"));
}

TEST(HotkeyDispatch, AnUnboundChannelDigitOnlyNotifies)
{
    auto log = palavo::testing::log_capture("debug");
    HotkeyHarness h;
    // Success is a marker: it is neither Idle nor Error, so a write of either by the report would
    // show up below.
    os::update_tray_status(os::TrayStatus::Success);
    auto dispatched = h.dispatch(E { E::AgentChannel { 4 } });
    ASSERT_FALSE(dispatched.has_value());
    EXPECT_FALSE(CAPTURE_OWNER.load()) << "a channel never takes the gate";
    // The same reporting step that set the tray to Error for a taken gate treats an unbound
    // channel more mildly: it logs and notifies, and the tray keeps its status.
    report_hotkey_dispatch_error(dispatched.error());
    EXPECT_EQ(log->count("Agent channel shortcut has no connected agent"), 1u);
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Success) << "the tray is left alone";
    EXPECT_EQ(h.desktop->notifications(), palavo_notifications(dispatched.error().error.message()));
}

TEST(HotkeyDispatch, ABlockedDoubleTapOnlyLogs)
{
    auto log = palavo::testing::log_capture("debug");
    HotkeyHarness h;
    shared_listener()->set(h.listener);
    os::update_tray_status(os::TrayStatus::Idle);
    // The gate is set while no take is running. This event is not a capture start, so it is not
    // refused as a toggle would be, and handling it with an idle controller frees the gate.
    CAPTURE_OWNER.store(true);
    auto dispatched = h.dispatch(E { E::DoubleTapBlocked { hotkeys::DoubleTapGesture::LeftOption, hotkeys::DoubleTapBlockReason::BindingDisabled } });
    EXPECT_TRUE(dispatched.has_value());
    EXPECT_EQ(log->count("Hotkey double-tap blocked: Double-tap Left Option was detected, but that gesture is not assigned to a Palavo mode."), 1u);
    EXPECT_TRUE(h.desktop->notifications().empty());
    EXPECT_TRUE(h.listener->calls().empty());
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Idle);
    EXPECT_FALSE(CAPTURE_OWNER.load()) << "released while the controller is idle";
    // The text depends on both the gesture and the reason, so the second pair is checked directly,
    // without sending an event.
    EXPECT_EQ(double_tap_blocked_text({ hotkeys::DoubleTapGesture::RightOption, hotkeys::DoubleTapBlockReason::ModifierComboActive }),
        "Double-tap Right Option was detected, but another modifier or hold gesture is active.");
}

TEST(HotkeyRuntime, StartTwiceLeavesOneRouterAndOneDispatcher)
{
    HotkeyHarness h;
    // The source factory captures the script by reference, so the script is declared before the
    // hotkeys object. Locals are destroyed in reverse order, and the script therefore outlives the
    // object that reads from it.
    hotkeys::ScriptedHotkeyInput script(std::chrono::steady_clock::now());
    hotkeys::configure_hotkey_listener({ .make_source = [&] { return script.source(); } });
    PalavoHotkeys hotkeys;
    ASSERT_TRUE(h.run(hotkeys.start()).has_value());
    auto first_tap = current_tap_sender();
    ASSERT_TRUE(h.run(hotkeys.start()).has_value());
    // A second start replaces the tap sender, so code that pushes events has to ask for the
    // current one and not keep an old copy.
    EXPECT_NE(current_tap_sender(), first_tap);
    EXPECT_TRUE(hotkeys.is_active());
    // The router and dispatcher of the first start end in their own time, so the counts may be 2
    // for a moment. The loop waits up to a minute for both to settle at 1.
    for (int i = 0; i < 6000 && (live_routers() != 1 || live_dispatchers() != 1); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_routers(), 1u);
    EXPECT_EQ(live_dispatchers(), 1u);
    EXPECT_FALSE(current_controller()) << "start builds no controller";

    // The answer says whether the hotkeys are running after the call. It is true without any work
    // while the manager runs, false after a stop while accessibility is denied, and true again
    // once both permissions are granted.
    EXPECT_TRUE(hotkeys.rearm_after_permission_grant()) << "the manager runs: nothing to do";
    hotkeys.stop();
    EXPECT_FALSE(hotkeys.is_active());
    h.desktop->set_permission(os::Permission::accessibility, os::PermissionStatus::Denied);
    EXPECT_FALSE(hotkeys.rearm_after_permission_grant());
    EXPECT_FALSE(hotkeys.is_active());
    h.desktop->set_permission(os::Permission::accessibility, os::PermissionStatus::Granted);
    h.desktop->set_permission(os::Permission::input_monitoring, os::PermissionStatus::Granted);
    EXPECT_TRUE(hotkeys.rearm_after_permission_grant()) << "granted: the tap is made again";
    EXPECT_TRUE(hotkeys.is_active());
    hotkeys.stop();

    // The tap channel stayed open across the stop: an event still reaches the shell.
    shared_app_action_listener().set(h.actions);
    // This push comes after the last stop, so it passes only if the router still reads the tap
    // channel.
    current_tap_sender()->push(E { E::ToggleWidget {} });
    EXPECT_TRUE(h.actions->wait_for("toggle_widget"));
}

// The hotkey runtime on a scripted tap, and a toggle pushed through it.
struct TapTake {
    // The member order is needed: hotkeys is destroyed before the script that feeds it. The
    // factory set in the constructor captures this, so a TapTake must stay where it was built.
    hotkeys::ScriptedHotkeyInput script { std::chrono::steady_clock::now() };
    PalavoHotkeys hotkeys;

    explicit TapTake(HotkeyHarness& h)
    {
        // The source has to be configured before start, and the tap sender used below is the one
        // that start puts in place. The push only queues the toggle, so callers wait for "started"
        // themselves. EXPECT is used because ASSERT cannot return from a constructor.
        hotkeys::configure_hotkey_listener({ .make_source = [this] { return script.source(); } });
        hotkeys.set_listener(h.listener);
        EXPECT_TRUE(h.run(hotkeys.start()).has_value());
        current_tap_sender()->push(E { E::ToggleNormal {} });
    }
};

TEST(HotkeyRuntime, AnInjectedToggleReachesTheControllerThroughTheTap)
{
    HotkeyHarness h;
    TapTake take(h);
    ASSERT_TRUE(h.listener->wait_for("started"));
    EXPECT_EQ(h.listener->calls().front(), "preparing");
    EXPECT_TRUE(current_controller()) << "the first recording event builds the controller";
    // The second toggle takes the same path as the first. It is sent only after "started", so it
    // meets a running take and stops it.
    current_tap_sender()->push(E { E::ToggleNormal {} });
    ASSERT_TRUE(h.listener->wait_for("stopped"));
    take.hotkeys.stop();
}

// Shutting the runtime down while a take records ends within the settlement
// limit: either the take settles and the runtime stops, or the settlement's
// own error comes back and the runtime keeps running. A deadlock (a worker
// spawning the stop task while the settlement is being launched) shows as a
// call that never returns.
TEST(HotkeyRuntime, ShutdownDuringALiveTakeEndsWithTheSettlementOutcome)
{
    HotkeyHarness h;
    TapTake take(h);
    ASSERT_TRUE(h.listener->wait_for("started"));

    // The promise is shared with the thread, so it stays valid even if the test gives up waiting
    // before the thread is done.
    auto shutdown = std::make_shared<std::promise<PlResult<PlApplicationRuntimeSnapshot>>>();
    auto answer = shutdown->get_future();
    // The thread is detached because joining it would block for good in exactly the case that this
    // test has to detect.
    std::thread([shutdown] { shutdown->set_value(shutdown_application_runtime()); }).detach();
    // The settlement limit is 10 s; the bound only separates "slow" from "never".
    if (answer.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "shutdown during a live take never returned";
        // A stuck call cannot be cancelled, and a normal exit would run destructors that might
        // wait for the same locks. Ending the process at once turns the hang into a failed run.
        std::_Exit(1);
    }
    auto stopped = answer.get();
    // These two checks apply to both outcomes: the take was told to stop, and the shutdown flag
    // stays set even when the settlement failed.
    EXPECT_TRUE(h.listener->wait_for("stopped")) << "the take is stopped, not abandoned";
    EXPECT_TRUE(CAPTURE_SHUTDOWN.load());
    if (stopped) {
        EXPECT_EQ(stopped->state, "stopped");
        EXPECT_FALSE(CAPTURE_OWNER.load());
        return;
    }
    // Without a recognizer here the stop itself may fail; that is reported
    // with the settlement's text, never as a hang or a runtime failure.
    auto const* recording = std::get_if<PlError::Recording>(&stopped.error().value);
    // The error has to be the Recording kind; any other kind would mean that the runtime failed
    // and not the take.
    ASSERT_NE(recording, nullptr) << stopped.error().display();
    // Only the beginnings are compared, because the rest of the text depends on how the stop
    // failed. The three cover a failed settlement, a refused shutdown and the timeout.
    auto const known = { "application shutdown could not settle recording: ", "application shutdown refused: Stop remains ",
        "application shutdown timed out after 10.0s while stopping recording" };
    EXPECT_TRUE(std::ranges::any_of(known, [&](std::string_view text) { return recording->msg.starts_with(text); }))
        << recording->msg;
    EXPECT_EQ(application_runtime_snapshot().state, "running") << "a failed settlement leaves the runtime running";
}

} // namespace
} // namespace palavo::bridge
