/*
 * Moves hotkey events from the global tap to the recording controller. A router thread pops the
 * tap's queue, answers interface gestures itself and sends the rest through an in-process channel
 * to a coroutine that feeds the controller one event at a time. Shutdown follows ownership:
 * closing the tap ends the router, which destroys its sender, which ends the dispatcher after the
 * queued events. The capture gate and the pending-overlay flag are process-wide, and the code
 * after each controller call settles both. A new start replaces the tap and closes the previous
 * one.
 */
#include "hotkeys/dispatch.h"

#include <cstdio>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/log.h>
#include <palavo/base/thread.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/hotkeys/runtime_config.h>
#include <palavo/ipc/awaitable_receive.h>
#include <palavo/os/accessibility.h>
#include <palavo/os/desktop.h>
#include <palavo/os/permissions.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/os/tray_status.h>

#include "agent/delivery_forwarder.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::hotkeys";

std::atomic<std::size_t> routers { 0 };
std::atomic<std::size_t> dispatchers { 0 };

// Counts its own lifetime, so the count also drops when a coroutine frame is destroyed early or an
// exception leaves the scope. A copy would lower the count without having raised it.
struct CountAlive {
    std::atomic<std::size_t>& count;
    explicit CountAlive(std::atomic<std::size_t>& c)
        : count(c)
    {
        ++count;
    }
    ~CountAlive() { --count; }
};

// The mutex covers both the stored tap and the manager installation, so that two starts at once
// cannot store one tap and install the other.
struct Routing {
    std::mutex mutex;
    hotkeys::HotkeyEventSender tap;
};

Routing& routing()
{
    // Allocated once and never destroyed, so it stays usable while static objects are torn down at
    // exit.
    static auto* value = new Routing();
    return *value;
}

void notify_user(std::string_view body) { os::shared_desktop()->notify("Palavo", body); }

} // namespace

namespace detail {

// Shared by both ends, with every field touched only under mutex. waker has room for one waiter,
// so only one recv() may wait at a time.
struct DispatchChannelState {
    std::mutex mutex;
    std::deque<HotkeyEvent> events;
    bool sender_gone { false };
    bool receiver_gone { false };
    std::move_only_function<void()> waker;
};

} // namespace detail

DispatchSender::DispatchSender(std::shared_ptr<detail::DispatchChannelState> state)
    : m_state(std::move(state))
{
}

DispatchSender::~DispatchSender()
{
    // A moved-from sender has no state and must not close the channel that its successor still
    // uses.
    if (!m_state)
        return;
    std::move_only_function<void()> wake;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->sender_gone = true;
        // Taking the waker out leaves the slot empty, so it is called at most once, and the call
        // happens after the lock is released.
        wake = std::exchange(m_state->waker, nullptr);
    }
    if (wake)
        wake();
}

bool DispatchSender::send(HotkeyEvent event) const
{
    std::move_only_function<void()> wake;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->receiver_gone)
            return false;
        m_state->events.push_back(event);
        wake = std::exchange(m_state->waker, nullptr);
    }
    if (wake)
        wake();
    return true;
}

DispatchReceiver::DispatchReceiver(std::shared_ptr<detail::DispatchChannelState> state)
    : m_state(std::move(state))
{
}

DispatchReceiver::~DispatchReceiver()
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_gone = true;
    m_state->events.clear();
    m_state->waker = nullptr;
}

boost::asio::awaitable<std::optional<HotkeyEvent>> DispatchReceiver::recv()
{
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The expiry is never reached: the timer serves only as something to wait on until the
        // cell is woken.
        asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
        auto cell = std::make_shared<ipc::detail::WakeCell>();
        cell->timer = &timer;
        cell->executor = executor;
        ipc::detail::CloseOnExit close { cell };
        {
            std::lock_guard lock(m_state->mutex);
            // Events are taken before the closed flag is looked at, so what was queued before the
            // sender went away is still delivered. Checking the queue and arming the waker under
            // one lock leaves no gap for a send to slip through unnoticed.
            if (!m_state->events.empty()) {
                auto event = m_state->events.front();
                m_state->events.pop_front();
                co_return event;
            }
            if (m_state->sender_gone)
                co_return std::nullopt;
            // Holds the cell weakly, so a waker fired after this pass has ended finds nothing to
            // wake.
            m_state->waker = [weak = std::weak_ptr<ipc::detail::WakeCell>(cell)] {
                if (auto held = weak.lock())
                    held->wake();
            };
        }
        // as_tuple returns the error instead of throwing it. A wake is no proof of an event, so
        // the loop looks at the queue again with a fresh timer.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancelled coroutine reports the end of the channel, even if events remain queued.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return std::nullopt;
    }
}

