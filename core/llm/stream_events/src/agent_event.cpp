/*
 * Looks up an event's name by its variant index, so the table must keep the order of
 * `AgentEvent`'s alternatives.
 */
#include <palavo/stream_events/agent_event.h>

#include <array>

namespace palavo::agent {

std::string_view debug_name(AgentEvent const& event)
{
    static constexpr std::array<std::string_view, 8> names { "TextDelta", "TextDone", "ReasoningDelta", "ToolCallStarted",
        "ToolCallArgumentsDelta", "ToolCallReady", "ResponseDone", "Error" };
    return names[event.index()];
}

} // namespace palavo::agent
