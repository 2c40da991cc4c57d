// The durable permission policy of agent tools, kept in the user settings as
// "agent.permissions": defaults by risk, rules per tool identity and per MCP
// server. Each editing operation holds the app-data gate and the settings I/O
// lock from its load to its save, so concurrent edits never lose each other,
// and refuses to rewrite a settings file or a policy it cannot read.
//
//   TRY(AgentPermissions::set_tool_level("github:create_issue", PermissionLevel::Deny));
//   auto policy = TRY(AgentPermissions::load());
//   policy.resolve_with_source("native:read_file", std::nullopt, ToolRisk::ReadOnly, std::nullopt);
//       // {Allow, RuleSource::Default}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::agent {

enum class PermissionLevel : std::uint8_t { Allow, Ask, Deny };

// "allow", "ask", "deny".
std::string_view as_str(PermissionLevel level);

namespace permission_level {
// For user input: trimmed and ASCII lower-cased, then "allow", "ask" or
// "deny"; else "unknown permission level '{}' (want allow|ask|deny)" with the
// lower-cased text.
Result<PermissionLevel> parse(std::string_view text);
} // namespace permission_level

// Where an effective level came from.
enum class RuleSource : std::uint8_t { Thread, Tool, Server, Default };

// "thread", "tool", "server", "default".
std::string_view as_str(RuleSource source);

struct ResolvedLevel {
    PermissionLevel level { PermissionLevel::Ask };
    RuleSource source { RuleSource::Default };
    bool operator==(ResolvedLevel const&) const = default;
};

// "native:{name}" for a native tool; for an MCP tool its grant key: the
// lower-cased server name, ":" and the upstream tool name.
std::string tool_identity(ToolOrigin const& origin, std::string_view tool_name);

struct AgentPermissions {
    // For tools of unknown risk.
    PermissionLevel default_level { PermissionLevel::Ask };
    PermissionLevel read_only_default { PermissionLevel::Allow };
    // For mutating, process-control and network tools.
    PermissionLevel side_effect_default { PermissionLevel::Ask };
    // Tool identity → level.
    std::map<std::string, PermissionLevel> tools;
    // Lower-cased server name → level.
    std::map<std::string, PermissionLevel> servers;

    bool operator==(AgentPermissions const&) const = default;

    // The stored JSON object: the three level keys always, "tools" and
    // "servers" only when not empty. Reading takes absent keys from the
    // defaults, ignores unknown keys and accepts only the exact lower-case
    // level strings. Rule keys are read in their canonical form; two that
    // are one once lower-cased keep the stricter level.
    static Result<AgentPermissions> from_json_text(std::string_view text);
    std::string to_json_text() const;

    // The policy in the user settings (the defaults when they hold none). A
    // settings file or a policy that cannot be read is an error, never the
    // defaults, so a broken file cannot lift a deny rule.
    static Result<AgentPermissions> load();
    // Failures carry the context "Failed to persist agent.permissions to settings.json".
    static Result<void> save(AgentPermissions const& policy);
    static Result<void> set_defaults(PermissionLevel default_level, PermissionLevel read_only_default,
        PermissionLevel side_effect_default);
    // The identity is stored in its canonical form (trimmed, server part
    // lower-cased); empty fails with "tool identity must not be empty". After the save an MCP identity ("server:tool", server not
    // "native") updates the grants: allow grants the pair, ask and deny revoke
    // it; a failure there is ignored.
    static Result<void> set_tool_level(std::string_view identity, PermissionLevel level);
    // Removes the rule; after the save the matching grant is revoked (failure ignored).
    static Result<void> clear_tool_level(std::string_view identity);
    // Trimmed and stored lower-cased; empty fails with "server name must not be empty".
    static Result<void> set_server_level(std::string_view server, PermissionLevel level);
    // Sets the pair's grant key to allow and saves; then records the grant and
    // returns its failure.
    static Result<void> remember_allow(std::string_view server, std::string_view tool);

    // Every key without a rule of its own becomes an allow rule; keys of the
    // "native" origin are ignored (grants are for MCP tools).
    AgentPermissions with_legacy_grants(std::set<std::string> const& grant_keys) const;

    // First match wins: the session override, the tool rule, the server rule
    // (exact, then ASCII case-insensitive in key order; allow becomes ask for
    // a tool of unknown risk), the default for the risk (destructive: deny).
    ResolvedLevel resolve_with_source(std::string_view identity, std::optional<std::string_view> server, ToolRisk risk,
        std::optional<PermissionLevel> session_override) const;
    // The same from a tool's name and origin, with the session overrides by identity.
    ResolvedLevel resolve_for_origin_with_source(std::string_view tool_name, ToolOrigin const& origin, ToolRisk risk,
        std::map<std::string, PermissionLevel, std::less<>> const& overrides) const;
};

} // namespace palavo::agent