std::pair<DispatchSender, DispatchReceiver> make_dispatch_channel()
{
    auto state = std::make_shared<detail::DispatchChannelState>();
    return { DispatchSender(state), DispatchReceiver(state) };
}

bool is_capture_start_gesture(HotkeyEvent const& event)
{
    if (auto const* hold = event.get<HotkeyEvent::Hold>())
        return hold->action == hotkeys::HoldAction::Down;
    return event.is<HotkeyEvent::ToggleNormal>() || event.is<HotkeyEvent::ToggleRaw>() || event.is<HotkeyEvent::ToggleAssistive>();
}

// Hold Down in Chat or Selection mode counts, as does the assistive toggle; the same hold's Up
// does not, so its release does not show the agent again.
bool is_assistive_command(HotkeyEvent const& event)
{
    if (auto const* hold = event.get<HotkeyEvent::Hold>())
        return hold->action == hotkeys::HoldAction::Down && hold->mode != hotkeys::HoldMode::Raw;
    return event.is<HotkeyEvent::ToggleAssistive>();
}

std::optional<os::BadgeMode> preparing_mode(HotkeyEvent const& event)
{
    if (event.is<HotkeyEvent::ToggleNormal>() || event.is<HotkeyEvent::ToggleRaw>())
        return os::BadgeMode::Toggle;
    if (event.is<HotkeyEvent::ToggleAssistive>())
        return os::BadgeMode::Assistive;
    if (auto const* hold = event.get<HotkeyEvent::Hold>(); hold && hold->action == hotkeys::HoldAction::Down)
        return hold->mode == hotkeys::HoldMode::Raw ? os::BadgeMode::Hold : os::BadgeMode::Assistive;
    return std::nullopt;
}

std::string double_tap_blocked_text(HotkeyEvent::DoubleTapBlocked const& blocked)
{
    // Example: Left Option with BindingDisabled gives "Double-tap Left Option was detected, but
    // that gesture is not assigned to a Palavo mode." Any other gesture value reads as Right
    // Option.
    auto gesture = blocked.gesture == hotkeys::DoubleTapGesture::LeftOption ? "Double-tap Left Option" : "Double-tap Right Option";
    auto reason = blocked.reason == hotkeys::DoubleTapBlockReason::BindingDisabled ? "that gesture is not assigned to a Palavo mode"
                                                                                  : "another modifier or hold gesture is active";
    return fmt::format("{} was detected, but {}.", gesture, reason);
}

PlAgentGestureInput to_pl(hotkeys::AgentGestureInput const& input)
{
    using K = hotkeys::AgentGestureInput::Kind;
    switch (input.kind) {
    case K::MiddleClick: return { PlAgentGestureInput::MiddleClick {} };
    case K::Scroll: return { PlAgentGestureInput::Scroll { input.steps } };
    case K::LeftClick: return { PlAgentGestureInput::LeftClick {} };
    case K::Cancel: return { PlAgentGestureInput::Cancel {} };
    }
    return { PlAgentGestureInput::Cancel {} };
}

