/*
 * Runs an MCP server as a child process and exchanges newline-terminated JSON messages with it
 * over pipes. spawn builds the search path and environment, starts the process tree and hands the
 * pipe ends to Impl, which later calls share. A request or notification races three things:
 * reading standard error, the exchange itself and a timer; the first to finish cancels the others.
 * Unread output and captured standard error stay in Impl between calls, so two calls must not
 * overlap. shutdown ends the server step by step, and the destructor kills and reaps a child that
 * shutdown did not.
 */
#include <palavo/mcp/stdio_connection.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <palavo/base/child.h>
#include <palavo/base/env.h>
#include <palavo/base/fd.h>
#include <palavo/base/json.h>
#include <palavo/base/json_flat.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/util/sigpipe.h>

#include "handshake.h"

extern char** environ;

namespace palavo::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// Bounds each of shutdown's three waits (the reply, the exit notice, the exit itself), so they
// take about 1.5 s at most before the kill.
constexpr milliseconds shutdown_step_limit { 500 };
constexpr milliseconds drain_limit { 200 };
constexpr milliseconds exit_poll_interval { 5 };
constexpr std::size_t stdout_read_size = 65536;
constexpr std::size_t stderr_read_size = 4096;
// Holds the same six folders in the same order as the fixed list in effective_mcp_path; a change
// to one belongs in the other.
constexpr char const* fallback_path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Variables of this process a server may see: locale, time zone, the user's
// identity and folders, the terminal. Never a key or a token.
bool passes_to_server(std::string_view name)
{
    static constexpr std::array<std::string_view, 9> names { "HOME", "USER", "LOGNAME", "LANG", "TZ", "TMPDIR", "TERM",
        "XDG_RUNTIME_DIR", "LC_ALL" };
    return std::find(names.begin(), names.end(), name) != names.end() || name.starts_with("LC_");
}

// Splits at ":" and keeps the first occurrence of each entry: "/a::/b:/a" adds "/a" and "/b".
// Empty entries, which a shell would read as the working directory, are dropped.
void push_path_entries(std::vector<std::string>& entries, std::set<std::string>& seen, std::string_view list)
{
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string_view::npos)
            end = list.size();
        auto entry = std::string(list.substr(start, end - start));
        if (!entry.empty() && seen.insert(entry).second)
            entries.push_back(std::move(entry));
        start = end + 1;
    }
}

// Adds the folder whole, without splitting, so a ":" inside it survives to the check in
// effective_mcp_path.
void push_unique_path(std::vector<std::string>& entries, std::set<std::string>& seen, std::string entry)
{
    if (!entry.empty() && seen.insert(entry).second)
        entries.push_back(std::move(entry));
}

