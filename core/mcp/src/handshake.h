// The opening handshake every MCP connection makes, whatever carries it.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <palavo/mcp/protocol.h>

namespace palavo::mcp {

// Sends "initialize" within `limit`, then "notifications/initialized", and
// reads the server's answer to the first.
template<typename Connection>
boost::asio::awaitable<Result<McpHandshake>> initialize_over(Connection& connection, std::chrono::milliseconds limit)
{
    std::string method = "initialize";
    auto params = mcp_initialize_params();
    auto result = co_await connection.request_with_timeout(std::move(method), std::move(params), limit);
    if (!result)
        co_return std::unexpected(std::move(result).error());
    std::string initialized = "notifications/initialized";
    auto no_params = nlohmann::json::object();
    auto sent = co_await connection.notification(std::move(initialized), std::move(no_params));
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    co_return parse_handshake(*result);
}

} // namespace palavo::mcp
