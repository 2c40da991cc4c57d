/*
 * Edits the MCP server list, connector tokens and tool permission policy for the shell, and
 * reports the agent's status. Input from the shell becomes a server spec, passes the checks in the
 * unnamed namespace, and only then reaches the credential store and the server configuration.
 * Those stores are the state shared between calls, so the order of writes matters: adding a server
 * stores its token first, then its entry, then its permission, and undoes the earlier writes when
 * a later one fails. Errors from the stores become config errors on the way out, while the status
 * probes fold failures into the reports they return.
 */
#include "mcp_admin/mcp_admin.h"

#include <cstdlib>

#include <palavo/agent/capability_matrix.h>
#include <palavo/agent/mcp/evidence.h>
#include <palavo/agent/permission_policy.h>
#include <palavo/agent/registry/configured_registry.h>
#include <palavo/agent/tool_grants.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/logging/logging.h>
#include <palavo/net/url.h>

#include "pl_result.h"

namespace palavo::bridge {

namespace {

using agent::AgentPermissions;
using agent::PermissionLevel;

PlError config_err(Error const& error) { return PlError::config(error.to_string()); }

// Takes an rvalue so that a store call can be wrapped directly in a return statement. T may be
// void, as it is for the permission writes.
template<typename T>
PlResult<T> config_result(Result<T>&& result)
{
    return pl_result(std::move(result), config_err);
}

// Blankness is judged on the trimmed text, but the text comes back untrimmed: "  " gives nullopt,
// while " x " stays " x ". That is why check_endpoint and check_auth_ref trim again before they
// parse or compare.
std::optional<std::string> non_blank(std::string const& text)
{
    if (trim(text).empty())
        return std::nullopt;
    return text;
}

// The initialisers are positional and must follow the field order of McpServerSpec. The token is
// left out on purpose: it reaches the spec only as an account name, through store_token_for.
mcp::McpServerSpec spec_of(PlMcpServerInput const& input)
{
    return { input.name, input.command, input.args, input.enabled, non_blank(input.endpoint), non_blank(input.auth_ref) };
}

// Saves the trimmed token under the server's connector account; a blank token stores nothing.
PlResult<std::optional<std::string>> store_connector_token(std::string_view name, std::string_view token)
{
    auto trimmed = trim(token);
    if (trimmed.empty())
        return std::optional<std::string>();
    // The account is derived from the server name alone, so saving again under the same name
    // targets the same account.
    auto account = connector_token_account(name);
    if (auto saved = config::save_key(account, trimmed); !saved)
        return std::unexpected(config_err(saved.error()));
    // The caller gets the account name back, not the token, because the name is what belongs in
    // the server entry.
    return std::optional<std::string>(std::move(account));
}

// Stores the input's token and points the spec at its account; the account, if one was stored.
PlResult<std::optional<std::string>> store_token_for(mcp::McpServerSpec& spec, std::string_view token)
{
    auto account = store_connector_token(spec.name, token);
    // Two layers are tested here: the outer one is false when saving failed, the inner one is
    // empty when the token was blank. In both cases auth_ref keeps what the input gave.
    if (account && *account)
        spec.auth_ref = **account;
    return account;
}

// A bearer token travels to the endpoint in clear on plain http: only https,
// or http to this machine, is accepted.
PlResult<void> check_endpoint(std::optional<std::string> const& endpoint)
{
    // A server without an endpoint is a stdio server, so there is no address to judge.
    if (!endpoint)
        return {};
    auto url = net::Url::parse(trim(*endpoint));
    // This function judges only scheme and host. Both callers run validate_server_spec on the same
    // spec before they come here.
    if (!url || url->has_credentials())
        return {};
    if (url->scheme == "https" || (url->scheme == "http" && net::is_loopback_host(url->host_or_empty())))
        return {};
    if (url->scheme != "http")
        return {};
    // Reached only by plain http to a host that is not loopback.
    return std::unexpected(PlError::config("Remote MCP endpoint must use https (plain http only to this machine)"));
}

// The only account a server may name is its own: anything else would let an
// mcp.json entry send another credential (a provider key) to its endpoint.
PlResult<void> check_auth_ref(mcp::McpServerSpec const& spec)
{
    if (!spec.auth_ref)
        return {};
    auto own = connector_token_account(spec.name);
    // The input may carry spaces around the account name, since non_blank keeps them, so the
    // comparison trims first.
    if (trim(*spec.auth_ref) != own)
        return std::unexpected(PlError::config(fmt::format("MCP auth_ref must be the server's connector account {}", own)));
    return {};
}

// Two names mapping to one account would share (and overwrite) one token.
PlResult<void> check_shared_account(std::vector<mcp::McpServerSummary> const& servers, std::string_view name,
    std::string_view except = {})
{
    auto account = connector_token_account(name);
    // The entry called name and the one called except are skipped. When "a" is renamed to "b", the
    // old entry "a" is about to be replaced and must not count as a clash, but a third server "c"
    // with the same account does. An equal name is no clash here either; add_server tests for that
    // itself.
    for (auto const& server : servers)
        if (server.name != name && server.name != except && connector_token_account(server.name) == account)
            return std::unexpected(PlError::config(fmt::format("MCP server name '{}' shares its token account with '{}'", name, server.name)));
    return {};
}

PlResult<std::vector<mcp::McpServerSummary>> configured_servers() { return config_result(mcp::list_servers()); }

PlResult<PermissionLevel> parse_level(std::string const& text) { return config_result(agent::permission_level::parse(text)); }

std::string provider_label(agent::CapabilityProvider provider)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new provider. The return after the switch covers a value outside the enumerators.
    switch (provider) {
    case agent::CapabilityProvider::Native:
        return "native";
    case agent::CapabilityProvider::NativeWithFerncap:
        return "ferncap";
    case agent::CapabilityProvider::NativeWithIntellij:
        return "intellij";
    case agent::CapabilityProvider::McpFallback:
        return "mcp";
    case agent::CapabilityProvider::Unavailable:
        return "unavailable";
    }
    return "unavailable";
}

} // namespace


