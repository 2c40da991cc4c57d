#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>

#include <cerrno>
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

Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes, std::string_view name)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(fmt::format("read {}", name), errno);
        }
        if (n == 0)
            break;
        if (data.size() + std::size_t(n) > max_bytes)
            return err(ErrorKind::too_large, "{} exceeds the {}-byte read limit", name, max_bytes);
        data.append(buffer, std::size_t(n));
    }
    return data;
}

Result<std::string> read_file_bounded(fs::path const& path, std::size_t max_bytes, FollowLinks follow)
{
    int flags = O_RDONLY;
    if (follow == FollowLinks::no)
        flags |= O_NOFOLLOW;
    auto fd = TRY(open_file(path, flags));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
        return err(ErrorKind::invalid_argument, "read {}: is a directory", path.string());
    return read_fd_bounded(fd.get(), max_bytes, path.string());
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
        bytes.remove_prefix(std::size_t(n));
    }
    return {};
}

Result<void> fsync_directory(fs::path const& directory)
{
    auto fd = TRY(open_file(directory.empty() ? fs::path(".") : directory, O_RDONLY | O_DIRECTORY));
    if (::fsync(fd.get()) != 0)
        return errno_error(fmt::format("fsync {}", directory.string()), errno);
    return {};
}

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
    return fmt::format(".{}.tmp.{}.{}", name, ::getpid(), uuid_v4());
}

Result<void> write_json_atomic(fs::path const& path, std::string_view bytes)
{
    if (!path.has_parent_path() || !path.has_filename())
        return err("settings path has no parent: {}", path.string());
    auto directory = path.parent_path();
    auto temp = directory / atomic_temp_name(path);

    auto result = [&]() -> Result<void> {
        TRY(write_new_file(temp, bytes, 0600));
        if (::rename(temp.c_str(), path.c_str()) != 0)
            return errno_error(fmt::format("rename {} to {}", temp.string(), path.string()), errno);
        TRY(fsync_directory(directory));
        return {};
    }();
    if (!result)
        ::unlink(temp.c_str());
    return result;
}

Result<bool> path_present(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return errno_error(fmt::format("stat {}", path.string()), errno);
}

} // namespace palavo
