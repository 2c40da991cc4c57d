// Install leases: shared advisory locks that tell an installer the system runs.
// The application runtime holds one on "install-runtime.lock" for its life, an
// agent turn one on "agent-turn.lock"; an installer's exclusive lock makes
// acquisition fail at once instead of blocking.
#pragma once

#include <filesystem>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::config {

// Owns the lock file's descriptor; dropping it unlocks and closes.
class SharedLease {
public:
    SharedLease(SharedLease&&) noexcept = default;
    SharedLease& operator=(SharedLease&&) noexcept = default;
    ~SharedLease();
    explicit SharedLease(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }
    int fd() const { return m_fd.get(); }

private:
    UniqueFd m_fd;
};

class AppRuntimeInstallLease : public SharedLease {
public:
    explicit AppRuntimeInstallLease(UniqueFd fd)
        : SharedLease(std::move(fd))
    {
    }
};

class AgentTurnLease : public SharedLease {
public:
    explicit AgentTurnLease(UniqueFd fd)
        : SharedLease(std::move(fd))
    {
    }
};

// The host's data directory, else ~/.palavo, joined with "install-runtime.lock".
// Does not consult PALAVO_DATA_DIR.
std::filesystem::path install_interlock_path();
std::filesystem::path agent_turn_lease_path();

// Creates the parent folder, opens (creating 0600, close-on-exec, never truncating).
Result<UniqueFd> open_shared_lease(std::filesystem::path const& path, std::string_view label);

Result<AppRuntimeInstallLease> acquire_app_runtime_install_lease_at(std::filesystem::path const& path);
Result<AgentTurnLease> acquire_agent_turn_lease_at(std::filesystem::path const& path);
Result<AgentTurnLease> acquire_agent_turn_lease();

// The refusal the application runtime reports when it cannot take its lease.
Error install_lease_refusal(Error cause);

} // namespace palavo::config
