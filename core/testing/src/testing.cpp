#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace palavo::testing {

TempDir::TempDir()
{
    auto base = fs::temp_directory_path() / "palavo-test-XXXXXX";
    std::string pattern = base.string();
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
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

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

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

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

int run_in_child(std::function<int()> const& body)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = body();
        if (::testing::Test::HasFailure())
            code = code ? code : 1;
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::optional<int> rerun_in_fresh_process()
{
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test)
        return -1;
    std::string const name = std::string(test->test_suite_name()) + "." + test->name();
    std::string const marker = "--palavo-fresh-process=" + name;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
        if (arg == marker)
            return std::nullopt;
    }
    auto result = run_process({ "/proc/self/exe", "--gtest_filter=" + name, marker });
    if (result.status != 0)
        std::fprintf(stderr, "%s%s", result.out.c_str(), result.err.c_str());
    return result.status;
}

ProcessResult run_process(std::vector<std::string> const& argv, std::string const& input, std::vector<std::string> const& extra_env)
{
    ProcessResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        return result;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (auto const& assignment : extra_env)
            ::putenv(const_cast<char*>(assignment.c_str()));
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    ::signal(SIGPIPE, SIG_IGN);
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0)
            fds[n++] = { out_fd, POLLIN, 0 };
        if (err_fd >= 0)
            fds[n++] = { err_fd, POLLIN, 0 };
        if (in_fd >= 0)
            fds[n++] = { in_fd, POLLOUT, 0 };
        if (::poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_fd) {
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
            auto& sink = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                sink.append(buffer, std::size_t(r));
            } else {
                ::close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0)
        ::close(in_fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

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

namespace {

// A "Vm...:" line of /proc/self/status in bytes, or 0.
std::size_t status_bytes(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key))
            return std::size_t(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
    }
    return 0;
}

} // namespace

PeakMemory::PeakMemory()
{
    // "5" resets the peak resident size to the current one.
    int const fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    m_available = ::write(fd, "5", 1) == 1;
    ::close(fd);
    m_start = status_bytes("VmRSS:");
    m_available = m_available && m_start > 0;
}

std::size_t PeakMemory::growth() const
{
    auto const peak = status_bytes("VmHWM:");
    return peak > m_start ? peak - m_start : 0;
}

} // namespace palavo::testing
