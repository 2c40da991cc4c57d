// The Vez consultation of the formatting policy "max", as the controller owns
// it: created on first use for the thread the gateway selects, re-prepared
// after a settings change, reset on request (old history stays), with its
// tool approvals listed and answered per thread, and every event of the
// consultation broadcast to the shell (capacity 256).
//
//   auto vez = TRY(selected_max_consultation(controller, snapshot));   // null below "max"
//   auto events = subscribe_max_consultation_events(controller);
//
// The bridge's consultation host calls `subscribe_max_consultation_events`,
// `runtime_settings_arc`, `selected_max_consultation` (with the settings in
// force) and `max_approval_broker`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/agent_ui_event.h>
#include <palavo/agent/approval_broker.h>
#include <palavo/agent/vez/max_consultation.h>
#include <palavo/base/error.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/ipc/broadcast.h>

namespace palavo::controller {

class RecordingController;

// One event of the Vez lane: its thread, its turn and the session's event.
struct MaxConsultationEvent {
    std::string thread_id;
    std::string turn_id;
    agent::AgentUiEvent event;
};

inline constexpr std::size_t max_events_capacity = 256;

// What a consultation is built from. Empty members take the product's.
struct VezControlDeps {
    // Why the Vez lane cannot run now (`max_unavailable_reason`).
    std::function<std::optional<std::string>(config::RuntimeSettingsSnapshot const&)> max_unavailable_reason;
    // The thread delivery gateway that names the selected consultation.
    std::function<Result<agent::ThreadDeliveryGateway>()> gateway;
    // The configured tool registry.
    agent::vez::ToolRegistryFactory registry;
    // The agent-turn lease path.
    std::function<std::filesystem::path()> lease_path;
    agent::vez::MaxConsultationServices consultation;

    VezControlDeps completed() &&;
};

// The controller's consultation slot; its lock serialises creation, reset and the approval operations.
class MaxConsultationSlot {
public:
    std::mutex mutex;
    std::shared_ptr<agent::vez::MaxConsultation> consultation;
    // The process's one broker, shared with the other agent surfaces.
    std::shared_ptr<agent::ApprovalBroker> approvals = std::make_shared<agent::ApprovalBroker>(agent::ApprovalBroker::shared());
    ipc::Broadcast<MaxConsultationEvent> events { max_events_capacity };
};

// Null unless the snapshot's policy is "max"; the lane's unavailable reason is an error.
Result<std::shared_ptr<agent::vez::MaxConsultation>> selected_max_consultation(RecordingController& controller,
    std::shared_ptr<config::RuntimeSettingsSnapshot const> const& snapshot);
// The selection for the settings in force, then its preparation: whether the
// owner resumes its stored chain or replays; none below "max". Every failure
// reads "Vez preparation failed: " and its whole chain.
boost::asio::awaitable<Result<std::optional<agent::ConsultationPreparation>>> prepare_max_consultation(
    std::shared_ptr<RecordingController> controller);
// Closes the current consultation when it is idle and selects a fresh one in
// the thread store, answering its id; the old history stays. Refused while
// recording or processing, while a hold start is scheduled, or while the
// consultation has work in flight (it is kept, and so is the selection).
boost::asio::awaitable<Result<std::string>> begin_new_max_consultation(std::shared_ptr<RecordingController> controller);
// The consultation thread's pending tool approvals; none without a consultation.
std::vector<agent::ToolApprovalRequest> pending_max_tool_approvals(RecordingController& controller);
// Answers a pending approval of the current consultation's thread; another
// thread's (or an unknown call) changes nothing and answers false.
bool resolve_max_tool_approval(RecordingController& controller, std::string_view thread_id, std::string_view request_id, bool approved,
    bool remember = false);
// The same for the exact (session, thread, call) identity the card named.
bool resolve_max_tool_approval(RecordingController& controller, std::string_view session_id, std::string_view thread_id,
    std::string_view request_id, bool approved, bool remember);
ipc::BroadcastReceiver<MaxConsultationEvent> subscribe_max_consultation_events(RecordingController& controller);
std::shared_ptr<agent::ApprovalBroker const> max_approval_broker(RecordingController& controller);

} // namespace palavo::controller
