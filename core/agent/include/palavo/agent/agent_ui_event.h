// What an agent session reports to its owner while a turn runs, in order, on
// a bounded channel whose capacity the owner chooses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/stream_events/agent_event.h>

namespace palavo::agent {

namespace agent_ui_event {

// The turn's text, passed on as the provider's stream gave it.
using agent_event::ReasoningDelta;
using agent_event::TextDelta;
using agent_event::TextDone;
struct ToolExecuting {
    std::string tool_name;
    std::string call_id;
    bool operator==(ToolExecuting const&) const = default;
};
struct ToolApprovalRequested {
    ToolApprovalRequest request;
    bool operator==(ToolApprovalRequested const&) const = default;
};
struct ToolResult {
    std::string tool_name;
    std::string call_id;
    // Redacted, at most 120 characters.
    std::string summary;
    bool is_error { false };
    bool operator==(ToolResult const&) const = default;
};
struct Done {
    bool operator==(Done const&) const = default;
};
// Sent by owners on their own channel when a turn fails; never by the session.
struct Error {
    std::string message;
    bool operator==(Error const&) const = default;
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
