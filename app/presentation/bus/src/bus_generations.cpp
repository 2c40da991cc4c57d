/*
 * Keeps the bus as one logical byte stream cut into closed daily segments and one active file, all
 * recorded in a JSON manifest beside the bus. An append takes the file's mutex, then the lease,
 * lets prepare_append check the manifest and rotate when the local day has moved on, and writes
 * its bytes; closed segments then go to a background thread that records digests and, where the
 * storage probe can, swaps in compressed copies. Manifest changes are made under the lease by
 * replacing the file whole. A rotation is recorded as pending before its rename, so a later call
 * can finish it.
 */
#include <palavo/presentation/bus_generations.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/guarded.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_rows.h>

namespace palavo::presentation::generation {

namespace {

constexpr std::string_view log_target = "palavo::transcript_bus";
constexpr std::size_t digest_block = 65536;
// After a failed archive run, schedule_archives starts no new thread for this bus until this much
// time has passed.
constexpr auto archive_retry = std::chrono::seconds(60);

using Json = ::palavo::json::Json;

std::unexpected<Error> fail(std::string cause) { return std::unexpected(invalid(std::move(cause))); }

SystemTime now_of(Hooks const& hooks) { return hooks.clock ? hooks.clock() : std::chrono::system_clock::now(); }

// The named steps lie between durable changes, so a hook can stop the work there and leave the
// state that a later call must cope with.
void fault(Hooks const& hooks, std::string_view step)
{
    if (hooks.fault)
        hooks.fault(step);
}

// ---- the Linux probe ----------------------------------------------------

Result<FileMeta> meta_of(struct statx const& st)
{
    FileMeta meta;
    meta.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    meta.ino = st.stx_ino;
    meta.size = st.stx_size;
    meta.mtime_sec = st.stx_mtime.tv_sec;
    meta.mtime_nsec = st.stx_mtime.tv_nsec;
    meta.ctime_sec = st.stx_ctime.tv_sec;
    meta.ctime_nsec = st.stx_ctime.tv_nsec;
    meta.regular = S_ISREG(st.stx_mode);
    // Not every file system reports a creation time. Without the mask bit the field stays empty
    // rather than holding a zero that would pass for a very old file.
    if (st.stx_mask & STATX_BTIME)
        meta.birthtime = double(st.stx_btime.tv_sec) + double(st.stx_btime.tv_nsec) / 1e9;
    return meta;
}

class LinuxProbe final : public StorageProbe {
public:
    Result<FileMeta> metadata(fs::path const& path) override
    {
        struct statx st {};
        // A symbolic link is reported as itself and not as its target, so it comes out as not
        // regular, and recorded_file then refuses a link put in a segment's place.
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
            return errno_error(fmt::format("stat {}", path.string()), errno);
        return meta_of(st);
    }

    Result<FileMeta> metadata(int fd) override
    {
        struct statx st {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
            return errno_error("stat an open file", errno);
        return meta_of(st);
    }

    // The by-uuid link whose block device carries the file's device number.
    // A volume without one (tmpfs, a subvolume's anonymous device) is unknown.
    std::optional<std::string> volume_uuid(int fd) override
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return std::nullopt;
        DIR* dir = ::opendir("/dev/disk/by-uuid");
        if (!dir)
            return std::nullopt;
        std::optional<std::string> found;
        int entries = 0;
        while (auto* entry = ::readdir(dir)) {
            // The directory listing is bounded; the entries "." and ".." count towards the limit
            // too.
            if (++entries > 4096)
                break;
            std::string_view name = entry->d_name;
            if (name.empty() || name.size() > 64 || name.front() == '.')
                continue;
            struct stat device {};
            // These entries are links to devices, so the flags of 0 let fstatat follow them to the
            // block device whose number is compared.
            if (::fstatat(::dirfd(dir), entry->d_name, &device, 0) != 0 || !S_ISBLK(device.st_mode))
                continue;
            if (device.st_rdev != st.st_dev)
                continue;
            // The first entry on the right device settles the answer: a name of hex digits and
            // dashes that is not all zeros is returned in lower case, so "1234-ABCD" gives
            // "1234-abcd"; another name leaves the volume unknown.
            bool const plain = std::ranges::all_of(name, [](char c) { return std::isxdigit((unsigned char)c) || c == '-'; });
            bool const zero = std::ranges::all_of(name, [](char c) { return c == '0' || c == '-'; });
            if (plain && !zero)
                found = ascii_lower(name);
            break;
        }
        ::closedir(dir);
        return found;
    }

