// The bridge from the MCP servers of "mcp.json" to the agent's tool registry:
// every configured server is probed at once on a thread of its own, each tool
// it advertises becomes "mcp__{server}__{tool}" with a risk class, an approval
// flag, a call preview and a call handler, and what the probes found is
// recorded as the servers' runtime evidence.
//
// The Desktop Commander server gets fixed risk classes, previews that keep
// every path inside the workspace roots, and a `start_process` pinned to a
// working directory inside a root.
//
//   ToolRegistry registry;
//   register_native_tools(registry);
//   register_mcp_tools(registry);
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/mcp/evidence.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/mcp/config_store.h>
#include <palavo/mcp/protocol.h>

namespace palavo::agent::tools {

namespace fs = std::filesystem;

// How long one server's probe (handshake and tool list) may take during discovery.
inline constexpr std::chrono::milliseconds mcp_discovery_probe_limit { std::chrono::seconds(10) };

// One advertised tool of one server.
struct DiscoveredMcpTool {
    mcp::McpServerConfig config;
    std::string server;
    mcp::McpTool tool;
};

struct McpDiscovery {
    // Servers in byte order of their names, each server's tools in its own order.
    std::vector<DiscoveredMcpTool> tools;
    std::map<std::string, RuntimeEvidence> evidence;
};

struct McpDiscoveryOptions {
    std::chrono::milliseconds probe_limit { mcp_discovery_probe_limit };
    // Tests only.
    llm::client::HttpTestOptions http_test;
};

// Probes every enabled server at once on a runtime of this thread; a probe
// past the limit fails with "mcp_probe_timeout" rooted in "deadline has elapsed".
Result<McpDiscovery> discover_mcp_tools_blocking(mcp::McpConfigFile const& file, McpDiscoveryOptions const& options = {});

// Registers the tools of the default mcp.json after the native tools and
// records the runtime evidence; every failure is logged, nothing is thrown.
void register_mcp_tools(ToolRegistry& registry);
// The same with the file, the evidence store and the discovery options
// given; returns how many tools were registered.
std::size_t register_mcp_tools_from(ToolRegistry& registry, fs::path const& config_path, EvidenceStore& store,
    McpDiscoveryOptions const& options = {});

// "server" or "tool": non-empty ASCII letters, digits, "-" and "_".
Result<void> validate_name_part(std::string_view kind, std::string_view value);
// "desktop-commander", ASCII case ignored.
bool is_desktop_commander_server(std::string_view server);
// The upstream schema text unchanged, except Desktop Commander's
// `start_process`, which must name a "cwd" inside a workspace root.
std::string public_input_schema(std::string_view server, std::string_view tool, std::string_view schema);
// The first listed key holding a string with a non-blank character, unchanged.
Result<std::string> required_string(nlohmann::json const& arguments, std::vector<std::string_view> const& keys);
// Risk class and approval flag of an MCP tool.
std::pair<ToolRisk, bool> mcp_tool_risk(bool desktop_commander, std::string_view tool);
// The call preview; for Desktop Commander it validates the call against the
// workspace roots (read afresh on each call) and refuses what leaves them.
ToolPreviewFunction mcp_validator(std::string server, std::string tool, bool desktop_commander);
// One fresh connection per call; failures become one error item.
ToolHandler mcp_call_handler(mcp::McpServerConfig config, std::string server, std::string tool,
    llm::client::HttpTestOptions http_test = {});
// Desktop Commander's `start_process` arguments with "cwd" folded into the command.
Result<nlohmann::json> rewrite_start_process(nlohmann::json arguments);

} // namespace palavo::agent::tools
