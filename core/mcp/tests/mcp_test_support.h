// The scripted Python server the client's tests start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <palavo/mcp/config_store.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

namespace palavo::mcp::test {

inline std::string python()
{
    for (auto const* candidate : { "/usr/bin/python3", "/usr/local/bin/python3" })
        if (std::filesystem::exists(candidate))
            return candidate;
    return {};
}

inline std::string fake_server_script() { return std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/servers/fake_server.py"; }

// The fake server with these flags (see servers/fake_server.py).
inline McpServerConfig fake_server(std::vector<std::string> flags = {})
{
    McpServerConfig server;
    server.command = python();
    server.args = { "-S", fake_server_script() };
    server.args.insert(server.args.end(), flags.begin(), flags.end());
    return server;
}

#define SKIP_WITHOUT_PYTHON()                                  \
    do {                                                       \
        if (::palavo::mcp::test::python().empty())             \
            GTEST_SKIP() << "no python3 at a system location"; \
    } while (false)

} // namespace palavo::mcp::test

namespace palavo::mcp {

// The names the client's tests write with.
namespace asio = boost::asio;
using namespace std::chrono_literals;
using palavo::testing::run_awaitable;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using ::testing::HasSubstr;

} // namespace palavo::mcp
