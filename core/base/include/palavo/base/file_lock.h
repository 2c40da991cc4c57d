#pragma once

#include "palavo/base/error.h"
#include "palavo/base/fd.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace palavo {

// The wait every store's edit lock allows: far longer than any one edit of a
// small state file, short enough that a stuck holder shows as an error.
inline constexpr std::chrono::milliseconds edit_lock_wait = std::chrono::seconds(10);

// An edit lock on a small state file: `process_mutex` queues this process's
// threads without polling and an exclusive flock on `lock_path` keeps out
// other processes. The lock file is
// created 0600, never through a link, and must be a regular file. Waits at
// most `wait`; a holder that never lets go is a timeout, not a hang.
// Dropping the lock releases the flock before the mutex.
class ExclusiveFileLock {
public:
    static Result<ExclusiveFileLock> acquire(std::mutex& process_mutex, std::filesystem::path const& lock_path,
        std::chrono::milliseconds wait, std::string_view what);

private:
    ExclusiveFileLock(std::unique_lock<std::mutex> guard, UniqueFd fd)
        : m_guard(std::move(guard))
        , m_fd(std::move(fd))
    {
    }

    std::unique_lock<std::mutex> m_guard;
    // Closing the descriptor releases the flock before the mutex (member order).
    UniqueFd m_fd;
};

} // namespace palavo
