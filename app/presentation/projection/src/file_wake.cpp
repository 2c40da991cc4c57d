/*
 * Wakes a bus follower through one inotify descriptor that carries a folder watch and a file
 * watch. `create` opens the descriptor, and `wait` first calls `refresh_target` to line the file
 * watch up with whatever is at the path, then polls and empties the queue. The file watch and
 * `m_identity` are set and cleared together, so an equal identity means the watch is already in
 * place.
 */
#include <palavo/presentation/file_wake.h>

#include <palavo/base/fs.h>

#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::presentation {

namespace {

constexpr std::uint32_t file_events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// IN_ONLYDIR is a condition, not an event: adding the watch fails if the path is not a directory.
constexpr std::uint32_t folder_events = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

} // namespace

Result<PlatformFileWake> PlatformFileWake::create(fs::path bus)
{
    // Non-blocking is needed by the draining loop in `wait`, which ends when a read finds the
    // queue empty.
    int const fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return errno_error("create the bus watch", errno);
    PlatformFileWake wake(std::move(bus), UniqueFd(fd));
    wake.watch_folder();
    return wake;
}

void PlatformFileWake::watch_folder()
{
    // A failed attempt leaves -1, so each refresh tries again and picks up a folder created later.
    if (m_folder_watch >= 0)
        return;
    auto folder = m_bus.parent_path();
    // A bare name such as `bus.jsonl` has an empty parent.
    if (folder.empty())
        folder = ".";
    // A folder that is missing or not watchable only costs the events.
    m_folder_watch = ::inotify_add_watch(m_inotify.get(), folder.c_str(), folder_events);
}

void PlatformFileWake::forget_file()
{
    if (m_file_watch >= 0 && m_file_watch != m_folder_watch)
        (void)::inotify_rm_watch(m_inotify.get(), m_file_watch);
    m_file_watch = -1;
    m_identity.reset();
}

Result<void> PlatformFileWake::refresh_target()
{
    // Done before the file is looked up, so a bus created just after a failed lookup still raises
    // an event.
    watch_folder();
    auto opened = open_regular_file(m_bus, O_RDONLY);
    if (!opened) {
        if (opened.error().is_not_found()) {
            forget_file();
            return {};
        }
        return std::unexpected(std::move(opened).error().context(fmt::format("watch transcript bus {}", m_bus.string())));
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0)
        return errno_error(fmt::format("stat transcript bus {}", m_bus.string()), errno);
    FileIdentity const identity { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
    if (m_identity == identity)
        return {};
    // Through the open descriptor, so the watch is on the file just checked
    // even if the path changed meanwhile.
    auto const through = "/proc/self/fd/" + std::to_string(opened->get());
    int watch = ::inotify_add_watch(m_inotify.get(), through.c_str(), file_events);
    // Without a usable /proc the path itself is watched, but a symbolic link there is not
    // followed.
    if (watch < 0 && errno == ENOENT)
        watch = ::inotify_add_watch(m_inotify.get(), m_bus.c_str(), file_events | IN_DONT_FOLLOW);
    if (watch < 0)
        return errno_error(fmt::format("watch transcript bus {}", m_bus.string()), errno);
    // inotify returns the same number for an inode it already watches, so an equal number must not
    // be removed.
    if (m_file_watch >= 0 && m_file_watch != watch && m_file_watch != m_folder_watch)
        (void)::inotify_rm_watch(m_inotify.get(), m_file_watch);
    m_file_watch = watch;
    m_identity = identity;
    return {};
}

Result<PlatformFileWake::Outcome> PlatformFileWake::wait(std::chrono::milliseconds timeout, int cancel_fd)
{
    TRY(refresh_target());
    std::array<pollfd, 2> fds { pollfd { m_inotify.get(), POLLIN, 0 }, pollfd { cancel_fd, POLLIN, 0 } };
    nfds_t const count = cancel_fd >= 0 ? 2 : 1;
    int ready = 0;
    do
        ready = ::poll(fds.data(), count, int(timeout.count()));
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return errno_error("wait for the transcript bus", errno);
    // Tested before the events, so cancelling wins when both are ready. A closed pipe end counts
    // as well.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        return Outcome::cancelled;
    if (ready == 0)
        return Outcome::timed_out;
    // At most a few events are taken per wait; any left over are dropped, as
    // the bus is read after every wait anyway.
    alignas(inotify_event) std::array<char, file_wake_event_limit * (sizeof(inotify_event) + NAME_MAX + 1)> buffer {};
    ssize_t got = 0;
    do
        got = ::read(m_inotify.get(), buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    if (got < 0 && errno != EAGAIN)
        return errno_error("read the transcript bus watch", errno);
    // Old events left in the queue would make the next poll return at once.
    while (got > 0)
        got = ::read(m_inotify.get(), buffer.data(), buffer.size());
    return Outcome::woken;
}

} // namespace palavo::presentation
