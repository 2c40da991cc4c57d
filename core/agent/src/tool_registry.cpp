/*
 * Holds the tools an agent may call and settles, for a given call, whether it runs, waits for a
 * person or is refused. Registration fills a map keyed by name. decide_with_targets then looks the
 * tool up, runs its preview, resolves a permission level from the policy and the thread overrides,
 * and returns a verdict together with the paths the preview named. Those paths are what
 * confirm_targets later compares with a second preview. dispatch checks only that the tool exists
 * and has a handler, so a caller must have its decision before it dispatches.
 */
#include <palavo/agent/tool_registry.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <palavo/agent/redaction.h>
#include <palavo/agent/secret_paths.h>
#include <palavo/agent/tool_grants.h>

namespace palavo::agent {

namespace {

using Json = nlohmann::json;

std::string not_registered(std::string_view tool_name) { return fmt::format("Tool '{}' is not registered", tool_name); }

// A tool without a preview function yields a default one. An exception becomes an error, which
// decide_with_targets turns into a denial and confirm_targets passes on, so a call whose targets
// cannot be worked out does not go ahead.
Result<ToolCallPreview> run_preview(RegisteredTool const& tool, Json const& arguments)
{
    if (!tool.preview)
        return ToolCallPreview {};
    try {
        return tool.preview(arguments);
    } catch (std::exception const& error) {
        return err("Tool '{}' preview failed: {}", tool.definition.name, error.what());
    }
}

// The first secret-bearing path in the arguments, else among the preview's paths.
std::optional<std::string> secret_path_of(Json const& arguments, ToolCallPreview const& preview)
{
    if (auto found = find_secret_path(arguments))
        return found;
    for (auto const& path : preview.paths)
        if (is_secret_path(path))
            return path;
    return std::nullopt;
}

} // namespace

Result<void> ToolRegistry::register_with_policy(ToolDefinition definition, ToolHandler handler, ToolPolicy policy,
    ToolPreviewFunction preview)
{
    // Checked before either container changes, so a duplicate name leaves the first tool with its
    // handler and policy in place and adds nothing to m_order.
    if (m_tools.contains(definition.name))
        return err(ErrorKind::already_exists, "Tool '{}' is already registered", definition.name);
    // Copied out first because the definition is moved in the same call that passes the key, and
    // arguments may be evaluated in either order.
    auto name = definition.name;
    m_order.push_back(name);
    m_tools.emplace(std::move(name),
        RegisteredTool { std::move(definition), std::move(policy), std::move(handler), std::move(preview) });
    return {};
}

Result<void> ToolRegistry::register_native(ToolDefinition definition, ToolHandler handler, ToolRisk risk)
{
    return register_with_policy(std::move(definition), std::move(handler),
        ToolPolicy { .origin = ToolOrigin::native(), .requires_approval = false, .risk = risk });
}

void ToolRegistry::set_policy(AgentPermissions policy) { m_policy = std::move(policy); }

void ToolRegistry::set_granted(std::set<std::string> const& grant_keys)
{
    // The grants are laid over the policy held now. A later set_policy replaces the whole policy,
    // so it has to come before this call if both are to count.
    m_policy = m_policy.with_legacy_grants(grant_keys);
}

void ToolRegistry::enable_policy_hot_reload()
{
    // Reads the policy and the grants anew on each call. A failed load leaves through TRY and
    // reaches decide_with_targets as an error, which denies the call.
    enable_policy_hot_reload([]() -> Result<AgentPermissions> {
        auto policy = TRY(AgentPermissions::load());
        return policy.with_legacy_grants(tool_grants::load_granted());
    });
}

// With a source set, decide_with_targets judges by what the source returns, while capabilities
// goes on reading m_policy.
void ToolRegistry::enable_policy_hot_reload(PolicySource source) { m_policy_source = std::move(source); }

void ToolRegistry::set_thread_override(std::string identity, PermissionLevel level)
{
    // Keyed by the canonical identity; a second override for the same identity replaces the first.
    m_overrides.insert_or_assign(tool_grants::canonical_identity(identity), level);
}

void ToolRegistry::enable_thread_context(std::string tool_name) { m_thread_context.insert(std::move(tool_name)); }

bool ToolRegistry::has_thread_context(std::string_view tool_name) const { return m_thread_context.contains(tool_name); }

RegisteredTool const* ToolRegistry::find(std::string_view tool_name) const
{
    // The pointer leads into m_tools, so the registry keeps ownership and callers must not hold it
    // past the registry's life.
    auto found = m_tools.find(tool_name);
    return found == m_tools.end() ? nullptr : &found->second;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const
{
    std::vector<ToolDefinition> out;
    out.reserve(m_tools.size());
    for (auto const& [name, tool] : m_tools)
        out.push_back(tool.definition);
    return out;
}

std::optional<ToolPolicy> ToolRegistry::policy(std::string_view tool_name) const
{
    if (auto const* tool = find(tool_name))
        return tool->policy;
    return std::nullopt;
}

ResolvedLevel ToolRegistry::effective_level(AgentPermissions const& policy, std::string_view tool_name,
    RegisteredTool const& tool) const
{
    // A tool's own requires_approval can only tighten the default. Default with Allow becomes Ask;
    // an Allow from another source stands, and Ask or Deny stay as they are. The source is still
    // reported as Default after the change.
    auto resolved = policy.resolve_for_origin_with_source(tool_name, tool.policy.origin, tool.policy.risk, m_overrides);
    if (resolved.source == RuleSource::Default && tool.policy.requires_approval && resolved.level == PermissionLevel::Allow)
        resolved.level = PermissionLevel::Ask;
    return resolved;
}

std::vector<ToolCapability> ToolRegistry::capabilities() const
{
    std::vector<ToolCapability> out;
    out.reserve(m_tools.size());
    for (auto const& [name, tool] : m_tools) {
        auto resolved = effective_level(m_policy, name, tool);
        ToolCapability row;
        row.tool_name = name;
        row.identity = tool_identity(tool.policy.origin, name);
        if (auto const* mcp = tool.policy.origin.as_mcp()) {
            row.origin_label = fmt::format("mcp:{}", mcp->server);
            row.server = mcp->server;
        } else {
            row.origin_label = "native";
        }
        row.risk = std::string(as_str(tool.policy.risk));
        row.requires_approval = tool.policy.requires_approval;
        row.level = resolved.level;
        row.source = resolved.source;
        out.push_back(std::move(row));
    }
    // Rows with equal identities keep the order in which the map gave them.
    std::ranges::stable_sort(out, {}, &ToolCapability::identity);
    return out;
}

// The checks run from the hardest refusal down: unknown tool, failed preview, destructive external
// tool, unreadable policy, Deny, and only then Allow or a request for approval. Once the preview
// has succeeded, its paths go back with the verdict, even when that is a denial.
DecisionWithTargets ToolRegistry::decide_with_targets(std::string_view tool_name, Json const& arguments,
    std::string_view call_id, std::string_view session_id, std::string_view thread_id) const
{
    using namespace tool_decision;
    auto const* tool = find(tool_name);
    if (!tool)
        return { Denied { not_registered(tool_name) }, {} };

    auto preview = run_preview(*tool, arguments);
    if (!preview)
        return { Denied { preview.error().to_string() }, {} };
    DecisionWithTargets result { Allowed {}, preview->paths };

    // Comes before the policy is read, so neither a rule nor a thread override can admit a
    // destructive tool from outside.
    if (!tool->policy.origin.is_native() && tool->policy.risk == ToolRisk::Destructive) {
        result.decision = Denied { fmt::format("External tool '{}' is denied by policy ({})", tool_name,
            as_str(ToolRisk::Destructive)) };
        return result;
    }

    // A policy that cannot be read denies: a broken file must not lift a rule.
    AgentPermissions const* policy = &m_policy;
    // Declared outside the block because policy may point into it and is used after the block
    // ends.
    std::optional<AgentPermissions> fresh;
    if (m_policy_source) {
        auto loaded = m_policy_source();
        if (!loaded) {
            result.decision = Denied { fmt::format("Tool '{}' is denied: the permission policy could not be read: {}",
                tool_name, loaded.error()) };
            return result;
        }
        fresh = std::move(*loaded);
        policy = &*fresh;
    }
    auto level = effective_level(*policy, tool_name, *tool).level;

    if (level == PermissionLevel::Deny) {
        result.decision = Denied { fmt::format("Tool '{}' is denied by operator policy", tool_name) };
        return result;
    }

    // Copies, since the secret path added below is meant for the request alone. result keeps the
    // previewed paths, which confirm_targets will compare with a fresh preview.
    auto summary = preview->summary;
    auto paths = preview->paths;
    if (level == PermissionLevel::Allow) {
        auto secret = secret_path_of(arguments, *preview);
        // Allow passes without a question only when no secret path was found and the preview does
        // not insist on asking. Otherwise the call falls through to the approval request below.
        if (!secret && !preview->always_ask)
            return result;
        if (secret) {
            auto note = fmt::format("Touches secret-bearing path: {}", *secret);
            // A summary "Read a" with the path p becomes "Read a — Touches secret-bearing path:
            // p"; an empty summary becomes the note alone.
            summary = summary.empty() ? note : fmt::format("{} \u2014 {}", summary, note);
            if (std::ranges::find(paths, *secret) == paths.end())
                paths.push_back(*secret);
        }
    }

    ToolApprovalRequest request;
    request.call_id = std::string(call_id);
    request.session_id = std::string(session_id);
    request.thread_id = std::string(thread_id);
    request.tool = std::string(tool_name);
    request.origin = tool->policy.origin;
    request.risk = tool->policy.risk;
    // Redacted after the note was joined on, so the note passes through it too. The request gets
    // its own redacted copy of the arguments, and the caller's stay as they were.
    request.summary = redact_command_line(summary);
    if (preview->command)
        request.command = redact_command_line(*preview->command);
    request.cwd = preview->cwd;
    request.paths = std::move(paths);
    request.arguments = redacted_arguments(arguments);
    result.decision = NeedsApproval { std::move(request) };
    return result;
}

Result<void> ToolRegistry::confirm_targets(std::string_view tool_name, Json const& arguments,
    std::vector<std::string> const& authorised_targets) const
{
    auto const* tool = find(tool_name);
    if (!tool)
        return err(ErrorKind::not_found, "{}", not_registered(tool_name));
    // The preview runs again on the arguments about to be used, so a target that moved since the
    // decision is noticed. The comparison is exact and ordered: {a, b} against {b, a} counts as
    // changed.
    auto preview = TRY(run_preview(*tool, arguments));
    if (preview.paths != authorised_targets)
        return err(ErrorKind::invalid_argument, "Tool '{}' call target changed after authorization", tool_name);
    return {};
}

boost::asio::awaitable<Result<std::vector<ToolResultContent>>> ToolRegistry::dispatch(std::string tool_name,
    Json arguments) const
{
    auto const* tool = find(tool_name);
    if (!tool)
        co_return err(ErrorKind::not_found, "{}", not_registered(tool_name));
    // A copy in the coroutine frame, so the callable and whatever it captured stay alive while the
    // call is suspended.
    auto handler = tool->handler;
    if (!handler)
        co_return err("Tool '{}' has no handler", tool_name);
    try {
        // Awaited inside the try, so an exception thrown after the handler has been suspended is
        // caught as well as one thrown at once.
        co_return co_await handler(std::move(arguments));
    } catch (std::exception const& error) {
        co_return err("Tool '{}' failed: {}", tool_name, error.what());
    }
}

} // namespace palavo::agent