// Both constructors in this file call init_logging, and so does each further object, so that call
// has to tolerate being repeated.
PalavoMcpAdmin::PalavoMcpAdmin() { logging::init_logging(); }

PlResult<void> PalavoMcpAdmin::add_server(PlMcpServerInput const& input) const
{
    auto spec = spec_of(input);
    // Everything that can refuse the add is checked before a token is stored,
    // so a refused add never leaves or replaces a credential.
    if (auto valid = mcp::validate_server_name(spec.name); !valid)
        return std::unexpected(config_err(valid.error()));
    if (auto valid = mcp::validate_server_spec(spec); !valid)
        return std::unexpected(config_err(valid.error()));
    if (auto checked = check_endpoint(spec.endpoint); !checked)
        return checked;
    // With a token given, store_token_for overwrites auth_ref with the server's own account, so
    // whatever the input named there is irrelevant and goes unchecked. Only without a token does
    // the input's auth_ref survive into the entry.
    bool token_given = !trim(input.token).empty();
    if (!token_given)
        if (auto checked = check_auth_ref(spec); !checked)
            return checked;
    auto servers = configured_servers();
    if (!servers)
        return std::unexpected(servers.error());
    // A duplicate has to be caught before the token is stored: the account depends on the name, so
    // storing first would replace the token of the server already there.
    for (auto const& server : *servers)
        if (server.name == spec.name)
            return std::unexpected(PlError::config(fmt::format("MCP server \"{}\" already exists", spec.name)));
    if (auto checked = check_shared_account(*servers, spec.name); !checked)
        return checked;

    // The token goes in before the entry because this call also sets spec.auth_ref, which the
    // entry written next must contain.
    auto account = store_token_for(spec, input.token);
    if (!account)
        return std::unexpected(account.error());
    // Undoes the token step, and does nothing when this call stored no token. The result of the
    // deletion is dropped so that the caller sees the error that caused the rollback.
    auto forget_token = [&] {
        if (*account)
            (void)config::delete_key(**account);
    };
    if (auto added = mcp::add_server(spec); !added) {
        forget_token();
        return std::unexpected(config_err(added.error()));
    }
    // Stdio servers end here and get no permission rule of their own from this method.
    if (!spec.endpoint)
        return {};

    // A new remote server asks before each call until the user decides; the
    // policy keys servers by the trimmed, lower-cased name.
    auto policy = AgentPermissions::load();
    // A rule already kept for this name is left as it is, so adding a server again does not reset
    // the user's earlier choice.
    if (policy && policy->servers.contains(ascii_lower(trim(spec.name))))
        return {};
    // A policy that failed to load is turned into a failed write, so both failures share the
    // rollback below. With an unreadable policy, for example, the entry is removed, the stored
    // token is deleted and the load error is returned.
    auto written = policy ? AgentPermissions::set_server_level(spec.name, PermissionLevel::Ask) : Result<void>(std::unexpected(policy.error()));
    if (!written) {
        (void)mcp::remove_server(spec.name);
        forget_token();
        return std::unexpected(config_err(written.error()));
    }
    return {};
}

