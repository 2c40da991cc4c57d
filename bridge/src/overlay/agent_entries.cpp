#include "overlay/agent_entries.h"

#include <palavo/controller/agent_archive_helper.h>
#include <palavo/controller/vez_control.h>

#include "hotkeys/slots.h"

namespace palavo::bridge::overlay {

namespace {

PlError recording(std::string text) { return PlError::recording(std::move(text)); }

} // namespace

boost::asio::awaitable<PlResult<void>> toggle_agent_channel(std::uint8_t digit)
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("channel toggle unavailable: recording controller not started yet"));
    // The ctrl+digit shortcut's own entry, so a roster click and the
    // shortcut can never disagree about a digit.
    auto toggled = co_await controller_extensions().toggle_agent_channel(controller, digit);
    if (!toggled)
        co_return std::unexpected(recording(toggled.error().error.to_string()));
    co_return PlResult<void> {};
}

boost::asio::awaitable<PlResult<std::string>> archive_agent_channel(PlAgentArchiveRequest request)
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("agent archive unavailable: recording controller not started yet"));
    controller::AgentArchiveRequest frozen { request.channel, std::move(request.provider), std::move(request.provider_session_id),
        std::move(request.lease_id), std::move(request.bus), std::move(request.executable), std::move(request.bridge_home),
        request.release_reader };
    auto receipt = co_await controller::archive_agent_channel(controller, std::move(frozen), {});
    if (!receipt)
        co_return std::unexpected(recording(receipt.error().to_string()));
    co_return std::move(*receipt);
}

std::vector<PlToolApprovalRequest> pending_max_tool_approvals()
{
    std::vector<PlToolApprovalRequest> out;
    auto controller = current_controller();
    if (!controller)
        return out;
    for (auto const& request : controller::pending_max_tool_approvals(*controller))
        out.push_back(PlToolApprovalRequest::from(request));
    return out;
}

bool resolve_max_tool_approval(std::string const& session_id, std::string const& thread_id, std::string const& call_id, bool approved,
    bool remember)
{
    auto controller = current_controller();
    if (!controller)
        return false;
    return controller::resolve_max_tool_approval(*controller, session_id, thread_id, call_id, approved, remember);
}

} // namespace palavo::bridge::overlay
