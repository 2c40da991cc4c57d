/*
 * Runs an MCP operation, either listing a server's tools or calling one, on a connection opened
 * for that operation alone. Each public method hands a copy of the client to a coroutine, which
 * chooses by configuration between a child process and a remote server. Both routes go through
 * connect or spawn, handshake, request and parse, in that order. The child process route tries
 * once and then shuts the child down, while the remote route starts again from a new connection
 * after a failure, with a pause in between.
 */
#include <palavo/mcp/mcp_client.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <palavo/base/log.h>
#include <palavo/mcp/remote_connection.h>

namespace palavo::mcp {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view log_target = "palavo::mcp";

// The pause a new client starts with in m_pause.
asio::awaitable<void> real_pause(milliseconds duration)
{
    // as_tuple hands a timer error back as a value, which is dropped here, so a cancelled wait
    // ends the pause instead of throwing.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The arguments go in as given, with no check that they form an object: the name "search" with
// {"q":"x"} gives {"arguments":{"q":"x"},"name":"search"}.
nlohmann::json tool_call_params(std::string const& tool_name, nlohmann::json const& arguments)
{
    nlohmann::json params = nlohmann::json::object();
    params["arguments"] = arguments;
    params["name"] = tool_name;
    return params;
}

// One stdio operation: handshake, the request, its parse; after a failure
// the child is killed at once and its standard error reported; the child is
// shut down in every case.
template<typename T, typename Parse>
asio::awaitable<Result<T>> stdio_operation(StdioConnection& connection, std::string const& label, std::string operation,
    nlohmann::json params, Parse const& parse, std::string_view shutdown_note)
{
    // The steps sit in an inner coroutine so that co_return on an error leaves only this lambda,
    // and the kill and shutdown below still run.
    auto run = [&]() -> asio::awaitable<Result<T>> {
        auto handshake = co_await connection.initialize();
        if (!handshake)
            co_return std::unexpected(std::move(handshake).error());
        // Operation is passed without a move because the warning below still needs its text.
        auto result = co_await connection.request(operation, params);
        if (!result)
            co_return std::unexpected(std::move(result).error());
        co_return parse(*handshake, *result);
    };
    auto outcome = co_await run();
    // A failed request, or an answer that parse rejects, lands here as well as a failed handshake,
    // so even a child that did reply is killed.
    if (!outcome) {
        connection.start_kill();
        auto stderr_text = co_await connection.drain_stderr();
        warn_handshake_failure(label, operation, outcome.error(), stderr_text);
    }
    // A shutdown error is only logged. The outcome was settled before it, so a good result
    // survives a bad shutdown.
    auto closed = co_await connection.shutdown();
    if (!closed)
        log::debug(log_target, "MCP shutdown after {} failed: {}", shutdown_note, closed.error());
    co_return outcome;
}

// The remote form of one request: `method` with `params` on a fresh
// connection, its answer read by `parse`. The three live in the caller's frame.
template<typename T, typename Parse>
auto remote_request(std::string const& method, nlohmann::json const& params, Parse const& parse)
{
    // A lambda coroutine reaches its captures through the closure object, so the closure must
    // outlive the awaitable too. The callers keep it as a named local while they await. It moves
    // nothing out of its captures, so each attempt can call it again.
    return [&method, &params, &parse](RemoteConnection& connection, McpHandshake const& handshake) -> asio::awaitable<Result<T>> {
        auto result = co_await connection.request(method, params);
        if (!result)
            co_return std::unexpected(std::move(result).error());
        co_return parse(handshake, *result);
    };
}

} // namespace

// The server is copied into the delegated constructor, not moved, because limits_for reads it in
// the same argument list and the order of evaluation there is not fixed.
McpClient::McpClient(McpServerConfig server)
    : McpClient(server, limits_for(server))
{
}

McpClient::McpClient(McpServerConfig server, McpLimits limits)
    : m_server(std::move(server))
    , m_limits(limits)
    , m_pause(real_pause)
{
}

// One configured timeout fills both limits: 30 gives 30 seconds for each, and 100000 is cut to
// 86400. Zero counts as configured and gives zero limits; only an absent value selects the
// defaults.
McpLimits McpClient::limits_for(McpServerConfig const& server)
{
    if (server.timeout_seconds) {
        // Seconds past a day would overflow nothing, but no server needs them.
        auto seconds = std::min<std::uint64_t>(*server.timeout_seconds, 86400);
        return McpLimits { std::chrono::seconds(seconds), std::chrono::seconds(seconds) };
    }
    return McpLimits {};
}

// Runs the operation until it succeeds, meets a size limit error or uses up mcp_remote_attempts,
// which must be at least 1 for the final return to have an error to give.
template<typename T, typename Operation>
asio::awaitable<Result<T>> McpClient::remote_with_backoff(Operation const& operation) const
{
    // Entry attempt - 1 is read after each failed attempt except the last, so the table needs at
    // least mcp_remote_attempts - 1 entries. Two entries serve up to three attempts.
    static constexpr milliseconds pauses[] = { milliseconds(250), milliseconds(500) };
    std::optional<Error> last;
    for (unsigned attempt = 1; attempt <= mcp_remote_attempts; ++attempt) {
        // The connection is local to this inner coroutine, so it is gone before the pause and the
        // next attempt begins with a new connection and handshake.
        auto outcome = co_await [&]() -> asio::awaitable<Result<T>> {
            auto connection = RemoteConnection::connect(m_server, m_limits, m_http_test);
            if (!connection)
                co_return std::unexpected(std::move(connection).error());
            auto handshake = co_await (*connection)->initialize();
            if (!handshake)
                co_return std::unexpected(std::move(handshake).error());
            // Awaited here rather than returned as an awaitable, because the operation uses the
            // connection and handshake held in this frame.
            co_return co_await operation(**connection, *handshake);
        }();
        if (outcome)
            co_return outcome;
        // An exceeded size limit is returned at once. Other errors are retried, including an error
        // the server itself answered with and a reply that would not parse.
        if (mcp_client_error_of(outcome.error()))
            co_return outcome;
        log::warn(log_target, "Remote MCP connector '{}' attempt {}/{} failed: {}", m_server.endpoint.value_or("<missing>"),
            attempt, mcp_remote_attempts, outcome.error().root_cause());
        // Moved only after the warning above has read it. If no attempt succeeds, the caller gets
        // the error of the last one.
        last = std::move(outcome).error();
        if (attempt < mcp_remote_attempts)
            co_await m_pause(pauses[attempt - 1]);
    }
    co_return std::unexpected(std::move(*last));
}

// The operations run on a copy of the client, so a caller may drop the
// client (or use a temporary) while the operation runs.
asio::awaitable<Result<McpProbe>> McpClient::probe() const { return run_probe(*this); }

asio::awaitable<Result<std::vector<agent::ToolResultContent>>> McpClient::call_tool(std::string tool_name,
    nlohmann::json arguments) const
{
    return run_call_tool(*this, std::move(tool_name), std::move(arguments));
}

// Keeps the handshake next to the tool list in its result, so the caller also learns who answered.
asio::awaitable<Result<McpProbe>> McpClient::run_probe(McpClient self)
{
    // These refer into self, the copy held in the coroutine frame, and so stay valid across each
    // suspension.
    auto const& m_server = self.m_server;
    auto const& m_limits = self.m_limits;
    auto parse = [](McpHandshake const& handshake, JsonValue const& result) -> Result<McpProbe> {
        auto tools = TRY(parse_tools_list(result));
        return McpProbe { handshake, std::move(tools) };
    };
    if (m_server.is_remote()) {
        // Named locals, not temporaries, because remote_request stores references to them.
        std::string const method = "tools/list";
        auto const no_params = nlohmann::json::object();
        auto const list_tools = remote_request<McpProbe>(method, no_params, parse);
        co_return co_await self.remote_with_backoff<McpProbe>(list_tools);
    }
    auto connection = StdioConnection::spawn(co_await asio::this_coro::executor, m_server, m_limits);
    // With no child started there is nothing to kill or shut down, so this path logs and returns
    // without entering stdio_operation.
    if (!connection) {
        log::warn(log_target, "MCP server '{}' failed to spawn: {}", m_server.command, connection.error());
        co_return std::unexpected(std::move(connection).error());
    }
    auto const no_params = nlohmann::json::object();
    co_return co_await stdio_operation<McpProbe>(**connection, m_server.command, "tools/list", no_params, parse, "probe");
}

// A tool that reports its own failure still gives a successful Result here, with the failure
// carried as error text items.
asio::awaitable<Result<std::vector<agent::ToolResultContent>>> McpClient::run_call_tool(McpClient self, std::string tool_name,
    nlohmann::json arguments)
{
    auto const& m_server = self.m_server;
    auto const& m_limits = self.m_limits;
    using Items = std::vector<agent::ToolResultContent>;
    // Built once, before the branch: the remote route reuses it for each attempt, and the child
    // process route moves it away.
    auto params = tool_call_params(tool_name, arguments);
    auto parse = [](McpHandshake const&, JsonValue const& result) -> Result<Items> { return parse_tool_call_result(result); };
    if (m_server.is_remote()) {
        std::string const method = "tools/call";
        auto const call_tool = remote_request<Items>(method, params, parse);
        co_return co_await self.remote_with_backoff<Items>(call_tool);
    }
    auto connection = StdioConnection::spawn(co_await asio::this_coro::executor, m_server, m_limits);
    if (!connection) {
        log::warn(log_target, "MCP server '{}' failed to spawn for tool '{}': {}", m_server.command, tool_name, connection.error());
        co_return std::unexpected(std::move(connection).error());
    }
    co_return co_await stdio_operation<Items>(**connection, m_server.command, "tools/call", std::move(params), parse, "tools/call");
}

} // namespace palavo::mcp
