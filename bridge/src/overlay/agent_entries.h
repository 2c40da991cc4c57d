// The overlay's entries onto the agent channels and the Vez consultation:
// toggling a digit's channel, archiving a closed channel's agent session,
// and the consultation's tool approval cards. None of them builds the
// controller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/palavo_agent.h"
#include "frame/codec.h"
#include "frame/types.h"

namespace palavo::bridge {

// The frozen owner and the helper paths the archive action names.
struct PlAgentArchiveRequest {
    std::uint8_t channel { 0 };
    std::string provider;
    std::string provider_session_id;
    std::string lease_id;
    std::string bus;
    std::string executable;
    std::string bridge_home;
    bool release_reader { false };
    bool operator==(PlAgentArchiveRequest const&) const = default;
};

template<>
struct Record<PlAgentArchiveRequest> {
    using S = PlAgentArchiveRequest;
    static constexpr auto fields = std::tuple { &S::channel, &S::provider, &S::provider_session_id, &S::lease_id, &S::bus, &S::executable,
        &S::bridge_home, &S::release_reader };
};

} // namespace palavo::bridge

namespace palavo::bridge::overlay {

boost::asio::awaitable<PlResult<void>> toggle_agent_channel(std::uint8_t digit);
boost::asio::awaitable<PlResult<std::string>> archive_agent_channel(PlAgentArchiveRequest request);
// Empty without a controller or a consultation.
std::vector<PlToolApprovalRequest> pending_max_tool_approvals();
// True only when a pending card of the current consultation matched the
// whole identity; false without a controller.
bool resolve_max_tool_approval(std::string const& session_id, std::string const& thread_id, std::string const& call_id, bool approved,
    bool remember);

} // namespace palavo::bridge::overlay
