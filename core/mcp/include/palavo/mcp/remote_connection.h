// One remote MCP server over streamable HTTP: every JSON-RPC message is one
// POST to the endpoint, answered by one JSON body or an event stream. The
// connection has an HTTP client of its own (redirects never followed), keeps
// the server's "Mcp-Session-Id", sends a bearer token from the credential
// store only over https, and bounds every body before and while reading it.
//
//   auto connection = TRY(RemoteConnection::connect(server, limits));
//   auto handshake = CO_TRY(co_await connection->initialize());
//   auto tools = CO_TRY(co_await connection->request("tools/list", nlohmann::json::object()));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/mcp/config_store.h>
#include <palavo/mcp/protocol.h>
#include <palavo/mcp/stdio_connection.h>

namespace palavo::mcp {

// Reads one event-stream response while waiting for request `id`. Each call
// returns none (read on), or the awaited outcome (result or error), or a
// failure of the stream itself.
class McpSseReader {
public:
    McpSseReader(std::uint64_t id, std::string method);

    using Outcome = std::optional<Result<JsonValue>>;
    // One byte: "\n" ends the line, or the event when the line is empty or "\r".
    Outcome push(char byte);
    // The bytes in order, as `push` would take them one by one; stops at the
    // first outcome.
    Outcome push_bytes(std::string_view bytes);
    Outcome finish_line();
    Outcome finish_frame();
    bool has_pending_line() const { return !m_line.empty(); }
    bool has_pending_data() const { return !m_data.empty(); }

private:
    std::uint64_t m_id;
    std::string m_method;
    std::string m_line;
    std::string m_data;
    std::size_t m_frames { 0 };
};

class RemoteConnection {
public:
    // Checks the endpoint and reads the bearer token; sends nothing. `test`
    // is for tests (loopback port, test certificate authority).
    static Result<std::unique_ptr<RemoteConnection>> connect(McpServerConfig const& server, McpLimits limits,
        llm::client::HttpTestOptions test = {});

    boost::asio::awaitable<Result<McpHandshake>> initialize();
    boost::asio::awaitable<Result<JsonValue>> request(std::string method, nlohmann::json params);
    boost::asio::awaitable<Result<JsonValue>> request_with_timeout(std::string method, nlohmann::json params,
        std::chrono::milliseconds limit);
    boost::asio::awaitable<Result<void>> notification(std::string method, nlohmann::json params);
    // POSTs one message; a status outside 200–299 is an error (the session
    // id of that response is kept all the same).
    boost::asio::awaitable<Result<std::unique_ptr<llm::client::HttpResponse>>> post(std::string body,
        std::optional<std::chrono::milliseconds> head_timeout);

    std::string const& endpoint() const { return m_endpoint; }
    std::optional<std::string> const& session_id() const { return m_session_id; }

private:
    RemoteConnection() = default;

    std::string m_endpoint;
    std::optional<std::string> m_bearer;
    std::optional<std::string> m_session_id;
    McpLimits m_limits;
    std::shared_ptr<llm::client::HttpClient> m_client;
    std::uint64_t m_next_id { 1 };
};

} // namespace palavo::mcp
