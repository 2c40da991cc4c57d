// The MCP client of one configured server: a probe (handshake, then the
// server's tools) and a tool call (handshake, then one call). Every operation
// opens a fresh connection and closes it: over stdio the child is shut down
// (killed at once after a failure, its standard error in the warning); a
// remote server gets up to three attempts, 250 and 500 ms apart, unless a
// bounded-resource failure ends the operation at once.
//
//   McpClient client(server);
//   auto probe = co_await client.probe();
//   auto items = co_await client.call_tool("echo", { { "message", "hi" } });
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/mcp/config_store.h>
#include <palavo/mcp/protocol.h>
#include <palavo/mcp/stdio_connection.h>

namespace palavo::mcp {

inline constexpr unsigned mcp_remote_attempts = 3;

class McpClient {
public:
    // Waits between remote attempts.
    using Pause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

    // Limits from "timeout_seconds" (both), else 30 s per request and 5 s for the handshake.
    explicit McpClient(McpServerConfig server);
    McpClient(McpServerConfig server, McpLimits limits);

    static McpLimits limits_for(McpServerConfig const& server);

    boost::asio::awaitable<Result<McpProbe>> probe() const;
    boost::asio::awaitable<Result<std::vector<agent::ToolResultContent>>> call_tool(std::string tool_name,
        nlohmann::json arguments) const;

    McpServerConfig const& server() const { return m_server; }
    McpLimits const& limits() const { return m_limits; }

    // For tests: how the pauses between remote attempts are waited, and the
    // HTTP client's loopback port and certificate authority.
    void set_pause(Pause pause) { m_pause = std::move(pause); }
    void set_http_test_options(llm::client::HttpTestOptions options) { m_http_test = std::move(options); }

private:
    static boost::asio::awaitable<Result<McpProbe>> run_probe(McpClient self);
    static boost::asio::awaitable<Result<std::vector<agent::ToolResultContent>>> run_call_tool(McpClient self,
        std::string tool_name, nlohmann::json arguments);
    template<typename T, typename Operation>
    boost::asio::awaitable<Result<T>> remote_with_backoff(Operation const& operation) const;

    McpServerConfig m_server;
    McpLimits m_limits;
    Pause m_pause;
    llm::client::HttpTestOptions m_http_test;
};

} // namespace palavo::mcp
