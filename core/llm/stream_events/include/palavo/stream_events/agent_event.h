// What a model provider's stream delivers to an agent turn, in stream order.
// A stream ends with one `ResponseDone`; `clean` means the provider saw an
// authoritative, complete end of the response.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace palavo::agent {

namespace agent_event {

struct TextDelta {
    std::string text;
    bool operator==(TextDelta const&) const = default;
};
struct TextDone {
    std::string text;
    bool operator==(TextDone const&) const = default;
};
struct ReasoningDelta {
    std::string text;
    bool operator==(ReasoningDelta const&) const = default;
};
struct ToolCallStarted {
    std::string call_id;
    std::string tool_name;
    bool operator==(ToolCallStarted const&) const = default;
};
struct ToolCallArgumentsDelta {
    std::string call_id;
    std::string text;
    bool operator==(ToolCallArgumentsDelta const&) const = default;
};
// `arguments` is the parsed JSON value written back as compact JSON text, so
// that this header stays free of a JSON library; it always parses.
struct ToolCallReady {
    std::string call_id;
    std::string tool_name;
    std::string arguments;
    bool operator==(ToolCallReady const&) const = default;
};
struct ResponseDone {
    std::optional<std::string> response_id;
    bool clean { false };
    bool operator==(ResponseDone const&) const = default;
};
struct Error {
    std::string message;
    bool operator==(Error const&) const = default;
};

} // namespace agent_event

using AgentEvent = std::variant<agent_event::TextDelta, agent_event::TextDone, agent_event::ReasoningDelta,
    agent_event::ToolCallStarted, agent_event::ToolCallArgumentsDelta, agent_event::ToolCallReady,
    agent_event::ResponseDone, agent_event::Error>;

// "TextDelta", "ResponseDone", ... for logs and test messages.
std::string_view debug_name(AgentEvent const& event);

} // namespace palavo::agent
