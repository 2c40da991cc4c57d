// The assistive lane's neighbours in the running process: the agent session
// over the configured tools and the assistive provider, the default thread
// store and its index, the thread delivery gateway, the delivery bus of
// voice-assistive turns and the agent-turn lease.
//
//   install_assistive_lane(std::make_shared<AssistiveLane>(make_process_agent_lane_services(runtime), clock));
#pragma once

#include <memory>

#include <palavo/controller/assistive_lane.h>
#include <palavo/runtime/async_runtime.h>

namespace palavo::controller {

// The session's event channel is served by `runtime`.
std::shared_ptr<AgentLaneServices> make_process_agent_lane_services(runtime::RuntimeHandle runtime);

} // namespace palavo::controller
