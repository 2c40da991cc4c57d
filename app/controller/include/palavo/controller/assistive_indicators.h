// The small process-wide indicators of an assistive take: whether the
// running take is assistive (mirrored in the tray) and how many agent sends
// are in flight (the hotkey policy ignores some gestures while one runs).
#pragma once

#include <cstdint>

namespace palavo::controller {

bool assistive_session_active();
// Stores the flag only; the controller mirrors it in the tray.
void store_assistive_session(bool active);

bool is_agent_send_in_flight();

// Counts one agent send while alive.
class AgentSendInFlightGuard {
public:
    AgentSendInFlightGuard();
    ~AgentSendInFlightGuard();
    AgentSendInFlightGuard(AgentSendInFlightGuard const&) = delete;
    AgentSendInFlightGuard& operator=(AgentSendInFlightGuard const&) = delete;
};

} // namespace palavo::controller
