// The small Python MCP server of these tests and an mcp.json in a temporary workspace.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/mcp/config_store.h>
#include <palavo/testing/build_paths.h>
#include <palavo/testing/programs.h>

#include "workspace_fixture.h"

namespace palavo::agent::tools::testing {

// An empty result means python3 was not found, which the skip macro below turns into a skipped
// test.
inline std::string python() { return palavo::testing::find_program("python3"); }

// The tool server with these flags (see servers/tool_server.py).
inline mcp::McpServerConfig tool_server(std::vector<std::string> flags = {})
{
    mcp::McpServerConfig server;
    server.command = python();
    // The interpreter option -S leaves out Python's site module. The flags are appended after the
    // script path, so they go to the script and not to Python.
    server.args = { "-S", std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/servers/tool_server.py" };
    server.args.insert(server.args.end(), flags.begin(), flags.end());
    return server;
}

inline nlohmann::json tools_json(std::vector<std::string> const& names)
{
    auto tools = nlohmann::json::array();
    for (auto const& name : names)
        tools.push_back({ { "name", name }, { "description", "d " + name } });
    return tools;
}

inline nlohmann::json server_json(mcp::McpServerConfig const& server)
{
    nlohmann::json out = nlohmann::json::object();
    // An endpoint wins over a command: with both set, only the url is written.
    if (server.endpoint)
        out["url"] = *server.endpoint;
    else {
        out["command"] = server.command;
        out["args"] = server.args;
    }
    // An unset flag leaves the key out of the file instead of writing a default.
    if (server.enabled)
        out["enabled"] = *server.enabled;
    return out;
}

inline void write_mcp_json(fs::path const& path, std::map<std::string, mcp::McpServerConfig> const& servers)
{
    nlohmann::json servers_json = nlohmann::json::object();
    for (auto const& [name, server] : servers)
        servers_json[name] = server_json(server);
    // An ofstream does not create folders, so the parent has to exist first.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed before the function returns.
    std::ofstream(path) << nlohmann::json { { "mcpServers", servers_json } }.dump();
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave just the helper.
#define SKIP_WITHOUT_PYTHON()                                               \
    do {                                                                    \
        if (::palavo::agent::tools::testing::python().empty())             \
            GTEST_SKIP() << "no python3 at a system location";              \
    } while (false)

} // namespace palavo::agent::tools::testing
