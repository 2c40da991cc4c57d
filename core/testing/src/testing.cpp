/*
 * Supplies what tests need around a process: temporary folders, scoped environment variables,
 * child processes with a deadline, small file helpers and a peak memory meter. Children come in
 * three forms: a forked copy that runs a function, a fresh run of the current test, and an
 * external program with captured output. The first and the last share the same bounded wait and
 * the same way of turning a wait status into one number, and the fresh run is built on the
 * external one.
 */
#include <palavo/testing/entries_starting_with.h>
#include <palavo/testing/proc_status.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <palavo/base/child.h>
#include <palavo/base/exec_pointers.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace palavo::testing {

TempDir::TempDir()
{
    auto base = fs::temp_directory_path() / "palavo-test-XXXXXX";
    std::string pattern = base.string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data()))
        std::abort();
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Make everything writable first so a test that chmods a folder cannot leak it.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder after this body has run, so the added rights also let the
        // walk descend into it. Symbolic links are skipped because changing them would alter their
        // targets outside the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

// An empty `value` removes the variable for the scope. The old value is copied first, since setenv
// may invalidate the pointer that getenv returned.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : m_name(std::move(name))
{
    if (auto old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

// Restores what this object found, so two scopes for the same variable must end in the reverse
// order of their creation.
ScopedEnv::~ScopedEnv()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

// The environment variable takes precedence over the folder fixed at build time. Gives nothing
// when the file is absent, so a test can skip.
std::optional<fs::path> shared_data(std::string const& relative)
{
    fs::path root = PALAVO_SHARED_DATA_DIR;
    if (auto env = std::getenv("PALAVO_SHARED_DATA"))
        root = env;
    auto path = root / relative;
    std::error_code ec;
    if (fs::exists(path, ec))
        return path;
    return std::nullopt;
}

fs::path binary_dir() { return PALAVO_BINARY_DIR; }

namespace {

// How long a test waits for a child before killing it: a child that hangs
// fails its test with a message instead of holding the whole run until the
// test's own timeout.
constexpr int child_deadline_seconds = 600;

// Waits for `pid` up to `deadline` (a steady-clock time); kills it when the
// deadline passes. Returns the exit status as waitpid gives it, and whether
// the child had to be killed.
std::pair<int, bool> wait_bounded(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    for (;;) {
        // WNOHANG makes this a poll, repeated about every 10 ms, because waitpid itself has no
        // timeout.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return { status, false };
        if (done < 0 && errno != EINTR)
            return { status, false };
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // A killed child still has to be collected, or it would remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            return { status, true };
        }
        ::usleep(10'000);
    }
}

// Follows the shell's convention: exit status 3 gives 3, and death by SIGKILL, signal 9, gives
// 137.
int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

int run_in_child(std::function<int()> const& body) { return run_in_child(body, [] { }); }

// Returns the child's exit code, -1 if the fork failed, or -2 if the child overran the deadline.
// `in_parent` runs while the child is alive, and the deadline starts after it returns.
int run_in_child(std::function<int()> const& body, std::function<void()> const& in_parent)
{
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = body();
        // A failed expectation in the child is recorded in the child's memory alone, so it has to
        // travel back as a non-zero exit code.
        if (::testing::Test::HasFailure())
            code = code ? code : 1;
        // _exit skips exit handlers and does not flush stdio, so the child's output is flushed by
        // hand.
        std::fflush(nullptr);
        ::_exit(code);
    }
    in_parent();
    auto [status, killed] = wait_bounded(pid, std::chrono::steady_clock::now() + std::chrono::seconds(child_deadline_seconds));
    if (killed) {
        std::fprintf(stderr, "run_in_child: the child did not finish in %d s and was killed\n", child_deadline_seconds);
        return -2;
    }
    return exit_code(status);
}

namespace {
std::string& kill_step()
{
    static std::string step;
    return step;
}
} // namespace

// All hooks read the one stored step, so a second call also changes the hooks handed out earlier.
StepHook kill_at_step(std::string step)
{
    kill_step() = std::move(step);
    // SIGKILL allows no cleanup, which imitates a crash at exactly this step. run_in_child()
    // reports it as 137.
    return [](std::string_view reached) {
        if (reached == kill_step())
            ::kill(::getpid(), SIGKILL);
    };
}

std::optional<int> rerun_in_fresh_process() { return rerun_in_fresh_process({}); }

// In the original process this runs the current test again and returns its status. In the rerun it
// returns nothing, which tells the caller to carry on with the test body. Outside a test it
// returns -1.
std::optional<int> rerun_in_fresh_process(std::vector<std::string> const& extra_env)
{
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test)
        return -1;
    std::string const name = std::string(test->test_suite_name()) + "." + test->name();
    std::string const marker = "--palavo-fresh-process=" + name;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    // Arguments in this file are separated by NUL bytes. Finding the marker among them means this
    // process is the rerun, which prevents endless recursion.
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
        if (arg == marker)
            return std::nullopt;
    }
    auto result = run_process({ "/proc/self/exe", "--gtest_filter=" + name, marker }, {}, extra_env);
    if (result.status != 0)
        std::fprintf(stderr, "%s%s", result.out.c_str(), result.err.c_str());
    return result.status;
}

