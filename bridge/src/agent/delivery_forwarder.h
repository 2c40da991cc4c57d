// The bridge's one consumer of the agent delivery bus: a task per process that
// hands every voice-turn event to the shell's `PlAgentDeliveryListener`, and
// the process-wide slot that holds that listener (filled whenever the shell
// registers it, before or after the task started).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent_delivery/delivery_bus.h>
#include <palavo/runtime/async_runtime.h>

#include "agent/host_turn_events.h"
#include "agent/shared_slot.h"
#include "frame/frame.h"

namespace palavo::bridge {

// What the forwarder calls, one method per event kind.
class AgentDeliveryListener {
public:
    virtual ~AgentDeliveryListener() = default;
    virtual void on_turn_started(std::string const& thread_id, std::string const& user_text) = 0;
    virtual void on_text_delta(std::string const& delta) = 0;
    virtual void on_text_done(std::string const& text) = 0;
    virtual void on_reasoning_delta(std::string const& delta) = 0;
    virtual void on_tool_executing(std::string const& name, std::string const& id) = 0;
    virtual void on_tool_result(std::string const& name, std::string const& id, std::string const& summary, bool is_error) = 0;
    virtual void on_done() = 0;
    virtual void on_error(std::string const& message) = 0;
    virtual void on_cancelled(std::string const& thread_id) = 0;
};

// The registered PlAgentDeliveryListener table (the last registration wins).
std::atomic<PalavoVTablePlAgentDeliveryListener const*>& agent_delivery_listener_table();

using HostDeliveryListenerHandle = HostCallback<PalavoVTablePlAgentDeliveryListener>;

// The shell's listener. A status other than success from a callback breaks
// its contract (none declares an error): it is logged at warn and ignored.
class HostAgentDeliveryListener final : public HostTurnEvents<AgentDeliveryListener, PalavoVTablePlAgentDeliveryListener> {
public:
    explicit HostAgentDeliveryListener(std::shared_ptr<HostDeliveryListenerHandle> handle);
    void on_turn_started(std::string const& thread_id, std::string const& user_text) override;
    void on_cancelled(std::string const& thread_id) override;
};

using DeliveryListenerSlot = SharedSlot<AgentDeliveryListener>;

// The process-wide slot, created on first use and never destroyed.
DeliveryListenerSlot& shared_delivery_listener();

// Hands one event to the listener's matching method.
void deliver(AgentDeliveryListener& listener, agent_delivery::AgentDeliveryEvent const& event);

// "Agent delivery forwarder lagged; dropped {} event(s)" and a line break.
std::string lag_line(std::uint64_t dropped);

// The forwarder loop over `receiver`: ends when the bus closes or the task is
// cancelled; lag lines go to `report_lag` (standard error in the product).
boost::asio::awaitable<void> forward_delivery_events(ipc::BroadcastReceiver<agent_delivery::AgentDeliveryEvent> receiver,
    DeliveryListenerSlot& slot, std::function<void(std::string_view)> report_lag);

// On the first call in the process: subscribes to the bus and spawns the
// forwarder on `runtime`, detached (the runtime's shutdown ends it). Every
// later call does nothing. True when this call spawned it.
bool spawn_delivery_forwarder(runtime::RuntimeHandle const& runtime);

} // namespace palavo::bridge
