// `PalavoAgent`: the shell's typed agent conversations. Each streaming call
// runs one turn of an agent session (the app's assistive lane and tools, or an
// embedding editor's document or workspace tools and provider), hands the
// session's events to the shell's listener in order, saves the finished
// exchange in the thread store and returns the final text. A thread that
// belongs to the Vez consultation is handed to it instead. The handle owns the
// approval broker of its turns and the registry through which the shell
// cancels them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/agent_provider.h>
#include <palavo/agent/agent_session.h>
#include <palavo/agent/approval_broker.h>
#include <palavo/agent/thread_store.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/agent/providers/provider_factory.h>

#include "agent/agent_turns.h"
#include "agent/document_agents.h"
#include "agent/host_turn_events.h"
#include "agent/max_consultation_turn.h"
#include "frame/frame.h"

namespace palavo::config {
struct RuntimeSettingsSnapshot;
}

namespace palavo::bridge {

using AgentSnapshot = std::shared_ptr<config::RuntimeSettingsSnapshot const>;

// --- records of the exported surface ---

struct PlAttachment {
    std::string path;
    bool operator==(PlAttachment const&) const = default;
};

struct PlAgentAvailability {
    bool available { false };
    std::string detail;
    bool operator==(PlAgentAvailability const&) const = default;
};

struct PlToolApprovalRequest {
    std::string call_id;
    std::string session_id;
    std::string thread_id;
    std::string tool;
    // The MCP server the tool comes from, or "native".
    std::string server;
    std::string risk;
    std::string summary;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::vector<std::string> paths;
    std::optional<std::string> arguments;
    bool operator==(PlToolApprovalRequest const&) const = default;

    static PlToolApprovalRequest from(agent::ToolApprovalRequest const& request);
};

PALAVO_WIRE_RECORD(PlAttachment, &S::path)
PALAVO_WIRE_RECORD(PlAgentAvailability, &S::available, &S::detail)
PALAVO_WIRE_RECORD(PlToolApprovalRequest, &S::call_id, &S::session_id, &S::thread_id, &S::tool, &S::server, &S::risk, &S::summary,
    &S::command, &S::cwd, &S::paths, &S::arguments)
PALAVO_WIRE_RECORD(PlDocumentProvider, &S::wire, &S::endpoint, &S::model, &S::api_key)

// --- the shell's listener ---

// The registered PlAgentListener table (the last registration wins).
std::atomic<PalavoVTablePlAgentListener const*>& agent_listener_table();

using HostAgentListenerHandle = HostCallback<PalavoVTablePlAgentListener>;

// The shell's listener of one call. No method declares an error: any other
// status breaks the contract; it is logged at warn and ignored.
class HostAgentListener final : public HostTurnEvents<AgentTurnListener, PalavoVTablePlAgentListener> {
public:
    explicit HostAgentListener(std::shared_ptr<HostAgentListenerHandle> handle);
    void on_tool_approval_requested(agent::ToolApprovalRequest const& request) override;
};

// --- the agent object ---

enum class TurnScope : std::uint8_t { Reply, Document, Workspace };

// What a handle reaches outside itself. Every empty member takes the
// product's default; tests replace them.
struct PalavoAgentServices {
    // Default: the settings without Keychain access.
    std::function<Result<AgentSnapshot>()> load_settings;
    // Default: the thread store of the app data folder.
    std::function<Result<agent::ThreadStore>()> thread_store;
    // Default: `configured_registry`.
    std::function<Result<agent::ToolRegistry>()> reply_registry;
    // Default: the process's host slot.
    std::function<std::shared_ptr<MaxConsultationHost>()> max_host;
    // Default: the process-wide provider services.
    std::optional<agent::providers::ProviderServices> provider_services;
    // Default: the session's own limits.
    std::optional<agent::SessionLimits> session_limits;
    // Best-effort persistence failures; default: standard error.
    std::function<void(std::string_view)> report;
};

class PalavoAgent final : public FfiObject, public std::enable_shared_from_this<PalavoAgent> {
public:
    using Listener = std::shared_ptr<AgentTurnListener>;

