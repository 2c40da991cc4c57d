// PalavoMcpAdmin: the shell's "MCP servers" and tool-permission settings
// (mcp.json, connector tokens in the credential store, the durable agent
// permission policy and grants); PalavoAgentStatus: the read-only agent
// status probes. Neither keeps state: each call rereads what is on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <palavo/agent/mcp/status_rows.h>
#include <palavo/agent/tool_grants.h>
#include <palavo/mcp/config_store.h>

#include "frame/frame.h"
#include "frame/plain_enum.h"
#include "frame/types.h"

namespace palavo::bridge {

// What the shell sends to add or update a server. Text fields use an empty or blank string for
// "not given", which the implementation turns into an absent value.
struct PlMcpServerInput {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    bool enabled { true };
    // Blank means a stdio server; otherwise https, or http to this machine.
    std::string endpoint;
    // Matters only when token is blank, and may then name nothing but the server's own connector
    // account.
    std::string auth_ref;
    // The secret itself, which travels inward only: PlMcpServer has no such field. Blank stores no
    // token.
    std::string token;
};

// One configured server as shown to the shell. list_servers fills it by position, so the field
// order here must match the initialiser there; swapping two strings would still compile.
struct PlMcpServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    bool enabled { true };
    // Either "remote" or "stdio", derived from whether the entry has an endpoint.
    std::string transport;
    std::string endpoint;
    // The account name of the credential, not its value; empty when the entry has none.
    std::string auth_ref;
    bool operator==(PlMcpServer const&) const = default;
};

// Outcome of one probe. On failure only error is set and the rest keeps its defaults; on success
// error is empty, and server details that were not reported are empty strings.
struct PlMcpTestResult {
    bool ok { false };
    std::uint32_t tool_count { 0 };
    std::string server_name;
    std::string server_version;
    std::string protocol_version;
    std::string error;
};

using PlToolGrant = agent::tool_grants::GrantListing;

// The policy as text. The three defaults are level names, while tools and servers hold one
// "key=level" string per rule.
struct PlPermissionPolicy {
    std::string default_level;
    std::string read_only_default;
    std::string side_effect_default;
    std::vector<std::string> tools;
    std::vector<std::string> servers;
};

// One registered tool with the permission that applies to it. It is filled by position from the
// registry's capability, so keep the field order in step with list_tool_capabilities.
struct PlToolCapability {
    std::string name;
    std::string identity;
    std::string origin;
    // Empty when the capability names no server.
    std::string server;
    std::string risk;
    std::string effective;
    // Says where the level in effective came from.
    std::string rule_source;
    bool requires_approval_flag { false };
};

using mcp::connector_token_account;

// The methods are const because the object has no fields of its own; their effects are in the
// stores. Separate objects therefore see each other's edits.
class PalavoMcpAdmin final : public FfiObject {
public:
    PalavoMcpAdmin();

    PlResult<void> add_server(PlMcpServerInput const& input) const;
    PlResult<void> update_server(std::string const& name, PlMcpServerInput const& input) const;
    PlResult<void> remove_server(std::string const& name) const;
    PlResult<std::vector<PlMcpServer>> list_servers() const;
    // Has no error result: look at ok in the returned record.
    PlMcpTestResult test_server(std::string const& name) const;
    PlResult<std::vector<PlToolGrant>> list_tool_grants() const;
    PlResult<void> revoke_tool_grant(std::string const& key) const;
    PlResult<void> set_tool_permission(std::string const& identity, std::string const& level) const;
    PlResult<void> clear_tool_permission(std::string const& identity) const;
    PlResult<void> set_server_permission(std::string const& server, std::string const& level) const;
    PlResult<void> set_permission_defaults(std::string const& default_level, std::string const& read_only_default,
        std::string const& side_effect_default) const;
    // An unreadable policy cannot be told apart from the defaults through this call.
    PlPermissionPolicy get_permission_policy() const;
    std::vector<PlToolCapability> list_tool_capabilities() const;
};

// --- agent status ---

// The status rows and reports cross as the agent's own records.
using PlMcpRowTone = agent::tools::McpRowTone;
using PlMcpStatusFacet = agent::tools::McpStatusFacet;
using PlMcpStatusState = agent::tools::McpStatusState;
using PlMcpStatusRow = agent::tools::McpStatusRow;
using PlMcpStatusReport = agent::tools::McpStatusReport;
using PlAgenticReadiness = agent::tools::AgenticReadinessReport;

// One operation of the capability matrix, filled by position in capability_matrix. The provider is
// one of the fixed labels from provider_label, and native_tool is empty when there is none.
struct PlCapabilityRow {
    std::string op;
    std::string tier;
    std::string provider;
    std::string native_tool;
    std::string reason;
};

// The workspace root with a leading "~" or "~/" expanded from HOME; any other
// root, or any root while HOME is unset, as it is.
std::string expand_root_tilde(std::string const& root);

// Its methods also return plain reports without an error result, so a source that cannot be read
// shows up as a reduced report.
class PalavoAgentStatus final : public FfiObject {
public:
    PalavoAgentStatus();

    PlMcpStatusReport mcp_status() const;
    PlAgenticReadiness agentic_readiness() const;
    std::vector<PlCapabilityRow> capability_matrix() const;
};

// --- wire declarations ---

PALAVO_WIRE_RECORD(PlMcpServerInput, &S::name, &S::command, &S::args, &S::enabled, &S::endpoint, &S::auth_ref, &S::token)
PALAVO_WIRE_RECORD(PlMcpServer, &S::name, &S::command, &S::args, &S::env_keys, &S::enabled, &S::transport, &S::endpoint,
    &S::auth_ref)
PALAVO_WIRE_RECORD(PlMcpTestResult, &S::ok, &S::tool_count, &S::server_name, &S::server_version, &S::protocol_version, &S::error)
PALAVO_WIRE_RECORD(PlToolGrant, &S::key, &S::granted_at)
PALAVO_WIRE_RECORD(PlPermissionPolicy, &S::default_level, &S::read_only_default, &S::side_effect_default, &S::tools, &S::servers)
PALAVO_WIRE_RECORD(PlToolCapability, &S::name, &S::identity, &S::origin, &S::server, &S::risk, &S::effective, &S::rule_source,
    &S::requires_approval_flag)
PALAVO_PLAIN_ENUM(PlMcpRowTone, 4)
PALAVO_PLAIN_ENUM(PlMcpStatusFacet, 10)
PALAVO_PLAIN_ENUM(PlMcpStatusState, 21)
PALAVO_WIRE_RECORD(PlMcpStatusRow, &S::label, &S::value, &S::tone, &S::facet, &S::state, &S::count, &S::subject, &S::detail)
PALAVO_WIRE_RECORD(PlMcpStatusReport, &S::config_path_display, &S::configured, &S::rows)
PALAVO_WIRE_RECORD(PlAgenticReadiness, &S::config_path_display, &S::ready, &S::rows)
PALAVO_WIRE_RECORD(PlCapabilityRow, &S::op, &S::tier, &S::provider, &S::native_tool, &S::reason)

} // namespace palavo::bridge
