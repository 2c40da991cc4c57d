#include <palavo/base/child.h>

#include <cerrno>
#include <csignal>

#include <sys/wait.h>

#include <fmt/format.h>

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

ChildSpawnAttributes::ChildSpawnAttributes()
{
    posix_spawnattr_init(&m_attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&m_attr, &none);
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&m_attr); }

} // namespace palavo
