/*
 * Wraps POSIX file calls so that failures come back as Result values naming the file. Reads go
 * through read_once and writes through write_all, which deal with interrupted and partial calls.
 * Atomic replacement writes a temporary file beside the target, syncs it and renames it over the
 * target, so other processes see either the old contents or the new. The path-based replacement
 * opens the parent directory and leaves the work to the descriptor-based one.
 */
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/parent_folder.h>
#include <palavo/base/read_up_to.h>

#include <algorithm>
#include <array>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo {

Result<UniqueFd> open_file(fs::path const& path, int flags, unsigned mode)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno_error(fmt::format("open {}", path.string()), errno);
    return UniqueFd(fd);
}

// Reads from the current offset to the end and fails if the data is longer than max_bytes; exactly
// max_bytes is accepted. read_up_to, by contrast, stops at its limit without an error.
Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes, std::string_view name)
{
    std::string data;
    char buffer[65536];
    while (auto const n = TRY(read_once(fd, buffer, sizeof buffer, name))) {
        if (data.size() + n > max_bytes)
            return err(ErrorKind::too_large, "{} exceeds the {}-byte read limit", name, max_bytes);
        data.append(buffer, n);
    }
    return data;
}

// Checks the open descriptor rather than the path, so the file examined is the one later read. It
// also clears O_NONBLOCK, which callers set only to keep the open itself from waiting.
Result<void> require_regular_file(int fd, std::string_view name)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat {}", name), errno);
    if (S_ISDIR(st.st_mode))
        return err(ErrorKind::invalid_argument, "read {}: is a directory", name);
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "read {}: not a regular file", name);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno_error(fmt::format("read {}", name), errno);
    return {};
}

Result<std::string> read_file_bounded(fs::path const& path, std::size_t max_bytes, FollowLinks follow)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    int flags = O_RDONLY | O_NONBLOCK;
    if (follow == FollowLinks::no)
        flags |= O_NOFOLLOW;
    auto fd = TRY(open_file(path, flags));
    TRY(require_regular_file(fd.get(), path.string()));
    return read_fd_bounded(fd.get(), max_bytes, path.string());
}

// Opens name relative to directory_fd and accepts only a regular file. O_NOFOLLOW refuses a link
// in the last path component only. The display text, if given, replaces name in error messages.
Result<UniqueFd> open_regular_at(int directory_fd, std::string_view name, int flags, unsigned mode, std::string_view display)
{
    std::string owned(name);
    std::string shown(display.empty() ? name : display);
    int fd;
    do {
        // O_NONBLOCK keeps a FIFO in the file's place from hanging the open.
        fd = ::openat(directory_fd, owned.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno_error(fmt::format("open {}", shown), errno);
    // Owned from here on, so the early returns below close it.
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat {}", shown), errno);
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "{}: not a regular file", shown);
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return errno_error(fmt::format("open {}", shown), errno);
    return file;
}

Result<UniqueFd> open_regular_file(fs::path const& path, int flags, unsigned mode)
{
    // AT_FDCWD makes a relative path start at the working directory, as with a plain open.
    return open_regular_at(AT_FDCWD, path.string(), flags, mode, path.string());
}

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_error("write", errno);
        }
        // write may take only part of the data: if 4 of 10 bytes went out, the loop continues with
        // the other 6.
        bytes.remove_prefix(std::size_t(n));
    }
    return {};
}

// Rewinds only the source; the destination is written from wherever its offset stands. Returns the
// number of bytes copied.
Result<std::uint64_t> copy_from_start(int from, int to)
{
    if (::lseek(from, 0, SEEK_SET) < 0)
        return errno_error("rewind", errno);
    char buffer[1 << 16];
    std::uint64_t total = 0;
    while (auto const n = TRY(read_once(from, buffer, sizeof buffer, {}))) {
        TRY(write_all(to, std::string_view(buffer, n)));
        total += std::uint64_t(n);
    }
    return total;
}

Result<void> fsync_directory(fs::path const& directory)
{
    // The parent path of a bare file name is empty and stands for the working directory.
    auto fd = TRY(open_file(directory.empty() ? fs::path(".") : directory, O_RDONLY | O_DIRECTORY));
    if (::fsync(fd.get()) != 0)
        return errno_error(fmt::format("fsync {}", directory.string()), errno);
    return {};
}

