/*
 * Opens the transcript bus file, shares one open descriptor per path within the process, and moves
 * aside a tail that a stopped writer left unfinished. open_persistence_file takes the shared file
 * and scans backwards for the end of the last whole row; when bytes lie beyond it, it takes the
 * GenerationLease and scans again before cutting. The file's mutex keeps threads apart and the
 * lease, a flock on a side file, keeps processes apart; the mutex is taken first. Functions ending
 * in _leased expect the lease to be held already.
 */
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>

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
#include <palavo/base/guarded.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/parent_folder.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/presentation/bus_chunks.h>
#include <palavo/presentation/bus_reader.h>

namespace palavo::presentation {

namespace {

constexpr std::string_view log_target = "palavo::transcript_bus";

std::optional<std::string> trimmed_env(std::string_view name)
{
    auto value = env_utf8(name);
    if (!value)
        return std::nullopt;
    return trimmed_non_empty(*value);
}

// The map holds weak pointers, so it does not keep a file open by itself: once the last user lets
// go, the next shared_bus_file call opens the path afresh. The heap object is never deleted, so
// threads still running at exit can use it.
Guarded<std::map<fs::path, std::weak_ptr<SharedBusFile>>>& bus_files()
{
    static auto* files = new Guarded<std::map<fs::path, std::weak_ptr<SharedBusFile>>>;
    return *files;
}

Result<std::uint64_t> file_size(int fd, fs::path const& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    return std::uint64_t(st.st_size);
}

// Fills the whole buffer or fails. pread may return fewer bytes than asked for, so the loop goes
// on from offset + done; the descriptor's own position is left alone.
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
        // With a size of 100000 the first block covers 34464 to 100000 and the second 0 to 34464,
        // so the blocks meet without overlapping.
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

// The line that ends (with its "\n") at `end`: its start and its text, or
// none when it is longer than any bus line.
Result<std::optional<std::pair<std::uint64_t, std::string>>> line_before(int fd, std::uint64_t end, fs::path const& path)
{
    constexpr std::uint64_t longest = std::uint64_t(bus_read_line_limit) + 1;
    std::string block(65536, '\0');
    // The caller passes an end of at least 1, just past a newline. For the six bytes "ab",
    // newline, "cd", newline and end 6, start is 5, the search finds the newline at 2, scan
    // becomes 3, and the result is 3 with "cd".
    auto start = end - 1; // the "\n" of the line
    std::uint64_t scan = start;
    for (;;) {
        // Tested on every turn so that an overlong line is given up early instead of being read
        // back to its start. The same test after the loop catches a line whose start was found
        // only in the block that crossed the limit.
        if (start - scan > longest)
            return std::optional<std::pair<std::uint64_t, std::string>>();
        if (scan == 0)
            break;
        auto const from = scan > block.size() ? scan - block.size() : 0;
        auto const length = std::size_t(scan - from);
        TRY(read_at(fd, block.data(), length, from, path));
        auto newline = std::string_view(block.data(), length).rfind('\n');
        if (newline != std::string_view::npos) {
            scan = from + newline + 1;
            break;
        }
        scan = from;
    }
    if (start - scan > longest)
        return std::optional<std::pair<std::uint64_t, std::string>>();
    std::string line(std::size_t(start - scan), '\0');
    TRY(read_at(fd, line.data(), line.size(), scan, path));
    return std::optional(std::pair { scan, std::move(line) });
}

struct ChunkPart {
    std::string id;
    std::uint64_t part { 0 };
    std::uint64_t parts { 0 };
};

std::optional<ChunkPart> chunk_part(std::string const& line)
{
    // A plain text search spares the JSON parse for rows that cannot match. The text may also
    // occur inside an ordinary row, so the parsed schema field decides.
    if (line.find(bus_chunk_schema) == std::string::npos)
        return std::nullopt;
    auto row = ::palavo::json::parse_strict(line, { .max_bytes = line.size(), .max_depth = 64 });
    if (!row || !row->is_object())
        return std::nullopt;
    auto schema = row->find("schema");
    auto id = row->find("id");
    auto part = row->find("part");
    auto parts = row->find("parts");
    if (schema == row->end() || *schema != bus_chunk_schema || id == row->end() || !id->is_string() || part == row->end()
        || !part->is_number_unsigned() || parts == row->end() || !parts->is_number_unsigned())
        return std::nullopt;
    return ChunkPart { id->get<std::string>(), part->get<std::uint64_t>(), parts->get<std::uint64_t>() };
}

// Where the bus's whole rows end: after the last "\n", and before a chunk
// group whose last part never came (a long row cut short by a crash). Only a
// group whose parts run back in order to its first is cut; anything else is
// left for readers to refuse.
Result<std::uint64_t> end_of_whole_rows(int fd, std::uint64_t size, fs::path const& path)
{
    auto const keep = TRY(end_of_last_row(fd, size, path));
    auto end = keep;
    std::optional<ChunkPart> group;
    while (end > 0) {
        auto line = TRY(line_before(fd, end, path));
        // A line too long to examine cannot be shown to be part of an unfinished group, so the cut
        // stays at the last newline.
        if (!line)
            return keep;
        auto part = chunk_part(line->second);
        if (!part)
            return keep;
        if (!group) {
            // Parts count from 0: part 2 of 3 is the last one, as 2 + 1 >= 3, and then nothing
            // before the last newline is cut.
            if (part->parts == 0 || part->part + 1 >= part->parts)
                return keep; // the last row is whole
            group = part;
        } else if (part->id != group->id || part->parts != group->parts || part->part + 1 != group->part) {
            return keep;
        } else {
            // Walking back, the remembered part falls by one per row. If the file ends with parts
            // 0 and 1 of 3, part 1 opens the group, part 0 fits because 0 + 1 == 1, and the start
            // of part 0's row becomes the cut.
            group->part = part->part;
        }
        if (part->part == 0)
            return line->first;
        end = line->first;
    }
    return keep;
}

} // namespace

Result<std::uint64_t> quarantine_torn_tail_leased(SharedBusFile& file) { return quarantine_torn_tail_leased(file.fd.get(), file.path); }

// The caller holds the lease, or another process could append between the measuring and the cut.
// With 1000 bytes of which 900 are whole rows, 100 bytes go to a new file, the bus is cut to 900
// and 100 is returned; 0 means nothing was moved.
Result<std::uint64_t> quarantine_torn_tail_leased(int fd, fs::path const& path)
{
    auto const size = TRY(file_size(fd, path));
    auto const keep = TRY(end_of_whole_rows(fd, size, path));
    if (keep == size)
        return 0;
    auto const quarantine = fs::path(path.string() + ".torn-" + uuid_v4());
    {
        // Copied in blocks: a torn tail may be as long as the file.
        auto out = TRY(open_regular_file(quarantine, O_WRONLY | O_CREAT | O_EXCL, 0600));
        std::string block(65536, '\0');
        for (auto offset = keep; offset < size;) {
            auto const length = std::size_t(std::min<std::uint64_t>(block.size(), size - offset));
            TRY(read_at(fd, block.data(), length, offset, path));
            TRY(write_all(out.get(), std::string_view(block.data(), length)));
            offset += length;
        }
        // The copy and its directory entry are flushed before the bus is cut. In the other order a
        // crash could lose the bytes from both files.
        if (::fsync(out.get()) != 0)
            return errno_error(fmt::format("sync {}", quarantine.string()), errno);
        TRY(fsync_directory(quarantine.parent_path().empty() ? fs::path(".") : quarantine.parent_path()));
    }
    if (::ftruncate(fd, off_t(keep)) != 0)
        return errno_error(fmt::format("truncate {}", path.string()), errno);
    if (::fsync(fd) != 0)
        return errno_error(fmt::format("sync {}", path.string()), errno);
    log::warn(log_target, "transcript bus tail quarantined: {} bytes after the last whole row moved to {}", size - keep,
        log::escaped(quarantine.filename().string()));
    return size - keep;
}

namespace {

Result<void> quarantine_torn_tail(SharedBusFile& file)
{
    auto lease = TRY(GenerationLease::acquire(file.path));
    // Another process may have repaired or extended the file before we held the lease.
    TRY(quarantine_torn_tail_leased(file));
    return {};
}

} // namespace

fs::path transcript_bus_path()
{
    // The explicit path wins, then the state directory, then the configuration directory. A
    // variable that is blank after trimming counts as unset.
    if (auto path = trimmed_env("PALAVO_TRANSCRIPT_BUS_PATH"))
        return expand_tilde(*path, config::home_dir());
    if (auto state = trimmed_env("XDG_STATE_HOME"))
        return expand_tilde(*state, config::home_dir()) / "palavo" / bus_file_name;
    return config::config_dir() / bus_file_name;
}

Result<UniqueFd> open_bus_append_file(fs::path const& path)
{
    // Once the bus keeps generations its manifest names the active file: a bus
    // file gone missing is a storage fault, not a file to make anew (a new file
    // can even get the old inode number and pass for the recorded one).
    int flags = O_RDWR | O_APPEND;
    if (!TRY(path_present(generation::manifest_path(generation::absolute(path)))))
        flags |= O_CREAT;
    auto opened = open_regular_file(path, flags, 0600);
    if (!opened && opened.error().is_not_found())
        return std::unexpected(generation::invalid(fmt::format("the bus file {} is missing", path.string())));
    auto fd = TRY(std::move(opened));
    // The mode given at opening applies only to a file made then, and the umask can narrow it, so
    // an existing file gets its 0600 here.
    if (::fchmod(fd.get(), 0600) != 0)
        return errno_error(fmt::format("set the permissions of {}", path.string()), errno);
    return fd;
}

Result<std::shared_ptr<SharedBusFile>> shared_bus_file(fs::path const& path)
{
    // Lookup and opening share one guard, so two threads asking for the same path get the same
    // object and with it the same mutex. The key is the path as given: a relative and an absolute
    // spelling of one file get two objects.
    return bus_files().with([&](auto& files) -> Result<std::shared_ptr<SharedBusFile>> {
        if (auto it = files.find(path); it != files.end()) {
            if (auto live = it->second.lock())
                return live;
        }
        TRY(create_parent_directories(path, "create"));
        auto file = std::make_shared<SharedBusFile>();
        file->path = path;
        file->fd = TRY(open_bus_append_file(path));
        files[path] = file;
        return file;
    });
}

fs::path GenerationLease::lock_path(fs::path const& bus_path) { return fs::path(bus_path.string() + ".generation.lock"); }

// A flock belongs to the open file description, and each call opens the lock file anew, so holders
// exclude each other between threads as well as processes. A thread that asks again while it holds
// the lease waits on itself.
Result<GenerationLease> GenerationLease::acquire(fs::path const& bus_path)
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
    TRY(create_parent_directories(path, "create"));
    auto file = TRY(shared_bus_file(path));
    // The scan comes before the lease, so opening a bus with whole rows does not wait for another
    // process. The mutex covers both the scan and the cut.
    std::scoped_lock lock(file->mutex);
    auto const size = TRY(file_size(file->fd.get(), path));
    if (TRY(end_of_whole_rows(file->fd.get(), size, path)) != size)
        TRY(quarantine_torn_tail(*file));
    return file;
}

} // namespace palavo::presentation
