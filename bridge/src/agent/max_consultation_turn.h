// A typed turn on the Vez consultation: the controller operations it needs
// sit behind `MaxConsultationHost` (the recording controller implements it;
// none exists until the controller is running), and the driver forwards the
// consultation's events of this turn to the shell's listener until the answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/agent_ui_event.h>
#include <palavo/agent/approval_broker.h>
#include <palavo/agent/vez/max_consultation.h>
#include <palavo/controller/vez_control.h>
#include <palavo/ipc/broadcast.h>

#include "agent/shared_slot.h"
#include "frame/frame.h"

namespace palavo::bridge {

// One step of a Vez turn as the controller broadcasts it.
using controller::MaxConsultationEvent;

class MaxConsultationHost {
public:
    virtual ~MaxConsultationHost() = default;
    // A receiver of every event broadcast from now on.
    virtual ipc::BroadcastReceiver<MaxConsultationEvent> subscribe_max_consultation_events() = 0;
    // The controller's current settings.
    virtual boost::asio::awaitable<std::shared_ptr<config::RuntimeSettingsSnapshot const>> runtime_settings() = 0;
    // The selected consultation; null when none is selected.
    virtual boost::asio::awaitable<Result<std::shared_ptr<agent::vez::MaxConsultation>>> selected_max_consultation() = 0;
    // The broker of the Vez lane's tool approvals.
    virtual std::shared_ptr<agent::ApprovalBroker const> max_approval_broker() = 0;
};

// The process's host slot: empty until the recording controller installs itself.
SharedSlot<MaxConsultationHost>& max_consultation_host();

// What a typed turn reports to the shell, one method per session event.
class AgentTurnListener {
public:
    virtual ~AgentTurnListener() = default;
    virtual void on_text_delta(std::string const& delta) = 0;
    virtual void on_text_done(std::string const& text) = 0;
    virtual void on_reasoning_delta(std::string const& delta) = 0;
    virtual void on_tool_executing(std::string const& name, std::string const& id) = 0;
    virtual void on_tool_approval_requested(agent::ToolApprovalRequest const& request) = 0;
    virtual void on_tool_result(std::string const& name, std::string const& id, std::string const& summary, bool is_error) = 0;
    virtual void on_done() = 0;
    virtual void on_error(std::string const& message) = 0;
};

// Forwards one event of the consultation; true for a terminal one (done or
// error, which call nothing: the driver reports the answer itself).
bool forward_max_consultation_event(agent::AgentUiEvent const& event, AgentTurnListener& listener);

// Queues the typed turn on the selected consultation of `host`: the
// settings at the Vez level, the image check, the selection check, then the
// consultation's enqueue.
boost::asio::awaitable<Result<agent::OneShotReceiver<Result<agent::ConsultationAnswer>>>> enqueue_max_consultation_text_turn(
    MaxConsultationHost& host, std::string const& thread_id, std::string const& turn_id, std::string const& text,
    std::vector<agent::ImageAttachment> images);

// The whole Vez turn: the answer's text after one `on_done`.
boost::asio::awaitable<PlResult<std::string>> run_max_consultation_turn(std::shared_ptr<MaxConsultationHost> host,
    std::string text, std::string thread_id, std::string turn_id, std::vector<agent::ImageAttachment> images,
    AgentTurnListener& listener);

} // namespace palavo::bridge