void route_hotkey_event(HotkeyEvent const& event, std::shared_ptr<AppActionListener> const& listener, DispatchSender const& dispatch)
{
    // This branch does not return: an assistive command shows the agent and then goes on to the
    // dispatcher to start its capture. The interface branches below end the event here.
    if (is_assistive_command(event)) {
        log::info(log_target, "Assistive command: dispatching shared controller capture event={}", hotkeys::debug_string(event));
        if (listener)
            listener->on_show_agent();
    }
    if (auto const* gesture = event.get<HotkeyEvent::AgentGesture>()) {
        log::debug(log_target, "Agent chooser input: dispatching UI-only app action input={}", hotkeys::debug_string(event));
        if (listener)
            listener->on_agent_gesture(to_pl(gesture->input));
        return;
    }
    if (event.is<HotkeyEvent::ShowAgent>()) {
        log::info(log_target, "Agent summon command: dispatching UI-only app action");
        if (listener)
            listener->on_show_agent();
        return;
    }
    if (event.is<HotkeyEvent::ToggleWidget>()) {
        log::info(log_target, "Widget toggle command: dispatching UI-only app action");
        if (listener)
            listener->on_toggle_widget();
        return;
    }
    if (event.is<HotkeyEvent::InsertHere>()) {
        // Runs on the router thread, so events behind this one wait until the delivery returns.
        deliver_deferred_insert_and_notify();
        return;
    }
    if (!dispatch.send(event)) {
        os::update_tray_status(os::TrayStatus::Error);
        notify_user("Hotkey recording dispatcher stopped");
    }
}

void arm_preparing_overlay(os::BadgeMode mode)
{
    if (auto controller = current_controller(); controller && controller->current_state() != State::IDLE)
        return;
    auto listener = current_listener();
    if (!listener)
        return;
    // Set before the listener is called, so whoever ends the overlay finds the flag up. Without a
    // listener the flag and the tray are left untouched.
    PREPARING_PENDING.store(true);
    os::set_tray_indicator_mode(mode);
    os::update_tray_status(os::TrayStatus::Starting);
    listener->on_recording_preparing();
}

void compensate_orphaned_preparing(controller::RecordingController& controller)
{
    if (controller.current_state() != State::IDLE)
        return;
    // A hold's start waits out its delay at IDLE: its preparing overlay is not
    // orphaned, and closing it here would flash "stopped" before every hold.
    // The start itself, or the release that cancels it, ends the overlay.
    if (controller.hold_start_scheduled())
        return;
    // The exchange claims the flag, so one armed overlay gets at most one stop from here.
    if (!PREPARING_PENDING.exchange(false))
        return;
    os::update_tray_status(os::TrayStatus::Idle);
    if (auto listener = current_listener())
        listener->on_recording_stopped();
}

