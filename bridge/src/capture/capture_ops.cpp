/*
 * Carries out starts, stops and queries on the one controller kept in the shared slot. Starts and
 * the warm-up obtain it through `ensure_shared_controller` and so need a running asynchronous
 * runtime; stops and queries use only a controller that is already there. The normal and assistive
 * starts are sent as hotkey events through the dispatcher's capture gate, while the composer start
 * claims `CAPTURE_OWNER` itself. Failures from the controller, dispatcher and engine come back as
 * recording errors.
 */
#include "capture/capture_ops.h"

#include <fmt/format.h>

#include <palavo/stt_engines/engines.h>

#include "blocking_job.h"
#include "hotkeys/dispatch.h"

namespace palavo::bridge::capture {

namespace {

PlError recording(std::string text) { return PlError::recording(std::move(text)); }

std::optional<runtime::RuntimeHandle> this_runtime() { return runtime::current(); }

// Has to be awaited on a runtime, because `ensure_controller` is given the current one; without it
// the start fails before the slot is touched.
boost::asio::awaitable<PlResult<ControllerPtr>> ensure_shared_controller()
{
    auto runtime = this_runtime();
    if (!runtime)
        co_return std::unexpected(recording("no asynchronous runtime"));
    co_return ensure_controller(*shared_controller(), *runtime);
}

// Only success or the error's text survives; whatever the dispatcher answers on success is
// dropped.
boost::asio::awaitable<PlResult<void>> dispatch_synthesised(HotkeyEvent event)
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(controller.error());
    auto dispatched = co_await dispatch_recording_with_capture_gate(std::move(event), *controller);
    if (!dispatched)
        co_return std::unexpected(recording(dispatched.error().error.to_string()));
    co_return PlResult<void> {};
}

// Busy and empty are kept apart because callers answer them differently: a plain stop fails on a
// busy slot but succeeds on an empty one.
enum class SlotLook : std::uint8_t { Busy, Empty, Held };

// A look into the controller slot that never waits and never builds.
std::pair<SlotLook, ControllerPtr> look_into_slot()
{
    auto slot = shared_controller();
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return { SlotLook::Busy, nullptr };
    if (!slot->controller)
        return { SlotLook::Empty, nullptr };
    // The copy of the pointer keeps the controller alive after the lock is released on return, so
    // callers can await on it without holding the slot.
    return { SlotLook::Held, slot->controller };
}

} // namespace

bool is_recording_state(State state)
{
    return state == State::REC_HOLD || state == State::REC_TOGGLE || state == State::CONVERSATION;
}

boost::asio::awaitable<PlResult<void>> start_recording() { return dispatch_synthesised(HotkeyEvent { HotkeyEvent::ToggleNormal {} }); }

boost::asio::awaitable<PlResult<void>> start_assistive_recording()
{
    return dispatch_synthesised(HotkeyEvent { HotkeyEvent::ToggleAssistive {} });
}

boost::asio::awaitable<PlResult<void>> stop_recording()
{
    auto [look, controller] = look_into_slot();
    if (look == SlotLook::Busy)
        co_return std::unexpected(recording("Stop admission unavailable: controller slot is occupied"));
    // No controller means no capture to stop, which counts as done.
    if (look == SlotLook::Empty)
        co_return PlResult<void> {};
    auto stopped = co_await controller->stop_recording_from_external_surface();
    if (!stopped)
        co_return std::unexpected(recording(stopped.error().to_string()));
    co_return PlResult<void> {};
}

// Order matters: check for idle, claim the gate, start, then settle the gate before reporting the
// result.
boost::asio::awaitable<PlResult<PlCaptureHandle>> start_composer_turn_with_capture_gate(ControllerPtr controller)
{
    if (controller->current_state() != State::IDLE)
        co_return std::unexpected(recording("Another transcription capture already owns the microphone"));
    // The idle check alone is not enough, as two starts can both see IDLE before either has begun.
    // The exchange turns the flag from false to true for just one of them; the other is refused.
    bool free = false;
    if (!CAPTURE_OWNER.compare_exchange_strong(free, true))
        co_return std::unexpected(recording("Another transcription capture is already starting"));
    // Armed only once the gate is claimed, so a refused start leaves the overlay untouched.
    arm_preparing_overlay(os::BadgeMode::Assistive);
    auto started = co_await controller->start_composer_turn_recording();
    // Runs after a failed start as well as a successful one, while the gate is still held if it
    // was not released elsewhere.
    compensate_orphaned_preparing(*controller);
    // A started capture keeps the gate until the controller is idle again.
    if (controller->current_state() == State::IDLE)
        release_capture_gate();
    // The error is returned only after the gate has been settled. Returning earlier would leave
    // `CAPTURE_OWNER` claimed with the controller idle, and later composer starts would be
    // refused.
    if (!started)
        co_return std::unexpected(recording(started.error().to_string()));
    co_return PlCaptureHandle { std::move(*started) };
}

boost::asio::awaitable<PlResult<PlCaptureHandle>> start_composer_turn_recording()
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(controller.error());
    co_return co_await start_composer_turn_with_capture_gate(std::move(*controller));
}

// A busy or empty slot is an ordinary outcome here, not an error as in `stop_recording`; the
// capture id goes to the controller, which decides whether the stop applies.
boost::asio::awaitable<PlResult<PlConditionalStop>> stop_composer_turn_recording(PlCaptureHandle handle)
{
    auto [look, controller] = look_into_slot();
    if (look == SlotLook::Busy)
        co_return PlConditionalStop::AdmissionUnavailable;
    if (look == SlotLook::Empty)
        co_return PlConditionalStop::NoLiveCapture;
    auto stopped = co_await controller->stop_capture_if_owned(std::move(handle.capture_id));
    if (!stopped)
        co_return std::unexpected(recording(stopped.error()));
    co_return *stopped;
}

boost::asio::awaitable<bool> is_recording()
{
    auto controller = current_controller();
    co_return controller && is_recording_state(controller->current_state());
}

boost::asio::awaitable<bool> note_sleep_wake()
{
    // Never builds a controller: no model or provider is loaded for a boundary.
    auto controller = current_controller();
    if (!controller)
        co_return false;
    co_return co_await controller->note_sleep_wake();
}

boost::asio::awaitable<PlResult<void>> prewarm_recording()
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(controller.error());
    // The job runs on another thread, so it captures its own copy of the settings pointer instead
    // of reaching through the controller.
    auto snapshot = (*controller)->runtime_settings_arc();
    auto const handle = (*controller)->runtime();
    auto prewarm = [snapshot] { return stt::prewarm_active_engine(*snapshot); };
    auto joined = co_await run_blocking(handle, std::move(prewarm));
    // The outer result tells whether the job could start and finish, the inner one whether the
    // engine warmed up; each gets its own message.
    if (!joined)
        co_return std::unexpected(recording(fmt::format("STT prewarm task failed: {}", joined.error())));
    if (!*joined)
        co_return std::unexpected(recording(fmt::format("STT prewarm failed: {}", joined->error().to_string())));
    co_return PlResult<void> {};
}

} // namespace palavo::bridge::capture
