#include <palavo/agent/permission_policy.h>

#include <nlohmann/json.hpp>

#include <palavo/agent/tool_grants.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>


namespace palavo::agent {

namespace {

using Json = json::Json;
using OrderedJson = nlohmann::ordered_json;

// In the order of PermissionLevel; a level is read back by its exact name.
constexpr std::string_view level_names[] = { "allow", "ask", "deny" };
static_assert(std::size(level_names) == std::size_t(PermissionLevel::Deny) + 1);

std::optional<PermissionLevel> level_named(std::string_view text) { return enum_named<PermissionLevel>(level_names, text); }

// In the order of RuleSource.
constexpr std::string_view source_names[] = { "thread", "tool", "server", "default" };
static_assert(std::size(source_names) == std::size_t(RuleSource::Default) + 1);

Result<PermissionLevel> stored_level(Json const& value, std::string_view where)
{
    if (value.is_string())
        if (auto level = level_named(value.get_ref<std::string const&>()))
            return *level;
    return err(ErrorKind::corrupt, "`{}` must be \"allow\", \"ask\" or \"deny\", not {}", where, value.dump());
}

Result<void> read_level(Json const& document, char const* key, PermissionLevel& out)
{
    auto found = document.find(key);
    if (found != document.end())
        out = TRY(stored_level(*found, key));
    return {};
}

PermissionLevel stricter(PermissionLevel a, PermissionLevel b)
{
    if (a == PermissionLevel::Deny || b == PermissionLevel::Deny)
        return PermissionLevel::Deny;
    if (a == PermissionLevel::Ask || b == PermissionLevel::Ask)
        return PermissionLevel::Ask;
    return PermissionLevel::Allow;
}

// Rules keyed by their canonical form; two spellings of one key left by a
// hand edit keep the stricter level, so neither can lift the other's deny.
Result<void> read_rules(Json const& document, char const* key, std::map<std::string, PermissionLevel>& out,
    std::string (*canonical)(std::string_view))
{
    auto found = document.find(key);
    if (found == document.end())
        return {};
    if (!found->is_object())
        return err(ErrorKind::corrupt, "`{}` must be an object", key);
    for (auto const& [name, level] : found->items()) {
        auto parsed = TRY(stored_level(level, fmt::format("{}.{}", key, name)));
        auto [at, fresh] = out.emplace(canonical(name), parsed);
        if (!fresh)
            at->second = stricter(at->second, parsed);
    }
    return {};
}

PermissionLevel default_for_risk(AgentPermissions const& policy, ToolRisk risk)
{
    switch (risk) {
    case ToolRisk::ReadOnly:
        return policy.read_only_default;
    case ToolRisk::Mutating:
    case ToolRisk::ProcessControl:
    case ToolRisk::Network:
        return policy.side_effect_default;
    case ToolRisk::Destructive:
        return PermissionLevel::Deny;
    case ToolRisk::Unknown:
        break;
    }
    return policy.default_level;
}

} // namespace

std::string_view as_str(PermissionLevel level) { return enum_name(level_names, level, "deny"); }

std::string_view as_str(RuleSource source) { return enum_name(source_names, source, "default"); }

Result<PermissionLevel> permission_level::parse(std::string_view text)
{
    auto lowered = ascii_lower(trim(text));
    if (auto level = level_named(lowered))
        return *level;
    return err(ErrorKind::invalid_argument, "unknown permission level '{}' (want allow|ask|deny)", lowered);
}

std::string tool_identity(ToolOrigin const& origin, std::string_view tool_name)
{
    if (auto const* mcp = origin.as_mcp())
        return tool_grants::grant_key(mcp->server, mcp->tool_name);
    return fmt::format("native:{}", tool_name);
}

Result<AgentPermissions> AgentPermissions::from_json_text(std::string_view text)
{
    auto document = TRY(json::parse_strict(text, { .kind = ErrorKind::corrupt }));
    if (!document.is_object())
        return err(ErrorKind::corrupt, "agent permissions must be a JSON object");
    AgentPermissions policy;
    TRY(read_level(document, "default", policy.default_level));
    TRY(read_level(document, "read_only_default", policy.read_only_default));
    TRY(read_level(document, "side_effect_default", policy.side_effect_default));
    TRY(read_rules(document, "tools", policy.tools, tool_grants::canonical_identity));
    TRY(read_rules(document, "servers", policy.servers, [](std::string_view name) { return ascii_lower(name); }));
    return policy;
}

std::string AgentPermissions::to_json_text() const
{
    OrderedJson document = OrderedJson::object();
    document["default"] = as_str(default_level);
    document["read_only_default"] = as_str(read_only_default);
    document["side_effect_default"] = as_str(side_effect_default);
    auto rules = [](std::map<std::string, PermissionLevel> const& map) {
        OrderedJson out = OrderedJson::object();
        for (auto const& [name, level] : map)
            out[name] = as_str(level);
        return out;
    };
    if (!tools.empty())
        document["tools"] = rules(tools);
    if (!servers.empty())
        document["servers"] = rules(servers);
    return document.dump();
}

AgentPermissions AgentPermissions::with_legacy_grants(std::set<std::string> const& grant_keys) const
{
    auto policy = *this;
    for (auto const& key : grant_keys) {
        // Grants are MCP pairs: a key in the built-in tools' origin (a hand
        // edit, or a server once named "Native") never allows a native tool.
        auto identity = tool_grants::canonical_identity(key);
        if (!identity.starts_with("native:"))
            policy.tools.try_emplace(std::move(identity), PermissionLevel::Allow);
    }
    return policy;
}

ResolvedLevel AgentPermissions::resolve_with_source(std::string_view identity, std::optional<std::string_view> server,
    ToolRisk risk, std::optional<PermissionLevel> session_override) const
{
    if (session_override)
        return { *session_override, RuleSource::Thread };
    if (auto rule = tools.find(tool_grants::canonical_identity(identity)); rule != tools.end())
        return { rule->second, RuleSource::Tool };
    if (server) {
        auto rule = servers.find(std::string(*server));
        if (rule == servers.end()) {
            rule = std::find_if(servers.begin(), servers.end(),
                [&](auto const& entry) { return iequals_ascii(entry.first, *server); });
        }
        if (rule != servers.end()) {
            // A server-wide allow does not reach a tool whose risk nobody declared.
            auto level = rule->second == PermissionLevel::Allow && risk == ToolRisk::Unknown ? PermissionLevel::Ask
                                                                                              : rule->second;
            return { level, RuleSource::Server };
        }
    }
    return { default_for_risk(*this, risk), RuleSource::Default };
}

ResolvedLevel AgentPermissions::resolve_for_origin_with_source(std::string_view tool_name, ToolOrigin const& origin,
    ToolRisk risk, std::map<std::string, PermissionLevel, std::less<>> const& overrides) const
{
    auto identity = tool_identity(origin, tool_name);
    std::optional<PermissionLevel> session_override;
    if (auto found = overrides.find(identity); found != overrides.end())
        session_override = found->second;
    std::optional<std::string_view> server;
    if (auto const* mcp = origin.as_mcp())
        server = mcp->server;
    return resolve_with_source(identity, server, risk, session_override);
}

} // namespace palavo::agent
