// What an agent session reports to its owner while a turn runs, in order, on
// a bounded channel whose capacity the owner chooses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <palavo/agent/agent_turn_events.h>
#include <palavo/agent/tool_registry.h>

namespace palavo::agent {

namespace agent_ui_event {

struct ToolApprovalRequested {
    ToolApprovalRequest request;
    bool operator==(ToolApprovalRequested const&) const = default;
};

} // namespace agent_ui_event

using AgentUiEvent = std::variant<agent_ui_event::TextDelta, agent_ui_event::TextDone, agent_ui_event::ReasoningDelta,
    agent_ui_event::ToolExecuting, agent_ui_event::ToolApprovalRequested, agent_ui_event::ToolResult,
    agent_ui_event::Done, agent_ui_event::Error>;

using AgentUiChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AgentUiEvent)>;
// The sending side the session holds; the owner drains the channel.
using AgentUiSink = std::shared_ptr<AgentUiChannel>;

// "TextDelta", "ToolResult", ... for logs and test messages.
std::string_view debug_name(AgentUiEvent const& event);

// Waits for room and sends; when the receiving side is gone (the channel is
// closed) the event is dropped with a debug log.
boost::asio::awaitable<void> send_ui_event(AgentUiSink const& sink, AgentUiEvent event);

} // namespace palavo::agent
