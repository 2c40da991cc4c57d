// The hotkey runtime: `start` wires the event tap to a router thread, which
// hands interface-only commands to the shell at once and recording commands,
// one at a time, to a dispatcher task that drives the shared recording
// controller behind the capture-start gate, with the preparing overlay shown
// before a capture is admitted and withdrawn when none starts.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/hotkeys/detector.h>
#include <palavo/hotkeys/listener.h>
#include <palavo/os/hold_badge.h>

#include "hotkeys/slots.h"

namespace palavo::bridge {

using hotkeys::HotkeyEvent;

namespace detail {
struct DispatchChannelState;
}

// The router's end of the dispatch channel (unbounded); destroying it
// closes the channel once the receiver has taken what was sent.
class DispatchSender {
public:
    explicit DispatchSender(std::shared_ptr<detail::DispatchChannelState> state);
    DispatchSender(DispatchSender&&) noexcept = default;
    DispatchSender& operator=(DispatchSender&&) noexcept = default;
    ~DispatchSender();
    // False when the receiver is gone (the dispatcher has ended).
    bool send(HotkeyEvent event) const;

private:
    std::shared_ptr<detail::DispatchChannelState> m_state;
};

class DispatchReceiver {
public:
    explicit DispatchReceiver(std::shared_ptr<detail::DispatchChannelState> state);
    DispatchReceiver(DispatchReceiver&&) noexcept = default;
    DispatchReceiver& operator=(DispatchReceiver&&) noexcept = default;
    ~DispatchReceiver();
    // The next event; none once the sender is gone and everything was taken
    // (or when the awaiting task is cancelled). The awaiting coroutine's
    // executor must be a strand.
    boost::asio::awaitable<std::optional<HotkeyEvent>> recv();

private:
    std::shared_ptr<detail::DispatchChannelState> m_state;
};

std::pair<DispatchSender, DispatchReceiver> make_dispatch_channel();

bool is_capture_start_gesture(HotkeyEvent const& event);
bool is_assistive_command(HotkeyEvent const& event);
// The indicator mode of the preparing overlay a start-shaped event arms.
std::optional<os::BadgeMode> preparing_mode(HotkeyEvent const& event);
// "Double-tap Left Option was detected, but that gesture is not assigned to a Palavo mode."
std::string double_tap_blocked_text(HotkeyEvent::DoubleTapBlocked const& blocked);
PlAgentGestureInput to_pl(hotkeys::AgentGestureInput const& input);

void route_hotkey_event(HotkeyEvent const& event, std::shared_ptr<AppActionListener> const& listener, DispatchSender const& dispatch);
boost::asio::awaitable<DispatchResult> dispatch_recording_with_capture_gate(HotkeyEvent event, ControllerPtr controller);
void arm_preparing_overlay(os::BadgeMode mode);
void compensate_orphaned_preparing(controller::RecordingController& controller);
void report_hotkey_dispatch_error(DispatchError const& error);
void deliver_deferred_insert_and_notify();

// The dispatcher task's body.
boost::asio::awaitable<void> run_hotkey_dispatcher(DispatchReceiver receiver, std::shared_ptr<ControllerSlot> slot,
    runtime::RuntimeHandle runtime);

// `PalavoHotkeys` `start`, `stop`, `is_active`, `rearm_after_permission_grant`.
boost::asio::awaitable<PlResult<void>> start_hotkey_runtime();
void stop_hotkey_runtime();
bool hotkey_runtime_active();
bool rearm_after_permission_grant();

// The tap channel of the last `start` (none before); what the event tap sends to.
hotkeys::HotkeyEventSender current_tap_sender();
// Router threads and dispatcher tasks still running.
std::size_t live_routers();
std::size_t live_dispatchers();

} // namespace palavo::bridge
