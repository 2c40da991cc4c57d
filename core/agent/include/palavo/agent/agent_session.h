// One agent conversation in memory and the loop that runs a user turn of it:
// append the user's message, stream a response through the provider, collect
// the tool calls it asks for, decide each through the registry's permission
// policy, ask the user through the approval callback when the policy says so,
// run the allowed calls one after another, feed their results back, and
// repeat until the model answers without tools or the iteration guard stops
// the turn. Progress goes to the owner as `AgentUiEvent`s.
//
//   auto session = AgentSession(provider, registry, ui_sink)
//                      .with_tool_approval(thread_id, broker_approval(ApprovalBroker::shared()));
//   TRY(co_await session.send("what changed?", {}, options));
//
// A session is driven by one task at a time, and must outlive its `send`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/agent_provider.h>
#include <palavo/agent/agent_ui_event.h>
#include <palavo/agent/asset_store.h>
#include <palavo/agent/message.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/base/error.h>

namespace palavo::agent {

class ApprovalBroker;

// One image of a user turn.
struct ImageAttachment {
    std::vector<std::uint8_t> data;
    std::string media_type;
};

// Registers a held call and returns the wait for the user's answer (true: run it).
using ToolApprovalCallback = std::function<boost::asio::awaitable<bool>(ToolApprovalRequest)>;

// The approval callback that registers with `broker` (the callback shares it).
ToolApprovalCallback broker_approval(ApprovalBroker const& broker);

inline constexpr std::uint32_t default_max_turn_iterations = 200;

// `PALAVO_AGENT_MAX_TURN_ITERATIONS` trimmed and parsed; missing, unparsable or 0 gives 200.
std::uint32_t max_turn_iterations_from_env();

// The session's waits and bounds; tests shrink them.
struct SessionLimits {
    // How long a held call waits for the user.
    std::chrono::milliseconds approval_limit { std::chrono::seconds(90) };
    // The pause before the one retry of a transient stream-start failure.
    std::chrono::milliseconds retry_pause { std::chrono::milliseconds(250) };
    // Answer, reasoning and argument text of one response together.
    std::size_t max_response_bytes { std::size_t { 64 } << 20 };
    // Distinct tool calls of one response.
    std::size_t max_tool_calls { 1024 };
};

class AgentSession {
public:
    // Reads the iteration limit once; touches no disk. The stores are the
    // configuration directory's.
    AgentSession(std::shared_ptr<AgentProvider> provider, std::shared_ptr<ToolRegistry const> registry, AgentUiSink ui_sink);

    AgentSession&& with_tool_approval(std::string execution_thread, ToolApprovalCallback callback) &&;
    AgentSession&& with_limits(SessionLimits limits) &&;
    AgentSession&& with_stores(ToolOutputStore outputs, AgentAssetStore assets) &&;
    AgentSession&& with_max_iterations(std::uint32_t limit) &&;

    void bind_execution_thread(std::string execution_thread) { m_execution_thread = std::move(execution_thread); }
    // JSON text of related local thread excerpts, for the turns until the first tool-free answer.
    void set_related_thread_context(std::optional<std::string> context) { m_related_context = std::move(context); }

    std::vector<Message> const& messages() const { return m_messages; }
    std::optional<std::string> const& thread_id() const { return m_thread_id; }
    std::string const& session_id() const { return m_session_id; }
    std::string const& execution_thread() const { return m_execution_thread; }
    std::optional<std::string> const& related_thread_context() const { return m_related_context; }
    std::uint32_t max_iterations() const { return m_max_iterations; }
    AgentProvider& provider() const { return *m_provider; }

    // Replaces the history (oversized tool output spilled first) and clears `thread_id`.
    void restore_messages(std::vector<Message> messages);
    // Puts back what an owner snapshotted before a turn the user stopped.
    boost::asio::awaitable<void> restore_after_user_stop(std::vector<Message> messages, std::optional<std::string> thread_id,
        std::optional<std::string> provider_chain_id);
    // Clears the new provider's chain, installs it and clears `thread_id`.
    boost::asio::awaitable<void> replace_provider(std::shared_ptr<AgentProvider> provider);

    // One user turn. The history keeps everything appended before a failure.
    boost::asio::awaitable<Result<void>> send(std::string text, std::vector<ImageAttachment> images, StreamOptions options);

    // Streams `history` without tools and requires a clean, tool-free
    // response: true when the provider then reports a response chain id. The
    // session's own history is not changed. Callers bound it in time.
    boost::asio::awaitable<Result<bool>> prepare_provider_context(std::vector<Message> history, StreamOptions options);

private:
    struct PendingToolCall;
    struct CallOutcome;

    boost::asio::awaitable<Result<AgentEventReceiver>> start_stream(std::vector<ToolDefinition> const& tools,
        StreamOptions const& options);
    boost::asio::awaitable<void> run_call(std::string const& call_id, std::string const& tool_name, std::string const& arguments);
    void normalize_restored(std::vector<Message>& messages, std::string_view failure_text) const;

    std::vector<Message> m_messages;
    ToolOutputStore m_outputs;
    AgentAssetStore m_assets;
    std::string m_session_id;
    std::string m_execution_thread { "unbound" };
    std::optional<std::string> m_thread_id;
    std::optional<std::string> m_related_context;
    SessionLimits m_limits;
    std::shared_ptr<AgentProvider> m_provider;
    std::shared_ptr<ToolRegistry const> m_registry;
    AgentUiSink m_ui_sink;
    std::uint32_t m_max_iterations;
    ToolApprovalCallback m_approval;
};

} // namespace palavo::agent