boost::asio::awaitable<DispatchResult> dispatch_recording_with_capture_gate(HotkeyEvent event, ControllerPtr controller)
{
    using controller::HotkeyAction;
    using controller::HotkeyInput;
    using controller::HotkeyType;
    if (controller->current_state() == State::IDLE && is_capture_start_gesture(event)) {
        bool free = false;
        // Fails if another capture owns the gate. Returning here, before the overlay is armed,
        // leaves nothing to undo. A press that arrives while the controller is not IDLE skips the
        // gate.
        if (!CAPTURE_OWNER.compare_exchange_strong(free, true))
            co_return std::unexpected(agent_channel::channel_error(Error("Another transcription capture is already starting")));
    }
    if (auto mode = preparing_mode(event))
        arm_preparing_overlay(*mode);

    auto hold_mode = [](hotkeys::HoldMode mode) {
        switch (mode) {
        case hotkeys::HoldMode::Raw: return controller::HoldMode::Raw;
        case hotkeys::HoldMode::Chat: return controller::HoldMode::Chat;
        case hotkeys::HoldMode::Selection: return controller::HoldMode::Selection;
        }
        return controller::HoldMode::Raw;
    };
    DispatchResult result {};
    auto controller_call = [](Result<void> called) -> DispatchResult {
        if (!called)
            return std::unexpected(agent_channel::channel_error(std::move(called.error())));
        return {};
    };
    if (auto const* hold = event.get<HotkeyEvent::Hold>()) {
        // Example: Chat held down gives assistive true, type Hold and action Down; on release the
        // action is Up. For Raw, assistive is false.
        HotkeyInput input { .assistive = hold->mode != hotkeys::HoldMode::Raw,
            .hotkey_type = HotkeyType::Hold,
            .action = hold->action == hotkeys::HoldAction::Down ? HotkeyAction::Down : HotkeyAction::Up,
            .hold_mode = hold_mode(hold->mode) };
        result = controller_call(co_await controller->admit_hotkey_event(input));
    } else if (auto const* update = event.get<HotkeyEvent::HoldUpdate>()) {
        HotkeyInput input { .assistive = update->mode != hotkeys::HoldMode::Raw,
            .hotkey_type = HotkeyType::Hold,
            .action = HotkeyAction::Press,
            .hold_mode = hold_mode(update->mode) };
        result = controller_call(co_await controller->admit_hotkey_event(input));
    } else if (event.is<HotkeyEvent::ToggleNormal>()) {
        HotkeyInput input { .force_ai = true, .hotkey_type = HotkeyType::Toggle, .action = HotkeyAction::Press };
        result = controller_call(co_await controller->admit_hotkey_event(input));
    } else if (event.is<HotkeyEvent::ToggleRaw>()) {
        HotkeyInput input { .force_raw = true, .hotkey_type = HotkeyType::Toggle, .action = HotkeyAction::Press };
        result = controller_call(co_await controller->admit_hotkey_event(input));
    } else if (event.is<HotkeyEvent::ToggleAssistive>()) {
        HotkeyInput input { .assistive = true, .hotkey_type = HotkeyType::Toggle, .action = HotkeyAction::Press };
        result = controller_call(co_await controller->admit_hotkey_event(input));
    } else if (event.is<HotkeyEvent::AttachSelection>()) {
        co_await controller->attach_hold_selection();
    } else if (auto const* channel = event.get<HotkeyEvent::AgentChannel>()) {
        result = co_await controller_extensions().toggle_agent_channel(controller, channel->digit);
    } else if (auto const* blocked = event.get<HotkeyEvent::DoubleTapBlocked>()) {
        log::debug(log_target, "Hotkey double-tap blocked: {}", double_tap_blocked_text(*blocked));
    }

    // The branches store their result rather than return it, so a failed call also reaches the
    // overlay and gate handling below.
    compensate_orphaned_preparing(*controller);
    // The gate can outlive this call: once a toggle press has taken the controller out of IDLE it
    // stays held, and a later event that ends with the controller back at IDLE releases it. BUSY
    // releases early once the stopped capture's feed is closed.
    auto after = controller->current_state();
    if (after == State::IDLE || (after == State::BUSY && controller->stopped_capture_feed_closed()))
        release_capture_gate();
    co_return result;
}

void report_hotkey_dispatch_error(DispatchError const& dispatch_error)
{
    auto const& error = dispatch_error.error;
    // A channel with no connected agent is logged as a warning and leaves the tray alone; every
    // other error turns it to Error. The user is notified in both cases.
    if (controller_extensions().is_unbound_channel_refusal(dispatch_error)) {
        log::warn(log_target, "Agent channel shortcut has no connected agent error={:?}", error.to_string());
    } else {
        os::update_tray_status(os::TrayStatus::Error);
        log::error(log_target, "Hotkey event dispatch failed error={:?}", error.to_string());
    }
    notify_user(error.message());
}

void deliver_deferred_insert_and_notify()
{
    // The snapshot build never fails; it falls back to the defaults itself.
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    auto restore = snapshot->config.restore_clipboard;
    auto delay_ms = snapshot->config.restore_clipboard_delay_ms;
    // Nothing armed is nothing to insert, whatever has the focus: the
    // focus check below would otherwise report it as a failed insert.
    if (!os::deferred_insert_entry()) {
        notify_user("Nothing to insert");
        return;
    }
    auto desktop = os::shared_desktop();
    auto accessibility = os::shared_accessibility();
    auto delivered = os::deliver_deferred_insert(*desktop, *accessibility, restore, std::chrono::milliseconds(delay_ms));
    if (!delivered) {
        log::warn(log_target, "Deferred transcript delivery failed error={:?}", delivered.error().to_string());
        notify_user("Couldn't insert the armed transcript");
        return;
    }
    // An entry was armed at the check above, yet delivery can still end without a paste. Only
    // Pasted counts as success, which is logged without a notice.
    if (*delivered != os::DeferredInsertOutcome::Pasted) {
        notify_user("Nothing to insert");
        return;
    }
    log::info(log_target, "Deferred transcript delivered restore_clipboard={} restore_clipboard_delay_ms={}", restore, delay_ms);
}