std::size_t threads_named(std::string_view name)
{
    // Linux keeps 15 characters of a thread name, so `background-worker-1` is listed as
    // `background-work`. Names that share their first 15 characters are counted together.
    auto const kept = std::string(name.substr(0, 15));
    std::size_t count = 0;
    std::error_code ec;
    for (auto const& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == kept)
            ++count;
    }
    return count;
}

// Returns in the original process alone; the fresh process leaves through std::exit, so its exit
// handlers and static destructors really run.
int exit_status_in_fresh_process(std::string_view thread_name, std::function<void()> const& start,
    std::vector<std::string> const& extra_env)
{
    if (auto status = rerun_in_fresh_process(extra_env))
        return *status;
    // Static because an atexit handler cannot capture anything. It is constructed before the
    // handler is registered, so it is destroyed after the handler has read it.
    static std::string checked;
    checked = std::string(thread_name);
    // Registered before `start` makes anything, so it runs after every exit
    // handler of what `start` made.
    std::atexit([] {
        if (threads_named(checked) != 0) {
            std::fprintf(stderr, "a thread named %s outlived the process's exit handlers\n", checked.c_str());
            // Calling std::exit again from an exit handler is undefined, so the process ends at
            // once with its own status.
            std::_Exit(3);
        }
    });
    start();
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

namespace {

// The program a bare name resolves to on the child's PATH (as execvp would
// find it), or the name itself.
std::string resolve_program(std::string const& name, std::vector<std::string> const& env)
{
    if (name.find('/') != std::string::npos)
        return name;
    std::string_view rest = "/usr/local/bin:/usr/bin:/bin";
    // The loop does not stop at the first hit, so a later PATH entry wins. `rest` points into
    // `env`.
    for (auto const& entry : env)
        if (entry.starts_with("PATH="))
            rest = std::string_view(entry).substr(5);
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        // An empty PATH element means the current folder: `/a::/b` tries /a, then `.`, then /b.
        auto candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return name;
        rest.remove_prefix(colon + 1);
    }
}

// This process's environment with `extra` applied in order, as putenv would:
// "NAME=value" sets (a later one wins), a bare "NAME" removes.
std::vector<std::string> child_environment(std::vector<std::string> const& extra)
{
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    for (auto const& x : extra) {
        // The old entry goes first in both cases, so `A=1` replaces a value without leaving a
        // duplicate, and `A=1` followed by `A` leaves the variable unset.
        std::erase_if(env, [&](auto const& entry) { return name_of(entry) == name_of(x); });
        if (x.find('=') != std::string::npos)
            env.push_back(x);
    }
    return env;
}

// The words of a sanitizer's report, as the build's test patterns name them.
bool holds_sanitizer_report(std::string_view text)
{
    for (std::string_view word : { "ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:" })
        if (text.find(word) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

// The status is the child's exit code, 128 plus the signal number if a signal ended it, or 127 if
// the program could not be executed. If the child cannot be started, the result is returned as it
// was constructed.
ProcessResult run_process(std::vector<std::string> const& argv, std::string const& input, std::vector<std::string> const& extra_env)
{
    ProcessResult result;
    if (argv.empty())
        return result;
    // Everything the child needs is built before the fork: between fork and
    // exec the child may not allocate, since another thread of this process
    // may have held the allocator's lock at the fork.
    auto const env = child_environment(extra_env);
    auto const program = resolve_program(argv[0], env);
    auto args = exec_pointers(argv);
    auto envp = exec_pointers(env);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the extra pipe ends out of the new program, while the dup2 copies on 0,
    // 1 and 2 lack the flag and stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        return result;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(child_deadline_seconds);
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input the pipe is closed at once, so a child that reads its standard input sees end
    // of file.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    ::signal(SIGPIPE, SIG_IGN);
    bool expired = false;
    // Runs until both outputs reach end of file, which can happen because the parent closed its
    // own write ends above. Draining both in one loop keeps a child from blocking on one full pipe
    // while the other is being read.
    while (out_fd >= 0 || err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            expired = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0)
            fds[n++] = { out_fd, POLLIN, 0 };
        if (err_fd >= 0)
            fds[n++] = { err_fd, POLLIN, 0 };
        if (in_fd >= 0)
            fds[n++] = { in_fd, POLLOUT, 0 };
        // Waits at most one second at a time, so the deadline is checked again even when the child
        // is silent.
        if (::poll(fds, nfds_t(n), int(std::min<long long>(left.count(), 1000))) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_fd) {
                // With SIGPIPE ignored, a child that stops reading makes this write fail and does
                // not end the test process.
                auto w = ::write(in_fd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += std::size_t(w);
                if (w < 0 || written == input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buffer[65536];
            auto r = ::read(fds[i].fd, buffer, sizeof buffer);
            // Chosen before the descriptor is reset below, as the comparison with out_fd would no
            // longer hold afterwards.
            auto& sink = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                sink.append(buffer, std::size_t(r));
            } else {
                ::close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    for (int fd : { in_fd, out_fd, err_fd })
        if (fd >= 0)
            ::close(fd);
    // After an expired loop the deadline is already past, so a child still running is killed at
    // the first check. A child that closed its outputs early gets the time that is left.
    auto [status, killed] = wait_bounded(pid, expired ? std::chrono::steady_clock::now() : deadline);
    if (killed)
        result.err += "run_process: " + argv[0] + " did not finish in " + std::to_string(child_deadline_seconds) + " s and was killed\n";
    result.status = exit_code(status);
    // A child's sanitizer report is the test's finding too: it goes to the
    // test's own output, where the report patterns fail the test even when
    // the child's status is the one the test expects.
    if (holds_sanitizer_report(result.err))
        std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    return result;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(fs::path const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

unsigned mode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644. lstat reports on a symbolic link itself, not its target.
    return st.st_mode & 07777;
}

// Lists one level without descending, sorted by name. A missing folder throws; names_if_present()
// returns an empty set instead.
std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<fs::path> entries_starting_with(fs::path const& dir, std::string_view prefix)
{
    std::vector<fs::path> found;
    for (auto const& name : names_in(dir))
        if (name.starts_with(prefix))
            found.push_back(dir / name);
    return found;
}

std::set<std::string> names_if_present(fs::path const& dir) { return fs::exists(dir) ? names_in(dir) : std::set<std::string> {}; }

// Replaces the first occurrence alone. If `from` is not found, the test fails and the text comes
// back unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

namespace {

// A "Vm...:" line of /proc/self/status in bytes, or 0.
std::size_t status_bytes(std::string_view key) { return std::size_t(proc_status_kib(key)) * 1024; }

} // namespace

PeakMemory::PeakMemory()
{
    // "5" resets the peak resident size to the current one.
    int const fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    m_available = ::write(fd, "5", 1) == 1;
    ::close(fd);
    // Read after the reset, so the peak seen later starts from about this value.
    m_start = status_bytes("VmRSS:");
    m_available = m_available && m_start > 0;
}

std::size_t PeakMemory::growth() const
{
    auto const peak = status_bytes("VmHWM:");
    // The values are unsigned, so a peak below the start must give 0 and not wrap around. A start
    // of 100 MiB and a peak of 120 MiB give 20 MiB.
    return peak > m_start ? peak - m_start : 0;
}

} // namespace palavo::testing
