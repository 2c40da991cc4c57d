// The assistive agent lane: one long-lived agent session bound to one
// durable conversation thread, to which a voice-assistive take is sent as a
// turn. The lane rebuilds its session for a new settings generation (keeping
// the thread and its history), rehydrates the history from the thread store
// after a failure, follows a thread the user picked, streams every event of
// the turn to the shell's chat view, persists the finished turn, and degrades
// gracefully when the provider fails.
//
// What the lane uses outside the controller (the agent session and its
// provider, the thread store and index, the delivery bus, the agent-turn
// lease) goes through `AgentLaneServices`.
//
//   AssistiveLane lane(services, clock);
//   co_await lane.send_turn("what is on my screen?", snapshot, stream_options);
//
// Concurrency: the lane's state is behind an asynchronous mutex held for the
// whole turn, so turns run one at a time; the target thread is copied out at
// the start of a turn.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/agent_provider.h>
#include <palavo/agent/agent_ui_event.h>
#include <palavo/agent/message.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/thread_index.h>
#include <palavo/agent_delivery/delivery_bus.h>
#include <palavo/base/error.h>
#include <palavo/base/time.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/runtime/async_mutex.h>
#include <palavo/runtime/watch.h>

namespace palavo::controller {

// What the shell's chat view receives of a turn: its start, the session's
// events (an approval request turned into an error) and its cancellation,
// as the delivery bus carries them.
namespace lane_event = agent_delivery::event;
using agent_delivery::AgentDeliveryEvent;

// The delivery form of a session event; an approval request becomes an
// error that says why it cannot be answered during a voice turn.
AgentDeliveryEvent agent_ui_event_to_delivery(agent::AgentUiEvent const& event);

// The live agent session of the lane, as the lane uses it.
class LaneSession {
public:
    virtual ~LaneSession() = default;
    virtual std::vector<agent::Message> messages() const = 0;
    virtual std::optional<std::string> thread_id() const = 0;
    // Replaces the history; the provider's response chain starts over.
    virtual void restore_messages(std::vector<agent::Message> messages) = 0;
    virtual void bind_execution_thread(std::string thread_id) = 0;
    // The provider's response chain position, to put back after a stop.
    virtual std::optional<std::string> response_snapshot() const = 0;
    virtual void restore_after_user_stop(std::vector<agent::Message> messages, std::optional<std::string> response) = 0;
    // One turn; the session's events go to its UI channel meanwhile.
    virtual boost::asio::awaitable<Result<void>> send(std::string text, agent::StreamOptions options) = 0;
};

// A built runtime: the session over the configured tools and the assistive
// provider, its event channel (capacity 256) and a fresh thread id.
struct LaneRuntimeParts {
    std::shared_ptr<LaneSession> session;
    std::shared_ptr<agent::AgentUiChannel> events;
    std::string thread_id;
    std::string provider;
    std::string model;
};

// A turn registered on the delivery bus: its cancellation by the user.
struct LaneTurn {
    runtime::WatchReceiver<bool> cancelled;
    std::function<void()> finish;
};

class AgentLaneServices {
public:
    virtual ~AgentLaneServices() = default;
    virtual Result<LaneRuntimeParts> initialize_agent_runtime(config::RuntimeSettingsSnapshot const& snapshot) = 0;
    virtual Result<void> open_thread_store() = 0;
    virtual Result<std::vector<agent::ThreadSummary>> thread_index() = 0;
    // The thread's messages; none when its file does not exist.
    virtual Result<std::optional<std::vector<agent::Message>>> load_thread_messages(std::string const& thread_id) = 0;
    virtual Result<void> deliver(agent::ThreadDeliveryRequest const& request) = 0;
    virtual LaneTurn register_turn(std::string const& thread_id) = 0;
    virtual void publish(std::string const& thread_id, AgentDeliveryEvent event) = 0;
    // Held for the turn; an error runs the turn without it.
    virtual Result<std::shared_ptr<void>> acquire_turn_lease() = 0;
};

struct AgentRuntime {
    LaneRuntimeParts parts;
    std::string generation;
};

struct AgentRuntimeState {
    std::optional<AgentRuntime> runtime;
    std::optional<std::string> durable_thread_id;
    bool degraded { false };

    // A requested thread (none: a fresh one) becomes the durable thread,
    // unless it is a Vez consultation thread or the index is unavailable.
    void retarget_thread(std::optional<std::string> const& target, AgentLaneServices& services);
    // Drops the runtime, keeps the thread for rehydration.
    void mark_runtime_degraded(std::string_view reason);
    // Keeps the session and its history; resets its provider chain.
    void mark_runtime_degraded_preserving_context(std::string_view reason);
};

// "timeout", "503", … anywhere in the lower-cased text.
bool agent_send_error_is_transient(std::string_view error);
// The display name of a tool in delivery events.
std::string friendly_tool_name(std::string_view tool_id);
// "read_file" → "Read File"; an empty result gives the identifier back.
std::string prettify_identifier(std::string_view identifier);

class AssistiveLane {
public:
    AssistiveLane(std::shared_ptr<AgentLaneServices> services, std::function<SystemTime()> clock);

    // One turn with `text`; failures reach the user through the delivery bus.
    // True when the turn was sent; false when it failed or was cancelled.
    boost::asio::awaitable<bool> send_turn(std::string text, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot,
        agent::StreamOptions options);

    // The thread the shell picked: unset, or set to a thread (none: a fresh one).
    std::optional<std::optional<std::string>> assistive_target_thread() const;
    void set_assistive_target_thread(std::optional<std::optional<std::string>> target);

    // The state, for the shell's read-outs and tests (waits for a running turn).
    boost::asio::awaitable<AgentRuntimeState const*> lock_state(runtime::AsyncLockGuard& guard);

private:
    Result<std::shared_ptr<LaneSession>> ensure_runtime_generation_with(std::string const& generation,
        config::RuntimeSettingsSnapshot const& snapshot);
    void apply_agent_ui_event(std::string const& thread_id, agent::AgentUiEvent const& event);
    Result<void> deliver_runtime_thread(LaneSession const& session, std::vector<agent::Message> messages);
    // The thread's stored history; none when its file does not exist.
    Result<std::optional<std::vector<agent::Message>>> rehydrate_thread_messages(std::string const& thread_id);

    std::shared_ptr<AgentLaneServices> m_services;
    std::function<SystemTime()> m_clock;
    runtime::AsyncMutex m_mutex;
    AgentRuntimeState m_state;
    mutable std::mutex m_target_mutex;
    std::optional<std::optional<std::string>> m_target;
};

// The process's lane: none until the lane's services are installed with it.
std::shared_ptr<AssistiveLane> shared_assistive_lane();
void install_assistive_lane(std::shared_ptr<AssistiveLane> lane);

} // namespace palavo::controller
