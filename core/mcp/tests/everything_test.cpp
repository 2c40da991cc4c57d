// Against the reference MCP server (@modelcontextprotocol/server-everything,
// pinned and installed by scripts/install-deps.sh): over stdio, and in its
// streamable HTTP mode on 127.0.0.1. Skipped when it is not installed.
#include <palavo/mcp/mcp_client.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/child.h>
#include <palavo/base/exec_pointers.h>
#include <palavo/testing/testing.h>

#include "mcp_test_support.h"

namespace palavo::mcp {
namespace {

std::string everything_script()
{
    auto script = std::string(PALAVO_MCP_EVERYTHING_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    return fs::exists(script) ? script : std::string();
}

std::string node()
{
    for (auto const* candidate : { "/usr/bin/node", "/usr/local/bin/node" })
        if (fs::exists(candidate))
            return candidate;
    return {};
}

#define SKIP_WITHOUT_EVERYTHING()                                                              \
    do {                                                                                       \
        if (everything_script().empty() || node().empty())                                     \
            GTEST_SKIP() << "server-everything is not installed (scripts/install-deps.sh)";    \
    } while (false)

void expect_everything(McpClient const& client)
{
    auto probe = run_awaitable(client.probe());
    ASSERT_TRUE(probe) << probe.error().to_string();
    EXPECT_THAT(probe->handshake.server_name().value_or(""), ::testing::HasSubstr("everything"));
    std::vector<std::string> names;
    for (auto const& tool : probe->tools)
        names.push_back(tool.name);
    EXPECT_THAT(names, ::testing::Contains("echo"));

    auto items = run_awaitable(client.call_tool("echo", nlohmann::json { { "message", "hello palavo" } }));
    ASSERT_TRUE(items) << items.error().to_string();
    ASSERT_EQ(items->size(), 1u);
    auto const* text = std::get_if<agent::tool_result::Text>(&items->at(0));
    ASSERT_NE(text, nullptr);
    EXPECT_THAT(text->text, ::testing::HasSubstr("hello palavo"));
}

TEST(McpEverything, OverStdio)
{
    SKIP_WITHOUT_EVERYTHING();
    McpServerConfig server;
    server.command = node();
    server.args = { everything_script(), "stdio" };
    expect_everything(McpClient(server, McpLimits { 60s, 60s }));
}

TEST(McpEverything, OverStreamableHttpOnLoopback)
{
    SKIP_WITHOUT_EVERYTHING();
    TempDir dir;
    auto port_file = (dir / "port").string();
    std::string preload = std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/servers/loopback_only.cjs";
    std::vector<std::string> arguments { node(), "-r", preload, everything_script(), "streamableHttp" };
    std::vector<std::string> environment { "PORT=0", "PALAVO_PORT_FILE=" + port_file, "PATH=/usr/bin:/bin" };
    if (auto home = ::getenv("HOME"))
        environment.push_back(std::string("HOME=") + home);
    auto argv = exec_pointers(arguments);
    auto envp = exec_pointers(environment);
    ChildFileActions actions;
    ChildSpawnAttributes attributes(ProcessGroup::own);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data()), 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            ::kill(-pid, SIGKILL);
            reap_child(pid);
        }
    } stop { pid };

    // The server writes its port once it listens (bounded wait: start-up only).
    for (int i = 0; i < 600 && !fs::exists(port_file); ++i) {
        if (auto status = try_reap_child(pid, "server"); status && *status)
            FAIL() << "server-everything exited before listening";
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(port_file)) << "server-everything did not start listening";
    auto port = palavo::testing::read_file(port_file);

    McpServerConfig server;
    server.endpoint = fmt::format("http://127.0.0.1:{}/mcp", port);
    McpClient client(server, McpLimits { 60s, 60s });
    expect_everything(client);
}

} // namespace
} // namespace palavo::mcp