boost::asio::awaitable<void> run_hotkey_dispatcher(DispatchReceiver receiver, std::shared_ptr<ControllerSlot> slot,
    runtime::RuntimeHandle runtime)
{
    CountAlive alive(dispatchers);
    // The next event is taken only after the previous one is finished, which keeps a hold's Down
    // ahead of its Up. An error is reported and the loop goes on.
    while (auto event = co_await receiver.recv()) {
        auto controller = ensure_controller(*slot, runtime);
        auto dispatched = co_await dispatch_recording_with_capture_gate(*event, std::move(controller));
        if (!dispatched)
            report_hotkey_dispatch_error(dispatched.error());
    }
}

boost::asio::awaitable<PlResult<void>> start_hotkey_runtime()
{
    os::install_thermal_probe();
    hotkeys::apply_hotkey_config(config::Config::load_without_keychain());
    auto tap = std::make_shared<hotkeys::HotkeyEventQueue>();
    auto current = runtime::current();
    if (!current)
        co_return std::unexpected(PlError::runtime("the hotkey runtime needs an asynchronous runtime"));
    store_runtime_handle_once(*current);
    auto runtime = *shared_runtime_handle();
    spawn_delivery_forwarder(runtime);
    auto slot = shared_controller();
    auto [sender, receiver] = make_dispatch_channel();
    auto dispatcher = runtime.spawn(run_hotkey_dispatcher(std::move(receiver), slot, runtime));
    if (!dispatcher)
        co_return std::unexpected(from_runtime_failure(dispatcher.error()));
    dispatcher->detach();
    try {
        // The thread owns the only live sender. If it cannot start, the closure is destroyed, and
        // the sender with it, which ends the dispatcher already running. The listener is looked up
        // for each event, so a newly set one gets the next event.
        std::thread([tap, sender = std::move(sender)] {
            set_current_thread_name("hotkey-router");
            CountAlive alive(routers);
            while (auto event = tap->pop())
                route_hotkey_event(*event, current_app_action_listener(), sender);
        }).detach();
    } catch (std::system_error const& error) {
        co_return std::unexpected(PlError::runtime(fmt::format("hotkey router thread could not start: {}", error.what())));
    }
    hotkeys::HotkeyEventSender previous;
    std::expected<void, std::string> installed;
    {
        std::lock_guard lock(routing().mutex);
        previous = std::exchange(routing().tap, tap);
        installed = hotkeys::install_global_hotkey_manager(tap);
    }
    // The installation dropped the previous sender: its router (and then its
    // dispatcher) ends once it has handled what was already queued.
    if (previous)
        previous->close();
    // Checked after the previous tap is closed, so the old router ends even when this installation
    // failed.
    if (!installed)
        co_return std::unexpected(PlError::recording(installed.error()));
    co_return PlResult<void> {};
}

void stop_hotkey_runtime() { hotkeys::shutdown_global_hotkey_manager(); }

bool hotkey_runtime_active() { return hotkeys::is_global_hotkey_manager_active(); }

bool rearm_after_permission_grant()
{
    // Already active is success, with no permission check. Otherwise both permissions must be
    // granted before a refresh is tried.
    if (hotkeys::is_global_hotkey_manager_active())
        return true;
    auto desktop = os::shared_desktop();
    if (os::check_accessibility(*desktop) != os::PermissionStatus::Granted
        || os::check_input_monitoring(*desktop) != os::PermissionStatus::Granted)
        return false;
    auto refreshed = hotkeys::refresh_global_hotkey_manager();
    if (!refreshed) {
        auto line = fmt::format("Hotkey re-arm after permission grant failed: {}\n", refreshed.error());
        std::fwrite(line.data(), 1, line.size(), stderr);
        return false;
    }
    return true;
}

hotkeys::HotkeyEventSender current_tap_sender()
{
    // Empty before the first start. The caller gets its own copy, which may be of a tap that a
    // later start has closed.
    std::lock_guard lock(routing().mutex);
    return routing().tap;
}

// The count rises when the thread begins to run, so it can lag behind a start that has just
// returned.
std::size_t live_routers() { return routers.load(); }
std::size_t live_dispatchers() { return dispatchers.load(); }

} // namespace palavo::bridge