// stat follows symlinks, so a link to a program counts, while a folder with its execute bits set
// does not. One of the three execute bits is enough; whether this user may run the file shows only
// at spawn.
bool executable_file(std::string const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Element 0 is the read end and element 1 the write end. O_CLOEXEC keeps both out of other
// programs this process starts, where a stray copy of a write end would hold back end of file.
Result<std::array<UniqueFd, 2>> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno_error("pipe", errno);
    return std::array<UniqueFd, 2> { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

// The standard-error capture ended before the exchange it watched: its own
// failure, or that it ended.
Error capture_ended(Result<void> captured)
{
    if (!captured)
        return std::move(captured).error();
    return Error("standard error capture ended early");
}

} // namespace

// Earlier sources win: the server's own PATH, then this process's, then two folders under HOME,
// then the fixed list. With server "/x", process "/usr/bin:/bin" and no HOME, the result is
// "/x:/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin".
std::string effective_mcp_path(std::optional<std::string> const& server_path, std::optional<std::string> const& process_path,
    std::optional<std::string> const& home)
{
    std::vector<std::string> entries;
    std::set<std::string> seen;
    if (server_path)
        push_path_entries(entries, seen, *server_path);
    if (process_path)
        push_path_entries(entries, seen, *process_path);
    if (home) {
        push_unique_path(entries, seen, *home + "/.cargo/bin");
        push_unique_path(entries, seen, *home + "/.local/bin");
    }
    for (auto const* folder : { "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin" })
        push_unique_path(entries, seen, folder);
    std::string joined;
    for (auto const& entry : entries) {
        // Entries came from splitting at ":", so only a HOME with ":" gets here.
        if (entry.find(':') != std::string::npos)
            return fallback_path;
        if (!joined.empty())
            joined += ':';
        joined += entry;
    }
    return joined;
}

// A command with a "/" is returned unchecked, so a bad one fails only at spawn. A bare name yields
// the first folder that holds an executable file of that name, so the order of search_path decides
// between duplicates.
std::optional<std::string> resolve_command(std::string const& command, std::string const& search_path)
{
    if (command.find('/') != std::string::npos)
        return command;
    if (command.empty())
        return std::nullopt;
    std::size_t start = 0;
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string::npos)
            end = search_path.size();
        auto folder = search_path.substr(start, end - start);
        if (!folder.empty()) {
            auto candidate = folder + "/" + command;
            if (executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Later sources override: filtered variables of this process, then the server's resolved ones,
// then PATH. Setting PATH last does not lose the server's own value, since spawn has already
// merged it into the path passed here.
std::vector<std::string> mcp_child_environment(std::map<std::string, std::string> const& resolved, std::string const& path)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        auto name = text.substr(0, eq);
        if (passes_to_server(name))
            variables.emplace(std::string(name), std::string(text.substr(eq + 1)));
    }
    for (auto const& [name, value] : resolved)
        variables[name] = value;
    variables["PATH"] = path;
    std::vector<std::string> entries;
    for (auto const& [name, value] : variables) {
        // A name with "=" or a NUL anywhere cannot be passed faithfully.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos
            || value.find('\0') != std::string::npos)
            continue;
        entries.push_back(name + "=" + value);
    }
    return entries;
}

struct StdioConnection::Impl {
    Impl(asio::any_io_executor executor, pid_t child, McpLimits limits_)
        : pid(child)
        , limits(limits_)
        , stdin_pipe(executor)
        , stdout_pipe(executor)
        , stderr_pipe(executor)
    {
    }

    // The reaper the server runs beneath, which owns everything the server starts.
    pid_t pid;
    // Once true, the system may give the pid to another process, so kill_group and kill_and_reap
    // do nothing.
    bool reaped { false };
    McpLimits limits;
    asio::posix::stream_descriptor stdin_pipe;
    asio::posix::stream_descriptor stdout_pipe;
    asio::posix::stream_descriptor stderr_pipe;
    bool stderr_released { false };
    // Grows over the whole life of the connection, so the byte limit covers all requests together,
    // not each one.
    std::string stderr_captured;
    std::string stdout_buffer;
    // Length of the start of stdout_buffer already known to hold no newline, so a long line
    // arriving in many reads is not searched again from its beginning.
    std::size_t stdout_scanned { 0 };
    bool stdout_ended { false };
    std::uint64_t next_id { 1 };

    std::uint64_t take_id()
    {
        auto id = next_id;
        if (next_id != std::numeric_limits<std::uint64_t>::max())
            ++next_id;
        return id;
    }

    // Whether the child has ended; it stays a zombie (its pid is not reused)
    // until it is reaped.
    bool child_exited() const
    {
        if (reaped)
            return true;
        for (;;) {
            siginfo_t info {};
            // WNOWAIT leaves the zombie in place for the real wait later. With WNOHANG a running
            // child also gives rc 0, but si_pid then stays 0, which is why info is cleared and the
            // pid compared.
            int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (rc == 0)
                return info.si_pid == pid;
            if (errno != EINTR)
                return true;
        }
    }

    // The server and everything below it, also what left its group or session.
    void kill_group() const
    {
        if (!reaped)
            kill_child_tree(pid);
    }

