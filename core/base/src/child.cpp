#include <palavo/base/child.h>
#include <palavo/base/exec_pointers.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace palavo {

int reap_child(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

Result<std::optional<int>> try_reap_child(pid_t pid, std::string_view what)
{
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno_error(fmt::format("wait for {} pid {}", what, pid), errno);
    if (got == 0)
        return std::optional<int> {};
    return std::optional<int>(status);
}

UniqueFd watch_child_exit(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Always close-on-exec.
    return UniqueFd(int(::syscall(SYS_pidfd_open, pid, 0u)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

ChildSpawnAttributes::ChildSpawnAttributes(ProcessGroup group)
{
    posix_spawnattr_init(&m_attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&m_attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (group == ProcessGroup::own) {
        posix_spawnattr_setpgroup(&m_attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&m_attr, flags);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&m_attr); }

namespace {

bool names_a_secret(std::string_view name)
{
    for (std::string_view word : { "KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL" }) {
        if (name.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

bool passes_to_child(std::string_view name, ChildReach reach)
{
    if (reach == ChildReach::palavo_helper) {
        if (names_a_secret(name))
            return false;
        if (name.starts_with("PALAVO_") && name.size() > 7)
            return true;
        for (std::string_view known : { "TMPDIR", "LOG_LEVEL", "SPDLOG_LEVEL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS" }) {
            if (name == known)
                return true;
        }
    }
    if (reach == ChildReach::sound_server) {
        for (std::string_view prefix : { "PULSE_", "PIPEWIRE_", "ALSA_" }) {
            if (name.starts_with(prefix) && name.size() > prefix.size())
                return true;
        }
    }
    static constexpr std::string_view names[] = { "PATH", "HOME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "DISPLAY",
        "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "BROWSER" };
    for (auto known : names) {
        if (name == known)
            return true;
    }
    return name.starts_with("XDG_") && name.size() > 4;
}

MinimalChildEnvironment::MinimalChildEnvironment(ChildReach reach)
{
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq != std::string_view::npos && passes_to_child(text.substr(0, eq), reach))
            m_entries.emplace_back(text);
    }
    point();
}

MinimalChildEnvironment& MinimalChildEnvironment::set(std::string_view name, std::string_view value)
{
    std::erase_if(m_entries, [&](std::string const& entry) { return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '='; });
    m_entries.push_back(fmt::format("{}={}", name, value));
    point();
    return *this;
}

void MinimalChildEnvironment::point() { m_pointers = exec_pointers(m_entries); }

ChildFileActions::ChildFileActions()
{
    posix_spawn_file_actions_init(&m_actions);
    posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
}

ChildFileActions::ChildFileActions(std::vector<ChildHandover> const& handovers, int working_directory)
{
    posix_spawn_file_actions_init(&m_actions);
    std::vector<bool> taken;
    int highest = 2;
    for (auto const& handover : handovers) {
        if (handover.to < 0 || handover.from < 0) {
            m_error = Error(fmt::format("hand descriptor {} to {}: no such descriptor", handover.from, handover.to), ErrorKind::invalid_argument);
            return;
        }
        if (std::size_t(handover.to) >= taken.size())
            taken.resize(std::size_t(handover.to) + 1);
        if (taken[std::size_t(handover.to)]) {
            m_error = Error(fmt::format("descriptor {} handed over twice", handover.to), ErrorKind::invalid_argument);
            return;
        }
        taken[std::size_t(handover.to)] = true;
        highest = std::max(highest, handover.to);
    }
    for (int fd = 3; fd <= highest; ++fd) {
        if (!taken[std::size_t(fd)]) {
            m_error = Error(fmt::format("descriptor {} left open below a handed-over one", fd), ErrorKind::invalid_argument);
            return;
        }
    }
    // Copies above every target: a later dup2 cannot overwrite a source an
    // earlier one still needs.
    for (auto const& handover : handovers) {
        int copy = ::fcntl(handover.from, F_DUPFD_CLOEXEC, highest + 1);
        if (copy < 0) {
            m_error = Error::from_errno(fmt::format("copy descriptor {} for a child", handover.from), errno);
            return;
        }
        m_copies.push_back(copy);
    }
    for (std::size_t i = 0; i < handovers.size(); ++i)
        posix_spawn_file_actions_adddup2(&m_actions, m_copies[i], handovers[i].to);
    if (working_directory >= 0) {
        // Its copy lies above every target, so the closing below ends it after the change of directory.
        int copy = ::fcntl(working_directory, F_DUPFD_CLOEXEC, highest + 1);
        if (copy < 0) {
            m_error = Error::from_errno("copy the working directory for a child", errno);
            return;
        }
        m_copies.push_back(copy);
        posix_spawn_file_actions_addfchdir_np(&m_actions, copy);
    }
    posix_spawn_file_actions_addclosefrom_np(&m_actions, highest + 1);
}

ChildFileActions& ChildFileActions::silence_standard_streams()
{
    posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0);
    return *this;
}

ChildFileActions& ChildFileActions::silence_standard_error()
{
    posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0);
    return *this;
}

ChildFileActions& ChildFileActions::change_directory(char const* folder)
{
    posix_spawn_file_actions_addchdir_np(&m_actions, folder);
    return *this;
}

namespace {

// From here on the reaper runs: a fork of a process that may have other
// threads, so only system calls, no allocation and no lock.

// The parent process id in /proc/{pid}/stat, or -1.
pid_t parent_of(char const* pid_text)
{
    char path[64] = "/proc/";
    std::size_t at = 6;
    for (char const* c = pid_text; *c && at < sizeof path - 8; ++c)
        path[at++] = *c;
    for (char const* c = "/stat"; *c; ++c)
        path[at++] = *c;
    path[at] = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[512];
    auto got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    // "pid (name) state ppid ...": the name may hold anything, ")" included.
    std::size_t close_paren = 0;
    for (std::size_t i = 0; i < std::size_t(got); ++i)
        if (text[i] == ')')
            close_paren = i;
    std::size_t i = close_paren + 1;
    auto skip_field = [&] {
        while (i < std::size_t(got) && text[i] == ' ')
            ++i;
        while (i < std::size_t(got) && text[i] != ' ')
            ++i;
    };
    if (close_paren == 0)
        return -1;
    skip_field(); // the state
    while (i < std::size_t(got) && text[i] == ' ')
        ++i;
    pid_t parent = 0;
    bool digits = false;
    for (; i < std::size_t(got) && text[i] >= '0' && text[i] <= '9'; ++i) {
        parent = parent * 10 + (text[i] - '0');
        digits = true;
    }
    return digits ? parent : -1;
}

// Sends SIGKILL to every child of `self`: how many were found, or -1 when
// /proc cannot be read.
int kill_children(pid_t self)
{
    int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int found = 0;
    alignas(8) char buffer[8192];
    for (;;) {
        auto got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode, offset, record length, type, name.
            unsigned short length;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            char const* name = buffer + at + 19;
            bool numeric = name[0] >= '1' && name[0] <= '9';
            for (char const* c = name; numeric && *c; ++c)
                numeric = *c >= '0' && *c <= '9';
            if (numeric && parent_of(name) == self) {
                pid_t pid = 0;
                for (char const* c = name; *c; ++c)
                    pid = pid * 10 + (*c - '0');
                ::kill(pid, SIGKILL);
                ++found;
            }
            at += length;
        }
    }
    ::close(fd);
    return found;
}

// Kills and reaps every descendant: as each child dies its own children come
// to this process (their subreaper) and are killed in the next round.
void end_descendants()
{
    pid_t self = ::getpid();
    for (;;) {
        int found = kill_children(self);
        int status = 0;
        pid_t got = ::waitpid(-1, &status, found > 0 ? 0 : WNOHANG);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || (got == 0 && found < 0))
            return;
    }
}

// Ends the reaper as the program ended.
[[noreturn]] void end_like(int status)
{
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        rlimit no_core {};
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::kill(::getpid(), signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::_exit(128 + signal);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The order to kill the tree, from kill_child_tree.
constexpr int kill_order = SIGTERM;

[[noreturn]] void run_reaper(int report, char const* program, posix_spawn_file_actions_t const* actions,
    posix_spawnattr_t const* attributes, char* const* argv, char* const* envp)
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::setpgid(0, 0);
    // Every signal is taken by sigwaitinfo below: no handler of the parent's
    // runs here, and the program's exit cannot come before the wait.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Ignored, SIGCHLD would leave no status to wait for.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &default_action, nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program, actions, attributes, argv, envp);
    while (::write(report, &rc, sizeof rc) < 0 && errno == EINTR) { }
    if (rc != 0)
        ::_exit(127);
    // Nothing of the parent's stays open here.
    ::syscall(SYS_close_range, 0U, ~0U, 0U);
    for (int i = 0; i < 3; ++i)
        (void)::open("/dev/null", O_RDWR);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    sigaddset(&wake, kill_order);
    int status = 0;
    bool ended = false;
    for (;;) {
        siginfo_t info {};
        if (::sigwaitinfo(&wake, &info) < 0)
            continue;
        if (info.si_signo == kill_order)
            break;
        // An orphan that came here and ended is reaped as it goes; the program's status is kept.
        pid_t got;
        int any = 0;
        while ((got = ::waitpid(-1, &any, WNOHANG)) > 0)
            if (got == pid) {
                status = any;
                ended = true;
            }
        if (ended)
            break;
    }
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
    end_descendants();
    end_like(status);
}

} // namespace

Result<pid_t> spawn_child_tree(char const* program, posix_spawn_file_actions_t const* actions,
    posix_spawnattr_t const* attributes, char* const* argv, char* const* envp)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno_error("pipe", errno);
    // _Fork runs no atfork handler: a library's handler (a BLAS pool shutting
    // down its threads, say) must not act on a fork that only starts a program.
    pid_t reaper = ::_Fork();
    if (reaper < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return errno_error("fork", error);
    }
    if (reaper == 0) {
        ::close(report[0]);
        run_reaper(report[1], program, actions, attributes, argv, envp);
    }
    ::close(report[1]);
    int rc = 0;
    std::size_t have = 0;
    while (have < sizeof rc) {
        auto got = ::read(report[0], reinterpret_cast<char*>(&rc) + have, sizeof rc - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += std::size_t(got);
    }
    ::close(report[0]);
    if (have < sizeof rc) {
        reap_child(reaper);
        return err(ErrorKind::io, "The reaper of {} ended before it started the program", program);
    }
    if (rc != 0) {
        reap_child(reaper);
        return std::unexpected(Error::from_errno(program, rc));
    }
    return reaper;
}

void kill_child_tree(pid_t reaper) { ::kill(reaper, kill_order); }

ChildFileActions::~ChildFileActions()
{
    posix_spawn_file_actions_destroy(&m_actions);
    for (int copy : m_copies)
        ::close(copy);
}

} // namespace palavo
