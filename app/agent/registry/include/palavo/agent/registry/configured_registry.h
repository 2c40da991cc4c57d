// The tool registry every agent conversation runs against: the native tools
// in their fixed order, then the tools of the configured MCP servers, with
// the stored permission policy, the always-allow grants and hot reload.
//
//   auto registry = configured_registry();
//   auto decision = registry.decide_with_targets(name, arguments, call_id, session_id, thread_id);
#pragma once

#include <palavo/agent/tool_registry.h>

namespace palavo::agent::tools {

// A fresh registry with every tool and the current policy, reloaded before each decision.
ToolRegistry configured_registry();
// The native tools, then the MCP tools.
void register_all_tools(ToolRegistry& registry);
// screenshot, clipboard, selection, file reading, native file system, typing,
// GitHub, run monitor, thread search, audio transcription, workspace, git
// repository, process. A refusal is a programming error and ends the process.
void register_native_tools(ToolRegistry& registry);

} // namespace palavo::agent::tools

#include <palavo/agent/mcp/readiness.h>

namespace palavo::config {
struct RuntimeSettingsSnapshot;
}

namespace palavo::agent::tools {

// The core facts of the runtime configuration: the assistive lane, the
// Settings roots (["~/.palavo"] when none), the native roots and the number
// of native tools of a fresh registry.
CoreReadiness probe_core_readiness(config::RuntimeSettingsSnapshot const& runtime);
// The readiness rows of the default mcp.json and the process's evidence; never fails.
AgenticReadinessReport probe_agentic_readiness(config::RuntimeSettingsSnapshot const& runtime);

} // namespace palavo::agent::tools
