// The document and workspace agents of an embedding editor: their two tool
// registries, which reach the editor's buffers only through its
// `PlDocumentToolHost`, the explicit provider an editor may bring
// (`PlDocumentProvider`), and the two system prompts.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/agent/agent_provider.h>
#include <palavo/agent/providers/provider_factory.h>
#include <palavo/agent/tool_registry.h>

#include "frame/frame.h"

namespace palavo::bridge {

// What the editor performs for the agent. Called on blocking threads, from
// any thread.
class DocumentToolHost {
public:
    virtual ~DocumentToolHost() = default;
    virtual bool is_active() = 0;
    // The tool's result text, passed to the model unchanged.
    virtual std::expected<std::string, PlError> execute(std::string const& name, std::string const& arguments_json) = 0;
};

// The registered PlDocumentToolHost table (the last registration wins).
std::atomic<PalavoVTablePlDocumentToolHost const*>& document_tool_host_table();

using HostDocumentToolHostHandle = HostCallback<PalavoVTablePlDocumentToolHost>;

// The editor's host through its table. `execute` status 1 carries the
// method's PlError; any other failure (status 2, an unreadable buffer, a
// missing table) breaks the contract: it is logged at warn and reported as
// an Agent error, which the model sees as a failed tool call. `is_active`
// breaking its contract counts as inactive.
class HostDocumentToolHost final : public DocumentToolHost, HostBound<PalavoVTablePlDocumentToolHost> {
public:
    using HostBound::HostBound;
    bool is_active() override;
    std::expected<std::string, PlError> execute(std::string const& name, std::string const& arguments_json) override;
};

// A new registry with `document_read`, `document_search` and
// `document_replace`, each allowed without approval.
Result<agent::ToolRegistry> document_tool_registry(std::shared_ptr<DocumentToolHost> host);
// The document tools, then `document_open`, `workspace_search` and `workspace_read`.
Result<agent::ToolRegistry> workspace_tool_registry(std::shared_ptr<DocumentToolHost> host);

extern std::string_view const document_agent_prompt;
extern std::string_view const workspace_agent_prompt;

inline constexpr std::string_view document_wire_openai = "openai-responses";
inline constexpr std::string_view document_wire_anthropic = "anthropic-messages";

struct PlDocumentProvider {
    std::string wire;
    std::string endpoint;
    std::string model;
    std::string api_key;
    bool operator==(PlDocumentProvider const&) const = default;

    // The provider of the wire. The endpoint must be https, or plain http to
    // a loopback host, before any request can carry the key.
    Result<std::unique_ptr<agent::AgentProvider>> build(agent::providers::ProviderTimeouts timeouts,
        agent::providers::ProviderServices const& services = agent::providers::default_provider_services()) const;
    // Whether the wire's provider kind reads images with this model.
    bool supports_vision() const;
};

// The optional explicit provider and the host of one embedded-editor turn.
struct DocumentAgentContext {
    std::optional<PlDocumentProvider> provider;
    std::shared_ptr<DocumentToolHost> host;
};

} // namespace palavo::bridge
