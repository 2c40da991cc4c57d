/*
 * Names UI events for display and hands them to a sink, where a null sink or a failed send ends in
 * a debug log line and the caller sees no error.
 */
#include <palavo/agent/agent_ui_event.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/log.h>

namespace palavo::agent {

namespace asio = boost::asio;

std::string_view debug_name(AgentUiEvent const& event)
{
    // The variant's index picks the entry, so the names must stay in the order of the event's
    // alternatives.
    static constexpr std::string_view names[] = { "TextDelta", "TextDone", "ReasoningDelta", "ToolExecuting",
        "ToolApprovalRequested", "ToolResult", "Done", "Error" };
    return names[event.index()];
}

asio::awaitable<void> send_ui_event(AgentUiSink const& sink, AgentUiEvent event)
{
    if (sink) {
        boost::system::error_code const no_error;
        auto [ec] = co_await sink->async_send(no_error, std::move(event), asio::as_tuple(asio::use_awaitable));
        if (!ec)
            co_return;
    }
    log::debug("palavo::agent::session", "Dropping UI event because receiver is closed");
}

} // namespace palavo::agent