// The name argument picks the existing entry, while input.name is the name it will have, so the
// two differ on a rename. Token account and auth_ref are worked out from the new name.
PlResult<void> PalavoMcpAdmin::update_server(std::string const& name, PlMcpServerInput const& input) const
{
    auto spec = spec_of(input);
    if (auto valid = mcp::validate_server_spec(spec); !valid)
        return std::unexpected(config_err(valid.error()));
    if (auto checked = check_endpoint(spec.endpoint); !checked)
        return checked;
    // A blank token means no new token is stored. The auth_ref in the input then goes into the
    // spec as given, so it must be absent or name the server's own account.
    if (trim(input.token).empty())
        if (auto checked = check_auth_ref(spec); !checked)
            return checked;
    auto servers = configured_servers();
    if (!servers)
        return std::unexpected(servers.error());
    // The old name is passed as the exception, so a rename does not clash with the entry it
    // replaces.
    if (auto checked = check_shared_account(*servers, spec.name, name); !checked)
        return checked;
    // Only the error matters here, because store_token_for has already written the account into
    // spec.
    if (auto account = store_token_for(spec, input.token); !account)
        return std::unexpected(account.error());
    return config_result(mcp::update_server(name, spec));
}

// The entry's auth_ref is read before the removal, since it can no longer be looked up afterwards,
// and it decides whether a token is deleted too.
PlResult<void> PalavoMcpAdmin::remove_server(std::string const& name) const
{
    auto servers = configured_servers();
    if (!servers)
        return std::unexpected(servers.error());
    // Stays empty when no entry has this name or the entry has no auth_ref; in either case no
    // credential is touched.
    std::optional<std::string> auth_ref;
    for (auto const& server : *servers)
        if (server.name == name) {
            auth_ref = server.auth_ref;
            break;
        }
    // The entry goes first, so if its removal fails the server still has its token.
    if (auto removed = mcp::remove_server(name); !removed)
        return std::unexpected(config_err(removed.error()));
    // Only the server's own connector account is its to delete: an auth_ref
    // edited by hand to name another credential leaves that credential alone.
    if (!auth_ref || trim(*auth_ref) != connector_token_account(name))
        return {};
    // A failure here is reported although the server entry is already gone.
    return config_result(config::delete_key(connector_token_account(name)));
}

PlResult<std::vector<PlMcpServer>> PalavoMcpAdmin::list_servers() const
{
    auto servers = configured_servers();
    if (!servers)
        return std::unexpected(servers.error());
    std::vector<PlMcpServer> out;
    out.reserve(servers->size());
    // The transport is not stored but derived: an entry with an endpoint is "remote", one without
    // is "stdio". Absent optionals cross as empty strings, and no credential is read for the list.
    for (auto const& server : *servers)
        out.push_back({ server.name, server.command, server.args, server.env_keys, server.enabled, server.endpoint ? "remote" : "stdio",
            server.endpoint.value_or(""), server.auth_ref.value_or("") });
    return out;
}

