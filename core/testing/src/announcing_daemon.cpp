/*
 * Starts a daemon with the write end of a pipe as its descriptor 3, waits for one line there and
 * hands pid and line, or a reason, to the caller. TestDaemon takes that result through started(),
 * and reached_at() then stores the address and sets the environment variable. available() needs
 * both the pid and the address, so it holds only after both calls. stop_daemon() ends the process
 * on a failed start as well as in TestDaemon::stop().
 */
#include "announcing_daemon.h"

#include <palavo/base/child.h>
#include <palavo/base/exec_pointers.h>
#include <palavo/testing/test_daemon.h>
#include <palavo/testing/testing.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace palavo::testing {

std::string find_program(std::string_view name)
{
    for (char const* dir : { "/usr/bin", "/usr/local/bin", "/bin" }) {
        auto path = std::string(dir) + "/" + std::string(name);
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace palavo::testing

namespace palavo::testing::detail {

AnnouncedDaemon start_announcing_daemon(std::vector<std::string> argv, DaemonReasons const& reasons,
    std::size_t max_bytes, std::chrono::milliseconds timeout)
{
    AnnouncedDaemon daemon;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        daemon.reason = std::string("pipe: ") + std::strerror(errno);
        return daemon;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe was opened with O_CLOEXEC; the duplicate made here lacks that flag, so descriptor 3
    // survives the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    auto args = exec_pointers(argv);
    std::string path_env = "PATH=/usr/bin:/bin";
    char* envp[] = { path_env.data(), nullptr };
    int spawned = ::posix_spawn(&daemon.pid, argv.front().c_str(), &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        daemon.pid = -1;
        daemon.reason = reasons.spawn + ": " + std::strerror(spawned);
        return daemon;
    }
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            daemon.reason = reasons.timed_out;
            break;
        }
        pollfd pfd { fds[0], POLLIN, 0 };
        // A timeout and an interrupted poll both return to the top, where the time left is
        // computed afresh and decides whether to give up.
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[256];
        auto got = ::read(fds[0], buffer, sizeof buffer);
        // End of file arrives only because the parent closed its own write end above; with that
        // still open, a daemon that died silently would look like a slow one.
        if (got <= 0) {
            daemon.reason = reasons.exited;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_bytes) {
            daemon.reason = reasons.no_line;
            break;
        }
    }
    ::close(fds[0]);
    auto end = text.find('\n');
    // Position 0 means the daemon wrote a bare line feed, which counts as no line. A reason set in
    // the loop is kept, and the daemon is stopped so that no caller receives a live pid without a
    // line.
    if (end == std::string::npos || end == 0) {
        if (daemon.reason.empty())
            daemon.reason = reasons.no_line;
        stop_daemon(daemon.pid);
        return daemon;
    }
    daemon.line = text.substr(0, end);
    return daemon;
}

void stop_daemon(pid_t& pid)
{
    // kill() takes 0 as the caller's process group and -1 as every process it may signal, so
    // neither may get past here. It also makes a second stop harmless.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

} // namespace palavo::testing::detail

namespace palavo::testing {

TestDaemon::TestDaemon() = default;

TestDaemon::~TestDaemon()
{
    // The daemon ends while the variable still names it; only then does ScopedEnv restore the old
    // value.
    stop();
    m_env.reset();
}

void TestDaemon::stop() { detail::stop_daemon(m_pid); }

std::string TestDaemon::started(detail::AnnouncedDaemon&& daemon)
{
    m_pid = daemon.pid;
    m_reason = std::move(daemon.reason);
    return std::move(daemon.line);
}

void TestDaemon::reached_at(std::string where, char const* variable)
{
    m_where = std::move(where);
    m_env = std::make_unique<ScopedEnv>(variable, m_where);
}

} // namespace palavo::testing
