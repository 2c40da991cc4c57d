#include <palavo/agent/registry/configured_registry.h>

#include <fmt/format.h>

#include <palavo/agent/mcp/mcp_tools.h>
#include <palavo/agent/permission_policy.h>
#include <palavo/agent/run_monitor/run_monitor_service.h>
#include <palavo/agent/tool_grants.h>
#include <palavo/agent/tools/desktop_tools.h>
#include <palavo/agent/tools/filesystem.h>
#include <palavo/agent/tools/github_file.h>
#include <palavo/agent/tools/native_fs.h>
#include <palavo/agent/tools/process.h>
#include <palavo/agent/tools/repo.h>
#include <palavo/agent/tools/screenshot.h>
#include <palavo/agent/tools/thread_search.h>
#include <palavo/agent/tools/transcribe_audio.h>
#include <palavo/agent/tools/workspace.h>
#include <palavo/base/log.h>
#include <palavo/base/panic.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config/settings/settings_setters.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/mcp/config_store.h>

namespace palavo::agent::tools {

namespace {

void must(Result<void> registered, std::string_view module)
{
    if (!registered)
        panic(fmt::format("register {} tool: {}", module, registered.error().to_string()));
}

} // namespace

void register_native_tools(ToolRegistry& registry)
{
    must(register_screenshot_tools(registry), "screenshot");
    must(register_clipboard_tools(registry), "clipboard");
    must(register_selection_tools(registry), "selection");
    must(register_file_reading_tools(registry), "file reading");
    must(register_native_fs_tools(registry), "native file system");
    must(register_typing_tools(registry), "typing");
    must(register_github_tools(registry), "GitHub");
    register_monitor_run_tool(registry);
    must(register_thread_search_tools(registry), "thread search");
    must(register_transcription_tools(registry), "transcription");
    must(register_workspace_tools(registry), "workspace");
    must(register_repo_tools(registry), "git repository");
    must(register_process_tools(registry), "process");
}

void register_all_tools(ToolRegistry& registry)
{
    register_native_tools(registry);
    register_mcp_tools(registry);
}

ToolRegistry configured_registry()
{
    ToolRegistry registry;
    register_all_tools(registry);
    auto policy = AgentPermissions::load();
    if (!policy)
        log::warn("agent.tools", "Agent permissions unreadable; defaults apply: {}", policy.error());
    registry.set_policy(policy ? std::move(*policy) : AgentPermissions {});
    registry.set_granted(tool_grants::load_granted());
    registry.enable_policy_hot_reload();
    return registry;
}

CoreReadiness probe_core_readiness(config::RuntimeSettingsSnapshot const& runtime)
{
    auto const& lane = runtime.assistive_lane;
    CoreReadiness core;
    core.provider = lane.provider_display_name();
    core.key_account = lane.credential.key_account;
    core.access_available = lane.usable && lane.request_available();
    auto configured = runtime.settings.agent_workspace_roots.value_or(std::vector<std::string> {});
    core.settings_roots = config::normalize_agent_workspace_roots(std::span<std::string const>(configured));
    if (core.settings_roots.empty())
        core.settings_roots = { "~/.palavo" };
    core.native_roots = config::Config::effective_agent_workspace_roots();
    ToolRegistry registry;
    register_native_tools(registry);
    auto count = registry.definitions().size();
    core.native_tool_count = count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
    return core;
}

AgenticReadinessReport probe_agentic_readiness(config::RuntimeSettingsSnapshot const& runtime)
{
    auto core = probe_core_readiness(runtime);
    auto path = mcp::default_mcp_config_path();
    auto loaded = mcp::McpConfigFile::load_optional(path);
    return agentic_readiness_of(core, path.string(), loaded, evidence_snapshot());
}

} // namespace palavo::agent::tools