    std::optional<double> boot_time() override
    {
        auto text = read_file_bounded("/proc/stat", 1 << 20);
        if (!text)
            return std::nullopt;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto const end = rest.find('\n');
            auto const line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.starts_with("btime "))
                continue;
            auto const digits = trim(line.substr(6));
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The number has to fill the rest of the line: "btime 1700000000" gives 1700000000.0,
            // while trailing letters or an empty value make the boot time unknown.
            if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty())
                return double(value);
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Returning false tells compress_prepared that this storage makes no compressed copies, so
    // compress_segment leaves the file in place and records only its digest.
    Result<bool> make_compressed_copy(fs::path const&, fs::path const&) override { return false; }
    bool compressed(fs::path const&) override { return false; }
};

// Never destroyed: appends of threads that outlive static destruction still see a probe.
Guarded<std::shared_ptr<StorageProbe>>& probe_slot()
{
    static auto* slot = [] {
        auto* made = new Guarded<std::shared_ptr<StorageProbe>>;
        made->set(linux_storage_probe());
        return made;
    }();
    return *slot;
}

// ---- manifest JSON ------------------------------------------------------

Json path_json(fs::path const& path) { return path.string(); }

Json optional_text(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

Json segment_json(Segment const& s)
{
    Json out = Json::object();
    out["id"] = s.id;
    out["path"] = path_json(s.path);
    out["start"] = s.start;
    out["length"] = s.length;
    out["dev"] = s.dev;
    out["ino"] = s.ino;
    out["day"] = optional_text(s.day);
    out["compressed"] = s.compressed;
    out["sha256"] = optional_text(s.sha256);
    if (s.superseded) {
        Json copy = Json::object();
        copy["path"] = path_json(s.superseded->path);
        copy["dev"] = s.superseded->dev;
        copy["ino"] = s.superseded->ino;
        copy["length"] = s.superseded->length;
        out["superseded"] = std::move(copy);
    } else {
        out["superseded"] = nullptr;
    }
    // Gaps are written only when there are some, and segment_from reads a missing `gaps` as none,
    // so both forms mean the same.
    if (!s.gaps.empty()) {
        Json gaps = Json::array();
        for (auto const& gap : s.gaps)
            gaps.push_back(Json::array({ gap.offset, gap.length }));
        out["gaps"] = std::move(gaps);
    }
    return out;
}

// An absent key and a null are treated alike: a null pointer when the field is optional, an error
// otherwise. The pointer leads into `object`, which has to outlive it.
Result<Json const*> field(Json const& object, char const* key, bool optional = false)
{
    if (!object.is_object())
        return err(ErrorKind::corrupt, "expected an object holding `{}`", key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (optional)
            return nullptr;
        return err(ErrorKind::corrupt, "missing field `{}`", key);
    }
    return &*it;
}

Result<std::uint64_t> u64_field(Json const& object, char const* key)
{
    return ::palavo::json::integer_of<std::uint64_t>(*TRY(field(object, key)), key, "u64");
}

Result<std::string> text_field(Json const& object, char const* key)
{
    auto const* value = TRY(field(object, key));
    if (!value->is_string())
        return ::palavo::json::invalid_type(*value, fmt::format("a string for `{}`", key));
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_text_field(Json const& object, char const* key)
{
    auto const* value = TRY(field(object, key, true));
    if (!value)
        return std::optional<std::string>();
    if (!value->is_string())
        return ::palavo::json::invalid_type(*value, fmt::format("a string for `{}`", key));
    return std::optional<std::string>(value->get<std::string>());
}

Result<Segment> segment_from(Json const& value)
{
    // Reads what segment_json writes. `day`, `compressed`, `sha256`, `superseded` and `gaps` may
    // be absent or null; the remaining fields are required. Whether the path and offsets fit the
    // files on disk is checked later, in resolved.
    Segment s;
    s.id = TRY(text_field(value, "id"));
    s.path = TRY(text_field(value, "path"));
    s.start = TRY(u64_field(value, "start"));
    s.length = TRY(u64_field(value, "length"));
    s.dev = TRY(u64_field(value, "dev"));
    s.ino = TRY(u64_field(value, "ino"));
    s.day = TRY(optional_text_field(value, "day"));
    if (auto const* compressed = TRY(field(value, "compressed", true))) {
        if (!compressed->is_boolean())
            return ::palavo::json::invalid_type(*compressed, "a boolean for `compressed`");
        s.compressed = compressed->get<bool>();
    }
    s.sha256 = TRY(optional_text_field(value, "sha256"));
    if (auto const* copy = TRY(field(value, "superseded", true))) {
        RetiredCopy retired;
        retired.path = TRY(text_field(*copy, "path"));
        retired.dev = TRY(u64_field(*copy, "dev"));
        retired.ino = TRY(u64_field(*copy, "ino"));
        retired.length = TRY(u64_field(*copy, "length"));
        s.superseded = std::move(retired);
    }
    if (auto const* gaps = TRY(field(value, "gaps", true))) {
        if (!gaps->is_array())
            return ::palavo::json::invalid_type(*gaps, "an array for `gaps`");
        // Ascending, apart from each other, each inside the segment and not empty.
        std::uint64_t end = 0;
        for (auto const& pair : *gaps) {
            if (!pair.is_array() || pair.size() != 2)
                return ::palavo::json::invalid_type(pair, "an [offset, length] pair in `gaps`");
            auto const offset = TRY(::palavo::json::integer_of<std::uint64_t>(pair[0], "gaps", "u64"));
            auto const length = TRY(::palavo::json::integer_of<std::uint64_t>(pair[1], "gaps", "u64"));
            // In a segment of 100 bytes, after the gap [10, 5] the next has to start past 15, so
            // [15, 5] is refused as adjoining and [20, 80] is accepted. Testing the offset against
            // the length first keeps the subtraction from wrapping below zero.
            if (length == 0 || (!s.gaps.empty() && offset <= end) || offset > s.length || length > s.length - offset)
                return err(ErrorKind::corrupt, "segment {} has a gap at {} that does not fit", s.id, offset);
            s.gaps.push_back({ offset, length });
            end = offset + length;
        }
    }
    return s;
}

// ---- files --------------------------------------------------------------

Result<void> sync_fd(int fd, fs::path const& path)
{
    if (::fsync(fd) != 0)
        return errno_error(fmt::format("sync {}", path.string()), errno);
    return {};
}

// Whether `path` (as recorded) lies inside the events directory of the bus:
// absolute, below "<events>/", and without ".", ".." or empty components
// (the manifest records only folded paths). Plain text work: it runs for
// every segment of every append.
bool inside_prefix(std::string_view events_prefix, fs::path const& path)
{
    std::string_view const text = path.native();
    if (text.size() <= events_prefix.size() || !text.starts_with(events_prefix))
        return false;
    // Starts after the leading slash. With the prefix "/v/events/", "/v/events/day/a.jsonl"
    // passes, while "/v/events/../a" has the right prefix but fails on its "..". The loop also
    // runs with `at` equal to the size, so a trailing slash yields an empty last part and is
    // refused.
    std::size_t at = 1;
    while (at <= text.size()) {
        auto const end = std::min(text.find('/', at), text.size());
        auto const part = text.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = end + 1;
    }
    return true;
}

std::string events_prefix_of(fs::path const& bus) { return events_directory(bus).native() + "/"; }

bool inside_events(fs::path const& bus, fs::path const& path) { return inside_prefix(events_prefix_of(bus), path); }

// Device and inode numbers say which file this is, whatever its name. A rename keeps both, which
// is how a rotation stopped midway is recognised.
bool same_file(FileMeta const& meta, Segment const& segment) { return meta.dev == segment.dev && meta.ino == segment.ino; }

// The metadata of a recorded file; a missing file or anything that is not
// the regular file recorded is the storage error.
Result<FileMeta> recorded_file(fs::path const& path, std::uint64_t dev, std::uint64_t ino, std::string_view what)
{
    auto meta = storage_probe()->metadata(path);
    if (!meta) {
        if (meta.error().is_not_found())
            return fail(fmt::format("{} {} is missing", what, path.string()));
        return std::unexpected(std::move(meta).error());
    }
    if (!meta->regular || meta->dev != dev || meta->ino != ino)
        return fail(fmt::format("{} {} is not the recorded file", what, path.string()));
    return *meta;
}

// Only a missing file becomes an empty result. Other failures stay errors, so an unreadable file
// is not taken for one already removed.
Result<std::optional<FileMeta>> metadata_if_present(fs::path const& path)
{
    auto meta = storage_probe()->metadata(path);
    if (!meta) {
        if (meta.error().is_not_found())
            return std::optional<FileMeta>();
        return std::unexpected(std::move(meta).error());
    }
    return std::optional<FileMeta>(*meta);
}

Result<void> make_directories(fs::path const& directory)
{
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("create {}", directory.string()), ec.value()));
    return {};
}

std::optional<std::uint64_t> checked_end(Segment const& segment)
{
    // Adding start and length may pass the largest 64-bit value; a wrapped sum could look like a
    // valid earlier offset, so the result is then empty.
    std::uint64_t end = 0;
    if (__builtin_add_overflow(segment.start, segment.length, &end))
        return std::nullopt;
    return end;
}

// The size has to be at least 1, since size - 1 would wrap for an empty file; the callers test for
// that first.
Result<char> last_byte(int fd, std::uint64_t size, fs::path const& path)
{
    char last = 0;
    for (;;) {
        auto n = ::pread(fd, &last, 1, off_t(size - 1));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_error(fmt::format("read {}", path.string()), errno);
        if (n == 0)
            return fail(fmt::format("{} ended early", path.string()));
        return last;
    }
}

// A ".hot" file left in a day directory by a rotation that stopped before it
// recorded the file, or a retention rewrite (".retained.jsonl") that stopped
// before the manifest named it: while the lease is held no rotation or
// rewrite records one, so only those the manifest names are anyone's.
void remove_stray_hot_files(fs::path const& directory, Manifest const& manifest)
{
    // The pending rotation's next file still bears its ".hot" name, so it has to be spared along
    // with the closed segments: removing it would leave finish_pending with nothing to rename.
    auto const recorded = [&](fs::path const& path) {
        return (manifest.pending && manifest.pending->next.path == path)
            || std::ranges::any_of(manifest.segments, [&](Segment const& s) { return s.path == path; });
    };
    std::error_code ec;
    for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto const name = it->path().filename().string();
        if ((!name.ends_with(".hot") && !name.ends_with(retained_suffix)) || !it->is_regular_file(ec) || it->is_symlink(ec)
            || recorded(it->path()))
            continue;
        if (::unlink(it->path().c_str()) == 0)
            log::info(log_target, "transcript bus: removed an unfinished rotation's or rewrite's file {}", log::escaped(name));
    }
}

Result<UniqueFd> open_for_reading(fs::path const& path) { return open_regular_file(path, O_RDONLY); }

// A directory of the bus's own storage: a link in its place would put closed
// segments (hard links of transcripts) wherever it points.
Result<void> require_own_directory(fs::path const& directory)
{
    struct stat st {};
    // lstat looks at the entry itself, so a link to a directory fails the test below. A missing
    // directory passes, as a bus that has never rotated has none; prepare_append checks the day
    // directory again once it has made it.
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return errno_error(fmt::format("stat {}", directory.string()), errno);
    }
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("{} is not a directory of the bus's own", directory.string()));
    return {};
}

// Once per bus and process: it lists directories.
void remove_crash_litter_once(fs::path const& bus, Manifest const& manifest)
{
    static auto* swept = new Guarded<std::set<fs::path>>;
    // The bus is marked before the sweep runs, so only the first caller in the process sweeps, and
    // a sweep that got only partway is not repeated.
    if (swept->with([&](auto& buses) { return buses.insert(bus).second; }))
        remove_crash_litter(bus, manifest);
}

} // namespace

