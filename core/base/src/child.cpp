#include <palavo/base/child.h>

#include <algorithm>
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

void MinimalChildEnvironment::point()
{
    m_pointers.clear();
    for (auto& entry : m_entries)
        m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
}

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

ChildFileActions::~ChildFileActions()
{
    posix_spawn_file_actions_destroy(&m_actions);
    for (int copy : m_copies)
        ::close(copy);
}

} // namespace palavo
