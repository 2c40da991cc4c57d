/*
 * Keeps the application runtime and agent turns from overlapping an installation by means of
 * advisory flock locks on two files in one directory. Each acquire function opens its file,
 * creating it if needed, and takes a shared lock without waiting, so many holders coexist while an
 * exclusive holder makes them fail at once. The lease object then owns the descriptor, and its
 * destructor gives the lock up.
 */
#include <palavo/base/fs.h>
#include <palavo/base/os_error.h>
#include <palavo/config/runtime/install_lease.h>
#include <palavo/config/runtime/paths.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace palavo::config {

SharedLease::~SharedLease()
{
    // A flock belongs to the open file description, so closing one descriptor would not release it
    // while a forked child holds a duplicate; LOCK_UN does. A lease without a valid descriptor has
    // nothing to unlock.
    if (m_fd.valid())
        ::flock(m_fd.get(), LOCK_UN);
}

std::filesystem::path install_interlock_path()
{
    if (auto host = runtime_host::selected())
        return host->data_dir() / "install-runtime.lock";
    if (auto home = home_dir())
        return *home / ".palavo" / "install-runtime.lock";
    return std::filesystem::path(".palavo") / "install-runtime.lock";
}

std::filesystem::path agent_turn_lease_path() { return install_interlock_path().replace_filename("agent-turn.lock"); }

Result<UniqueFd> open_shared_lease(std::filesystem::path const& path, std::string_view label)
{
    auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return err(Error(ec.message(), ErrorKind::io, ec.value()).context(fmt::format("create {} dir {}", label, parent.string())));
    }
    // Opened without truncation, since other holders may have the same file open.
    auto fd = open_file(path, O_RDWR | O_CREAT, 0600);
    if (!fd)
        return err(os_error(fd.error().os_error(), fmt::format("open {} {}", label, path.string())));
    return fd;
}

namespace {

Result<UniqueFd> acquire_shared(std::filesystem::path const& path, std::string_view label, std::string_view refusal)
{
    auto fd = TRY(open_shared_lease(path, label));
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        // Saved first, because closing the descriptor may change errno.
        int error = errno;
        fd.reset();
        return err(Error(strerror(error), ErrorKind::unavailable, error)
                .context(fmt::format("Palavo installation owns {}; {}", path.string(), refusal)));
    }
    return fd;
}

} // namespace

Result<AppRuntimeInstallLease> acquire_app_runtime_install_lease_at(std::filesystem::path const& path)
{
    auto fd = TRY(acquire_shared(path, "install interlock", "application runtime start refused"));
    return AppRuntimeInstallLease(std::move(fd));
}

Result<AgentTurnLease> acquire_agent_turn_lease_at(std::filesystem::path const& path)
{
    auto fd = TRY(acquire_shared(path, "agent-turn lease", "agent turn lease refused"));
    return AgentTurnLease(std::move(fd));
}

Result<AgentTurnLease> acquire_agent_turn_lease() { return acquire_agent_turn_lease_at(agent_turn_lease_path()); }

Error install_lease_refusal(Error cause)
{
    return Error(fmt::format("application runtime cannot overlap Palavo installation: {}", cause.to_string()), ErrorKind::unavailable);
}

} // namespace palavo::config
