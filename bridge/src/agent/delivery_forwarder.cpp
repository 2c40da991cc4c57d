/*
 * Moves events from the agent delivery bus to the listener in the process-wide slot.
 * spawn_delivery_forwarder subscribes and starts the loop once, the loop looks up the listener for
 * each event, and deliver picks the method that fits the event's type. The slot and the table
 * pointer are shared by the whole process and may be filled after the loop has started.
 */
#include "agent/delivery_forwarder.h"

#include <mutex>

#include <palavo/agent_delivery/awaitable_receive.h>
#include <palavo/base/log.h>

#include "agent/listener_calls.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::agent_delivery";

} // namespace

std::atomic<PalavoVTablePlAgentDeliveryListener const*>& agent_delivery_listener_table()
{
    static std::atomic<PalavoVTablePlAgentDeliveryListener const*> table { nullptr };
    return table;
}

HostAgentDeliveryListener::HostAgentDeliveryListener(std::shared_ptr<HostDeliveryListenerHandle> handle)
    : HostTurnEvents(std::move(handle), log_target, "agent delivery listener")
{
}

// This event and on_cancelled carry a thread id and are forwarded here; the base HostTurnEvents
// takes care of the others.
void HostAgentDeliveryListener::on_turn_started(std::string const& thread_id, std::string const& user_text)
{
    PALAVO_LISTENER_CALL(m_listener, on_turn_started, text_arg(thread_id), text_arg(user_text));
}

void HostAgentDeliveryListener::on_cancelled(std::string const& thread_id)
{
    PALAVO_LISTENER_CALL(m_listener, on_cancelled, text_arg(thread_id));
}

DeliveryListenerSlot& shared_delivery_listener()
{
    // Allocated and deliberately not freed, so the detached forwarder can still use the slot while
    // static objects are being destroyed.
    static auto* slot = new DeliveryListenerSlot();
    return *slot;
}

void deliver(AgentDeliveryListener& listener, agent_delivery::AgentDeliveryEvent const& event)
{
    namespace e = agent_delivery::event;
    // There is no catch-all overload, so an event type added to the variant without a handler here
    // stops the build instead of being dropped silently.
    struct Visitor {
        AgentDeliveryListener& listener;
        void operator()(e::TurnStarted const& v) const { listener.on_turn_started(v.thread_id, v.user_text); }
        void operator()(e::TextDelta const& v) const { listener.on_text_delta(v.text); }
        void operator()(e::TextDone const& v) const { listener.on_text_done(v.text); }
        void operator()(e::ReasoningDelta const& v) const { listener.on_reasoning_delta(v.text); }
        void operator()(e::ToolExecuting const& v) const { listener.on_tool_executing(v.tool_name, v.call_id); }
        void operator()(e::ToolResult const& v) const { listener.on_tool_result(v.tool_name, v.call_id, v.summary, v.is_error); }
        void operator()(e::Done const&) const { listener.on_done(); }
        void operator()(e::Error const& v) const { listener.on_error(v.message); }
        void operator()(e::Cancelled const& v) const { listener.on_cancelled(v.thread_id); }
    };
    std::visit(Visitor { listener }, event);
}

// Ends with its own line break because the text is written out as it is. A count of 3 gives "Agent
// delivery forwarder lagged; dropped 3 event(s)".
std::string lag_line(std::uint64_t dropped) { return fmt::format("Agent delivery forwarder lagged; dropped {} event(s)\n", dropped); }

boost::asio::awaitable<void> forward_delivery_events(ipc::BroadcastReceiver<agent_delivery::AgentDeliveryEvent> receiver,
    DeliveryListenerSlot& slot, std::function<void(std::string_view)> report_lag)
{
    using Status = ipc::Received<agent_delivery::AgentDeliveryEvent>::Status;
    for (;;) {
        auto got = co_await agent_delivery::receive(receiver);
        switch (got.status) {
        case Status::closed:
        case Status::empty: // the task was cancelled
            co_return;
        // Lagging isn't fatal: the loss is reported and the loop goes on with the next receive.
        case Status::lagged:
            report_lag(lag_line(got.missed));
            continue;
        case Status::value:
            break;
        }
        // Looked up anew for each event, so a listener registered or replaced later is picked up.
        // With an empty slot the event is consumed and lost, not queued.
        if (auto listener = slot.get())
            deliver(*listener, *got.value);
    }
}

bool spawn_delivery_forwarder(runtime::RuntimeHandle const& runtime)
{
    static std::once_flag started;
    bool spawned = false;
    // The flag is used up even when the spawn fails, because the lambda returns normally. Later
    // calls then return false without trying again.
    std::call_once(started, [&] {
        // The subscription is taken here, before the task first runs, not inside the loop.
        auto task = runtime.spawn(forward_delivery_events(agent_delivery::subscribe_agent_delivery(),
            shared_delivery_listener(), write_stderr));
        if (!task) {
            log::warn(log_target, "agent delivery forwarder could not start: {}", task.error().message);
            return;
        }
        task->detach();
        spawned = true;
    });
    return spawned;
}

} // namespace palavo::bridge
