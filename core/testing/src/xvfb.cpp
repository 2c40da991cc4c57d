#include <palavo/testing/xvfb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <palavo/testing/testing.h>

namespace palavo::testing {

namespace {

// Xvfb compiles its keymap at start; a loaded machine needs a while.
constexpr int start_timeout_ms = 30000;

std::string find_xvfb()
{
    for (char const* dir : { "/usr/bin", "/usr/local/bin", "/bin" }) {
        auto path = std::string(dir) + "/Xvfb";
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace

XvfbDisplay::XvfbDisplay()
{
    auto program = find_xvfb();
    if (program.empty()) {
        m_reason = "no Xvfb program (install the xvfb package)";
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_reason = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    int const read_end = fds[0];
    int const write_end = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server writes its display number to descriptor 3 and inherits nothing else.
    posix_spawn_file_actions_adddup2(&actions, write_end, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    std::vector<std::string> args = { program, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_env = "PATH=/usr/bin:/bin";
    char* envp[] = { path_env.data(), nullptr };
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(write_end);
    if (spawned != 0) {
        ::close(read_end);
        m_reason = std::string("spawn Xvfb: ") + std::strerror(spawned);
        return;
    }
    m_pid = pid;
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            m_reason = "no display number within 30 seconds";
            break;
        }
        pollfd pfd { read_end, POLLIN, 0 };
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[32];
        auto got = ::read(read_end, buffer, sizeof buffer);
        if (got <= 0) {
            m_reason = "Xvfb exited before it named its display";
            break;
        }
        number.append(buffer, static_cast<std::size_t>(got));
        if (number.size() > 16) {
            m_reason = "Xvfb named no display";
            break;
        }
    }
    ::close(read_end);
    auto end = number.find('\n');
    if (end == std::string::npos || end == 0 || number.find_first_not_of("0123456789") != end) {
        if (m_reason.empty())
            m_reason = "Xvfb named no display";
        stop();
        return;
    }
    m_name = ":" + number.substr(0, end);
    m_display_env = std::make_unique<ScopedEnv>("DISPLAY", m_name);
}

XvfbDisplay::~XvfbDisplay()
{
    stop();
    m_display_env.reset();
}

void XvfbDisplay::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

} // namespace palavo::testing
