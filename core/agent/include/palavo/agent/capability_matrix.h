// For each abstract operation of the agent (list, read, search, write, run a
// process, build, find symbols, ...), whether a native tool does it, a native
// tool with an outside enrichment, only an MCP server, or nothing, and why.
//
//   ConnectorHealth health { .workspace_roots = { "/work/app" }, .mcp_providers = { "serena" } };
//   for (auto const& row : capability_matrix(health))
//       fmt::print("{} {} {}\n", row.op_id, as_str(row.tier), row.reason);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::agent {

enum class CapabilityOp : std::uint8_t {
    FsList,
    FsRead,
    FsSearch,
    FsWrite,
    FsPatch,
    FsMove,
    RepoStatus,
    RepoDiff,
    RepoLog,
    RepoCommit,
    ProcessRun,
    ProcessObserve,
    ProcessStop,
    ProjectBuild,
    ProjectTest,
    ProjectDiagnostics,
    CodeSymbols,
    CodeCalls,
};

inline constexpr std::size_t capability_op_count = 18;

// Every operation in its fixed order.
std::array<CapabilityOp, capability_op_count> const& all_capability_ops();
// "fs.list", "fs.read", ...
std::string_view op_id(CapabilityOp op);
std::optional<CapabilityOp> capability_op_from_id(std::string_view id);
// "list_directory", ...; none for the three operations without a native tool.
std::optional<std::string_view> native_tool(CapabilityOp op);

enum class CapabilityProvider : std::uint8_t { Native, NativeWithFerncap, NativeWithIntellij, McpFallback, Unavailable };
enum class CapabilityTier : std::uint8_t { Native, Enhanced, Unavailable };

// "native", "enhanced", "unavailable".
std::string_view as_str(CapabilityTier tier);
CapabilityTier tier_of(CapabilityProvider provider);

// What the rules read, assembled by the caller from the connectors and the
// MCP status.
struct ConnectorHealth {
    std::vector<std::string> workspace_roots;
    // Healthy MCP providers that can stand in for missing native tools.
    std::vector<std::string> mcp_providers;
    std::optional<std::string> intellij_project_path;
    bool intellij_connected { false };
    bool ferncap_preferred_and_healthy { false };

    // IntelliJ is connected and its project (trimmed, not empty) is a
    // workspace root or lies under one.
    bool intellij_project_matched() const;
};

struct CapabilityStatus {
    std::string op_id;
    CapabilityTier tier { CapabilityTier::Unavailable };
    CapabilityProvider provider { CapabilityProvider::Unavailable };
    std::optional<std::string> native_tool;
    std::string reason;
    bool operator==(CapabilityStatus const&) const = default;
};

CapabilityStatus resolve(CapabilityOp op, ConnectorHealth const& health);
CapabilityStatus unavailable(CapabilityOp op, std::string reason);
// 18 rows in operation order.
std::vector<CapabilityStatus> capability_matrix(ConnectorHealth const& health);

// The user's stored capability preferences (the "agent" capabilities object
// of the settings).
struct AgentCapabilityPreferences {
    std::optional<bool> prefer_intellij_enrichment;
    std::optional<bool> prefer_ferncap_enrichment;
    // Op ids, as stored.
    std::vector<std::string> disabled_ops;
    bool operator==(AgentCapabilityPreferences const&) const = default;

    // Unset flags and an empty list are not written; unknown keys are ignored on reading.
    static Result<AgentCapabilityPreferences> from_json_text(std::string_view text);
    std::string to_json_text() const;
};

} // namespace palavo::agent
