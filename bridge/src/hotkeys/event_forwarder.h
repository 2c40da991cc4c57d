// The bridge's consumer of the controller's event broadcast: one task per
// controller turns each event into at most one call of the shell's
// transcription listener, keeps the tray, the capture-start gate and the
// preparing flag in line with the controller's lifecycle, applies a deferred
// Whisper switch at idle and lowers the three JSON projections into the
// shell's records. A second task tells the app-action listener when the
// pending tool approvals change.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/approval_broker.h>
#include <palavo/controller/controller_state.h>
#include <palavo/ipc/ipc_event.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/presentation_status.h>
#include <palavo/presentation/visible_paint.h>
#include <palavo/runtime/async_runtime.h>

#include "hotkeys/listeners.h"

namespace palavo::bridge {

using StateQuery = std::function<std::optional<controller::State>()>;

// "idle" → IDLE, …; none for any other name.
std::optional<controller::State> state_from_ipc_name(std::string_view name);

// The lifecycle mapping: the preparing flag and the tray first, then the call.
void forward_controller_state_to_listener(controller::State state, TranscriptionListener* listener);

// The shell's records of two projections; the compact projection crosses as it is.
PlTranscriptProjectionEvent lower_transcript_projection(presentation::TranscriptBusEvidenceEvent const& row);
PlPresentationStatusEvent lower_presentation_status(presentation::PresentationStatusProjection const& status);

// One event, as the loop handles it.
void forward_ipc_event(ipc::IpcEvent const& event, TranscriptionListenerSlot const& slot);

// The loop over `receiver` until the broadcast closes (or the task is cancelled).
boost::asio::awaitable<void> forward_controller_events(ipc::IpcReceiver receiver, StateQuery state,
    std::shared_ptr<TranscriptionListenerSlot> slot);
void spawn_event_forwarder(runtime::RuntimeHandle const& runtime, ipc::IpcReceiver receiver, StateQuery state,
    std::shared_ptr<TranscriptionListenerSlot> slot);

// Calls `on_max_approvals_changed` of the app-action listener on each change.
boost::asio::awaitable<void> forward_max_approval_changes(agent::ApprovalBroker::ChangeReceiver& changes);
void spawn_max_approval_forwarder(agent::ApprovalBroker::ChangeReceiver changes);

} // namespace palavo::bridge
