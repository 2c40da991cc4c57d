// The process-wide state behind the stateless hotkey handles: the one shared
// recording controller (built on first use, with the tasks that connect it to
// the shell), the listener slots, the flags of capture start and preparing
// overlay, the live-settings refresh, the pending Whisper switch at idle, the
// controller's settlement at shutdown and the small queries of
// `PalavoHotkeys` that read this state.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent_channel/binding.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/runtime/async_runtime.h>

#include "hotkeys/listeners.h"
#include "lifecycle.h"

namespace palavo::bridge {

using ControllerPtr = std::shared_ptr<controller::RecordingController>;
using controller::State;

// A preparing callback was sent and no lifecycle callback has answered it yet.
inline std::atomic<bool> PREPARING_PENDING { false };

// Releases the capture-start gate (true to false only).
void release_capture_gate();

struct ControllerSlot {
    std::mutex mutex;
    ControllerPtr controller;
};

// The slot, created empty on first use and never destroyed.
std::shared_ptr<ControllerSlot> shared_controller();
// The controller if one was built; never builds one.
ControllerPtr current_controller(ControllerSlot& slot);
ControllerPtr current_controller();
// The controller, built on first use (with its forwarders on `runtime`).
ControllerPtr ensure_controller(ControllerSlot& slot, runtime::RuntimeHandle const& runtime);

std::shared_ptr<TranscriptionListenerSlot> shared_listener();
std::shared_ptr<TranscriptionListener> current_listener();
std::shared_ptr<TranscriptionListener> current_transcription_listener(TranscriptionListenerSlot const& slot);
AppActionListenerSlot& shared_app_action_listener();
std::shared_ptr<AppActionListener> current_app_action_listener();

// The handle of the runtime on which `start` first ran; the first one stays.
std::optional<runtime::RuntimeHandle> shared_runtime_handle();
void store_runtime_handle_once(runtime::RuntimeHandle const& handle);

// What the controller is built from (the production defaults unless a test
// replaced them); an empty function restores the defaults.
void set_controller_deps_factory(std::function<controller::RecordingControllerDeps()> factory);

// The error of a dispatched hotkey event; a channel's refusal keeps its kind.
using DispatchError = agent_channel::ChannelError;
using DispatchResult = std::expected<void, DispatchError>;

// Work of other parts of the controller that this surface calls; each
// default is the process's own, tests replace single members.
struct ControllerExtensions {
    // Opens or closes the agent channel of a digit.
    std::function<boost::asio::awaitable<DispatchResult>(ControllerPtr, std::uint8_t digit)> toggle_agent_channel;
    // Whether an error is the refusal of a channel without a binding or
    // without an agent for the digit (the shortcut has nobody to talk to).
    std::function<bool(DispatchError const&)> is_unbound_channel_refusal;
    // Starts the agent-channel guards of a new controller.
    std::function<void(ControllerPtr, runtime::RuntimeHandle const&)> spawn_channel_guards;
    // Publishes the thread the agent interface selected for voice turns.
    std::function<void(ControllerPtr, std::optional<std::string>)> set_assistive_target_thread;
    // Cancels the voice turn of a delivery thread; false when none ran.
    std::function<bool(std::string const& thread_id)> cancel_agent_delivery_turn;
    // Why formatting cannot run with these settings; none when it can.
    std::function<std::optional<std::string>(config::RuntimeSettingsSnapshot const&)> formatting_unavailable_reason;
};
void set_controller_extensions(ControllerExtensions extensions);
ControllerExtensions controller_extensions();

// Asks a live controller to reload its settings (after a settings write).
void refresh_live_controller_config();
// The refresh task's body (the controller's start lock held throughout).
boost::asio::awaitable<void> refresh_controller_settings(ControllerPtr controller);

void apply_pending_whisper_model_switch();
// Replaces the switch (tests); an empty function restores the Whisper slot's.
void set_pending_whisper_switch(std::function<std::optional<Result<void>>()> apply);

// Whether the shared controller has a take in progress (not IDLE); false
// when none was built, and never builds one.
bool shared_take_in_progress();
bool reserve_idle_restart();
std::string idle_restart_directory();
bool is_formatting_available();

// Controller settlement at shutdown.
using StopResult = std::expected<controller::CaptureStopOutcome, std::string>;
PlResult<void> require_shutdown_settlement(StopResult const& stopped, bool settled);
boost::asio::awaitable<PlResult<void>> shutdown_application_controller(ControllerPtr controller);
boost::asio::awaitable<PlResult<void>> await_recording_shutdown(std::chrono::milliseconds limit,
    boost::asio::awaitable<PlResult<void>> settlement);
// The shutdown hook's settlement; a settled controller's Vez host leaves its slot.
boost::asio::awaitable<PlResult<void>> settle_and_release_host(std::chrono::milliseconds limit, ControllerPtr controller);

// The shutdown path's hook of the controller settlement (once per process).
void install_hotkey_runtime_hooks();
// The settlement limit the shutdown hook passes (10 seconds; tests shrink it).
void set_recording_shutdown_limit(std::chrono::milliseconds limit);

} // namespace palavo::bridge
