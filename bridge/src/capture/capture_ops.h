// The capture operations of `PalavoHotkeys` outside the global shortcuts
// (tray, overlay, the agent composer's microphone): starts and stops through
// the shared controller, whether a capture is live, the sleep/wake boundary
// and the engine warm-up. Stops never wait for a busy slot: a lock that is
// not free at once is the answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "capture/capture_records.h"
#include "frame/types.h"
#include "hotkeys/slots.h"

namespace palavo::bridge::capture {

boost::asio::awaitable<PlResult<void>> start_recording();
boost::asio::awaitable<PlResult<void>> start_assistive_recording();
boost::asio::awaitable<PlResult<void>> stop_recording();
boost::asio::awaitable<PlResult<PlCaptureHandle>> start_composer_turn_recording();
boost::asio::awaitable<PlResult<PlConditionalStop>> stop_composer_turn_recording(PlCaptureHandle handle);
boost::asio::awaitable<bool> is_recording();
boost::asio::awaitable<bool> note_sleep_wake();
boost::asio::awaitable<PlResult<void>> prewarm_recording();

// The composer's start behind the capture-start gate, on a given controller.
boost::asio::awaitable<PlResult<PlCaptureHandle>> start_composer_turn_with_capture_gate(ControllerPtr controller);
bool is_recording_state(State state);

} // namespace palavo::bridge::capture