    // Kills whatever is left of the tree and reaps the reaper.
    void kill_and_reap()
    {
        if (reaped)
            return;
        kill_group();
        reap_child(pid);
        reaped = true;
    }

    void release_stderr()
    {
        if (stderr_released)
            return;
        boost::system::error_code ignored;
        stderr_pipe.close(ignored);
        stderr_released = true;
    }

    // Reads standard error into the capture. At end of stream the handle is
    // released; then, when `hold_at_end`, the capture waits until it is
    // cancelled (the exchange it runs beside goes on alone).
    asio::awaitable<Result<void>> capture_stderr(bool hold_at_end)
    {
        std::array<char, stderr_read_size> buffer;
        while (!stderr_released) {
            // Asks for at most one byte past the limit. The capture never exceeds the limit, so
            // want is at least 1; with the capture exactly full, one more byte is enough to prove
            // the overflow.
            auto want = std::min<std::size_t>(stderr_read_size, mcp_stderr_byte_limit + 1 - stderr_captured.size());
            auto [ec, n] = co_await stderr_pipe.async_read_some(asio::buffer(buffer.data(), want), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof) {
                release_stderr();
                break;
            }
            if (ec)
                co_return std::unexpected(Error(ec.message(), ErrorKind::io).context("mcp_stderr_read_failed"));
            if (stderr_captured.size() + n > mcp_stderr_byte_limit)
                co_return std::unexpected(mcp_client_error(McpClientError::StderrBytes));
            stderr_captured.append(buffer.data(), n);
        }
        // Returning here would win the race in request_with_timeout and cancel an exchange whose
        // server has merely closed standard error. The timer never expires in practice, so
        // cancellation is what ends this wait.
        if (hold_at_end) {
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return Result<void> {};
    }

    // Takes what standard error already holds, without waiting. A server that
    // wrote past the bound before it answered is refused however the two
    // pipes happened to be scheduled.
    Result<void> take_ready_stderr()
    {
        std::array<char, stderr_read_size> buffer;
        while (!stderr_released) {
            int ready = 0;
            // FIONREAD tells how many bytes are waiting, and reading no more than that lets the
            // read return at once. Zero also covers end of file, which is left for capture_stderr
            // to handle.
            if (::ioctl(stderr_pipe.native_handle(), FIONREAD, &ready) != 0 || ready <= 0)
                break;
            auto want = std::min<std::size_t>({ std::size_t(ready), buffer.size(), mcp_stderr_byte_limit + 1 - stderr_captured.size() });
            auto got = ::read(stderr_pipe.native_handle(), buffer.data(), want);
            if (got <= 0)
                break;
            auto n = std::size_t(got);
            if (stderr_captured.size() + n > mcp_stderr_byte_limit)
                return std::unexpected(mcp_client_error(McpClientError::StderrBytes));
            stderr_captured.append(buffer.data(), n);
        }
        return {};
    }

    asio::awaitable<Result<void>> write_message(std::string text)
    {
        text += '\n';
        auto [ec, n] = co_await asio::async_write(stdin_pipe, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec)
            co_return std::unexpected(Error(ec.message(), ErrorKind::io).context("Failed to write MCP message"));
        co_return Result<void> {};
    }

    // One line (without its "\n"), within the request's byte budget.
    asio::awaitable<Result<std::string>> read_line(std::size_t& budget, std::string_view method)
    {
        // Each pass first looks for a full line in the buffer and reads only if there is none, so
        // several messages that came in one read are handed out one by one.
        for (;;) {
            auto newline = stdout_buffer.find('\n', stdout_scanned);
            if (newline != std::string::npos) {
                auto length = newline + 1;
                // The length includes the newline. The budget starts at this same limit, so an
                // oversized first line reports StdioLineBytes, while a later line that overruns
                // what is left reports ResponseBytes.
                if (length > mcp_response_byte_limit)
                    co_return std::unexpected(mcp_client_error(McpClientError::StdioLineBytes));
                if (length > budget)
                    co_return std::unexpected(mcp_client_error(McpClientError::ResponseBytes));
                budget -= length;
                auto line = stdout_buffer.substr(0, newline);
                stdout_buffer.erase(0, length);
                stdout_scanned = 0;
                co_return line;
            }
            stdout_scanned = stdout_buffer.size();
            // Without a newline so far, a complete line needs at least one byte more, so a buffer
            // already at either bound is given up before reading on.
            if (stdout_buffer.size() >= mcp_response_byte_limit)
                co_return std::unexpected(mcp_client_error(McpClientError::StdioLineBytes));
            if (stdout_buffer.size() >= budget)
                co_return std::unexpected(mcp_client_error(McpClientError::ResponseBytes));
            if (stdout_ended) {
                if (stdout_buffer.empty())
                    co_return std::unexpected(Error(fmt::format("MCP server closed stdout before responding to '{}'", method), ErrorKind::io));
                // The last line may come without its "\n".
                budget -= stdout_buffer.size();
                auto line = std::move(stdout_buffer);
                stdout_buffer.clear();
                stdout_scanned = 0;
                co_return line;
            }
            auto old_size = stdout_buffer.size();
            // Reads straight into the grown buffer, then cuts it back to the n bytes received. The
            // cut comes before the error checks so that a failed or cancelled read leaves no
            // filler bytes for the next request.
            stdout_buffer.resize(old_size + stdout_read_size);
            auto [ec, n] = co_await stdout_pipe.async_read_some(asio::buffer(stdout_buffer.data() + old_size, stdout_read_size),
                asio::as_tuple(asio::use_awaitable));
            stdout_buffer.resize(old_size + n);
            if (ec == asio::error::eof) {
                stdout_ended = true;
                // Goes round once more so that text left without a newline is still returned as
                // the last line.
                continue;
            }
            if (ec)
                co_return std::unexpected(Error(ec.message(), ErrorKind::io).context("mcp_stdout_read_failed"));
        }
    }

    asio::awaitable<Result<JsonValue>> exchange(std::string text, std::uint64_t id, std::string method)
    {
        auto written = co_await write_message(std::move(text));
        if (!written)
            co_return std::unexpected(std::move(written).error());
        std::size_t budget = mcp_response_byte_limit;
        std::size_t ignored = 0;
        for (;;) {
            auto line = co_await read_line(budget, method);
            if (!line)
                co_return std::unexpected(std::move(line).error());
            auto message = json::FlatJson::parse(*line, { .max_bytes = mcp_response_byte_limit, .max_depth = 256 });
            if (!message)
                co_return std::unexpected(std::move(message).error().context("mcp_invalid_stdio_json"));
            if (auto outcome = matching_mcp_result(*message, id, method))
                co_return std::move(*outcome);
            // With a limit of N, N unrelated messages are skipped and the next one fails. They
            // also draw on the same byte budget as the answer.
            if (++ignored > mcp_ignored_message_limit)
                co_return std::unexpected(mcp_client_error(McpClientError::IgnoredMessages));
        }
    }
};

StdioConnection::StdioConnection(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

StdioConnection::~StdioConnection()
{
    if (m_impl)
        m_impl->kill_and_reap();
}

pid_t StdioConnection::pid() const { return m_impl->pid; }

// Only signals; the child still has to be reaped by shutdown or the destructor.
void StdioConnection::start_kill() { m_impl->kill_group(); }

Result<std::unique_ptr<StdioConnection>> StdioConnection::spawn(asio::any_io_executor executor, McpServerConfig const& server,
    McpLimits limits)
{
    auto const& command = server.command;
    auto resolved = TRY_CONTEXT(resolve_server_env(server.env, server.env_refs),
        "Failed to resolve Keychain env_refs for MCP server '{}'", command);
    std::optional<std::string> server_path;
    if (auto found = resolved.find("PATH"); found != resolved.end())
        server_path = found->second;
    auto home = env_utf8("HOME");
    auto search_path = effective_mcp_path(server_path, env_utf8("PATH"), home);
    auto program = resolve_command(command, search_path);
    // A bare name no folder holds is not handed to the system: it would be
    // looked up relative to the working directory.
    if (!program)
        return err(ErrorKind::not_found, "command not found: '{}' (searched PATH: {})", command, search_path);

    // input[0], output[1] and errors[1] are the child's ends. This process's copies close when the
    // function returns; while it held a write end, it would never see end of file on stdout or
    // stderr.
    auto input = TRY(make_pipe());
    auto output = TRY(make_pipe());
    auto errors = TRY(make_pipe());

    auto environment = mcp_child_environment(resolved, search_path);
    // envp and argv hold pointers into the strings of environment and arguments, so those vectors
    // must not change or go away before the spawn. Both arrays end with a null pointer.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments { command };
    arguments.insert(arguments.end(), server.args.begin(), server.args.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // A group of its own beneath a reaper, so that whatever the server starts ends with it.
    ChildSpawnAttributes attributes(ProcessGroup::own);
    std::optional<Result<pid_t>> spawned;
    {
        // Destroyed right after the spawn: its copies of the child's ends must not keep the pipes open.
        ChildFileActions actions({ { input[0].get(), 0 }, { output[1].get(), 1 }, { errors[1].get(), 2 } });
        if (auto const* error = actions.handover_error())
            return err(Error(*error).context(fmt::format("Failed to spawn MCP server '{}'", command)));
        spawned = spawn_child_tree(program->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    }
    // resolve_command does not check a command with a "/", and a file it did find can vanish or
    // name a missing interpreter, so ENOENT can still occur here.
    if (!*spawned && spawned->error().os_error() == ENOENT)
        return err(ErrorKind::not_found, "command not found: '{}' (searched PATH: {})", command, search_path);
    if (!*spawned) {
        auto rc = spawned->error().os_error();
        if (rc == 0)
            return err(std::move(spawned->error()).context(fmt::format("Failed to spawn MCP server '{}'", command)));
        return err(Error::from_errno("posix_spawn", rc).context(fmt::format("Failed to spawn MCP server '{}'", command)));
    }

    // The child belongs to a connection before the pipes are assigned: if an assign throws, the
    // destructor kills and reaps it.
    auto impl = std::make_unique<Impl>(executor, **spawned, limits);
    std::unique_ptr<StdioConnection> connection(new StdioConnection(std::move(impl)));
    auto& state = *connection->m_impl;
    // Without this, writing to a server that has gone would raise SIGPIPE, which by default ends
    // this process; with it, the write fails with an error that write_message returns.
    util::disable_sigpipe(input[1].get());
    state.stdin_pipe.assign(input[1].release());
    state.stdout_pipe.assign(output[0].release());
    state.stderr_pipe.assign(errors[0].release());
    return connection;
}

asio::awaitable<Result<JsonValue>> StdioConnection::request(std::string method, nlohmann::json params)
{
    co_return co_await request_with_timeout(std::move(method), std::move(params), m_impl->limits.request);
}

asio::awaitable<Result<JsonValue>> StdioConnection::request_with_timeout(std::string method, nlohmann::json params, milliseconds limit)
{
    auto& state = *m_impl;
    auto id = state.take_id();
    auto text = mcp_request_text(id, method, params);
    if (!text)
        co_return std::unexpected(std::move(text).error());
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    // The first completion wins even if it carries an error, because failures come back as values,
    // not exceptions. The variant index follows the order of the operands. method is copied into
    // exchange, since the timeout message below still needs it.
    auto outcome = co_await (state.capture_stderr(true) || state.exchange(std::move(*text), id, method)
        || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    switch (outcome.index()) {
    case 0:
        co_return std::unexpected(capture_ended(std::get<0>(std::move(outcome))));
    case 1: {
        auto answer = std::get<1>(std::move(outcome));
        if (answer) {
            if (auto overflow = state.take_ready_stderr(); !overflow)
                co_return std::unexpected(std::move(overflow).error());
        }
        co_return answer;
    }
    default:
        co_return std::unexpected(Error(fmt::format("Timed out waiting for MCP response to '{}'", method), ErrorKind::timeout));
    }
}

asio::awaitable<Result<void>> StdioConnection::notification(std::string method, nlohmann::json params)
{
    auto& state = *m_impl;
    auto text = mcp_notification_text(method, params);
    if (!text)
        co_return std::unexpected(std::move(text).error());
    asio::steady_timer deadline(co_await asio::this_coro::executor, state.limits.request);
    // Success means the bytes went into the pipe; nothing confirms that the server read them.
    auto outcome = co_await (state.capture_stderr(true) || state.write_message(std::move(*text))
        || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    switch (outcome.index()) {
    case 0:
        co_return std::unexpected(capture_ended(std::get<0>(std::move(outcome))));
    case 1:
        co_return std::get<1>(std::move(outcome));
    default:
        co_return std::unexpected(Error("mcp_notification_timeout", ErrorKind::timeout));
    }
}

asio::awaitable<Result<McpHandshake>> StdioConnection::initialize()
{
    auto limit = m_impl->limits.handshake;
    return initialize_over(*this, limit);
}

asio::awaitable<std::string> StdioConnection::drain_stderr()
{
    // Waits up to 200 ms for end of file, then closes the pipe for good, so a later call just
    // returns the capture. The outcome of the race is ignored because text captured before a
    // timeout or overflow is still returned.
    auto& state = *m_impl;
    if (!state.stderr_released) {
        asio::steady_timer deadline(co_await asio::this_coro::executor, drain_limit);
        (void)co_await (state.capture_stderr(false) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        state.release_stderr();
    }
    co_return truncate_stderr(utf8_lossy(state.stderr_captured));
}

asio::awaitable<Result<void>> StdioConnection::shutdown()
{
    auto& state = *m_impl;
    auto executor = co_await asio::this_coro::executor;
    if (!state.child_exited()) {
        auto shutdown_params = nlohmann::json::object();
        // A request limit below 500 ms wins: with 200 ms the server gets 200 ms to answer. The
        // reply is ignored, since the steps below end the server whatever it says.
        auto const step_limit = std::min(shutdown_step_limit, state.limits.request);
        (void)co_await request_with_timeout("shutdown", std::move(shutdown_params), step_limit);
        asio::steady_timer deadline(executor, shutdown_step_limit);
        auto exit_params = nlohmann::json::object();
        (void)co_await (notification("notifications/exit", std::move(exit_params))
            || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    boost::system::error_code ignored;
    // Gives end of file to a server that ignored both messages, a last chance to leave by itself
    // before the kill.
    state.stdin_pipe.close(ignored);
    auto until = std::chrono::steady_clock::now() + shutdown_step_limit;
    asio::steady_timer poll(executor);
    while (!state.child_exited() && std::chrono::steady_clock::now() < until) {
        poll.expires_after(exit_poll_interval);
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Noted before the kill, because afterwards the child ends either way; it only selects the
    // error text below.
    bool exited = state.child_exited();
    // Either way the group goes: a server's helpers do not outlive it.
    state.kill_group();
    siginfo_t info {};
    int rc = 0;
    // Has neither WNOHANG nor WNOWAIT, so it blocks until the child has ended and then removes the
    // zombie. The kill must come first, or this could block on a server that ignored the steps
    // above.
    do
        rc = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED);
    while (rc != 0 && errno == EINTR);
    int wait_error = rc == 0 ? 0 : errno;
    // Set even if the wait failed, so the destructor does not signal or wait for this pid again.
    state.reaped = true;
    if (wait_error != 0)
        co_return std::unexpected(Error::from_errno(exited ? "Failed waiting for MCP server shutdown"
                                                           : "Failed to kill MCP server after shutdown timeout",
            wait_error));
    co_return Result<void> {};
}

} // namespace palavo::mcp
