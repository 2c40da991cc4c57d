#include <palavo/presentation/bus_files.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>

#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>

namespace palavo::presentation {

namespace {

constexpr std::string_view log_target = "palavo::transcript_bus";

std::optional<std::string> trimmed_env(std::string_view name)
{
    auto value = env_utf8(name);
    if (!value)
        return std::nullopt;
    auto text = trim(*value);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

struct BusFiles {
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<SharedBusFile>> files;
};

BusFiles& bus_files()
{
    static auto* files = new BusFiles;
    return *files;
}

Result<void> create_parent(fs::path const& path)
{
    auto parent = path.parent_path();
    if (parent.empty())
        return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("create {}", parent.string()), ec.value()));
    return {};
}

Result<std::uint64_t> file_size(int fd, fs::path const& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    return std::uint64_t(st.st_size);
}

Result<void> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset, fs::path const& path)
{
    std::size_t done = 0;
    while (done < size) {
        auto n = ::pread(fd, buffer + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_error(fmt::format("read {}", path.string()), errno);
        if (n == 0)
            return err(ErrorKind::io, "read {}: the file ended early", path.string());
        done += std::size_t(n);
    }
    return {};
}

// The offset just past the last "\n" (0 when there is none), reading backwards in blocks.
Result<std::uint64_t> end_of_last_row(int fd, std::uint64_t size, fs::path const& path)
{
    std::string block(65536, '\0');
    auto end = size;
    while (end > 0) {
        auto const start = end > block.size() ? end - block.size() : 0;
        auto const length = std::size_t(end - start);
        TRY(read_at(fd, block.data(), length, start, path));
        auto newline = std::string_view(block.data(), length).rfind('\n');
        if (newline != std::string_view::npos)
            return start + newline + 1;
        end = start;
    }
    return 0;
}

Result<void> quarantine_torn_tail(SharedBusFile& file, std::uint64_t size)
{
    auto lease = TRY(GenerationLease::take(file.path));
    // Another process may have repaired or extended the file before we held the lease.
    size = TRY(file_size(file.fd.get(), file.path));
    char last = '\n';
    if (size > 0)
        TRY(read_at(file.fd.get(), &last, 1, size - 1, file.path));
    if (size == 0 || last == '\n')
        return {};
    auto const keep = TRY(end_of_last_row(file.fd.get(), size, file.path));
    auto const quarantine = fs::path(file.path.string() + ".torn-" + uuid_v4());
    {
        // Copied in blocks: a torn tail may be as long as the file.
        auto out = TRY(open_regular_file(quarantine, O_WRONLY | O_CREAT | O_EXCL, 0600));
        std::string block(65536, '\0');
        for (auto offset = keep; offset < size;) {
            auto const length = std::size_t(std::min<std::uint64_t>(block.size(), size - offset));
            TRY(read_at(file.fd.get(), block.data(), length, offset, file.path));
            TRY(write_all(out.get(), std::string_view(block.data(), length)));
            offset += length;
        }
        if (::fsync(out.get()) != 0)
            return errno_error(fmt::format("sync {}", quarantine.string()), errno);
        TRY(fsync_directory(quarantine.parent_path().empty() ? fs::path(".") : quarantine.parent_path()));
    }
    if (::ftruncate(file.fd.get(), off_t(keep)) != 0)
        return errno_error(fmt::format("truncate {}", file.path.string()), errno);
    if (::fsync(file.fd.get()) != 0)
        return errno_error(fmt::format("sync {}", file.path.string()), errno);
    log::warn(log_target, "transcript bus tail quarantined: {} bytes after the last whole row moved to {}", size - keep,
        log::escaped(quarantine.filename().string()));
    return {};
}

} // namespace

fs::path expand_tilde(std::string_view text)
{
    if (text != "~" && !text.starts_with("~/"))
        return fs::path(text);
    auto home = config::home_dir();
    if (!home)
        return fs::path(text);
    if (text == "~")
        return *home;
    return *home / text.substr(2);
}

fs::path transcript_bus_path()
{
    if (auto path = trimmed_env("PALAVO_TRANSCRIPT_BUS_PATH"))
        return expand_tilde(*path);
    if (auto state = trimmed_env("XDG_STATE_HOME"))
        return expand_tilde(*state) / "palavo" / bus_file_name;
    return config::config_dir() / bus_file_name;
}

Result<UniqueFd> open_bus_append_file(fs::path const& path)
{
    auto fd = TRY(open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0600));
    if (::fchmod(fd.get(), 0600) != 0)
        return errno_error(fmt::format("set the permissions of {}", path.string()), errno);
    return fd;
}

Result<std::shared_ptr<SharedBusFile>> shared_bus_file(fs::path const& path)
{
    auto& files = bus_files();
    std::scoped_lock lock(files.mutex);
    if (auto it = files.files.find(path); it != files.files.end()) {
        if (auto live = it->second.lock())
            return live;
    }
    TRY(create_parent(path));
    auto file = std::make_shared<SharedBusFile>();
    file->path = path;
    file->fd = TRY(open_bus_append_file(path));
    files.files[path] = file;
    return file;
}

fs::path GenerationLease::lock_path(fs::path const& bus_path) { return fs::path(bus_path.string() + ".generation.lock"); }

Result<GenerationLease> GenerationLease::take(fs::path const& bus_path)
{
    auto const path = lock_path(bus_path);
    auto fd = TRY(open_regular_file(path, O_RDWR | O_CREAT, 0600));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return errno_error(fmt::format("lock {}", path.string()), errno);
    }
    return GenerationLease(std::move(fd));
}

Result<std::shared_ptr<SharedBusFile>> open_persistence_file(fs::path const& path)
{
    TRY(create_parent(path));
    auto file = TRY(shared_bus_file(path));
    std::scoped_lock lock(file->mutex);
    auto const size = TRY(file_size(file->fd.get(), path));
    if (size > 0) {
        char last = '\n';
        TRY(read_at(file->fd.get(), &last, 1, size - 1, path));
        if (last != '\n')
            TRY(quarantine_torn_tail(*file, size));
    }
    return file;
}

} // namespace palavo::presentation