// A failed probe is an ordinary result with ok false and the root cause as text, so the method has
// no separate error path. The probe is given ten seconds.
PlMcpTestResult PalavoMcpAdmin::test_server(std::string const& name) const
{
    auto probed = agent::tools::test_configured_server(name, std::chrono::seconds(10));
    if (!probed)
        return PlMcpTestResult { .ok = false, .error = agent::tools::error_root_cause(probed.error()) };
    // The count is capped before it is narrowed: 5000000000 tools would be reported as 4294967295
    // instead of wrapping around to a small number.
    return PlMcpTestResult {
        .ok = true,
        .tool_count = std::uint32_t(std::min<std::size_t>(probed->tool_count, UINT32_MAX)),
        .server_name = probed->server_name.value_or(""),
        .server_version = probed->server_version.value_or(""),
        .protocol_version = probed->protocol_version.value_or(""),
        .error = {},
    };
}

PlResult<std::vector<PlToolGrant>> PalavoMcpAdmin::list_tool_grants() const
{
    auto grants = agent::tool_grants::list();
    if (!grants)
        return std::unexpected(config_err(grants.error()));
    // PlToolGrant is an alias of the agent's own listing type, so the vector can be moved out
    // without converting its rows.
    return std::move(*grants);
}

PlResult<void> PalavoMcpAdmin::revoke_tool_grant(std::string const& key) const
{
    // The grant and the policy rule are separate records. The grant goes first, so an error from
    // the policy steps below comes back with the grant already revoked.
    if (auto revoked = agent::tool_grants::revoke(key); !revoked)
        return std::unexpected(config_err(revoked.error()));
    auto policy = AgentPermissions::load();
    if (!policy)
        return std::unexpected(config_err(policy.error()));
    // Policy rules are keyed by canonical identity, so the grant key is converted before the
    // lookup. When erase removes nothing, the policy is unchanged and the save is skipped.
    if (!policy->tools.erase(agent::tool_grants::canonical_identity(key)))
        return {};
    return config_result(AgentPermissions::save(*policy));
}

PlResult<void> PalavoMcpAdmin::set_tool_permission(std::string const& identity, std::string const& level) const
{
    // The level text is parsed before the policy is touched, so an unknown word is refused without
    // a write.
    auto parsed = parse_level(level);
    if (!parsed)
        return std::unexpected(parsed.error());
    return config_result(AgentPermissions::set_tool_level(identity, *parsed));
}

PlResult<void> PalavoMcpAdmin::clear_tool_permission(std::string const& identity) const
{
    return config_result(AgentPermissions::clear_tool_level(identity));
}

PlResult<void> PalavoMcpAdmin::set_server_permission(std::string const& server, std::string const& level) const
{
    auto parsed = parse_level(level);
    if (!parsed)
        return std::unexpected(parsed.error());
    return config_result(AgentPermissions::set_server_level(server, *parsed));
}

PlResult<void> PalavoMcpAdmin::set_permission_defaults(std::string const& default_level, std::string const& read_only_default,
    std::string const& side_effect_default) const
{
    // All three levels are parsed before the single write. If the first two are valid and the
    // third is not, the method returns early and none of the defaults changes.
    auto level = parse_level(default_level);
    if (!level)
        return std::unexpected(level.error());
    auto read_only = parse_level(read_only_default);
    if (!read_only)
        return std::unexpected(read_only.error());
    auto side_effect = parse_level(side_effect_default);
    if (!side_effect)
        return std::unexpected(side_effect.error());
    return config_result(AgentPermissions::set_defaults(*level, *read_only, *side_effect));
}

PlPermissionPolicy PalavoMcpAdmin::get_permission_policy() const
{
    // An unreadable policy shows as the defaults; the edits refuse to write over it.
    auto policy = AgentPermissions::load().value_or(AgentPermissions {});
    // The fields are filled by position, and the last two start as empty lists for the loops
    // below. Each rule is flattened to one "key=level" string.
    PlPermissionPolicy out { std::string(as_str(policy.default_level)), std::string(as_str(policy.read_only_default)),
        std::string(as_str(policy.side_effect_default)), {}, {} };
    for (auto const& [identity, level] : policy.tools)
        out.tools.push_back(fmt::format("{}={}", identity, as_str(level)));
    for (auto const& [server, level] : policy.servers)
        out.servers.push_back(fmt::format("{}={}", server, as_str(level)));
    return out;
}

