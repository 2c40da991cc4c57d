// The events of a running agent turn that carry no tool-registry types: what
// an agent session reports to its owner and what the delivery bus passes on
// to the shell. Kept light so the bus's users need neither a channel nor the
// registry.
#pragma once

#include <string>

#include <palavo/stream_events/agent_event.h>

namespace palavo::agent::agent_ui_event {

// The turn's text, passed on as the provider's stream gave it.
using agent_event::ReasoningDelta;
using agent_event::TextDelta;
using agent_event::TextDone;
struct ToolExecuting {
    std::string tool_name;
    std::string call_id;
    bool operator==(ToolExecuting const&) const = default;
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

} // namespace palavo::agent::agent_ui_event
