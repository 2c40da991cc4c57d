// One local MCP server as a child process, spoken to in newline-delimited
// JSON-RPC over its standard streams. The child is hostile: it starts with a
// cleared environment (a few locale and session variables, then its own
// "env", its resolved "env_refs" and the computed PATH), inherits no
// descriptor, leads a process group of its own, and is killed with that
// group when the connection ends. Every read is bounded (line, response,
// standard error, ignored messages) and every wait has a deadline.
//
//   auto connection = TRY(StdioConnection::spawn(executor, server, limits));
//   auto handshake = CO_TRY(co_await connection->initialize());
//   auto tools = CO_TRY(co_await connection->request("tools/list", nlohmann::json::object()));
//   (void)co_await connection->shutdown();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <palavo/base/error.h>
#include <palavo/mcp/config_store.h>
#include <palavo/mcp/protocol.h>

namespace palavo::mcp {

// The two time limits of one operation.
struct McpLimits {
    std::chrono::milliseconds request { std::chrono::seconds(30) };
    std::chrono::milliseconds handshake { std::chrono::seconds(5) };
};

class StdioConnection {
public:
    // "Failed to resolve Keychain env_refs for MCP server '{command}'",
    // "command not found: '{command}' (searched PATH: {path})", "Failed to
    // spawn MCP server '{command}'" ({command} as configured).
    static Result<std::unique_ptr<StdioConnection>> spawn(boost::asio::any_io_executor executor,
        McpServerConfig const& server, McpLimits limits);
    // Kills the child's process group and reaps the child.
    ~StdioConnection();
    StdioConnection(StdioConnection const&) = delete;
    StdioConnection& operator=(StdioConnection const&) = delete;

    // "initialize" under the handshake limit, then "notifications/initialized".
    boost::asio::awaitable<Result<McpHandshake>> initialize();
    boost::asio::awaitable<Result<JsonValue>> request(std::string method, nlohmann::json params);
    boost::asio::awaitable<Result<JsonValue>> request_with_timeout(std::string method, nlohmann::json params,
        std::chrono::milliseconds limit);
    boost::asio::awaitable<Result<void>> notification(std::string method, nlohmann::json params);
    // Up to 200 ms more of standard error, then the captured text cleaned by
    // `truncate_stderr`; standard error is released.
    boost::asio::awaitable<std::string> drain_stderr();
    // "shutdown" and "notifications/exit" (500 ms each, outcomes ignored)
    // unless the child has exited, then standard input closed and 500 ms for
    // the child to exit before it is killed. Always ends with the child reaped.
    boost::asio::awaitable<Result<void>> shutdown();
    // Sends SIGKILL to the child's process group at once (used after a failed request).
    void start_kill();

    pid_t pid() const;

    struct Impl;

private:
    explicit StdioConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The search path: the server's own PATH, this process's PATH, then
// "{HOME}/.cargo/bin", "{HOME}/.local/bin" and the system folders; each
// folder once, at its first place; empty entries skipped.
std::string effective_mcp_path(std::optional<std::string> const& server_path, std::optional<std::string> const& process_path,
    std::optional<std::string> const& home);
// A command with "/" as given; else the first search-path folder holding a
// regular file (links followed) of that name with an execute bit; else none.
std::optional<std::string> resolve_command(std::string const& command, std::string const& search_path);
// The child's environment, "NAME=value" entries: HOME, USER, LOGNAME, LANG,
// LC_*, TZ, TMPDIR, TERM and XDG_RUNTIME_DIR of this process, then the
// server's resolved variables, then PATH.
std::vector<std::string> mcp_child_environment(std::map<std::string, std::string> const& resolved, std::string const& path);

} // namespace palavo::mcp
