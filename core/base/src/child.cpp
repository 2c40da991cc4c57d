#include <palavo/base/child.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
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

ChildSpawnAttributes::ChildSpawnAttributes(ProcessGroup group)
{
    posix_spawnattr_init(&m_attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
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

bool passes_to_child(std::string_view name, ChildReach reach)
{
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
    for (auto& entry : m_entries)
        m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
}

ChildFileActions::ChildFileActions()
{
    posix_spawn_file_actions_init(&m_actions);
    posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
}

ChildFileActions& ChildFileActions::silence_standard_streams()
{
    posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0);
    return *this;
}

ChildFileActions& ChildFileActions::change_directory(char const* folder)
{
    posix_spawn_file_actions_addchdir_np(&m_actions, folder);
    return *this;
}

ChildFileActions::~ChildFileActions() { posix_spawn_file_actions_destroy(&m_actions); }

} // namespace palavo
