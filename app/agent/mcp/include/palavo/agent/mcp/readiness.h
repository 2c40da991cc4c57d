// Whether the agent can work, in rows: provider access, native tools,
// workspace roots, then the companion MCP integrations (Quillmoor runtime,
// ONDRIX, Ferncap) identified among the configured servers, and the Pellux
// pull-request review server. Computed from mcp.json and the evidence store;
// no server is contacted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/mcp/evidence.h>
#include <palavo/mcp/config_store.h>

namespace palavo::agent::tools {

// What the runtime configuration says about the agent's core.
struct CoreReadiness {
    std::string provider;
    std::string key_account;
    bool access_available { false };
    // Trimmed, blanks dropped; ["~/.palavo"] when none remain.
    std::vector<std::string> settings_roots;
    std::vector<std::string> native_roots;
    std::uint32_t native_tool_count { 0 };

    bool roots_match() const { return !settings_roots.empty() && settings_roots == native_roots; }
};

enum class IdentityEvidence : std::uint8_t { CanonicalServerName, CanonicalCommand, AdvertisedIdentity, ServerName };

struct OperatorTool {
    std::string_view label;
    std::string_view canonical_server_name;
    std::string_view tool_word;
    McpStatusFacet facet;

    // Why this server is taken for the tool, if it is.
    std::optional<IdentityEvidence> identify(std::string_view server, mcp::McpServerConfig const& config,
        std::optional<std::string> const& advertised) const;
};

// Quillmoor runtime, ONDRIX MCP, Ferncap MCP, in row order.
std::vector<OperatorTool> const& operator_tools();

// The readiness rows from the facts, the loaded mcp.json (none: no file) or
// its load error, and an evidence snapshot.
AgenticReadinessReport agentic_readiness_of(CoreReadiness const& core, std::string config_path_display,
    Result<std::optional<mcp::McpConfigFile>> const& config, McpEvidence const& evidence);

} // namespace palavo::agent::tools
