/*
 * Archives an agent's session by running a separate helper program and accepting its result only
 * if the JSON receipt it prints names exactly the owner that was asked for. The coroutine
 * validates the request, takes the controller's start lock, refuses an open channel and moves the
 * blocking work to another thread. That work validates again, spawns the helper in a process group
 * of its own, and reads both its pipes until they end or the deadline passes. Exit status, size,
 * encoding and content are then checked in that order, and the receipt text is returned unchanged.
 */
#include <palavo/controller/agent_archive_helper.h>

#include <palavo/base/child.h>
#include <palavo/base/fd.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/agent_channel/channels.h>
#include <palavo/controller/recording_controller.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::controller";
constexpr std::string_view invalid_request = "invalid frozen agent archive request";
constexpr std::string_view receipt_schema = "palavo.agent-archive.v1";
constexpr std::string_view bus_prefix = "pl-bus: ";

// A regular file owned by this user or root that nobody else may write:
// another user must not be able to swap in a program that runs as us.
bool trusted_executable(std::filesystem::path const& path)
{
    // O_PATH needs no read permission on the file. Together with O_NOFOLLOW it opens a symbolic
    // link itself, which then fails the regular file test below. Only the last part of the path is
    // treated this way.
    int const fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    UniqueFd file(fd);
    struct stat st {};
    // The checks use the open descriptor, so type, owner and mode all describe the same file.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string exit_status_text(int status)
{
    if (WIFEXITED(status))
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("wait status: {}", status);
}

// Kills the helper's whole group and reaps the helper.
Result<void> kill_and_reap(pid_t pid)
{
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH)
        return errno_error("kill agent archive helper", errno);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR)
            continue;
        // Somebody else has already collected the child, so nothing is left to do and this counts
        // as success.
        if (errno == ECHILD)
            return {};
        return errno_error("reap agent archive helper", errno);
    }
    return {};
}

// Output of the helper so far. Standard output keeps its beginning, as a receipt is useless when
// cut and only the fact of the overflow matters; standard error keeps its end, where the failure
// line is.
struct Captured {
    std::string out;
    bool out_overflow { false };
    std::string err;
};

// Reads what a pipe holds now; false at its end.
Result<bool> drain(int fd, std::string& into, std::size_t keep, bool tail, bool* overflow)
{
    char buffer[16384];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Empty for now but still open on the other side, so the caller polls again.
            if (errno == EAGAIN)
                return true;
            return errno_error("read agent archive helper output", errno);
        }
        if (n == 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(n));
        if (into.size() > keep) {
            if (overflow)
                *overflow = true;
            // With keep 4 and "abcdef" collected, the tail variant leaves "cdef" and the other one
            // "abcd".
            if (tail)
                into.erase(0, into.size() - keep);
            else
                into.resize(keep);
        }
    }
}

Result<void> check_receipt(std::string const& text, AgentArchiveRequest const& request)
{
    // One byte more than the text has, so the size bound cannot be what refuses it; the length was
    // already checked against the receipt limit.
    auto receipt = TRY(json::parse_strict(text, json::ReadBounds { .max_bytes = text.size() + 1 }));
    auto const text_is = [&](char const* key, std::string_view expected) {
        auto it = receipt.find(key);
        return it != receipt.end() && it->is_string() && it->get_ref<std::string const&>() == expected;
    };
    // The parsed value may be an array or a plain number. The end iterator stands in then, and the
    // test below stops at is_object before looking up a key.
    auto released = receipt.is_object() ? receipt.find("released") : receipt.end();
    // The channel is compared as a string: for channel 3 the receipt must hold "3", and the number
    // 3 does not match. Likewise released must be the boolean true. Further keys in the receipt
    // are ignored.
    bool const matches = receipt.is_object() && text_is("schema", receipt_schema) && released != receipt.end()
        && released->is_boolean() && released->get<bool>() && text_is("provider", request.provider)
        && text_is("provider_session_id", request.provider_session_id) && text_is("lease_id", request.lease_id)
        && text_is("bus", request.bus.native()) && text_is("channel", std::to_string(request.channel));
    if (!matches)
        return err("agent archive receipt does not match the frozen owner");
    return {};
}

} // namespace

Result<void> validate_agent_archive_request(AgentArchiveRequest const& request)
{
    // Channels run from 1 to 9, which the channel bit test further down relies on for its shift.
    // The paths must be absolute so that they do not depend on the working directory.
    bool const fields = request.channel >= 1 && request.channel <= 9 && !request.provider.empty() && !request.provider_session_id.empty()
        && !request.lease_id.empty() && request.bus.is_absolute() && request.executable.is_absolute() && request.bridge_home.is_absolute();
    if (!fields || !trusted_executable(request.executable))
        return err(ErrorKind::invalid_argument, "{}", invalid_request);
    return {};
}

