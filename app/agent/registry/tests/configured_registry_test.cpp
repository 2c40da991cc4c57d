#include <palavo/agent/registry/configured_registry.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/permission_policy.h>
#include <palavo/agent/tool_grants.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/programs.h>
#include <palavo/testing/temp_home.h>
#include <palavo/testing/testing.h>

namespace palavo::agent::tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using palavo::testing::ScopedEnv;

struct Home : palavo::testing::TempHome {
    Home()
    {
        fs::create_directories(data);
        fs::create_directories(home / "w");
    }
    ScopedEnv roots { "AGENT_WORKSPACE_ROOTS", (home / "w").string() };
};

std::string python() { return palavo::testing::find_program("python3"); }

void write_mcp_json(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

std::string golden_path() { return std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/golden/native_tools.json"; }

// Every native tool as the model and the policy see it, in registration order.
Json snapshot(ToolRegistry const& registry)
{
    auto definitions = registry.definitions();
    Json out = Json::array();
    for (auto const& name : registry.registration_order()) {
        auto it = std::ranges::find(definitions, name, &ToolDefinition::name);
        auto policy = registry.policy(name);
        out.push_back({ { "name", name }, { "risk", std::string(as_str(policy->risk)) },
            { "requires_approval", policy->requires_approval }, { "description", it->description },
            { "input_schema", Json::parse(it->input_schema) } });
    }
    return out;
}

TEST(ToolRegistryAssembly, NativeToolsInOrderWithTheirClassesAndSchemas)
{
    Home home;
    ToolRegistry registry;
    register_native_tools(registry);
    std::vector<std::pair<std::string, std::string>> expected {
        { "take_screenshot", "read_only" }, { "read_clipboard", "read_only" }, { "write_clipboard", "mutating" },
        { "get_selected_text", "read_only" }, { "get_frontmost_app", "read_only" }, { "read_file", "read_only" },
        { "list_directory", "read_only" }, { "search_files", "read_only" }, { "write_file", "mutating" },
        { "apply_patch", "mutating" }, { "move_path", "mutating" }, { "type_text", "mutating" },
        { "fetch_github_file", "network" }, { "monitor_run", "read_only" }, { "search_threads", "read_only" },
        { "transcribe_audio", "read_only" }, { "list_projects", "read_only" }, { "git_status", "read_only" },
        { "git_diff", "read_only" }, { "git_log", "read_only" }, { "git_commit", "mutating" },
        { "run_process", "process_control" }, { "observe_process", "read_only" }, { "stop_process", "process_control" },
        { "project_build", "process_control" }, { "project_test", "process_control" },
    };
    std::vector<std::pair<std::string, std::string>> actual;
    for (auto const& name : registry.registration_order()) {
        actual.emplace_back(name, std::string(as_str(registry.policy(name)->risk)));
        EXPECT_EQ(registry.has_thread_context(name), name == "monitor_run") << name;
        EXPECT_TRUE(registry.policy(name)->origin.is_native());
    }
    EXPECT_EQ(actual, expected);

    auto text = snapshot(registry).dump(2) + "\n";
    if (std::getenv("PALAVO_UPDATE_GOLDEN")) {
        std::ofstream(golden_path(), std::ios::trunc) << text;
        GTEST_SKIP() << "golden written";
    }
    std::ifstream in(golden_path());
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str());
}

TEST(ToolRegistryAssembly, McpToolsFollowAndABrokenConfigLeavesTheNativeTools)
{
    auto log = palavo::testing::log_capture("info");
    Home home;
    write_mcp_json(home.data / "mcp.json", "{ broken");
    auto registry = configured_registry();
    EXPECT_EQ(registry.registration_order().size(), 26u);
    EXPECT_EQ(log->count("MCP tool registration skipped: "), 1u);

    if (python().empty())
        GTEST_SKIP() << "no python3 at a system location";
    auto server = Json { { "command", python() },
        { "args", { "-S", std::string(PALAVO_TEST_SOURCE_DIR) + "/../mcp/tests/servers/tool_server.py", "--tools", R"([{"name":"search"}])" } } };
    write_mcp_json(home.data / "mcp.json", Json { { "mcpServers", { { "docs", server } } } }.dump());
    ASSERT_TRUE(tool_grants::grant("docs", "search"));
    auto with_mcp = configured_registry();
    auto order = with_mcp.registration_order();
    ASSERT_EQ(order.size(), 27u);
    EXPECT_EQ(order.back(), "mcp__docs__search");
    auto capabilities = with_mcp.capabilities();
    auto granted = std::ranges::find(capabilities, std::string("docs:search"), &ToolCapability::identity);
    ASSERT_NE(granted, capabilities.end());
    EXPECT_EQ(granted->level, PermissionLevel::Allow);
}

TEST(ToolRegistryAssembly, PermissionChangesApplyToTheNextDecision)
{
    Home home;
    auto registry = configured_registry();
    auto decide = [&] {
        return registry.decide_with_targets("list_projects", nlohmann::json::object(), "c1", "s1", "t1").decision;
    };
    EXPECT_TRUE(std::holds_alternative<tool_decision::Allowed>(decide()));
    AgentPermissions policy;
    policy.tools["native:list_projects"] = PermissionLevel::Deny;
    ASSERT_TRUE(AgentPermissions::save(policy));
    EXPECT_TRUE(std::holds_alternative<tool_decision::Denied>(decide()));
}

TEST(ToolRegistryAssembly, UnreadablePermissionsAssembleWithTheDefaults)
{
    auto log = palavo::testing::log_capture("info");
    Home home;
    std::ofstream(home.data / "settings.json") << "{ not json";
    auto registry = configured_registry();
    EXPECT_EQ(registry.registration_order().size(), 26u);
    EXPECT_EQ(log->count("Agent permissions unreadable; defaults apply"), 1u);
}

} // namespace
} // namespace palavo::agent::tools
