/*
 * Runs the speech bridge as a child process: sends it one request line over stdin, collects its
 * output under a deadline and turns the reply into a response or a failure.
 * run_bridge_with_timeout wraps run_bridge_exchange, which takes a process-wide mutex, resolves
 * the program, spawns it, writes the request, closes stdin and then waits. BridgeChild owns the
 * pid and the parent's pipe ends; a pid of -1 marks a child already reaped, so no later signal or
 * wait goes to a stale pid. The program comes from an environment override, else from beside the
 * running executable, else by bare name through PATH.
 */
#include <palavo/apple_stt/bridge_process.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <palavo/base/child.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/util/sigpipe.h>


namespace palavo::apple_stt {

namespace {

constexpr std::string_view log_target = "apple_stt";

// stat follows symbolic links, so a link to a regular file counts. A missing or unreachable path
// is simply false.
bool is_regular(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the kernel's link to the running program. On failure the result is empty, and the lookup
// falls back to the bare program name.
std::optional<fs::path> current_exe()
{
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return path;
}

} // namespace

// The source is left with pid -1, so its kill() and reap() do nothing and the child has one owner.
BridgeChild::BridgeChild(BridgeChild&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_in(std::move(other.m_in))
    , m_out(std::move(other.m_out))
    , m_err(std::move(other.m_err))
{
}

BridgeChild& BridgeChild::operator=(BridgeChild&& other) noexcept
{
    if (this != &other) {
        // A child still held must be ended before its pid is overwritten; afterwards nothing could
        // signal or reap it.
        if (!reaped()) {
            kill();
            reap();
        }
        m_pid = std::exchange(other.m_pid, -1);
        m_in = std::move(other.m_in);
        m_out = std::move(other.m_out);
        m_err = std::move(other.m_err);
    }
    return *this;
}

BridgeChild::~BridgeChild()
{
    // Stdin is closed first, then the child is killed before it is reaped, so the reap does not
    // depend on the child finishing by itself.
    m_in.reset();
    if (!reaped()) {
        kill();
        reap();
    }
}

void BridgeChild::kill()
{
    // The guard matters: ::kill with -1 would signal every process we are permitted to signal, and
    // with 0 our own process group.
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

int BridgeChild::reap()
{
    // Without a child this returns 0, which exit_success reads as success. A caller that needs the
    // real status must take it from the first reap.
    if (m_pid <= 0)
        return 0;
    int status = reap_child(m_pid);
    // Once reaped, the pid can be reused by the system for another process, so it is forgotten
    // here.
    m_pid = -1;
    return status;
}

// Asks without blocking. An empty optional means the child still runs; a status is handed out
// once, and a further call is an error. Callers must therefore stop asking when they have it.
Result<std::optional<int>> BridgeChild::try_wait()
{
    if (m_pid <= 0)
        return err(ErrorKind::invalid_argument, "child already reaped");
    auto status = TRY(try_reap_child(m_pid, "bridge"));
    if (status)
        m_pid = -1;
    return status;
}

// Starts the bridge with its streams on pipes and returns the parent's ends. If a step fails, the
// descriptors opened so far are closed by their UniqueFd owners.
Result<BridgeChild> spawn_bridge(std::string const& path, bool dictation_transcriber, bool capture_stderr)
{
    int in[2], out[2], errp[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile. An inherited
    // write end would hold back the end of file that the reader waits for.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return errno_error("pipe", errno);
    UniqueFd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0)
        return errno_error("pipe", errno);
    UniqueFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(errp, O_CLOEXEC) != 0)
        return errno_error("pipe", errno);
    UniqueFd err_read(errp[0]), err_write(errp[1]);

    // The bridge gets our settings and the desktop's variables, never a key
    // or a token, and no descriptor but its three streams.
    MinimalChildEnvironment environment(ChildReach::palavo_helper);
    if (dictation_transcriber)
        environment.set("PALAVO_APPLE_DICTATION_TRANSCRIBER", "1");
    // Each pair maps a descriptor of ours to its number in the child: it reads requests on 0 and
    // answers on 1.
    std::vector<ChildHandover> handovers { { in_read.get(), 0 }, { out_write.get(), 1 } };
    if (capture_stderr)
        handovers.push_back({ err_write.get(), 2 });
    ChildFileActions actions(handovers);
    if (auto const* failure = actions.handover_error())
        return std::unexpected(*failure);
    // With stderr silenced the read end is dropped, so the child's stderr_fd() is invalid and the
    // wait loop counts that stream as closed from the start.
    if (!capture_stderr) {
        actions.silence_standard_error();
        err_read.reset();
    }
    // The child starts with default signal handling even where the parent ignores SIGPIPE.
    ChildSpawnAttributes attributes;
    std::string program = path;
    char* argv[] = { program.data(), nullptr };
    pid_t pid = -1;
    // A name without a slash is searched in PATH, which is what the bare fallback from
    // bridge_binary relies on. The error comes back as the return value, not in errno.
    int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environment.get());
    if (rc != 0)
        return err(Error::from_errno("spawn", rc));

    // Just the parent's ends move into the result. The child's ends close on return; if we kept
    // out_write open, reading stdout would never reach its end.
    BridgeChild child;
    child.m_pid = pid;
    child.m_in = std::move(in_write);
    child.m_out = std::move(out_read);
    child.m_err = std::move(err_read);
    return child;
}

// Puts a raw wait status into words: exit code 3 gives "exit status: 3", a kill gives "signal: 9
// (SIGKILL)".
std::string exit_status_text(int status)
{
    if (WIFEXITED(status))
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        // The lookup returns null for signals without an abbreviation, such as real-time ones;
        // then the number stands alone.
        char const* name = ::sigabbrev_np(WTERMSIG(status));
        if (name)
            return fmt::format("signal: {} (SIG{})", WTERMSIG(status), name);
        return fmt::format("signal: {}", WTERMSIG(status));
    }
    return fmt::format("unrecognized wait status: {}", status);
}

bool exit_success(int status)
{
    // WEXITSTATUS has meaning just for a normal exit, so a child ended by a signal is ruled out
    // first.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Owns the child for the whole call, so every return path also disposes of it. One poll loop feeds
// stdin, drains both outputs and watches for the exit. With empty input stdin is left untouched,
// so a caller whose child reads to the end must close it beforehand.
Result<ChildOutput> feed_and_wait_with_timeout(BridgeChild child, std::string_view input, std::string_view write_context,
    Duration timeout)
{
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + timeout;
    ChildOutput output;
    std::optional<int> status;
    bool out_open = child.stdout_fd().valid();
    bool err_open = child.stderr_fd().valid();
    // The input goes in while the output comes out: a child that answers
    // while it reads (event lines) would otherwise fill its output pipe, stop
    // reading, and leave both sides blocked.
    bool in_open = !input.empty();
    // Poll reports room in the pipe, not room for a whole chunk. In blocking mode a large write
    // could stall past the deadline with the output undrained.
    if (in_open) {
        int const fd = child.stdin_fd().get();
        int const flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            int const error = fd < 0 ? EBADF : errno;
            child.kill();
            child.reap();
            return err(Error::from_errno("fcntl", error).context(std::string(write_context)));
        }
    }
    pid_t const pid = child.pid();
    // The exit is watched beside the streams: a child that has closed them
    // is seen ending at once, not a poll round later.
    UniqueFd const exited = watch_child_exit(pid);
    char buffer[65536];

    auto fail = [&](Error error) -> Result<ChildOutput> {
        child.kill();
        child.reap();
        return err(std::move(error));
    };

    for (;;) {
        // Asked until the status is known and not after, since try_wait fails on a child already
        // reaped.
        if (!status) {
            auto polled = child.try_wait();
            if (!polled)
                return fail(std::move(polled.error()));
            status = *polled;
        }
        // Both conditions are needed: an exited child can leave unread output in the pipes, and
        // closed streams alone give no exit status.
        if (status && !out_open && !err_open)
            break;
        auto now = Clock::now();
        if (now >= deadline) {
            // An exited child whose pipes are still held open by a descendant
            // gives what it wrote so far.
            if (status)
                break;
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            log::warn(log_target, "Apple STT bridge (pid {}) timed out after {}s, killing", pid, secs);
            return fail(Error(fmt::format("Apple STT bridge timed out after {}s", secs), ErrorKind::timeout));
        }
        // Once the status is known the watch is left out, so a descriptor still reporting the exit
        // cannot wake each poll at once.
        bool const watch_exit = !status && exited.valid();
        // Without a watch, a child whose streams are all closed is on its
        // way out: look again soon.
        long long const round_ms = watch_exit || in_open || out_open || err_open ? 50 : 1;
        // The cast drops fractions, so 1 ms is added: with 0.4 ms left the wait is 1 rather than
        // 0, which would spin. With 12.7 ms left it is 13.
        auto wait_ms = std::min<long long>(round_ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        pollfd fds[4];
        nfds_t count = 0;
        if (watch_exit)
            fds[count++] = { exited.get(), POLLIN, 0 };
        if (in_open)
            fds[count++] = { child.stdin_fd().get(), POLLOUT, 0 };
        if (out_open)
            fds[count++] = { child.stdout_fd().get(), POLLIN, 0 };
        if (err_open)
            fds[count++] = { child.stderr_fd().get(), POLLIN, 0 };
        int ready = ::poll(fds, count, int(wait_ms));
        if (ready < 0 && errno != EINTR)
            return fail(Error::from_errno("poll bridge output", errno));
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            // The exit watch carries no data to read; the try_wait at the top of the next round
            // fetches the status.
            if (fds[i].revents == 0 || fds[i].fd == exited.get())
                continue;
            if (in_open && fds[i].fd == child.stdin_fd().get()) {
                ssize_t n = ::write(fds[i].fd, input.data(), std::min<std::size_t>(input.size(), sizeof buffer));
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                // A child that closed its stdin before taking the whole input fails the exchange,
                // even if it has already written output.
                if (n < 0)
                    return fail(Error::from_errno("write", errno).context(std::string(write_context)));
                input.remove_prefix(std::size_t(n));
                if (input.empty()) {
                    // The end of the input: the child sees it and finishes.
                    child.stdin_fd().reset();
                    in_open = false;
                }
                continue;
            }
            bool is_out = fds[i].fd == child.stdout_fd().get();
            // A hangup also leads here: reads return what is left in the pipe first and 0 after
            // that.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A read error other than the two above is treated like the end of that stream.
            if (n <= 0) {
                (is_out ? child.stdout_fd() : child.stderr_fd()).reset();
                (is_out ? out_open : err_open) = false;
                continue;
            }
            if (is_out) {
                // Checked before appending, so the buffer stays within the limit. Too much stdout
                // is an error because a cut reply could not be parsed.
                if (output.out.size() + std::size_t(n) > bridge_stdout_limit)
                    return fail(Error(fmt::format("Apple STT bridge stdout exceeded the {} MiB limit", bridge_stdout_limit >> 20), ErrorKind::too_large));
                output.out.append(buffer, std::size_t(n));
            } else if (output.err.size() < bridge_stderr_keep) {
                // Stderr keeps its first bytes up to the cap. The rest is still read and dropped,
                // so a talkative child does not block on a full pipe.
                output.err.append(buffer, std::min(std::size_t(n), bridge_stderr_keep - output.err.size()));
            }
        }
    }
    // The status is set here: both breaks out of the loop require it.
    output.status = *status;
    return output;
}

Result<ChildOutput> wait_with_timeout(BridgeChild child, Duration timeout)
{
    return feed_and_wait_with_timeout(std::move(child), {}, {}, timeout);
}

// Runs one request through a fresh bridge process. The timeout covers the wait for the answer and
// starts after the lock, the spawn and the request writes.
Result<BridgeResponse> run_bridge_exchange(BridgeRequest const& request, Duration timeout)
{
    bool const dictation = request.backend && *request.backend == as_str(AppleSttBackend::DictationTranscriber);
    // Dictation requests have a mutex of their own, so they can run beside other requests, while
    // two of the same kind take turns. It is held until the function returns.
    std::lock_guard guard(dictation ? dictation_transcriber_bridge_lock() : bridge_global_lock());
    auto path = bridge_binary();
    auto child = TRY_CONTEXT(spawn_bridge(path, dictation), "failed to spawn Apple STT bridge '{}'", path);
    if (!child.stdin_fd().valid())
        return err("Apple STT bridge stdin unavailable");
    // Keeps a write to a bridge that has already exited an ordinary error instead of a signal that
    // could end this process.
    util::disable_sigpipe(child.stdin_fd().get());
    // Leaving on an error destroys the child, which kills and reaps it.
    auto line = TRY_CONTEXT(request_line(request), "serialize bridge request");
    // The last byte of the line is split off and a newline is sent separately, so each write has
    // its own error context. The line must not be empty, or size() - 1 would wrap.
    std::string_view payload(line.data(), line.size() - 1);
    TRY_CONTEXT(write_all(child.stdin_fd().get(), payload), "write bridge request payload");
    TRY_CONTEXT(write_all(child.stdin_fd().get(), "\n"), "write bridge request EOL");
    // Must come before the wait, which gets no input and so does not close stdin; a bridge reading
    // to the end of its input would otherwise go on waiting.
    child.stdin_fd().reset();

    auto output = TRY(wait_with_timeout(std::move(child), timeout));
    if (!exit_success(output.status)) {
        // Decoded leniently, since stderr can hold any bytes and its cap can cut through a
        // character. Stdout is held to strict UTF-8 below.
        auto text = utf8_lossy(output.err);
        auto tail = trim(text);
        if (tail.empty())
            return err("Apple STT bridge exited with status {}", exit_status_text(output.status));
        return err("Apple STT bridge exited with status {}: {}", exit_status_text(output.status), tail);
    }
    if (!is_valid_utf8(output.out))
        return err(ErrorKind::corrupt, "bridge stdout is not UTF-8");
    auto text = trim(output.out);
    if (text.empty())
        return err("Apple STT bridge returned empty response");
    return TRY_CONTEXT(parse_bridge_response(text), "parse Apple STT bridge JSON response");
}

// Separates two kinds of failure: an exchange that gave no usable reply, and a reply that itself
// reports an error. The second can carry a partial transcript.
BridgeResult<BridgeResponse> run_bridge_with_timeout(BridgeRequest const& request, Duration timeout)
{
    auto response = run_bridge_exchange(request, timeout);
    if (!response)
        return std::unexpected(BridgeFailure(std::move(response.error())));
    if (response->is_ok())
        return std::move(*response);
    Error error(response->error ? *response->error : std::string("bridge returned error without message"));
    // A bridge cut short still reports what it heard; keep it with the error.
    auto partial = raw_transcript_from_bridge_response(*response);
    // A transcript with neither text nor segments is left out, so a failure with a partial has
    // something in it.
    if (partial.text.empty() && partial.segments.empty())
        return std::unexpected(BridgeFailure(std::move(error)));
    return std::unexpected(BridgeFailure(std::move(error), std::move(partial)));
}

// Returns the first regular file of that name in PATH order. An empty entry means the current
// folder: "/a::/b" tries /a, then ".", then /b.
std::optional<fs::path> which_in_path(std::string_view name)
{
    char const* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        auto colon = rest.find(':');
        // For the last entry `colon` is npos, and substr then takes all that remains.
        auto dir = rest.substr(0, colon);
        auto candidate = fs::path(std::string(dir.empty() ? "." : dir)) / std::string(name);
        if (is_regular(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> bundled_bridge_binary_for_exe(std::optional<fs::path> const& exe)
{
    // The program's own folder plays the part of the application bundle's.
    if (!exe || !exe->has_parent_path())
        return std::nullopt;
    auto candidate = exe->parent_path() / std::string(bridge_program_name);
    if (is_regular(candidate))
        return candidate;
    return std::nullopt;
}

std::string bridge_binary_for_current_exe(std::optional<fs::path> const& exe)
{
    // The override wins if it is valid UTF-8 and not blank, otherwise it is ignored. It is not
    // checked for existence here; a wrong path shows up when the bridge is spawned.
    if (char const* value = std::getenv("PALAVO_APPLE_STT_BRIDGE"); value && is_valid_utf8(value) && !is_blank(value))
        return std::string(trim(value));
    if (auto bundled = bundled_bridge_binary_for_exe(exe))
        return bundled->string();
    return std::string(bridge_program_name);
}

std::string bridge_binary()
{
    return bridge_binary_for_current_exe(current_exe());
}

bool is_bridge_resolvable()
{
    // Worked out once per process: a bridge installed or an override changed later is not noticed
    // here, although bridge_binary looks afresh on each call.
    static bool const resolvable = [] {
        fs::path path = bridge_binary_for_current_exe(current_exe());
        // The rule posix_spawnp follows: a name with a slash is a path, one without is searched in
        // PATH.
        if (path.string().find('/') != std::string::npos)
            return is_regular(path);
        return which_in_path(path.string()).has_value();
    }();
    return resolvable;
}

// Shared by non-dictation exchanges and live streams. A live session keeps it for as long as its
// state exists, so those exchanges wait until the session ends.
std::mutex& bridge_global_lock()
{
    static std::mutex lock;
    return lock;
}

std::mutex& dictation_transcriber_bridge_lock()
{
    static std::mutex lock;
    return lock;
}

} // namespace palavo::apple_stt