std::vector<std::string> agent_archive_arguments(AgentArchiveRequest const& request)
{
    std::vector<std::string> args { "--archive-agent", std::to_string(request.channel), "--provider", request.provider, "--session",
        request.provider_session_id, "--lease", request.lease_id, "--bus", request.bus.native(), "--bridge-home",
        request.bridge_home.native() };
    if (request.release_reader)
        args.emplace_back("--release-reader");
    return args;
}

// Picks the last line that is not blank, as the helper's final message says best why it failed.
// For "start\npl-bus: pl-bus: lease gone\n\n" the result is "lease gone".
std::string helper_failure_line(std::string_view standard_error)
{
    std::string_view last;
    std::size_t begin = 0;
    // The position may equal the size, so an empty input or a final newline gives one last empty
    // line, which is skipped. The next position is then past the size and ends the loop.
    while (begin <= standard_error.size()) {
        auto end = standard_error.find('\n', begin);
        if (end == std::string_view::npos)
            end = standard_error.size();
        if (auto line = trim(standard_error.substr(begin, end - begin)); !line.empty())
            last = line;
        begin = end + 1;
    }
    while (last.starts_with(bus_prefix))
        last = trim(last.substr(bus_prefix.size()));
    // The kept tail of the output can begin in the middle of a multi-byte character, so invalid
    // bytes are replaced here before the text goes into an error.
    return utf8_lossy(last);
}

