#include <palavo/agent/permission_policy.h>

#include <palavo/agent/tool_grants.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/settings/settings_store.h>

namespace palavo::agent {

namespace {

constexpr std::string_view log_target = "palavo::agent::permissions";
constexpr std::string_view persist_context = "Failed to persist agent.permissions to settings.json";

Result<AgentPermissions> policy_of(config::UserSettings const& settings)
{
    if (!settings.agent_permissions)
        return AgentPermissions {};
    return with_context(AgentPermissions::from_json_text(settings.agent_permissions->text()),
        "Refusing to use unreadable agent.permissions in settings.json");
}

// Loads, changes and saves the policy while holding the app-data gate and the
// settings I/O lock, so that no other edit of this process lands in between.
template<typename Change>
Result<void> edit_policy(Change const& change)
{
    auto guard = TRY(config::enter_app_data_io());
    auto lock = config::settings_io_lock();
    auto settings = config::UserSettings::load_unlocked();
    // The load above answers defaults for a file it refuses; a save would
    // then replace the user's settings, so such a file is left alone.
    TRY_CONTEXT(config::UserSettings::read_persisted_settings(), "{}", persist_context);
    auto policy = TRY_CONTEXT(policy_of(settings), "{}", persist_context);
    change(policy);
    settings.agent_permissions = TRY_CONTEXT(config::JsonBlob::from_text(policy.to_json_text()), "{}", persist_context);
    TRY_CONTEXT(settings.save_unlocked(), "{}", persist_context);
    return {};
}

Result<std::string> required_identity(std::string_view identity)
{
    auto canonical = tool_grants::canonical_identity(identity);
    if (canonical.empty())
        return err(ErrorKind::invalid_argument, "tool identity must not be empty");
    return canonical;
}

// The grants follow a rule of an MCP identity ("server:tool", server not
// "native"); a failure here only means the grant lingers or is missing.
void mirror_grant(std::string const& identity, std::optional<PermissionLevel> level)
{
    auto colon = identity.find(':');
    if (colon == std::string::npos)
        return;
    auto server = std::string_view(identity).substr(0, colon);
    auto tool = std::string_view(identity).substr(colon + 1);
    if (server == "native")
        return;
    auto result = level == PermissionLevel::Allow ? tool_grants::grant(server, tool)
                                                  : tool_grants::revoke(tool_grants::grant_key(server, tool));
    if (!result)
        log::debug(log_target, "tool grant not mirrored identity={} error={}", identity, result.error());
}

} // namespace

Result<AgentPermissions> AgentPermissions::load()
{
    auto guard = TRY(config::enter_app_data_io());
    auto lock = config::settings_io_lock();
    auto persisted = TRY_CONTEXT(config::UserSettings::read_persisted_settings(), "Failed to read settings.json");
    if (!persisted)
        return AgentPermissions {};
    return policy_of(*persisted);
}

Result<void> AgentPermissions::save(AgentPermissions const& policy)
{
    return edit_policy([&](AgentPermissions& stored) { stored = policy; });
}

Result<void> AgentPermissions::set_defaults(PermissionLevel default_level, PermissionLevel read_only_default,
    PermissionLevel side_effect_default)
{
    return edit_policy([&](AgentPermissions& policy) {
        policy.default_level = default_level;
        policy.read_only_default = read_only_default;
        policy.side_effect_default = side_effect_default;
    });
}

Result<void> AgentPermissions::set_tool_level(std::string_view identity, PermissionLevel level)
{
    auto key = TRY(required_identity(identity));
    TRY(edit_policy([&](AgentPermissions& policy) { policy.tools[key] = level; }));
    mirror_grant(key, level);
    return {};
}

Result<void> AgentPermissions::clear_tool_level(std::string_view identity)
{
    auto key = TRY(required_identity(identity));
    TRY(edit_policy([&](AgentPermissions& policy) { policy.tools.erase(key); }));
    mirror_grant(key, std::nullopt);
    return {};
}

Result<void> AgentPermissions::set_server_level(std::string_view server, PermissionLevel level)
{
    auto trimmed = trim(server);
    if (trimmed.empty())
        return err(ErrorKind::invalid_argument, "server name must not be empty");
    auto name = ascii_lower(trimmed);
    return edit_policy([&](AgentPermissions& policy) { policy.servers[name] = level; });
}

Result<void> AgentPermissions::remember_allow(std::string_view server, std::string_view tool)
{
    auto key = tool_grants::grant_key(server, tool);
    TRY(edit_policy([&](AgentPermissions& policy) { policy.tools[key] = PermissionLevel::Allow; }));
    return tool_grants::grant(server, tool);
}

} // namespace palavo::agent