std::vector<PlToolCapability> PalavoMcpAdmin::list_tool_capabilities() const
{
    // A fresh registry is built for each call, so the rows reflect the policy and grants as they
    // are now.
    agent::ToolRegistry registry;
    agent::tools::register_all_tools(registry);
    auto policy = AgentPermissions::load().value_or(AgentPermissions {});
    // The older grants are merged into the policy handed to this registry; this method saves
    // nothing.
    registry.set_policy(policy.with_legacy_grants(agent::tool_grants::load_granted()));
    std::vector<PlToolCapability> out;
    for (auto const& capability : registry.capabilities())
        out.push_back({ capability.tool_name, capability.identity, capability.origin_label, capability.server.value_or(""), capability.risk,
            std::string(as_str(capability.level)), std::string(as_str(capability.source)), capability.requires_approval });
    return out;
}

// --- agent status ---

std::string expand_root_tilde(std::string const& root)
{
    char const* home = std::getenv("HOME");
    if (!home)
        return root;
    if (root == "~")
        return home;
    // Only "~" directly followed by a slash is expanded. With HOME set to /home/u, "~/src" drops
    // its first two characters and becomes "/home/u/src", while "~bob/src" falls through
    // unchanged.
    if (root.starts_with("~/"))
        return std::string(home) + "/" + root.substr(2);
    return root;
}

PalavoAgentStatus::PalavoAgentStatus() { logging::init_logging(); }

PlMcpStatusReport PalavoAgentStatus::mcp_status() const
{
    return agent::tools::probe_mcp_status();
}

PlAgenticReadiness PalavoAgentStatus::agentic_readiness() const
{
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    // The report has no error field, so the failure text travels in config_path_display, with no
    // rows and ready false.
    if (!snapshot)
        return { .config_path_display = "runtime settings unavailable: the settings snapshot could not be built", .rows = {}, .ready = false };
    return agent::tools::probe_agentic_readiness(*snapshot);
}

std::vector<PlCapabilityRow> PalavoAgentStatus::capability_matrix() const
{
    (void)config::Config::load_without_keychain();
    agent::ConnectorHealth health;
    // A server list that cannot be read counts as empty, so the matrix is still built, just
    // without connectors.
    auto servers = mcp::list_servers().value_or(std::vector<mcp::McpServerSummary> {});
    for (auto const& server : servers) {
        if (!server.enabled)
            continue;
        // Connectors are recognised by a word in the server name, ignoring case: "My-IntelliJ"
        // becomes "my-intellij" and matches. The flags come from enabled entries in the
        // configuration; no server is contacted here.
        auto lowered = ascii_lower(server.name);
        if (lowered.find("ferncap") != std::string::npos) {
            health.mcp_providers.push_back(server.name);
            health.ferncap_preferred_and_healthy = true;
        }
        if (lowered.find("intellij") != std::string::npos) {
            health.mcp_providers.push_back(server.name);
            health.intellij_connected = true;
            // The project path is an environment value of the entry, so the configuration file is
            // loaded for it. If the file, the entry or the variable is missing, the path stays
            // unset; if several servers match, the last one that has the variable wins.
            auto file = mcp::McpConfigFile::load_optional(mcp::default_mcp_config_path());
            if (file && *file)
                if (auto entry = (*file)->servers.find(server.name); entry != (*file)->servers.end())
                    if (auto path = entry->second.env.find("IJ_MCP_SERVER_PROJECT_PATH"); path != entry->second.env.end())
                        health.intellij_project_path = path->second;
        }
    }
    // Roots may be written with a tilde, so they are expanded before the matrix sees them.
    for (auto const& root : config::Config::effective_agent_workspace_roots_projection())
        health.workspace_roots.push_back(expand_root_tilde(root));
    std::vector<PlCapabilityRow> out;
    for (auto const& status : agent::capability_matrix(health))
        out.push_back({ status.op_id, std::string(agent::as_str(status.tier)), provider_label(status.provider), status.native_tool.value_or(""),
            status.reason });
    return out;
}

} // namespace palavo::bridge