Result<std::string> archive_agent_with_helper(AgentArchiveRequest const& request, AgentArchiveLimits const& limits)
{
    // The receipt must repeat this path as UTF-8 text, so a path that is not UTF-8 could not be
    // matched after the work was done. It is refused before anything starts.
    if (!is_valid_utf8(request.bus.native()))
        return err("agent archive bus path is not UTF-8");
    TRY(validate_agent_archive_request(request));

    // Only our ends are non-blocking: the helper's writes must wait for a
    // full pipe to drain, not fail.
    auto const make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> Result<void> {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return errno_error("create agent archive helper pipe", errno);
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
        // The flag belongs to the open end and not to the pipe as a whole, so setting it here
        // leaves the write end blocking.
        if (::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK) != 0)
            return errno_error("create agent archive helper pipe", errno);
        return {};
    };
    UniqueFd out_read, out_write, err_read, err_write;
    TRY(make_pipe(out_read, out_write));
    TRY(make_pipe(err_read, err_write));
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in)
        return errno_error("open /dev/null", errno);

    auto const program = request.executable.native();
    auto arguments = agent_archive_arguments(request);
    // These pointers lead into the program and argument strings, so neither may change or go away
    // before the spawn. The list has to end with a null pointer.
    std::vector<char*> argv { const_cast<char*>(program.c_str()) };
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    {
        ChildFileActions actions({ { null_in.get(), 0 }, { out_write.get(), 1 }, { err_write.get(), 2 } });
        if (auto const* refused = actions.handover_error())
            return std::unexpected(*refused);
        ChildSpawnAttributes attributes(ProcessGroup::own);
        MinimalChildEnvironment environment;
        if (int const spawned = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environment.get()); spawned != 0)
            return errno_error(fmt::format("start agent archive helper {}", program), spawned);
    }
    // The parent must close its write ends. While it held them the pipes would never report their
    // end, and each run would last until the deadline.
    out_write.reset();
    err_write.reset();
    null_in.reset();

    auto const started = std::chrono::steady_clock::now();
    auto const deadline = started + limits.deadline;
    Captured captured;
    bool out_open = true;
    bool err_open = true;
    std::optional<int> exit_status;
    // Until the helper has exited and both pipes reached their end (a
    // descendant may hold them open): then the deadline kills the group.
    while (!exit_status || out_open || err_open) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // Without an exit status the run is a timeout, whatever was printed. With one, only a
            // leftover process is keeping a pipe open, and the helper's own result can still be
            // judged.
            if (!exit_status) {
                TRY(kill_and_reap(pid));
                log::warn(log_target, "agent archive helper killed at its deadline ({} ms)", limits.deadline.count());
                return err(ErrorKind::timeout, "agent archive helper timed out");
            }
            // The helper ended; what still holds its pipes is killed, and its output so far stands.
            (void)::kill(-pid, SIGKILL);
            break;
        }
        // Asked without blocking on each round. Once a status is there the pid has been reaped, so
        // from then on the error paths must not wait for it again.
        if (!exit_status) {
            auto reaped = try_reap_child(pid, "agent archive helper");
            if (!reaped) {
                (void)kill_and_reap(pid);
                return std::unexpected(std::move(reaped.error()));
            }
            exit_status = *reaped;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (out_open)
            fds[count++] = { out_read.get(), POLLIN, 0 };
        if (err_open)
            fds[count++] = { err_read.get(), POLLIN, 0 };
        // Never sleeps past the deadline: with an interval of 50 ms and 20 ms left it polls for
        // 20. The interval also bounds how late an exit is noticed while the pipes stay silent.
        auto const wait = std::min(limits.poll_interval, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (count == 0) {
            // Both pipes ended: the helper is on its way out, look again soon.
            if (!exit_status)
                ::usleep(1000);
            continue;
        }
        // An interrupted poll falls through to the reads, which is harmless: on an empty pipe they
        // return at once and the loop comes round again.
        if (::poll(fds, count, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) < 0 && errno != EINTR) {
            int const error = errno;
            if (!exit_status)
                (void)kill_and_reap(pid);
            return errno_error("poll agent archive helper", error);
        }
        if (out_open) {
            // One byte above the limit is kept, so a receipt of limit + 1 bytes can still be told
            // from one that just fits. With a limit of 10, 11 bytes leave the overflow flag unset
            // but fail the size test below.
            auto more = drain(out_read.get(), captured.out, limits.receipt_limit + 1, false, &captured.out_overflow);
            if (!more) {
                if (!exit_status)
                    (void)kill_and_reap(pid);
                return std::unexpected(std::move(more.error()));
            }
            out_open = *more;
        }
        if (err_open) {
            auto more = drain(err_read.get(), captured.err, limits.stderr_tail, true, nullptr);
            if (!more) {
                if (!exit_status)
                    (void)kill_and_reap(pid);
                return std::unexpected(std::move(more.error()));
            }
            err_open = *more;
        }
    }

    // Set on both ways out of the loop: its condition demands a status, and the break at the
    // deadline is reached only after the branch without one has returned.
    int const status = *exit_status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        auto line = helper_failure_line(captured.err);
        // Falls back to the exit status when the helper printed no message, for example "exit
        // status: 3" or "signal: 9".
        return err("agent archive helper failed: {}", line.empty() ? exit_status_text(status) : line);
    }
    if (captured.out.empty())
        return err("agent archive helper returned no receipt");
    if (captured.out_overflow || captured.out.size() > limits.receipt_limit)
        return err(ErrorKind::too_large, "agent archive receipt exceeds its size limit");
    if (!is_valid_utf8(captured.out))
        return err("agent archive receipt is not UTF-8");
    TRY(check_receipt(captured.out, request));
    return std::move(captured.out);
}

boost::asio::awaitable<Result<std::string>> archive_agent_channel(std::shared_ptr<RecordingController> controller,
    AgentArchiveRequest request, AgentArchiveDeps deps)
{
    // Done before the lock is awaited, so a bad request neither waits nor holds others up, and the
    // channel is known to be in range for the shift below.
    if (auto valid = validate_agent_archive_request(request); !valid)
        co_return std::unexpected(std::move(valid.error()));
    // Held until the coroutine ends, so across the whole helper run. Whatever else takes this lock
    // cannot get in between the check for an open channel and the archiving.
    auto start_guard = co_await controller->start_lock.lock();
    // Without a query of its own the controller's channel table answers.
    auto const open = deps.channel_is_open ? deps.channel_is_open(request.channel)
        : !controller->agent_channels || (controller->agent_channels->open_digits.load() & (1u << request.channel)) != 0;
    if (open)
        co_return err("cannot archive an open agent channel");
    // The helper run blocks for up to its deadline, so it goes to a blocking thread. The request
    // is moved into the task and must not be used here afterwards.
    auto task = controller->runtime().spawn_blocking(
        [request = std::move(request), limits = deps.limits] { return archive_agent_with_helper(request, limits); });
    if (!task)
        co_return err("agent archive task failed: {}", task.error().message);
    // Two layers of failure: the join fails if the task was cancelled, while the helper's own
    // error or receipt is the value inside and is passed on as it is.
    auto joined = co_await (*task).join();
    if (!joined)
        co_return err("agent archive task failed: {}", "task cancelled");
    co_return std::move(*joined);
}

} // namespace palavo::controller
