// The delivery bus of voice-assistive agent turns. The recording controller
// registers a turn for its thread, publishes `TurnStarted` and then the turn's
// events (`Done`, `Error` and `Cancelled` end a turn), and finishes its
// cancellation handle, whose answer says whether the shell cancelled it. The
// bridge's forwarder is the bus's one subscriber.
//
//   auto turn = register_agent_delivery_turn(thread_id);
//   publish_agent_delivery_event(TurnStarted { thread_id, text });
//   ... if (turn.cancel_receiver().borrow()) stop ...
//   bool cancelled = turn.finish();
//
// Both process-wide values are created on first use and live as long as the
// process. The registry's lock is held only for its map operations.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <palavo/agent/agent_turn_events.h>
#include <palavo/ipc/broadcast.h>
#include <palavo/runtime/watch.h>

namespace palavo::agent_delivery {

namespace event {
struct TurnStarted {
    std::string thread_id;
    std::string user_text;
    bool operator==(TurnStarted const&) const = default;
};
// A turn's text, tools and end, as the agent session reported them.
using agent::agent_ui_event::Done;
using agent::agent_ui_event::Error;
using agent::agent_ui_event::ReasoningDelta;
using agent::agent_ui_event::TextDelta;
using agent::agent_ui_event::TextDone;
using agent::agent_ui_event::ToolExecuting;
using agent::agent_ui_event::ToolResult;
struct Cancelled {
    std::string thread_id;
    bool operator==(Cancelled const&) const = default;
};
} // namespace event

using AgentDeliveryEvent = std::variant<event::TurnStarted, event::TextDelta, event::TextDone, event::ReasoningDelta,
    event::ToolExecuting, event::ToolResult, event::Done, event::Error, event::Cancelled>;

inline constexpr std::size_t agent_delivery_capacity = 256;

// The sending side of the bus (the receiver made with it is gone at once).
ipc::Broadcast<AgentDeliveryEvent>& sender();

// To every current subscriber; with none the event is dropped. Never waits.
void publish_agent_delivery_event(AgentDeliveryEvent event);

// A receiver of every event published after this call.
ipc::BroadcastReceiver<AgentDeliveryEvent> subscribe_agent_delivery();

class AgentDeliveryTurnRegistry;

// The owner's handle of one registered delivery turn. Dropping it finishes it.
class AgentDeliveryTurnCancellation {
public:
    AgentDeliveryTurnCancellation(AgentDeliveryTurnCancellation&& other) noexcept;
    AgentDeliveryTurnCancellation& operator=(AgentDeliveryTurnCancellation&&) = delete;
    AgentDeliveryTurnCancellation(AgentDeliveryTurnCancellation const&) = delete;
    ~AgentDeliveryTurnCancellation();

    // For an active handle: the cancel flag of its own entry (false when the
    // entry is gone), after removing that entry; the handle turns inactive.
    // False, doing nothing, for an inactive handle.
    bool finish();

    std::string const& thread_id() const { return m_thread_id; }
    std::uint64_t token() const { return m_token; }
    bool active() const { return m_active; }
    // What the turn watches to stop early.
    runtime::WatchReceiver<bool>& cancel_receiver() { return *m_cancel; }

private:
    friend class AgentDeliveryTurnRegistry;
    AgentDeliveryTurnCancellation(AgentDeliveryTurnRegistry& registry, std::string thread_id,
        runtime::WatchReceiver<bool> cancel, std::uint64_t token);

    AgentDeliveryTurnRegistry* m_registry;
    std::string m_thread_id;
    std::optional<runtime::WatchReceiver<bool>> m_cancel;
    std::uint64_t m_token;
    bool m_active;
};

class AgentDeliveryTurnRegistry {
public:
    AgentDeliveryTurnCancellation register_turn(std::string const& thread_id);
    // Sets the cancel flag of every turn of the thread; whether it had one.
    bool cancel(std::string const& thread_id);
    // Registered turns of the thread (diagnostics and tests).
    std::size_t turn_count(std::string const& thread_id) const;

private:
    friend class AgentDeliveryTurnCancellation;
    struct Entry {
        runtime::WatchSender<bool> cancel;
        std::uint64_t token;
    };
    // The entry's flag, after removing it; false when it is gone.
    bool finish(std::string const& thread_id, std::uint64_t token);

    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Entry>> m_turns;
    std::uint64_t m_next_token { 0 };
};

AgentDeliveryTurnRegistry& delivery_turn_registry();

AgentDeliveryTurnCancellation register_agent_delivery_turn(std::string const& thread_id);
bool cancel_agent_delivery_turn(std::string const& thread_id);

} // namespace palavo::agent_delivery