// Runs while the lease is held: without it, a temporary manifest or a ".hot" file could belong to
// a writer still at work. Failures are passed over, as a leftover file does no harm to the stream.
void remove_crash_litter(fs::path const& bus, Manifest const& manifest)
{
    constexpr int most_entries = 65536;
    // For a bus "/v/b.jsonl" the manifest is "b.jsonl.generations.json" and the prefix
    // "b.jsonl.generations.". The length test then wants 36 characters of UUID and the 4 of
    // ".tmp", so files with other endings or lengths are left alone.
    auto const prefix = manifest_path(bus).stem().string() + ".";
    std::error_code ec;
    int entries = 0;
    for (auto it = fs::directory_iterator(bus.parent_path(), ec); !ec && it != fs::directory_iterator() && ++entries <= most_entries;
         it.increment(ec)) {
        auto const name = it->path().filename().string();
        // "<bus>.generations.<uuid>.tmp"
        if (name.size() != prefix.size() + 36 + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")
            || !it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        if (::unlink(it->path().c_str()) == 0)
            log::info(log_target, "transcript bus: removed an unfinished manifest write {}", log::escaped(name));
    }
    auto const events = events_directory(bus);
    if (!require_own_directory(events))
        return;
    entries = 0;
    for (auto it = fs::directory_iterator(events, ec); !ec && it != fs::directory_iterator() && ++entries <= most_entries;
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            remove_stray_hot_files(it->path(), manifest);
    }
}

namespace {

// The descriptor made to hold the active segment's file: another process may
// have rotated the bus since it was opened.
Result<void> hold_active(fs::path const& bus, UniqueFd& fd, Segment const& active)
{
    auto probe = storage_probe();
    // The descriptor may still lead to a file that has since become a closed segment; writing
    // there would change recorded bytes. Reopening by the bus name and comparing again settles it,
    // and a second mismatch is an error.
    if (same_file(TRY(probe->metadata(fd.get())), active))
        return {};
    fd = TRY(open_bus_append_file(bus));
    if (!same_file(TRY(probe->metadata(fd.get())), active))
        return fail(fmt::format("{} is not the recorded active segment", bus.string()));
    return {};
}

// A row torn by a killed writer moves aside; returns the file's size after.
Result<std::uint64_t> without_torn_tail(fs::path const& bus, int fd)
{
    auto probe = storage_probe();
    auto size = TRY(probe->metadata(fd)).size;
    // One byte tells whether the file ends in a newline, so the backward scan and the copying run
    // only when it does not. The size is read again afterwards because the file has been cut.
    if (size > 0 && TRY(last_byte(fd, size, bus)) != '\n') {
        TRY(quarantine_torn_tail_leased(fd, bus));
        size = TRY(probe->metadata(fd)).size;
    }
    return size;
}

// The manifest as this process last resolved it for an append, kept with
// the identity of the manifest file it was read from. Every manifest change
// replaces that file, so while the identity holds only the active file needs
// a fresh look: an append touches no closed segment, and readers still check
// every one. This keeps an append's cost apart from the number of segments.
using ResolvedForAppend = Guarded<std::map<fs::path, std::pair<SourceIdentity, std::shared_ptr<Manifest const>>>>;

ResolvedForAppend& resolved_for_append()
{
    static auto* cache = new ResolvedForAppend;
    return *cache;
}

std::shared_ptr<Manifest const> resolved_before(fs::path const& bus)
{
    // The identity comes from the manifest's metadata alone, without opening or parsing it. A null
    // result sends prepare_append down its full path, so a failed lookup costs time but does not
    // fail the append.
    auto meta = storage_probe()->metadata(manifest_path(bus));
    if (!meta || !meta->regular)
        return nullptr;
    return resolved_for_append().with([&](auto& last) -> std::shared_ptr<Manifest const> {
        auto it = last.find(bus);
        if (it == last.end() || it->second.first != meta->identity())
            return nullptr;
        return it->second.second;
    });
}

void remember_resolved(fs::path const& bus, Manifest const& manifest)
{
    auto meta = storage_probe()->metadata(manifest_path(bus));
    if (!meta || !meta->regular)
        return;
    auto resolved = std::make_shared<Manifest const>(manifest);
    resolved_for_append().with([&](auto& last) {
        // A simple bound on the number of buses remembered. Clearing the map costs those buses one
        // full check at their next append.
        if (last.size() >= 64)
            last.clear();
        last[bus] = { meta->identity(), std::move(resolved) };
    });
}

// The closed segment's id for the archive thread; a segment adopted without
// a day is never archived.
std::optional<std::string> archive_id_of(Segment const& closed)
{
    if (!closed.day)
        return std::nullopt;
    return closed.id;
}

// Finishes a rotation a crash stopped after recording it: the bus is still
// the closed segment's file, and nothing has been appended to it since.
Result<std::optional<std::string>> finish_pending(fs::path const& bus, UniqueFd& fd, Manifest& m)
{
    // A copy, because `pc` and `pn` refer into it and are still used after m.pending is reset
    // below.
    auto const pending = *m.pending;
    auto const& pc = pending.closed;
    auto const size = TRY(storage_probe()->metadata(fd.get())).size;
    // The active file must be the very one the record closes, at the recorded length. Had rows
    // been added since, the archive link would hold more bytes than the record says and the next
    // segment's start would be wrong.
    bool const same_closed = pc.id == m.active.id && pc.start == m.active.start && pc.length == size && pc.dev == m.active.dev
        && pc.ino == m.active.ino;
    if (!same_closed)
        return fail("the pending rotation closes another segment");
    auto const day_dir = events_directory(bus) / pc.day.value_or("undated");
    TRY(require_own_directory(day_dir));
    if (pc.path != day_dir / (pc.id + ".jsonl"))
        return fail("the pending rotation's archive lies elsewhere");
    auto const linked = TRY(recorded_file(pc.path, pc.dev, pc.ino, "archive link"));
    if (linked.size != pc.length)
        return fail(fmt::format("{} is not the closed segment's {} bytes", pc.path.string(), pc.length));
    auto const& pn = pending.next;
    if (!inside_events(bus, pn.path))
        return fail("the pending active file lies outside the events directory");
    auto const next_meta = TRY(recorded_file(pn.path, pn.dev, pn.ino, "pending active file"));
    auto const end = checked_end(pc);
    // The next segment has to begin where the closed one ends: with a closed start of 500 and
    // length of 300, the pending file is empty and starts at 800.
    if (next_meta.size != 0 || !end || pn.start != *end)
        return fail("the pending active file is not an empty file at the closed segment's end");
    // Opened under its ".hot" name before the rename. The descriptor follows the file, so it is
    // the bus's descriptor once the rename has given the file the bus's name.
    auto next_fd = TRY(open_regular_file(pn.path, O_RDWR | O_APPEND));
    if (::rename(pn.path.c_str(), bus.c_str()) != 0)
        return errno_error(fmt::format("rename {} to {}", pn.path.string(), bus.string()), errno);
    // The rename is flushed before the manifest drops the pending record. A crash in between
    // leaves the record in place, and resolved then sees that the bus is already the next file.
    TRY(fsync_directory(bus.parent_path()));
    fd = std::move(next_fd);
    m.segments.push_back(pc);
    m.active = pn;
    m.active.path = bus;
    m.pending.reset();
    TRY(write_manifest(bus, m));
    remove_stray_hot_files(day_dir, m);
    return archive_id_of(pc);
}


// The manifest parsed from its text, kept per manifest path for the next
// read of the same text: an append reads the manifest each time, and its
// text changes only at a rotation or an archive.
Result<Manifest> parsed_manifest(fs::path const& path, std::string text)
{
    // The text is the key's second half: a changed manifest differs in its text and is parsed
    // again. Callers get their own copy, so changing it does not touch the cached one.
    static auto* cache = new Guarded<std::map<fs::path, std::pair<std::string, Manifest>>>;
    auto cached = cache->with([&](auto& last) -> std::optional<Manifest> {
        if (auto it = last.find(path); it != last.end() && it->second.first == text)
            return it->second.second;
        return std::nullopt;
    });
    if (cached)
        return std::move(*cached);
    auto manifest = TRY(manifest_from_json(text));
    cache->with([&](auto& last) {
        if (last.size() >= 64)
            last.clear();
        last[path] = { std::move(text), manifest };
    });
    return manifest;
}

// ---- archiving ----------------------------------------------------------

struct ArchiveWork {
    // Ids waiting for the archive thread. The thread takes the whole set at once and puts failed
    // ones back; a set keeps an id queued twice from being worked on twice.
    std::set<std::string> queued_ids;
    std::optional<SystemTime> retry_after;
    // Set under the mutex when a thread starts and cleared by that thread as it ends, so one
    // thread at a time works on a bus in this process.
    bool running { false };
    pid_t runner { 0 }; // the process whose thread runs: a forked child has none
    // Whether the manifest has been searched once for closed segments that an earlier process left
    // unarchived.
    bool primed { false };
    Hooks hooks;
};

struct Archiving {
    std::mutex mutex;
    // Signalled when a thread clears `running`; both wait_for_archives and the exit handler wait
    // on it.
    std::condition_variable idle;
    std::map<fs::path, ArchiveWork> work;
    bool exiting { false }; // the process is ending: no new archive work starts
};

Archiving& archiving()
{
    static auto* state = new Archiving;
    return *state;
}

// At exit the archive threads stop after the segment each is on and are
// waited for: a thread still running while the process tears down its
// libraries (the random generator first) would crash a writer whose rows have
// landed. What is left stays unarchived in the manifest, where the next
// process's first append finds it.
void stop_archives_at_exit()
{
    auto& state = archiving();
    std::unique_lock lock(state.mutex);
    state.exiting = true;
    // A forked child inherits the map with `running` still set but not the thread. Comparing the
    // process id keeps it from waiting for a thread that does not exist there.
    auto const self = ::getpid();
    state.idle.wait(lock, [&] {
        return std::ranges::none_of(state.work, [&](auto const& entry) { return entry.second.running && entry.second.runner == self; });
    });
}

// Registered after the cryptographic library has initialised (it registers
// its own clean-up then), so it runs before that clean-up.
void stop_archives_before_exit()
{
    // The static makes the registration happen once. Exit handlers run in the reverse order of
    // registration, so the random number call has to come first for the library's own handler to
    // run last.
    static bool const registered = [] {
        (void)random_u64();
        return std::atexit(stop_archives_at_exit) == 0;
    }();
    (void)registered;
}

void archive_thread(fs::path bus)
{
    auto& state = archiving();
    for (;;) {
        std::set<std::string> ids;
        Hooks hooks;
        {
            std::unique_lock lock(state.mutex);
            auto& work = state.work[bus];
            if (work.queued_ids.empty() || state.exiting) {
                // The thread's random generator goes before anyone learns the
                // work is done: a waiter may end the process at once.
                lock.unlock();
                release_thread_crypto_state();
                lock.lock();
                // Asked again because the mutex was released for the clean-up, and an id may have
                // been queued meanwhile. schedule_archives saw `running` still set and started no
                // thread, so this one has to go on with it.
                if (work.queued_ids.empty() || state.exiting) {
                    work.running = false;
                    state.idle.notify_all();
                    return;
                }
            }
            // The queue is emptied under the lock and worked through without it, so appends can
            // queue more ids during a long compression.
            ids.swap(work.queued_ids);
            hooks = work.hooks;
        }
        std::set<std::string> failed;
        std::string first_error;
        for (auto const& id : ids) {
            {
                std::scoped_lock lock(state.mutex);
                // Ids not reached when the process is ending are dropped from memory only; their
                // segments still lack a digest in the manifest, which is what the next process
                // looks for.
                if (state.exiting)
                    break;
            }
            auto done = compress_segment(bus, id, hooks);
            if (!done) {
                failed.insert(id);
                if (first_error.empty())
                    first_error = done.error().to_string();
            }
        }
        if (failed.empty())
            continue;
        log::warn(log_target, "bus archive compression unavailable; original generations retained: {}", log::escaped(first_error));
        release_thread_crypto_state();
        std::scoped_lock lock(state.mutex);
        auto& work = state.work[bus];
        work.queued_ids.merge(failed);
        // If a run fails at 12:00:00, the ids stay queued and no new thread starts before
        // 12:01:00. This thread ends rather than sleeps; a later schedule_archives call starts the
        // next one.
        work.retry_after = now_of(hooks) + archive_retry;
        work.running = false;
        state.idle.notify_all();
        return;
    }
}

Result<SourceIdentity> identity_of_path(fs::path const& path)
{
    return TRY(storage_probe()->metadata(path)).identity();
}

// The closed, dated segment `id` of a viewed manifest.
Result<std::pair<Manifest, std::size_t>> find_closed(fs::path const& bus, std::string const& id)
{
    // Viewed without the lease, so the result is a snapshot: compress_segment has to look the
    // segment up again under the lease before it records anything.
    auto manifest = TRY(view(bus));
    if (!manifest)
        return fail(fmt::format("{} has no manifest", bus.string()));
    for (std::size_t i = 0; i < manifest->segments.size(); ++i) {
        if (manifest->segments[i].id == id && manifest->segments[i].day)
            return std::pair { std::move(*manifest), i };
    }
    return fail(fmt::format("no closed segment {}", id));
}

// ---- device-number recovery ----------------------------------------------

// Creation time when known, else the modification time: what says when a
// file came to be.
double made_at(FileMeta const& meta)
{
    return meta.birthtime.value_or(double(meta.mtime_sec) + double(meta.mtime_nsec) / 1e9);
}

bool predates(FileMeta const& meta, double boot)
{
    auto const mtime = double(meta.mtime_sec) + double(meta.mtime_nsec) / 1e9;
    auto const ctime = double(meta.ctime_sec) + double(meta.ctime_nsec) / 1e9;
    // All three times must lie before the boot. With a boot at 1000, a file made at 900 and
    // modified at 950 whose ctime is 1005 fails: something about it was changed since the machine
    // started.
    return made_at(meta) < boot && mtime < boot && ctime < boot;
}

} // namespace

// ---- public -------------------------------------------------------------

std::shared_ptr<StorageProbe> linux_storage_probe()
{
    static auto probe = std::make_shared<LinuxProbe>();
    return probe;
}

// Hands out a shared pointer, so a probe replaced by install_storage_probe in the middle of an
// operation stays alive until that operation lets go of it.
std::shared_ptr<StorageProbe> storage_probe() { return probe_slot().get(); }

// Returns the probe that was installed before, so the caller can put it back later. Passing null
// restores the Linux probe, which keeps the slot from ever being empty.
std::shared_ptr<StorageProbe> install_storage_probe(std::shared_ptr<StorageProbe> probe)
{
    return probe_slot().with([&](std::shared_ptr<StorageProbe>& installed) {
        std::swap(installed, probe);
        if (!installed)
            installed = linux_storage_probe();
        return probe;
    });
}

// 7 March 2024 gives "2024_0307". Year, month and day have fixed widths and come in that order, so
// comparing two days as text compares them as dates, which prepare_append relies on.
std::string local_day(SystemTime time)
{
    auto const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:04}_{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Folds the path as text, without asking the file system: "/a/./b/../c" becomes "/a/c", and a ".."
// at the root is dropped. Links are not followed. If the working directory cannot be read, a
// relative path stays relative.
fs::path absolute(fs::path const& path)
{
    fs::path full = path;
    if (path.is_relative()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        full = ec ? path : cwd / path;
    }
    fs::path folded;
    for (auto const& part : full) {
        if (part == "." || part.empty())
            continue;
        if (part == "..") {
            if (folded.has_relative_path())
                folded = folded.parent_path();
            continue;
        }
        folded /= part;
    }
    return folded;
}

fs::path manifest_path(fs::path const& bus) { return fs::path(generation::absolute(bus).string() + ".generations.json"); }

fs::path events_directory(fs::path const& bus) { return generation::absolute(bus).parent_path() / "events"; }

// Gives storage faults one kind and one leading message, whichever check found them, so callers
// can tell them from plain I/O errors.
Error invalid(std::string cause) { return Error(std::move(cause), ErrorKind::corrupt).context(std::string(bus_storage_error)); }

std::string to_json(Manifest const& m)
{
    Json out = Json::object();
    out["schema"] = manifest_schema;
    out["root"] = path_json(m.root);
    out["stream_id"] = m.stream_id;
    out["stream_inode"] = m.stream_inode;
    out["stream_dev"] = m.stream_dev;
    // An unknown creation time is written as null while an unknown volume is left out altogether;
    // the reader takes either form as not known.
    out["stream_birthtime"] = m.stream_birthtime ? Json(*m.stream_birthtime) : Json(nullptr);
    if (m.volume_uuid)
        out["volume_uuid"] = *m.volume_uuid;
    Json segments = Json::array();
    for (auto const& s : m.segments)
        segments.push_back(segment_json(s));
    out["segments"] = std::move(segments);
    out["active"] = segment_json(m.active);
    if (m.pending) {
        Json pending = Json::object();
        pending["closed"] = segment_json(m.pending->closed);
        pending["next"] = segment_json(m.pending->next);
        out["pending"] = std::move(pending);
    } else {
        out["pending"] = nullptr;
    }
    // The strict handler refuses text that is not valid UTF-8 instead of replacing the bad bytes.
    // A path altered that way would no longer name its file.
    return out.dump(-1, ' ', false, Json::error_handler_t::strict);
}

Result<Manifest> manifest_from_json(std::string_view text)
{
    auto parsed = ::palavo::json::parse_strict(text, { .max_bytes = manifest_read_limit, .max_depth = 16, .kind = ErrorKind::corrupt });
    if (!parsed)
        return fail(fmt::format("the manifest does not parse: {}", parsed.error().to_string()));
    // The reading sits in a lambda so that a failure of one field, at whatever depth, leaves
    // through one place and is wrapped as a storage error below.
    auto read = [&]() -> Result<Manifest> {
        Json const& value = *parsed;
        if (TRY(text_field(value, "schema")) != manifest_schema)
            return err(ErrorKind::corrupt, "schema is not {}", manifest_schema);
        Manifest m;
        m.root = TRY(text_field(value, "root"));
        m.stream_id = TRY(text_field(value, "stream_id"));
        m.stream_inode = TRY(u64_field(value, "stream_inode"));
        m.stream_dev = TRY(u64_field(value, "stream_dev"));
        if (auto const* birth = TRY(field(value, "stream_birthtime", true)))
            m.stream_birthtime = TRY(::palavo::json::f64_of(*birth, "stream_birthtime"));
        m.volume_uuid = TRY(optional_text_field(value, "volume_uuid"));
        if (auto const* segments = TRY(field(value, "segments", true))) {
            if (!segments->is_array())
                return ::palavo::json::invalid_type(*segments, "a sequence for `segments`");
            for (auto const& s : *segments)
                m.segments.push_back(TRY(with_context(segment_from(s), "segments")));
        }
        m.active = TRY(with_context(segment_from(*TRY(field(value, "active"))), "active"));
        if (auto const* pending = TRY(field(value, "pending", true))) {
            Pending p;
            p.closed = TRY(with_context(segment_from(*TRY(field(*pending, "closed"))), "pending.closed"));
            p.next = TRY(with_context(segment_from(*TRY(field(*pending, "next"))), "pending.next"));
            m.pending = std::move(p);
        }
        return m;
    };
    auto manifest = read();
    if (!manifest)
        return fail(fmt::format("the manifest is not one: {}", manifest.error().to_string()));
    return manifest;
}

// Takes length, device and inode from the file as it is now, so the file must already exist. The
// caller supplies the start, which only the segment before it can tell.
Result<Segment> new_segment(fs::path const& path, std::uint64_t start, std::optional<std::string> day)
{
    auto const meta = TRY(storage_probe()->metadata(path));
    Segment s;
    s.id = uuid_v4();
    s.path = generation::absolute(path);
    s.start = start;
    s.length = meta.size;
    s.dev = meta.dev;
    s.ino = meta.ino;
    s.day = std::move(day);
    return s;
}

Result<std::pair<std::uint64_t, std::string>> digest_file(fs::path const& path)
{
    auto fd = TRY(open_for_reading(path));
    return digest_fd(fd.get(), path);
}

// Reads from the descriptor's current position, up to `limit` bytes; a limit of 100000 takes reads
// of at most 65536 and 34464. A file that ends earlier is no error here, so callers compare the
// returned length with the one they expect.
Result<std::pair<std::uint64_t, std::string>> digest_fd(int fd, fs::path const& name, std::uint64_t limit)
{
    Sha256 hash;
    std::string block(digest_block, '\0');
    std::uint64_t length = 0;
    while (length < limit) {
        auto const want = std::size_t(std::min<std::uint64_t>(block.size(), limit - length));
        auto n = ::read(fd, block.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_error(fmt::format("read {}", name.string()), errno);
        if (n == 0)
            break;
        hash.update(std::string_view(block.data(), std::size_t(n)));
        length += std::uint64_t(n);
    }
    return std::pair { length, to_hex(hash.finish()) };
}

Result<std::optional<Manifest>> read_manifest(fs::path const& bus)
{
    auto const path = manifest_path(bus);
    auto fd = open_for_reading(path);
    if (!fd) {
        // No manifest is an ordinary state, a bus that has not started keeping generations, and
        // gives an empty result. A manifest that is there but cannot be used is always an error,
        // so it is not mistaken for a new bus and overwritten.
        if (fd.error().is_not_found())
            return std::optional<Manifest>();
        if (fd.error().is(ErrorKind::invalid_argument))
            return fail(fmt::format("{} is not a regular file", path.string()));
        return std::unexpected(std::move(fd).error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    if (std::uint64_t(st.st_size) > manifest_read_limit)
        return fail(fmt::format("{} is larger than {} bytes", path.string(), manifest_read_limit));
    // The size was checked above, but the bounded read still guards against a file that differs
    // from what fstat reported by the time it is read.
    auto text = read_fd_bounded(fd->get(), manifest_read_limit, path.string());
    if (!text) {
        if (text.error().is(ErrorKind::too_large))
            return fail(fmt::format("{} is larger than {} bytes", path.string(), manifest_read_limit));
        return std::unexpected(std::move(text).error());
    }
    auto manifest = TRY(parsed_manifest(path, std::move(*text)));
    // The manifest records its own bus path. One copied or moved along with its directory would
    // point at segments elsewhere, so it is refused.
    if (manifest.root != generation::absolute(bus))
        return fail(fmt::format("the manifest belongs to {}", manifest.root.string()));
    return std::optional<Manifest>(std::move(manifest));
}

// Checks a manifest against the files on disk and returns it brought up to date in memory; nothing
// is written. A pending rotation whose rename has happened comes back finished, one whose rename
// has not comes back still pending, and the caller has to deal with both. The argument is a copy,
// so callers can compare it with what was stored.
Result<Manifest> resolved(fs::path const& bus_path, Manifest m)
{
    auto const bus = generation::absolute(bus_path);
    auto bus_meta = storage_probe()->metadata(bus);
    if (!bus_meta) {
        if (bus_meta.error().is_not_found())
            return fail(fmt::format("the bus file {} is missing", bus.string()));
        return std::unexpected(std::move(bus_meta).error());
    }
    if (m.pending) {
        if (same_file(*bus_meta, m.pending->next)) {
            // The rename had happened: the rotation finished but for its record.
            m.segments.push_back(std::move(m.pending->closed));
            m.active = std::move(m.pending->next);
            m.active.path = bus;
            m.pending.reset();
        } else if (!same_file(*bus_meta, m.active)) {
            return fail(fmt::format("{} is neither the active nor the pending segment", bus.string()));
        }
    }
    // The segments must join without holes or overlaps. With segments of 500 and 300 bytes, the
    // starts have to be 0 and 500 and the active segment's 800; an active file of 200 bytes then
    // ends the stream at 1000.
    std::uint64_t offset = 0;
    auto const events_prefix = events_prefix_of(bus);
    if (!m.segments.empty())
        TRY(require_own_directory(events_directory(bus)));
    for (auto const& s : m.segments) {
        if (s.start != offset)
            return fail(fmt::format("segment {} starts at {}, not {}", s.id, s.start, offset));
        auto const end = checked_end(s);
        if (!end)
            return fail(fmt::format("segment {} ends past the largest offset", s.id));
        if (!inside_prefix(events_prefix, s.path))
            return fail(fmt::format("segment {} lies outside the events directory", s.id));
        auto const meta = TRY(recorded_file(s.path, s.dev, s.ino, "segment"));
        // The logical length counts towards the offsets, but the file's size is held against
        // stored(), since a segment with gaps has the two apart.
        if (meta.size != s.stored())
            return fail(fmt::format("segment {} holds {} bytes, not {}", s.path.string(), meta.size, s.stored()));
        offset = *end;
    }
    if (m.active.start != offset)
        return fail(fmt::format("the active segment starts at {}, not {}", m.active.start, offset));
    if (!bus_meta->regular || !same_file(*bus_meta, m.active))
        return fail(fmt::format("{} is not the recorded active segment", bus.string()));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, bus_meta->size, &end))
        return fail("the active segment ends past the largest offset");
    m.active.path = bus;
    // The length kept in the manifest for the active segment goes out of date with the next
    // append, so the size on disk replaces it here.
    m.active.length = bus_meta->size;
    return m;
}

Result<std::optional<Manifest>> view(fs::path const& bus)
{
    auto manifest = TRY(read_manifest(bus));
    if (!manifest)
        return manifest;
    return std::optional<Manifest>(TRY(resolved(bus, std::move(*manifest))));
}

// Called with the lease held, since two writers replacing the manifest in turn would lose one of
// the changes. Readers without the lease see either the old file or the new one, because the
// replacement is atomic.
Result<void> write_manifest(fs::path const& bus, Manifest const& manifest)
{
    auto const path = manifest_path(bus);
    // "<bus>.generations.<uuid>.tmp": the last extension replaced.
    auto temp = path.stem().string() + "." + uuid_v4() + ".tmp";
    return replace_file_atomic(path, to_json(manifest), { .mode = 0600, .temp_name = std::move(temp), .exact_mode = true });
}

// Makes `fd` ready for one append and returns the id of a segment closed on the way, if it should
// be archived. The caller holds the file's mutex and the lease; `fd` may be replaced by another
// descriptor, so a number taken from it earlier must not be used afterwards.
Result<std::optional<std::string>> prepare_append(fs::path const& bus_path, UniqueFd& fd, Hooks const& hooks)
{
    auto const bus = generation::absolute(bus_path);
    auto probe = storage_probe();
    // With no manifest this makes a new bus file. With one, open_bus_append_file does not create
    // it and the append fails as a storage error.
    if (!TRY(path_present(bus)))
        fd = TRY(open_bus_append_file(bus));
    auto const today = local_day(now_of(hooks));
    TRY(require_own_directory(events_directory(bus)));

    // The common append: nothing changed since this process's last one, and
    // the day has not moved on.
    if (auto const known = resolved_before(bus); known && !known->pending && known->active.day && *known->active.day >= today) {
        // The manifest is known to be unchanged, but the name could still have been given to
        // another file, so the bus itself is looked at before the remembered record is believed.
        auto const bus_meta = probe->metadata(bus);
        if (bus_meta && bus_meta->regular && same_file(*bus_meta, known->active)) {
            TRY(hold_active(bus, fd, known->active));
            TRY(without_torn_tail(bus, fd.get()));
            return std::optional<std::string>();
        }
    }

    auto stored = TRY(read_manifest(bus));
    std::optional<Manifest> manifest;
    if (stored) {
        auto checked = resolved(bus, *stored);
        if (!checked) {
            // The mismatch may come only from the volume having a new device number. Recovery
            // either rebinds the record or fails with its own reason; after it the manifest is
            // read and resolved anew, as it may have been rewritten.
            TRY(recover_device_number_leased(bus));
            stored = TRY(read_manifest(bus));
            if (!stored)
                return fail(fmt::format("the manifest of {} vanished", bus.string()));
            checked = TRY(resolved(bus, *stored));
        }
        manifest = std::move(*checked);
        // The stored record was pending and the resolved one is not: the rename had happened but
        // the process stopped before recording it. The finished state is written now, before rows
        // follow.
        if (stored->pending && !manifest->pending)
            TRY(write_manifest(bus, *manifest));
    } else {
        // The file at the bus path, not the descriptor's: a descriptor opened
        // before another process replaced the bus holds a file no longer there.
        auto const meta = TRY(probe->metadata(bus));
        if (!meta.regular)
            return fail(fmt::format("{} is not a regular file", bus.string()));
        if (auto const held = TRY(probe->metadata(fd.get())); held.dev != meta.dev || held.ino != meta.ino)
            fd = TRY(open_bus_append_file(bus));
        Manifest m;
        m.root = bus;
        m.stream_id = uuid_v4();
        m.stream_inode = meta.ino;
        m.stream_dev = meta.dev;
        m.stream_birthtime = meta.birthtime;
        m.volume_uuid = probe->volume_uuid(fd.get());
        m.active.id = uuid_v4();
        m.active.path = bus;
        m.active.length = meta.size;
        m.active.dev = meta.dev;
        m.active.ino = meta.ino;
        // An empty bus starts as today's segment. One that already has rows gets no day, so this
        // same call goes on to the rotation and closes it into "undated", and archive_id_of keeps
        // it from being archived.
        if (meta.size == 0)
            m.active.day = today;
        TRY(write_manifest(bus, m));
        manifest = std::move(m);
    }
    auto& m = *manifest;
    remove_crash_litter_once(bus, m);
    // Done after the manifest writes above, so the identity remembered is that of the file now in
    // place. A rotation further down replaces the manifest again, and the next append then takes
    // the full path.
    remember_resolved(bus, m);

    TRY(hold_active(bus, fd, m.active));
    // A rotation a crash interrupted is finished before anything is appended:
    // a row added to the closed file now would make its record false.
    if (m.pending)
        return finish_pending(bus, fd, m);

    // A torn row moves aside before anything else looks at the tail (content
    // adopted from before the manifest is left as it is).
    auto const size = stored ? TRY(without_torn_tail(bus, fd.get())) : TRY(probe->metadata(fd.get())).size;
    // The stream only ever moves to a later day: a writer whose local date is
    // earlier (another time zone, a clock stepped back) appends to the newer segment.
    if (m.active.day && *m.active.day >= today)
        return std::optional<std::string>();

    // A closed segment has to end on a whole row, because the next segment starts a new file and a
    // row is not carried over. An empty file has no last byte to look at.
    if (size > 0 && TRY(last_byte(fd.get(), size, bus)) != '\n')
        return fail(fmt::format("{} does not end with a whole row", bus.string()));
    Segment closed = m.active;
    closed.length = size;
    auto const day_dir = events_directory(bus) / closed.day.value_or("undated");
    TRY(make_directories(day_dir));
    TRY(require_own_directory(day_dir));
    // The archive is named after the segment's id, so repeating a stopped rotation arrives at the
    // same name and accepts the existing link. The ".hot" file gets a fresh name each time, and a
    // leftover one is swept away later.
    auto const archive = day_dir / (closed.id + ".jsonl");
    auto const hot = day_dir / (uuid_v4() + ".hot");
    auto hot_fd = TRY(open_regular_file(hot, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600));
    TRY(sync_fd(hot_fd.get(), hot));
    // The rows must be on disk before the manifest records them as a closed segment of fixed
    // length.
    TRY(sync_fd(fd.get(), bus));

    // The link is made by name: the name must still hold the closed file.
    TRY(recorded_file(bus, closed.dev, closed.ino, "the bus file"));
    if (::link(bus.c_str(), archive.c_str()) != 0 && errno != EEXIST)
        return errno_error(fmt::format("link {} to {}", bus.string(), archive.string()), errno);
    // Either this link or one an earlier, stopped rotation of this segment made.
    auto const linked = TRY(recorded_file(archive, closed.dev, closed.ino, "archive link"));
    // The link shares the inode with the bus, so a different size here means that the bus grew or
    // shrank after it was measured.
    if (linked.size != closed.length)
        return fail(fmt::format("{} is not the closed segment's {} bytes", archive.string(), closed.length));
    TRY(fsync_directory(day_dir));
    fault(hooks, "linked");
    closed.path = archive;
    auto const end = checked_end(closed);
    if (!end)
        return fail("the closed segment ends past the largest offset");
    auto next = TRY(new_segment(hot, *end, today));
    // The turning point of the rotation. A stop before the rename leaves the bus matching
    // `closed`, and finish_pending carries on; a stop after it leaves the bus matching `next`, and
    // resolved carries on. Without this record, a renamed bus would match nothing in the manifest.
    m.pending = Pending { closed, next };
    TRY(write_manifest(bus, m));
    fault(hooks, "pending");
    if (::rename(hot.c_str(), bus.c_str()) != 0)
        return errno_error(fmt::format("rename {} to {}", hot.string(), bus.string()), errno);
    TRY(fsync_directory(bus.parent_path()));
    fault(hooks, "renamed");
    // The descriptor was opened under the ".hot" name and follows the file through the rename, so
    // the append that comes next goes into the new active file.
    fd = std::move(hot_fd);
    m.segments.push_back(std::move(closed));
    m.active = std::move(next);
    m.active.path = bus;
    m.pending.reset();
    TRY(write_manifest(bus, m));
    remove_stray_hot_files(day_dir, m);
    return archive_id_of(m.segments.back());
}

// Writes `bytes` as one unit: they land in full, or the file is cut back to its earlier size. The
// mutex is taken before the lease, and both are held through the write so that other writers
// cannot put rows in between.
Result<void> append(SharedBusFile& file, std::string_view bytes, Hooks const& hooks, Durability durability)
{
    std::optional<std::string> archive_id;
    {
        std::scoped_lock lock(file.mutex);
        auto lease = TRY(Lease::acquire(generation::absolute(file.path)));
        // A row torn by a killed writer has been moved aside by now.
        archive_id = TRY(prepare_append(file.path, file.fd, hooks));
        struct stat st {};
        // Measured after prepare_append, which may have cut the file or exchanged it; a size taken
        // earlier could make the cut after a failed write remove good rows or leave half a row.
        if (::fstat(file.fd.get(), &st) != 0)
            return errno_error(fmt::format("stat {}", file.path.string()), errno);
        auto written = ::palavo::write_all(file.fd.get(), bytes);
        if (!written) {
            // No half row stays behind for the next writer to follow.
            if (::ftruncate(file.fd.get(), st.st_size) != 0)
                log::warn(log_target, "transcript bus: a failed append could not be cut back: {}", log::escaped(std::strerror(errno)));
            return with_context(std::move(written), fmt::format("append to {}", file.path.string()));
        }
        if (durability == Durability::Synced && ::fdatasync(file.fd.get()) != 0)
            return errno_error(fmt::format("sync {}", file.path.string()), errno);
    }
    // Outside the block, so that the mutex and the lease are free again before archive work is
    // considered; that work takes the lease itself.
    schedule_archives(file.path, std::move(archive_id), hooks);
    return {};
}

Result<bool> recover_device_number(fs::path const& bus)
{
    auto lease = TRY(Lease::acquire(generation::absolute(bus)));
    return recover_device_number_leased(bus);
}

// A volume may get another device number after a reboot, and then every recorded segment looks
// foreign. This rewrites the numbers only when the volume and each file are shown to be the
// recorded ones. It returns true when it rebound them and false when there was no manifest or
// nothing to rebind; doubt is an error. The caller holds the lease.
Result<bool> recover_device_number_leased(fs::path const& bus_path)
{
    auto const bus = generation::absolute(bus_path);
    auto probe = storage_probe();
    auto stored = TRY(read_manifest(bus));
    if (!stored)
        return false;
    if (auto checked = resolved(bus, *stored)) {
        // The record fits as it stands. A manifest written without a volume UUID gets one now if
        // it can be found, so that a later recovery can go by the volume instead of the boot time.
        if (!checked->volume_uuid) {
            auto fd = TRY(open_for_reading(bus));
            if (auto uuid = probe->volume_uuid(fd.get())) {
                checked->volume_uuid = std::move(uuid);
                TRY(write_manifest(bus, *checked));
            }
        }
        return false;
    }
    Manifest m = std::move(*stored);
    if (m.pending)
        return fail("a rotation is pending; device numbers are not rebound");
    auto bus_fd = open_for_reading(bus);
    if (!bus_fd)
        return fail(fmt::format("the bus file cannot be opened: {}", bus_fd.error().to_string()));
    auto const bus_meta = TRY(probe->metadata(bus_fd->get()));
    auto const old_dev = m.active.dev;
    // If the bus is still on the recorded device, the mismatch has another cause, and rebinding
    // would hide it.
    if (bus_meta.dev == old_dev)
        return fail("the storage does not match its record on the same device");
    auto const bus_uuid = probe->volume_uuid(bus_fd->get());
    if (!bus_uuid)
        return fail("the volume of the bus has no UUID");
    std::optional<double> boot;
    if (m.volume_uuid) {
        if (*m.volume_uuid != *bus_uuid)
            return fail("the bus lies on another volume");
    } else {
        // Without a recorded volume the files must show they predate this boot.
        boot = probe->boot_time();
        if (!boot)
            return fail("the boot time is unknown");
        auto const manifest_meta = TRY(probe->metadata(manifest_path(bus)));
        // With a boot at 1000, a manifest last changed at 900 and a stream begun at 800 pass. A
        // manifest touched since the boot could already describe files from after the change of
        // device.
        if (!predates(manifest_meta, *boot) || !m.stream_birthtime || *m.stream_birthtime >= *boot)
            return fail("the manifest does not predate this boot");
    }

    std::vector<std::pair<fs::path, SourceIdentity>> seen;
    // Checks one segment and then moves it to the new device number, in memory only; the first
    // failure leaves the stored manifest as it was. The device may change, but the inode, the
    // volume and the contents have to agree with the record.
    auto rebind = [&](Segment& s, bool active) -> Result<void> {
        auto const path = active ? bus : s.path;
        if (!active && !inside_events(bus, path))
            return fail(fmt::format("segment {} lies outside the events directory", s.id));
        auto fd = open_for_reading(path);
        if (!fd)
            return fail(fmt::format("segment {} cannot be opened: {}", s.id, fd.error().to_string()));
        auto const meta = TRY(probe->metadata(fd->get()));
        // The active file may have grown since its length was last recorded, so a record of 0 with
        // 300 bytes on disk is in order. A closed segment has to match exactly.
        bool const length_ok = active ? meta.size >= s.length : meta.size == s.stored();
        if (s.dev != old_dev || meta.dev != bus_meta.dev || meta.ino != s.ino || !length_ok || s.superseded
            || probe->volume_uuid(fd->get()) != bus_uuid)
            return fail(fmt::format("segment {} is not the recorded file on the new device", s.id));
        // A recorded digest proves the bytes themselves. Without one, and with no recorded volume
        // either, the file's times have to show that it is older than this boot.
        if (s.sha256) {
            auto const digest = TRY(digest_file(path));
            if (digest.first != s.stored() || digest.second != *s.sha256)
                return fail(fmt::format("segment {} does not hold its recorded bytes", s.id));
        } else if (boot && !predates(meta, *boot)) {
            return fail(fmt::format("segment {} does not predate this boot", s.id));
        }
        if (boot && meta.ino == m.stream_inode && meta.birthtime && m.stream_birthtime && *meta.birthtime != *m.stream_birthtime)
            return fail("the stream's first file has another creation time");
        // The identities are kept because hashing many segments takes time; they are compared once
        // more before the new manifest is written.
        seen.emplace_back(path, meta.identity());
        s.dev = bus_meta.dev;
        return {};
    };
    for (auto& s : m.segments)
        TRY(rebind(s, false));
    TRY(rebind(m.active, true));
    m.volume_uuid = bus_uuid;
    // The rebound copy passes through the same checks as a stored manifest, so what is written is
    // something the next append can resolve.
    auto checked = resolved(bus, m);
    if (!checked)
        return fail(fmt::format("the rebound manifest does not resolve: {}", checked.error().to_string()));
    for (auto const& [path, identity] : seen) {
        if (TRY(identity_of_path(path)) != identity)
            return fail(fmt::format("{} changed during the recovery", path.string()));
    }
    TRY(write_manifest(bus, m));
    log::info(log_target, "bus storage device number recovered; logical stream identity retained: {}", log::escaped(bus.string()));
    return true;
}

void schedule_archives(fs::path const& bus_path, std::optional<std::string> id, Hooks const& hooks)
{
    auto const bus = generation::absolute(bus_path);
    auto& state = archiving();
    std::unique_lock lock(state.mutex);
    auto& work = state.work[bus];
    work.hooks = hooks;
    if (id)
        work.queued_ids.insert(std::move(*id));
    // Marked before the lock is released, so only one caller per bus reads the manifest. The
    // reference `work` stays good meanwhile: a std::map does not move its entries, and none is
    // erased.
    if (!work.primed) {
        work.primed = true;
        lock.unlock();
        auto manifest = view(bus);
        lock.lock();
        if (manifest && *manifest) {
            for (auto const& s : (*manifest)->segments) {
                // Two kinds of unfinished work: a segment whose replaced copy is still to be
                // removed, and one with neither a digest nor a compressed copy. Undated segments
                // are left out.
                if (s.day && (s.superseded || (!s.sha256 && !s.compressed)))
                    work.queued_ids.insert(s.id);
            }
        }
    }
    // A running thread picks up the new ids before it ends, so a second one is not needed. A
    // `running` flag inherited through a fork does not count, since its thread stayed in the
    // parent.
    if ((work.running && work.runner == ::getpid()) || work.queued_ids.empty() || state.exiting)
        return;
    if (work.retry_after && now_of(hooks) < *work.retry_after)
        return;
    work.retry_after.reset();
    lock.unlock();
    stop_archives_before_exit();
    lock.lock();
    // The mutex was released for the registration, so another caller may have started a thread or
    // the process may have begun to exit; both are asked again.
    if ((work.running && work.runner == ::getpid()) || state.exiting)
        return;
    work.running = true;
    work.runner = ::getpid();
    std::thread(archive_thread, bus).detach();
}

// Returns at once when no thread of this process works on the bus. It waits for the thread to end,
// not for success: after a failure the ids are still queued for a later try.
void wait_for_archives(fs::path const& bus_path)
{
    auto const bus = generation::absolute(bus_path);
    auto& state = archiving();
    std::unique_lock lock(state.mutex);
    state.idle.wait(lock, [&] {
        auto it = state.work.find(bus);
        return it == state.work.end() || !it->second.running || it->second.runner != ::getpid();
    });
}

// Records the digest of a closed segment and, when the probe can make one, puts a compressed copy
// in its place. The long reading and copying run without the lease so that appends go on; the
// lease is taken only to record the result, after checking that the segment is still the same. It
// can be called again after a stop at any step.
Result<void> compress_segment(fs::path const& bus_path, std::string const& id, Hooks const& hooks)
{
    auto const bus = generation::absolute(bus_path);
    auto probe = storage_probe();
    auto [manifest, index] = TRY(find_closed(bus, id));
    auto const segment = manifest.segments[index];
    // An earlier run got as far as recording the compressed copy. What may remain is removing the
    // old file, and retire_copy does nothing when that is done as well.
    if (segment.compressed || segment.superseded)
        return retire_copy(bus, id);
    if (segment.sha256)
        return {};
    auto const meta = TRY(recorded_file(segment.path, segment.dev, segment.ino, "segment"));
    if (meta.size != segment.stored())
        return fail(fmt::format("segment {} holds {} bytes, not {}", segment.path.string(), meta.size, segment.stored()));
    // Taken before the bytes are read and compared afterwards, so a file changed during the
    // reading is noticed and its digest is not recorded.
    auto const identity = meta.identity();

    auto copy = TRY(compress_prepared(segment.path));
    if (copy) {
        auto remove_copy = [&] { ::unlink(copy->c_str()); };
        auto digest = digest_file(*copy);
        fault(hooks, "digested");
        auto const now_identity = identity_of_path(segment.path);
        if (!digest || !now_identity || *now_identity != identity || digest->first != segment.stored()) {
            remove_copy();
            if (!digest)
                return std::unexpected(std::move(digest).error());
            return fail(fmt::format("segment {} changed while it was compressed", segment.path.string()));
        }
        {
            auto lease = Lease::acquire(bus);
            if (!lease) {
                remove_copy();
                return std::unexpected(std::move(lease).error());
            }
            // The manifest is viewed anew under the lease, as rotations may have added segments
            // since the first look; writing back the earlier snapshot would drop them.
            auto fresh = view(bus);
            if (!fresh || !*fresh) {
                remove_copy();
                return fresh ? fail("the manifest vanished") : std::unexpected(std::move(fresh).error());
            }
            auto& m = **fresh;
            auto it = std::ranges::find_if(
                m.segments, [&](Segment const& s) { return s.id == id && s.ino == segment.ino && !s.compressed; });
            // The inode is compared along with the id above, because a segment can keep its id
            // while another file takes its place. In that case the copy holds the bytes of the
            // wrong file and is removed.
            auto const copy_meta = probe->metadata(*copy);
            if (it == m.segments.end() || !copy_meta) {
                remove_copy();
                return fail(fmt::format("segment {} changed while it was compressed", id));
            }
            // The old file's place is saved before the fields are overwritten. The manifest names
            // both files until the old one is gone, so a stop in between does not leave it
            // forgotten.
            it->superseded = RetiredCopy { it->path, it->dev, it->ino, it->stored() };
            it->path = *copy;
            it->dev = copy_meta->dev;
            it->ino = copy_meta->ino;
            it->compressed = true;
            it->sha256 = digest->second;
            if (auto written = write_manifest(bus, m); !written) {
                remove_copy();
                return written;
            }
        }
        // The block above has ended and with it the lease. retire_copy takes the lease itself and
        // would otherwise wait on its own caller.
        return retire_copy(bus, id);
    }

    // No compressed copy was made, so the file stays where it is and only its digest is recorded.
    // That also takes it off the list of unarchived segments.
    auto const digest = TRY(digest_file(segment.path));
    fault(hooks, "digested");
    if (digest.first != segment.stored() || TRY(identity_of_path(segment.path)) != identity)
        return fail(fmt::format("segment {} changed while it was digested", segment.path.string()));
    auto lease = TRY(Lease::acquire(bus));
    auto m = TRY(view(bus));
    if (!m)
        return fail("the manifest vanished");
    auto it = std::ranges::find_if(m->segments, [&](Segment const& s) { return s.id == id && s.ino == segment.ino && !s.compressed; });
    if (it == m->segments.end())
        return fail(fmt::format("segment {} changed while it was digested", id));
    // Compared once more under the lease: the first comparison ended before the lease was taken,
    // and the file could have changed in between.
    if (TRY(identity_of_path(it->path)) != identity)
        return fail(fmt::format("segment {} changed while it was digested", segment.path.string()));
    it->sha256 = digest.second;
    return write_manifest(bus, *m);
}

// Returns a flushed copy beside the source whose bytes have been compared, or nothing when the
// storage does not compress. It changes no manifest, so a caller that does not record the copy has
// to remove it.
Result<std::optional<fs::path>> compress_prepared(fs::path const& source)
{
    auto probe = storage_probe();
    auto const target = source.parent_path() / (uuid_v4() + ".compressed.jsonl");
    auto const identity = TRY(identity_of_path(source));
    auto made = probe->make_compressed_copy(source, target);
    auto remove_target = [&] { ::unlink(target.c_str()); };
    if (!made) {
        remove_target();
        return std::unexpected(std::move(made).error());
    }
    if (!*made)
        return std::optional<fs::path>();
    auto const source_digest = digest_file(source);
    auto const target_digest = digest_file(target);
    auto const after = identity_of_path(source);
    // Both files are read in full and their lengths and digests compared, because the copy is
    // going to replace the source. The identity check makes sure the source did not change between
    // the copying and the reading.
    if (!source_digest || !target_digest || *source_digest != *target_digest || !after || *after != identity) {
        remove_target();
        return fail(fmt::format("the compressed copy of {} does not hold its bytes", source.string()));
    }
    // The copy holds the right bytes but the probe does not report it as compressed, so it would
    // gain nothing over the source and is dropped without an error.
    if (!probe->compressed(target)) {
        remove_target();
        return std::optional<fs::path>();
    }
    auto fd = open_for_reading(target);
    if (!fd || ::fsync(fd->get()) != 0) {
        remove_target();
        return fail(fmt::format("the compressed copy {} could not be flushed", target.string()));
    }
    return std::optional<fs::path>(target);
}

// Removes the uncompressed file that a compressed copy has replaced, then clears its record. The
// order matters: if the record went first, a stop before the removal would leave a file that
// nothing names.
Result<void> retire_copy(fs::path const& bus_path, std::string const& id)
{
    auto const bus = generation::absolute(bus_path);
    auto lease = TRY(Lease::acquire(bus));
    auto m = TRY(view(bus));
    if (!m)
        return fail("the bus has no manifest");
    auto it = std::ranges::find_if(m->segments, [&](Segment const& s) { return s.id == id; });
    if (it == m->segments.end())
        return fail(fmt::format("no closed segment {}", id));
    if (!it->superseded)
        return {};
    auto const& retired = *it->superseded;
    if (!inside_events(bus, retired.path))
        return fail("the retired copy lies outside the events directory");
    // A missing file is accepted, as an earlier run may have stopped between the removal and the
    // manifest write. A file that is there has to be the recorded one in device, inode and size
    // before it is deleted.
    if (auto meta = TRY(metadata_if_present(retired.path))) {
        if (!meta->regular || meta->dev != retired.dev || meta->ino != retired.ino || meta->size != retired.length)
            return fail(fmt::format("{} is not the recorded uncompressed copy", retired.path.string()));
        if (::unlink(retired.path.c_str()) != 0 && errno != ENOENT)
            return errno_error(fmt::format("remove {}", retired.path.string()), errno);
    }
    // The removal is flushed before the record goes. `retired` refers into it->superseded, so this
    // has to come before the reset in any case.
    TRY(fsync_directory(retired.path.parent_path()));
    it->superseded.reset();
    return write_manifest(bus, *m);
}

} // namespace palavo::presentation::generation
