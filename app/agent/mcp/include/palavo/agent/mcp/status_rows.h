// The status rows the agent's settings screens render, and the two reports
// made of them (MCP status, agentic readiness): plain records, so a surface
// that only shows them need not pull in the probes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palavo::agent::tools {

enum class McpRowTone : std::uint8_t { Good, Warn, Bad, Neutral };

enum class McpStatusFacet : std::uint8_t {
    Readiness,
    Provider,
    NativeTools,
    WorkspaceRoots,
    QuillmoorRuntime,
    OndrixMcp,
    FerncapMcp,
    PelluxIntegration,
    McpConfig,
    McpServer,
};

enum class McpStatusState : std::uint8_t {
    Ready,
    AccessAvailable,
    AccessUnavailable,
    NoNativeTools,
    Available,
    Synchronized,
    RootsMismatch,
    NotConfigured,
    Live,
    Failed,
    Disabled,
    Configured,
    Reachable,
    Unreachable,
    LiveLastTestFailed,
    FailedLastTestPassed,
    Unverified,
    Error,
    Empty,
    Missing,
    Note,
};

// One status line: the English rendering and the parts a shell localises from.
struct McpStatusRow {
    std::string label;
    std::string value;
    McpRowTone tone { McpRowTone::Neutral };
    McpStatusFacet facet { McpStatusFacet::McpConfig };
    McpStatusState state { McpStatusState::Note };
    std::optional<std::uint32_t> count;
    std::string subject;
    std::string detail;

    static McpStatusRow make(std::string label, std::string value, McpRowTone tone, McpStatusFacet facet,
        McpStatusState state);
    // Sets `count`, held at the largest 32-bit count.
    void count_of(std::uint64_t n);
    // A failure: `value`, `tone` and `state`, with `error` as the detail.
    void failed(std::string text, McpRowTone row_tone, McpStatusState row_state, std::string const& error);
    // A live server: `value`, good, live, with its tool count.
    void live(std::string text, std::uint64_t tools);
    // A disabled server: `value`, neutral, disabled.
    void disabled(std::string text);
    bool operator==(McpStatusRow const&) const = default;
};

struct McpStatusReport {
    std::string config_path_display;
    std::vector<McpStatusRow> rows;
    // False only when mcp.json is missing or defines no server.
    bool configured { false };

    // One McpConfig row carrying `detail`.
    static McpStatusReport single(std::string config_path_display, std::string label, std::string value,
        McpRowTone tone, McpStatusState state, std::string detail, bool configured);
    std::vector<McpStatusRow> const& summary_rows() const { return rows; }
};

struct AgenticReadinessReport {
    std::string config_path_display;
    std::vector<McpStatusRow> rows;
    // The core gate only; the MCP rows never change it.
    bool ready { false };
};

} // namespace palavo::agent::tools