    // Initialises logging and loads the construction-time settings; a failed
    // load fails construction.
    static std::expected<std::shared_ptr<PalavoAgent>, std::string> create(PalavoAgentServices services = {});

    boost::asio::awaitable<PlResult<std::string>> stream_reply(std::string text, std::string thread_id, Listener listener);
    boost::asio::awaitable<PlResult<std::string>> stream_reply_with_attachments(std::string text, std::string thread_id,
        std::vector<PlAttachment> attachments, Listener listener);
    boost::asio::awaitable<PlResult<std::string>> stream_document(std::string text, std::string thread_id,
        std::shared_ptr<DocumentToolHost> document, std::optional<PlDocumentProvider> provider, Listener listener);
    boost::asio::awaitable<PlResult<std::string>> stream_document_with_attachments(std::string text, std::string thread_id,
        std::vector<PlAttachment> attachments, std::shared_ptr<DocumentToolHost> document,
        std::optional<PlDocumentProvider> provider, Listener listener);
    boost::asio::awaitable<PlResult<std::string>> stream_workspace(std::string text, std::string thread_id,
        std::shared_ptr<DocumentToolHost> workspace, std::optional<PlDocumentProvider> provider, Listener listener);
    boost::asio::awaitable<PlResult<std::string>> stream_workspace_with_attachments(std::string text, std::string thread_id,
        std::vector<PlAttachment> attachments, std::shared_ptr<DocumentToolHost> workspace,
        std::optional<PlDocumentProvider> provider, Listener listener);
    boost::asio::awaitable<PlResult<std::string>> stream_max_consultation(std::string text, std::string thread_id,
        std::string turn_id, std::vector<PlAttachment> attachments, Listener listener);
    boost::asio::awaitable<PlResult<std::optional<std::string>>> generate_thread_title(std::string text);

    // Denies the thread's pending approvals and aborts its running turns;
    // whether it had one.
    bool cancel_turn(std::string const& thread_id);
    PlAgentAvailability availability() const;
    bool is_available() const { return availability().available; }
    void record_composer_send(std::string_view origin, std::uint64_t chars, std::string_view thread_id, bool recording_active) const;
    // The handle's broker first, then the Vez consultation's.
    bool resolve_tool_approval(std::string const& session_id, std::string const& thread_id, std::string const& call_id,
        bool approved, bool remember) const;
    std::vector<PlToolApprovalRequest> pending_tool_approvals(std::string const& thread_id) const;

    // Reloaded at every call; the construction-time settings (and a warning)
    // when the reload fails.
    AgentSnapshot current_settings() const;
    agent::ApprovalBroker const& broker() const { return *m_broker; }
    TurnRegistry const& turns() const { return *m_turns; }

    // The turn driver behind the streaming calls.
    boost::asio::awaitable<PlResult<std::string>> run_stream(TurnScope scope, std::optional<DocumentAgentContext> context,
        std::string text, std::string thread_id, std::vector<agent::ImageAttachment> images, Listener listener);

private:
    PalavoAgent(PalavoAgentServices services, AgentSnapshot initial);

    std::shared_ptr<MaxConsultationHost> max_host() const;
    Result<agent::ThreadStore> thread_store() const;
    boost::asio::awaitable<PlResult<std::vector<agent::ImageAttachment>>> checked_attachments(std::vector<PlAttachment> attachments,
        std::optional<PlDocumentProvider> provider) const;
    boost::asio::awaitable<PlResult<std::string>> stream_with_attachments(TurnScope scope, std::string text,
        std::string thread_id, std::vector<PlAttachment> attachments, std::optional<DocumentAgentContext> context,
        Listener listener);
    boost::asio::awaitable<bool> thread_is_max_consultation(std::string thread_id) const;
    boost::asio::awaitable<std::vector<agent::Message>> load_history(std::string thread_id) const;
    boost::asio::awaitable<void> deliver_completed_thread(std::string thread_id, std::vector<agent::Message> messages,
        std::string provider, std::string model) const;

    PalavoAgentServices m_services;
    AgentSnapshot m_initial;
    std::shared_ptr<TurnRegistry> m_turns;
    std::shared_ptr<agent::ApprovalBroker> m_broker;
};

} // namespace palavo::bridge
