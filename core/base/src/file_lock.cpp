/*
 * Takes a lock in two layers: a mutex between threads of this process, then flock on a file
 * between processes. The returned object holds both the mutex guard and the descriptor.
 */
#include "palavo/base/file_lock.h"

#include "palavo/base/fs.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace palavo {

namespace {
constexpr auto poll_interval = std::chrono::milliseconds(2);
}

Result<ExclusiveFileLock> ExclusiveFileLock::acquire(std::mutex& process_mutex, std::filesystem::path const& lock_path,
    std::chrono::milliseconds wait, std::string_view what)
{
    std::unique_lock guard(process_mutex);
    auto fd = TRY(open_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    TRY(require_regular_file(fd.get(), lock_path.string()));
    // The clock starts once the mutex is held, so time spent queueing for it doesn't count.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno_error(fmt::format("lock {}", lock_path.string()), errno);
        // Checked after an attempt, so a zero wait still tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline)
            return err(ErrorKind::timeout, "Timed out waiting for the {} lock {}", what, lock_path.string());
        std::this_thread::sleep_for(poll_interval);
    }
    return ExclusiveFileLock(std::move(guard), std::move(fd));
}

} // namespace palavo
