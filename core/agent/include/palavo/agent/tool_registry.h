// Every tool an agent session may call, and the decision on each call:
// allowed, held for the user's approval, or denied. The decision combines the
// permission policy (stored, or read afresh on every call with hot reload),
// the always-allow grants, session overrides, the tool's risk, its own preview
// of what the call touches, and the guard against secret-bearing paths.
//
//   ToolRegistry registry;
//   TRY(registry.register_native(definition, handler, ToolRisk::ReadOnly));
//   registry.enable_policy_hot_reload();
//   auto [decision, targets] = registry.decide_with_targets("read_file", arguments, call, session, thread);
//
// Set-up (registrations and the set_/enable_ calls) happens before the
// registry is shared; after that it is read-only, and decisions and
// dispatches of several sessions may run at the same time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/permission_policy.h>
#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>

namespace palavo::agent {

// Runs one call with its JSON arguments.
using ToolHandler
    = std::function<boost::asio::awaitable<Result<std::vector<ToolResultContent>>>(nlohmann::json)>;
// Reports what a call with these arguments will touch.
using ToolPreviewFunction = std::function<Result<ToolCallPreview>(nlohmann::json const&)>;
// Produces the policy to decide with, afresh on each use.
using PolicySource = std::function<Result<AgentPermissions>()>;

struct RegisteredTool {
    ToolDefinition definition;
    ToolPolicy policy;
    ToolHandler handler;
    ToolPreviewFunction preview;
};

// One row of the capability list of the settings screens.
struct ToolCapability {
    std::string tool_name;
    std::string identity;
    // "native" or "mcp:{server}".
    std::string origin_label;
    std::string risk;
    std::optional<std::string> server;
    bool requires_approval { false };
    PermissionLevel level { PermissionLevel::Ask };
    RuleSource source { RuleSource::Default };
    bool operator==(ToolCapability const&) const = default;
};

// A call held for the user.
struct ToolApprovalRequest {
    std::string call_id;
    std::string session_id;
    // The session's execution thread.
    std::string thread_id;
    std::string tool;
    ToolOrigin origin;
    ToolRisk risk { ToolRisk::Unknown };
    // Redacted.
    std::string summary;
    // Redacted.
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::vector<std::string> paths;
    // Redacted, bounded, indented JSON of the call's arguments.
    std::optional<std::string> arguments;
    bool operator==(ToolApprovalRequest const&) const = default;
};

namespace tool_decision {
struct Allowed {
    bool operator==(Allowed const&) const = default;
};
struct NeedsApproval {
    ToolApprovalRequest request;
    bool operator==(NeedsApproval const&) const = default;
};
struct Denied {
    std::string reason;
    bool operator==(Denied const&) const = default;
};
} // namespace tool_decision

using ToolDecision = std::variant<tool_decision::Allowed, tool_decision::NeedsApproval, tool_decision::Denied>;

struct DecisionWithTargets {
    ToolDecision decision;
    // The paths the call was authorised for; confirm_targets checks them again.
    std::vector<std::string> targets;
};

class ToolRegistry {
public:
    // No tools, the default policy, no overrides, no hot reload.
    ToolRegistry() = default;

    // Fails with "Tool '{}' is already registered" and leaves the registry as it was.
    Result<void> register_with_policy(ToolDefinition definition, ToolHandler handler, ToolPolicy policy,
        ToolPreviewFunction preview = {});
    // A native tool without its own approval flag or preview.
    Result<void> register_native(ToolDefinition definition, ToolHandler handler, ToolRisk risk);

    void set_policy(AgentPermissions policy);
    // The stored policy with every grant key as an allow rule where no rule exists.
    void set_granted(std::set<std::string> const& grant_keys);
    // Every decision then reads the settings and the grants file afresh
    // (AgentPermissions::load with the legacy grants of tool_grants::load_granted).
    void enable_policy_hot_reload();
    // The same with another source (tests, or a caller with its own store).
    void enable_policy_hot_reload(PolicySource source);
    // A session-scoped rule that wins over every other.
    void set_thread_override(std::string identity, PermissionLevel level);
    // The tool's object arguments receive "_thread_id" at dispatch.
    void enable_thread_context(std::string tool_name);
    bool has_thread_context(std::string_view tool_name) const;

    // In name order.
    std::vector<ToolDefinition> definitions() const;
    // The tool names in the order they were registered.
    std::vector<std::string> const& registration_order() const { return m_order; }
    std::optional<ToolPolicy> policy(std::string_view tool_name) const;
    // The resolved level; a default allow becomes ask for a tool that requires approval.
    ResolvedLevel effective_level(AgentPermissions const& policy, std::string_view tool_name, RegisteredTool const& tool) const;
    // Sorted by identity (byte order), resolved against the stored policy.
    std::vector<ToolCapability> capabilities() const;

    // Never fails: every failure becomes a denial whose reason reaches the model.
    DecisionWithTargets decide_with_targets(std::string_view tool_name, nlohmann::json const& arguments,
        std::string_view call_id, std::string_view session_id, std::string_view thread_id) const;
    // Runs the preview again; fails with "Tool '{}' call target changed after
    // authorization" when its paths differ from the authorised ones (order counts).
    Result<void> confirm_targets(std::string_view tool_name, nlohmann::json const& arguments,
        std::vector<std::string> const& authorised_targets) const;
    // The handler's result, or "Tool '{}' is not registered". The registry must
    // outlive the returned coroutine.
    boost::asio::awaitable<Result<std::vector<ToolResultContent>>> dispatch(std::string tool_name, nlohmann::json arguments) const;

private:
    RegisteredTool const* find(std::string_view tool_name) const;

    std::map<std::string, RegisteredTool, std::less<>> m_tools;
    std::vector<std::string> m_order;
    std::map<std::string, PermissionLevel, std::less<>> m_overrides;
    std::set<std::string, std::less<>> m_thread_context;
    AgentPermissions m_policy;
    PolicySource m_policy_source;
};

} // namespace palavo::agent