// O_EXCL makes this fail with already_exists if anything has that name. The contents are synced
// here; syncing the directory entry is a separate step, done by fsync_directory.
Result<void> write_new_file(fs::path const& path, std::string_view bytes, unsigned mode)
{
    auto fd = TRY(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    auto written = write_all(fd.get(), bytes);
    if (!written)
        return err(std::move(written.error()).context(fmt::format("write {}", path.string())));
    if (::fsync(fd.get()) != 0)
        return errno_error(fmt::format("fsync {}", path.string()), errno);
    return {};
}

std::string atomic_temp_name(fs::path const& target)
{
    auto name = target.filename().string();
    if (name.empty())
        name = "settings.json";
    // The process id and a fresh UUID keep concurrent writers of one target from choosing the same
    // temporary name.
    return fmt::format(".{}.tmp.{}.{}", name, ::getpid(), uuid_v4());
}

Result<void> replace_file_atomic_at(int directory_fd, std::string_view name, std::string_view bytes, AtomicWrite const& how,
    std::string_view display)
{
    std::string target(name);
    std::string shown(display.empty() ? name : display);
    // The name must be a plain entry of directory_fd; a slash would let the rename reach another
    // directory.
    if (target.empty() || target == "." || target == ".." || target.find('/') != std::string::npos)
        return err(ErrorKind::invalid_argument, "invalid file name for atomic replacement: {}", shown);
    auto temp = how.temp_name.empty() ? atomic_temp_name(target) : how.temp_name;
    int fd;
    do {
        fd = ::openat(directory_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
    } while (fd < 0 && errno == EINTR);
    // Returns before the cleanup below, so a file that already had the temporary name is not
    // deleted.
    if (fd < 0)
        return errno_error(fmt::format("create temporary for {}", shown), errno);
    UniqueFd file(fd);
    auto replaced = [&]() -> Result<void> {
        // The umask trims the mode given to openat: 0666 under umask 022 creates 0644. fchmod
        // ignores the umask.
        if (how.exact_mode && ::fchmod(fd, how.mode) != 0)
            return errno_error(fmt::format("set the mode of {}", shown), errno);
        TRY_CONTEXT(write_all(fd, bytes), "write {}", shown);
        // Must come before the rename, or a crash could leave the target's name on a file whose
        // data never reached the disk.
        if (::fsync(fd) != 0)
            return errno_error(fmt::format("fsync {}", shown), errno);
        // Runs when the new contents are on disk but the target is still the old file.
        if (how.before_rename)
            how.before_rename();
        if (::renameat(directory_fd, temp.c_str(), directory_fd, target.c_str()) != 0)
            return errno_error(fmt::format("rename {} over {}", temp, shown), errno);
        return {};
    }();
    if (!replaced) {
        ::unlinkat(directory_fd, temp.c_str(), 0);
        return replaced;
    }
    // The rename has already happened, so an error from here means the new contents are in place
    // but may not survive a crash.
    if (how.sync_directory && ::fsync(directory_fd) != 0)
        return errno_error(fmt::format("fsync the directory of {}", shown), errno);
    return {};
}

Result<void> replace_file_atomic(fs::path const& path, std::string_view bytes, AtomicWrite const& how)
{
    auto directory = path.parent_path();
    auto fd = TRY(open_file(directory.empty() ? fs::path(".") : directory, O_RDONLY | O_DIRECTORY));
    return replace_file_atomic_at(fd.get(), path.filename().string(), bytes, how, path.string());
}

Result<void> write_json_atomic(fs::path const& path, std::string_view bytes)
{
    // A bare file name is refused here, although replace_file_atomic would accept one.
    if (!path.has_parent_path() || !path.has_filename())
        return err("settings path has no parent: {}", path.string());
    return replace_file_atomic(path, bytes);
}

fs::path repair_backup_path(fs::path const& path, std::chrono::system_clock::time_point now)
{
    auto since = now.time_since_epoch();
    // Rounding down keeps the fraction non-negative even before 1970: -0.25 s splits into -1 s and
    // 750000000 ns.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    std::time_t t = std::time_t(seconds.count());
    std::tm utc {};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    return path.parent_path() / fmt::format("{}.bak-{}.{:09}Z-{}", path.filename().string(), stamp, nanos, uuid_v4());
}

Result<bool> path_present(fs::path const& path)
{
    struct stat st {};
    // lstat looks at the link itself, so a dangling symbolic link counts as present.
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return errno_error(fmt::format("stat {}", path.string()), errno);
}

fs::path expand_tilde(std::string_view text, std::optional<fs::path> const& home)
{
    if (!home || (text != "~" && !text.starts_with("~/")))
        return fs::path(text);
    if (text == "~")
        return *home;
    // Drops the slash along with the tilde, because joining an absolute path would discard home.
    // Forms such as "~user" are returned unchanged above.
    return *home / text.substr(2);
}

Result<void> create_parent_directories(fs::path const& path, std::string_view what)
{
    auto parent = path.parent_path();
    if (parent.empty())
        return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("{} {}", what, parent.string()), ec.value()));
    return {};
}

Result<void> create_private_directories(fs::path const& path)
{
    fs::path current;
    for (auto const& part : path) {
        current /= part;
        // Directories that already exist keep their mode; only new ones get 0700.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return errno_error(fmt::format("create {}", current.string()), errno);
    }
    struct stat st {};
    // EEXIST is also reported for a file or a link, so the last component is checked here. With
    // lstat, a link to a directory is refused.
    if (::lstat(path.c_str(), &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    if (!S_ISDIR(st.st_mode))
        return err(ErrorKind::invalid_argument, "{}: not a directory", path.string());
    return {};
}

Result<std::string> read_up_to(int fd, std::size_t limit, std::string_view name)
{
    std::string bytes;
    std::array<char, 65536> buffer {};
    while (bytes.size() < limit) {
        // Caps each read at what is still wanted: with a limit of 100000, a full first read of
        // 65536 leaves 34464. Short reads just go round again.
        auto const want = std::min(buffer.size(), limit - bytes.size());
        auto const got = TRY(read_once(fd, buffer.data(), want, name));
        if (got == 0)
            break;
        bytes.append(buffer.data(), got);
    }
    return bytes;
}

// Makes one successful read, retrying only when a signal interrupts it. The count may be less than
// size, and 0 means end of file.
Result<std::size_t> read_once(int fd, char* data, std::size_t size, std::string_view name)
{
    for (;;) {
        auto const n = ::read(fd, data, size);
        if (n >= 0)
            return std::size_t(n);
        if (errno != EINTR)
            return errno_error(name.empty() ? std::string("read") : fmt::format("read {}", name), errno);
    }
}

// Doesn't report errors: a directory that can't be opened gives an empty list, and a failure
// midway gives the entries gathered so far.
std::vector<fs::directory_entry> folder_entries(fs::path const& directory)
{
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
        return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        entries.push_back(*it);
    }
    return entries;
}

} // namespace palavo
