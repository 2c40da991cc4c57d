/*
 * Runs one incremental pass over the leases, buses and acknowledgement markers of a bridge home.
 * scan checks the directories and takes the lock, then scan_locked loads the saved cursor into a
 * Scan, whose id lists edit the cursor's own vectors in place. Leases come first because they name
 * the buses to read; each bus goes through fold_bus, fold_line and fold_row, which collect proven
 * seals and earlier acknowledgements. The markers come last, since they are judged against that
 * proof. The cursor is written once, after everything else succeeded, so a pass that fails midway
 * is repeated from the old marks. Parsed leases and markers stay in process-wide caches between
 * passes.
 */
#include <palavo/presentation/agent_ack.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include <palavo/audio/ducking.h>
#include <palavo/base/crypto.h>
#include <palavo/base/file_lock.h>
#include <palavo/base/file_stamp.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_reader.h>

namespace palavo::presentation::agent_ack {

namespace {

constexpr std::string_view log_target = "palavo::agent_ack";
// StampCache compares its size with this before it inserts, so a cache made with 4095 holds at
// most 4096 entries.
constexpr std::size_t lease_cache_limit = 4095;
constexpr std::size_t marker_cache_limit = 8191;
// Entries looked at per directory (leases, acknowledgments, one lease's markers).
constexpr std::size_t directory_entry_limit = 65536;
// Leaves ample room for a full cursor: an id takes 32 bytes as a pretty-printed line (4 of indent,
// 24 of id, 2 quotes, comma, line feed), so two full lists of 16384 ids come to 1 MiB.
constexpr std::uint64_t cursor_read_limit = std::uint64_t { 16 } << 20;

using Sorted = nlohmann::json;

// ---- Files under the bridge home ----

// The path's own metadata (a link is not followed); none when missing.
Result<std::optional<struct stat>> lstat_of(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent component is not a directory, so the path cannot exist
        // either; both cases count as missing, and other errors go to the caller.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        return errno_error(fmt::format("lstat {}", path.string()), errno);
    }
    return st;
}

// A file's text with the stamp it had before the read. The text may be cached under that stamp
// only when `stable` is set.
struct SmallFile {
    std::string text;
    FileStamp stamp;
    bool stable { false }; // not modified while it was read
};

// A regular file of at most `limit` bytes, opened without following a link
// and without blocking on a FIFO; the size is checked before reading.
Result<SmallFile> read_small(fs::path const& path, std::uint64_t limit)
{
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal; the type check on the open descriptor comes
    // right after.
    int const raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (raw < 0)
        return errno_error(fmt::format("open {}", path.string()), errno);
    UniqueFd fd(raw);
    TRY(require_regular_file(fd.get(), path.string()));
    // The checks use the open descriptor, not the path, so they concern the very file that is read
    // even if the name is replaced meanwhile.
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        return errno_error(fmt::format("fstat {}", path.string()), errno);
    if (std::uint64_t(before.st_size) > limit)
        return err(ErrorKind::too_large, "{} exceeds the {}-byte read limit", path.string(), limit);
    SmallFile file;
    file.text = TRY(read_fd_bounded(fd.get(), std::size_t(limit), path.string()));
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0)
        return errno_error(fmt::format("fstat {}", path.string()), errno);
    // The stamp from before the read is the one kept. If a writer changes the file during the
    // read, the second stamp differs and `stable` is false, so a half-written text is used at most
    // for this scan and never cached.
    file.stamp = file_stamp(before);
    file.stable = file_stamp(after) == file.stamp;
    return file;
}

struct DirEntry {
    std::string name;
    fs::path path;
};

// The entries of a directory sorted by path, at most `directory_entry_limit`;
// none when the directory is missing.
Result<std::vector<DirEntry>> list_directory(fs::path const& directory)
{
    // A link in place of the directory makes the open fail, and that is an error; only a missing
    // directory counts as empty.
    int const raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT)
            return std::vector<DirEntry> {};
        return errno_error(fmt::format("read directory {}", directory.string()), errno);
    }
    DIR* dir = ::fdopendir(raw);
    if (!dir) {
        // The descriptor still belongs to this function when fdopendir fails, and close may
        // overwrite errno, so the error is saved first. After a success closedir closes the
        // descriptor.
        int const error = errno;
        ::close(raw);
        return errno_error(fmt::format("read directory {}", directory.string()), error);
    }
    std::vector<DirEntry> entries;
    bool truncated = false;
    // readdir returns null both at the end and on failure; only an errno that started at zero
    // tells the two apart.
    errno = 0;
    while (auto* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Checked before the entry is added, so a directory with exactly 65536 entries is complete
        // and the 65537th is what marks it as truncated.
        if (entries.size() == directory_entry_limit) {
            truncated = true;
            break;
        }
        entries.push_back({ std::string(name), directory / std::string(name) });
    }
    // Taken before closedir, which may change errno.
    int const error = errno;
    ::closedir(dir);
    if (error != 0 && !truncated)
        return errno_error(fmt::format("read directory {}", directory.string()), error);
    if (truncated)
        log::warn(log_target, "agent ack scan reads only the first {} entries of {}", directory_entry_limit,
            log::escaped(directory.string()));
    // Gives callers an order that does not depend on the file system. In a truncated listing only
    // the entries readdir happened to return first are sorted.
    std::ranges::sort(entries, {}, &DirEntry::path);
    return entries;
}

// Owned by this user and writable by no one else.
bool private_directory(struct stat const& st)
{
    // Mode 0755 passes and 0775 does not. With a stat from lstat, a link to a directory fails the
    // S_ISDIR test.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// ---- Strings of JSON objects ----

using row_json::text_of;

// True only for a JSON boolean true; a missing key, the string "true" or the number 1 all give
// false.
template<typename J>
bool flag_of(J const& object, char const* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->template get<bool>();
}

// ---- Process-wide caches ----

struct LeasePending {
    // Checked by is_delivery_id in parse_lease. The kind is kept as found, empty when absent, and
    // scan_locked takes only "seal" and "message" entries as proof.
    std::string delivery_id;
    std::string kind;
};

// What the scan needs of a lease file. `lease_id` is also the name of the lease's directory under
// "acknowledgments". Without a `bus`, acknowledgement rows go to the main bus.
struct Lease {
    std::string lease_id;
    std::string provider;
    std::string provider_session_id;
    std::optional<std::string> bus;
    std::vector<LeasePending> pending;
};

// Keeps one parsed value per path together with the stamp of the file it came from. A changed file
// misses because its stamp differs, and its new value then replaces the old entry.
template<typename Value>
class StampCache {
public:
    explicit StampCache(std::size_t limit)
        : m_limit(limit)
    {
    }
    // Returns a copy, so the caller holds nothing that a later store could invalidate once the
    // mutex is released. When Value is itself an optional, the outer one says whether there was a
    // hit and the inner one whether the file was usable.
    std::optional<Value> find(std::string const& key, FileStamp const& stamp)
    {
        std::scoped_lock lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end() || it->second.first != stamp)
            return std::nullopt;
        return it->second.second;
    }
    void store(std::string const& key, FileStamp const& stamp, Value value)
    {
        std::scoped_lock lock(m_mutex);
        // A full cache is emptied rather than trimmed entry by entry; the cost is one new parse of
        // each file that is still in use.
        if (m_entries.size() > m_limit)
            m_entries.clear();
        m_entries.insert_or_assign(key, std::pair { stamp, std::move(value) });
    }

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::pair<FileStamp, Value>> m_entries;
    std::size_t m_limit;
};

// A lease file's parse; none when it is not a usable lease.
StampCache<std::optional<Lease>>& lease_cache()
{
    static StampCache<std::optional<Lease>> cache(lease_cache_limit);
    return cache;
}

// A marker's JSON text (compact), or none when it is not JSON.
StampCache<std::optional<std::string>>& marker_cache()
{
    static StampCache<std::optional<std::string>> cache(marker_cache_limit);
    return cache;
}

// Each unusable lease bus is logged once per process.
void log_unusable_lease_once(fs::path const& lease, std::string_view bus)
{
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::scoped_lock lock(mutex);
    // Path and bus together form the key, so a lease that changes to another unusable bus is
    // logged again. Once 4096 pairs are stored nothing more is logged, which bounds the set.
    if (logged.size() >= 4096 || !logged.insert(lease.string() + '\n' + std::string(bus)).second)
        return;
    log::warn(log_target, "agent lease unusable: its bus is neither the main bus nor a channel bus of the bridge home: lease {}, bus {}",
        log::escaped(lease.string()), log::escaped(bus));
}

// Builds a lease only when the schema, a well-formed lease id and a non-blank provider are
// present. Malformed pending entries are dropped one by one and do not spoil the lease.
std::optional<Lease> parse_lease(std::string_view text)
{
    auto value = json::parse_strict(text, { .max_bytes = std::size_t(lease_read_limit), .max_depth = 64 });
    if (!value || !value->is_object() || text_of(*value, "schema") != lease_schema)
        return std::nullopt;
    Lease lease;
    auto id = text_of(*value, "lease_id");
    auto provider = text_of(*value, "provider");
    if (!id || !safe_lease_id(*id) || !provider || is_blank(*provider))
        return std::nullopt;
    lease.lease_id = *id;
    lease.provider = *provider;
    // An absent session id becomes an empty string, and marker_recipient compares it as such: the
    // marker's recipient must then carry an empty string too.
    lease.provider_session_id = text_of(*value, "provider_session_id").value_or("");
    lease.bus = text_of(*value, "bus");
    if (auto it = value->find("pending"); it != value->end() && it->is_array()) {
        for (auto const& entry : *it) {
            auto delivery = text_of(entry, "delivery_id");
            if (delivery && is_delivery_id(*delivery))
                lease.pending.push_back({ *delivery, text_of(entry, "kind").value_or("") });
        }
    }
    return lease;
}

// Gives none for whatever is not a usable lease, including a file that cannot be read, so one bad
// lease does not stop the scan; only a failing lstat is passed on as an error.
Result<std::optional<Lease>> load_lease(fs::path const& path)
{
    auto st = TRY(lstat_of(path));
    if (!st || !S_ISREG(st->st_mode))
        return std::nullopt; // a directory, link, FIFO or socket is no lease
    // The stamp comes from lstat alone, so an unchanged lease costs no open and no parse. A cached
    // none is a hit as well: an unusable file is not parsed again until it changes.
    if (auto cached = lease_cache().find(path.string(), file_stamp(*st)))
        return *cached;
    auto file = read_small(path, lease_read_limit);
    if (!file)
        return std::nullopt;
    auto lease = parse_lease(file->text);
    if (file->stable)
        lease_cache().store(path.string(), file->stamp, lease);
    return lease;
}

// Follows the same path as load_lease, but caches the marker as compact text and parses that again
// on each use. Text that is not valid JSON is cached as none.
Result<std::optional<Sorted>> load_marker(fs::path const& path)
{
    auto st = TRY(lstat_of(path));
    if (!st || !S_ISREG(st->st_mode))
        return std::nullopt;
    std::optional<std::string> compact;
    if (auto cached = marker_cache().find(path.string(), file_stamp(*st))) {
        compact = *cached;
    } else {
        auto file = read_small(path, marker_read_limit);
        if (!file)
            return std::nullopt;
        if (auto value = json::parse_strict_sorted(file->text, { .max_bytes = std::size_t(marker_read_limit), .max_depth = 64 }))
            compact = value->dump();
        if (file->stable)
            marker_cache().store(path.string(), file->stamp, compact);
    }
    if (!compact)
        return std::nullopt;
    // The last argument turns parse exceptions off.
    return Sorted::parse(*compact, nullptr, false);
}

// ---- The cursor's sets ----

// An ordered id list with a lookup, bounded to its newest entries.
class IdList {
public:
    // Holds a reference to the caller's vector and changes it directly, so the vector must outlive
    // the list and must not be edited elsewhere meanwhile. A vector over the limit loses its
    // oldest entries, which stand at the front.
    IdList(std::vector<std::string>& list, std::size_t limit)
        : m_list(list)
        , m_limit(limit)
    {
        if (m_list.size() > m_limit)
            m_list.erase(m_list.begin(), m_list.end() - std::ptrdiff_t(m_limit));
        m_set.insert(m_list.begin(), m_list.end());
    }
    bool contains(std::string const& id) const { return m_set.contains(id); }
    // Returns true only for an id that was not there, which callers use to decide whether the
    // cursor changed. With a limit of 16384, the 16385th id pushes out the front one from the
    // vector and the set alike.
    bool add(std::string const& id)
    {
        if (!m_set.insert(id).second)
            return false;
        m_list.push_back(id);
        if (m_list.size() > m_limit) {
            m_set.erase(m_list.front());
            m_list.erase(m_list.begin());
        }
        return true;
    }
    bool remove(std::string const& id)
    {
        if (!m_set.erase(id))
            return false;
        // Removes every copy from the vector, since a list read from the cursor file is not
        // checked for duplicates.
        std::erase(m_list, id);
        return true;
    }

private:
    std::vector<std::string>& m_list;
    std::unordered_set<std::string> m_set;
    std::size_t m_limit;
};

// The working state of one scan. `emitted` and `known_seals` refer to vectors inside `cursor`, so
// `cursor` must stay declared before them: members are initialised in declaration order, and the
// lists build their lookups from the loaded ids. A Scan must not be copied or moved, because the
// new object's lists would still refer to the old cursor.
struct Scan {
    Cursor cursor;
    IdList emitted { cursor.emitted, max_delivery_ids };
    IdList known_seals { cursor.known_seals, max_delivery_ids };
    audio::SpeechDuck& duck;
    SystemTime now;
    // Set by whatever alters the cursor; scan_locked rewrites an existing cursor file only when
    // this is true.
    bool changed { false };

    Scan(Cursor loaded, audio::SpeechDuck& duck, SystemTime now)
        : cursor(std::move(loaded))
        , duck(duck)
        , now(now)
    {
    }

    // A new seal raises the proof epoch, which is part of each AckDirMark. That makes every
    // acknowledgement directory count as changed, so a marker that arrived before its seal is
    // looked at again.
    void add_known_seal(std::string const& id)
    {
        if (known_seals.add(id)) {
            ++cursor.proof_epoch;
            changed = true;
        }
    }

    // Sorts one bus row into acknowledgement, seal, spoken reply or nothing. Folding a row twice
    // has no further effect while its id is still in the lists, and fold_bus relies on that when
    // it reads a stretch again.
    void fold_row(Sorted const& row)
    {
        if (!row.is_object())
            return;
        auto const kind = text_of(row, "kind");
        auto const delivery = text_of(row, "delivery_id");
        bool const valid = delivery && is_delivery_id(*delivery);
        // These rows include the ones scan_locked appended itself. Reading them back is what keeps
        // a delivery from getting a second row when an earlier scan ended before its cursor was
        // saved.
        if (kind == "agent_ack") {
            if (valid && emitted.add(*delivery))
                changed = true;
            return;
        }
        if (kind == "seal" || text_of(row, "status") == "transcript_sealed") {
            // A seal whose delivery was already acknowledged needs no proof any more, so reading
            // it again does not bring it back.
            if (valid && !emitted.contains(*delivery))
                add_known_seal(*delivery);
            return;
        }
        bool const spoken = flag_of(row, "spoken");
        bool const reply = (kind == "agent_reply" && spoken)
            || (kind == "agent_reply_playback" && text_of(row, "state") == "spoken" && spoken);
        if (!reply)
            return;
        auto const emitted_at = text_of(row, "emitted_at");
        // Identifies the reply across rows: an "agent_reply" and an "agent_reply_playback" row
        // with the same reply id duck once. Without an id the emission time stands in, and a row
        // with neither is ignored.
        std::optional<std::string> key = text_of(row, "reply_id");
        if (!key && emitted_at)
            key = "emitted:" + *emitted_at;
        if (!key)
            return;
        bool stale = false;
        if (auto const at = emitted_at ? parse_rfc3339(*emitted_at) : std::nullopt) {
            // Both times are floored to whole seconds before subtracting. At 100.9 s, a reply
            // emitted at 96.2 s has age 100 - 96 = 4 and still ducks, while one from 95.9 s has
            // age 5 and is stale. Up to 2 s in the future is accepted. A reply without a readable
            // time is not treated as stale.
            auto const age = std::int64_t(std::floor(double(unix_ms(now)) / 1000.0)) - std::int64_t(std::floor(*at));
            stale = age > 4 || age < -2;
        }
        bool const fresh = std::ranges::find(cursor.ducked_replies, *key) == cursor.ducked_replies.end();
        if (!stale && fresh)
            duck.observe_spoken_reply(true);
        // A stale reply is remembered too, although it did not duck, so its key is settled for
        // later rows.
        if (fresh) {
            remember_reply(cursor, *key);
            changed = true;
        }
    }

    // Searches the raw text before parsing, so the many bus lines of no interest cost only a few
    // substring searches. Skipping a line without "delivery_id" loses nothing, because fold_row
    // ignores acknowledgements and seals that lack a valid one.
    void fold_line(std::string_view text, BusDecoder& decoder)
    {
        if (text.find("palavo.bus-chunk.v1") != std::string_view::npos) {
            auto value = json::parse_strict(text, { .max_bytes = max_line, .max_depth = 128 });
            if (!value)
                return;
            // One chunk line may complete no row or several. The decoder's rows are of another
            // JSON type, so they are carried over as text into the sorted type that fold_row
            // takes.
            if (auto rows = decoder.push(std::move(*value))) {
                for (auto const& row : *rows)
                    fold_row(Sorted::parse(row.dump(-1, ' ', false, json::Json::error_handler_t::replace), nullptr, false));
            }
        } else if (text.find("\"delivery_id\"") != std::string_view::npos || text.find("\"agent_reply") != std::string_view::npos) {
            // "agent_reply" and "agent_reply_playback" rows alike.
            if (auto value = json::parse_strict_sorted(text, { .max_bytes = max_line, .max_depth = 128 }))
                fold_row(*value);
        }
    }

    Result<void> fold_bus(fs::path const& bus);
};

// Returns fewer bytes than asked when the file ends early; the caller has to compare the size.
Result<std::string> read_exact_at(Reader& reader, std::uint64_t offset, std::uint64_t length)
{
    TRY(reader.seek(Reader::Whence::start, std::int64_t(offset)));
    std::string bytes(length, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto n = TRY(reader.read(std::span<char>(bytes.data() + filled, bytes.size() - filled)));
        if (n == 0)
            break;
        filled += n;
    }
    bytes.resize(filled);
    return bytes;
}

// Reads a bus from its saved mark to the end or to the budget, folds each whole line, and saves
// where the next scan must begin. A bus that does not exist is skipped and keeps the mark it had.
Result<void> Scan::fold_bus(fs::path const& bus)
{
    auto opened = Reader::open(bus);
    if (!opened) {
        if (opened.error().kind() == ErrorKind::not_found)
            return {};
        return std::unexpected(std::move(opened).error());
    }
    auto& reader = *opened;
    auto const key = bus.string();
    auto const ino = reader.identity().inode;
    auto const end = reader.end();
    auto const found = cursor.bus_marks.find(key);
    bool const had_mark = found != cursor.bus_marks.end();
    BusMark const old = had_mark ? found->second : BusMark {};

    // Starts at offset 0 unless the old mark still fits. Another inode means the file was
    // replaced, an end before the offset means it was shortened, and a different head means it was
    // rewritten in place.
    BusMark mark { ino, 0, 0, 0 };
    // `head_len` comes from the cursor file, so it is bounded before that many bytes are allocated
    // and read.
    if (had_mark && old.ino == ino && old.offset <= end && old.head_len <= max_head) {
        auto head = TRY(read_exact_at(reader, 0, old.head_len));
        if (head.size() == old.head_len && hash_bytes(head) == old.head_hash)
            mark = old;
    }
    auto const start = mark.offset;
    if (start < end) {
        TRY(reader.seek(Reader::Whence::start, std::int64_t(start)));
        // The head is collected only when reading from the beginning; a later start keeps the head
        // length and hash of the old mark.
        bool head_known = start != 0;
        std::string head;
        std::string line;
        bool skipping = false;
        std::uint64_t offset = start;         // just past the last whole line
        std::optional<std::uint64_t> group_start; // where an unfinished chunk group began
        BusDecoder decoder(start != 0);
        std::vector<char> block(block_size);
        std::uint64_t position = start; // of the block's first byte
        bool stop = false;
        while (!stop) {
            auto const n = TRY(reader.read(block));
            if (n == 0)
                break;
            std::string_view data(block.data(), n);
            auto const block_start = position;
            position += n;
            if (!head_known) {
                // The head is the first line with its line feed, or the first 256 bytes if that
                // line is longer: a first line of 40 bytes gives 40, one of 1000 bytes gives 256.
                // It grows across blocks when a read returns little.
                head.append(data.substr(0, max_head - head.size()));
                if (auto lf = head.find('\n'); lf != std::string::npos) {
                    head.resize(lf + 1);
                    head_known = true;
                } else if (head.size() >= max_head) {
                    head_known = true;
                }
            }
            std::size_t at = 0;
            while (at < data.size()) {
                auto const lf = data.find('\n', at);
                auto const piece = data.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
                if (!skipping) {
                    // Tested before appending, so `line` never grows past 8 MiB however long the
                    // bus line is.
                    if (line.size() + piece.size() > max_line) {
                        line.clear();
                        skipping = true; // the rest of this line is dropped as it comes
                    } else {
                        line.append(piece);
                    }
                }
                if (lf == std::string_view::npos)
                    break;
                at = lf + 1;
                if (!skipping) {
                    bool const was_open = decoder.group_open();
                    fold_line(trim(line), decoder);
                    // `offset` still points to the start of the line just folded, because it is
                    // advanced only below. If the chunk line that opens a group spans bytes 500 to
                    // 699, `group_start` becomes 500.
                    if (!was_open && decoder.group_open())
                        group_start = offset;
                }
                line.clear();
                skipping = false;
                // Advances only at a line feed, also past a skipped line. In a file of 100 bytes
                // whose last line feed is byte 79, the offset stays 80, and the unfinished tail is
                // read again once it is complete.
                offset = block_start + at;
                if (!decoder.group_open())
                    group_start.reset();
                // The budget is checked at line ends and never inside an open chunk group, so a
                // pass may read somewhat more than 64 MiB. Stopping inside a group would send the
                // next pass back to the group's start, and a group larger than the budget would
                // never be finished.
                if (offset - start >= scan_budget && !decoder.group_open()) {
                    stop = true;
                    break;
                }
            }
        }
        // A chunk group the stream has not finished yet is read again next time, whole.
        mark.offset = group_start ? *group_start : offset;
        if (start == 0) {
            mark.head_len = head.size();
            mark.head_hash = hash_bytes(head);
        }
        mark.ino = ino;
    }
    // An unchanged mark is not stored, so a scan of quiet buses leaves `changed` alone and the
    // cursor file unwritten.
    if (!had_mark || old != mark) {
        cursor.bus_marks[key] = mark;
        changed = true;
    }
    return {};
}

// ---- The cursor file ----

Sorted to_value(BusMark const& mark)
{
    return Sorted { { "ino", mark.ino }, { "offset", mark.offset }, { "head_len", mark.head_len }, { "head_hash", mark.head_hash } };
}

Sorted to_value(AckDirMark const& mark)
{
    return Sorted { { "ino", mark.ino }, { "mtime_ns", mark.mtime_ns }, { "proof_epoch", mark.proof_epoch } };
}

// Negative numbers, fractions and strings are refused. A mark that is no object at all ends here
// too, because find on a non-object gives end().
Result<std::uint64_t> u64_of(Sorted const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return err(ErrorKind::corrupt, "cursor field `{}` is not an unsigned integer", key);
    return it->get<std::uint64_t>();
}

Result<std::vector<std::string>> strings_of(Sorted const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return err(ErrorKind::corrupt, "cursor field `{}` is not a list", key);
    std::vector<std::string> list;
    for (auto const& item : *it) {
        if (!item.is_string())
            return err(ErrorKind::corrupt, "cursor field `{}` holds a non-string", key);
        list.push_back(item.get<std::string>());
    }
    return list;
}

// `existed` is false only when there was no cursor file; scan_locked then writes one even if
// nothing changed.
struct LoadedCursor {
    Cursor cursor;
    bool existed { false };
};

// A missing or unusable cursor gives an empty one. The buses are then read again from offset 0,
// where their "agent_ack" rows refill `emitted`.
Result<LoadedCursor> load_cursor(fs::path const& path)
{
    auto st = TRY(lstat_of(path));
    if (!st)
        return LoadedCursor {};
    auto file = read_small(path, cursor_read_limit);
    if (!file) {
        // A link, FIFO or oversized file where the cursor belongs is replaced
        // like invalid text; a real I/O failure ends the scan.
        if (file.error().kind() != ErrorKind::invalid_argument && file.error().kind() != ErrorKind::too_large
            && file.error().os_error() != ELOOP)
            return std::unexpected(std::move(file).error());
        // Failures of other kinds were returned above: carrying on with an empty cursor after a
        // passing I/O error would let the final write replace good progress.
        log::warn(log_target, "agent ack cursor ignored: path {}: {}", log::escaped(path.string()),
            log::escaped(file.error().to_string()));
        return LoadedCursor { {}, true };
    }
    auto cursor = Cursor::from_json(file->text);
    if (!cursor) {
        // A cursor with another schema is dropped without a warning; damaged text is logged.
        if (cursor.error().kind() != ErrorKind::unsupported)
            log::warn(log_target, "agent ack cursor ignored: path {}: {}", log::escaped(path.string()),
                log::escaped(cursor.error().to_string()));
        return LoadedCursor { {}, true };
    }
    return LoadedCursor { std::move(*cursor), true };
}

// Creates the directory when needed and makes sure that what stands there is a real directory of
// this user. The lstat comes after mkdir because EEXIST also covers a file or a link of that name.
Result<void> prepare_runtime(fs::path const& runtime)
{
    if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST)
        return errno_error(fmt::format("create {}", runtime.string()), errno);
    auto st = TRY(lstat_of(runtime));
    if (!st || !S_ISDIR(st->st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a directory", runtime.string());
    if (st->st_uid != ::geteuid())
        return err(ErrorKind::permission_denied, "{} belongs to another user", runtime.string());
    (void)::chmod(runtime.c_str(), 0700); // a failure here leaves the mode as it was
    return {};
}

bool main_bus(fs::path const& candidate, fs::path const& bus_path)
{
    return generation::absolute(candidate) == generation::absolute(bus_path);
}

// The channel digit and audience for one provider session, used when a marker does not name both a
// channel and an agent itself.
struct Binding {
    std::string channel;
    std::string audience;
};

// Turns the file's digit-to-session table round into a map keyed by provider session id. A missing
// or invalid file gives an empty map, and markers that depend on it then count as unmatched.
std::map<std::string, Binding> read_bindings(fs::path const& home)
{
    std::map<std::string, Binding> bindings;
    auto file = read_small(home / std::string(binding_file_name), binding_read_limit);
    if (!file)
        return bindings;
    auto value = json::parse_strict_sorted(file->text, { .max_bytes = std::size_t(binding_read_limit), .max_depth = 64 });
    if (!value || !value->is_object() || text_of(*value, "schema") != binding_schema)
        return bindings;
    auto it = value->find("bindings");
    if (it == value->end() || !it->is_object())
        return bindings;
    for (auto const& [digit, entry] : it->items()) {
        // Only "1" to "9" are channels; "0" and "10" are skipped. Keys come in sorted order, so if
        // "2" and "5" name the same session, "5" is the one kept.
        if (digit.size() != 1 || digit[0] < '1' || digit[0] > '9')
            continue;
        auto audience = text_of(entry, "audience");
        auto session = text_of(entry, "provider_session_id");
        if (!audience || !session || is_blank(*audience) || is_blank(*session))
            continue;
        bindings[std::string(trim(*session))] = { digit, std::string(trim(*audience)) };
    }
    return bindings;
}

// The marker's channel and agent when it acknowledges this delivery to this lease.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> marker_recipient(Sorted const& marker,
    std::string const& delivery, Lease const& lease)
{
    // The fields may stand in an "envelope" object or at the top level; one of the two is used as
    // a whole, and they are never mixed.
    auto const& body = marker.is_object() && marker.contains("envelope") && marker.at("envelope").is_object() ? marker.at("envelope")
                                                                                                              : marker;
    // The id inside must equal the one in the file name, so a marker stored under another
    // delivery's name acknowledges nothing.
    if (!body.is_object() || text_of(body, "delivery_id") != delivery)
        return std::nullopt;
    auto const kind = text_of(body, "kind");
    // A message marker must show that it came from a typed user message: its schema and source
    // must match, and `source_event_id` must equal a well-formed `message_id`. A seal marker needs
    // none of this.
    if (kind == "message") {
        auto const message = text_of(body, "message_id");
        if (text_of(body, "producer_schema") != "palavo.agent-user-message.v1" || text_of(body, "source") != "typed" || !message
            || !is_delivery_id(*message) || !body.contains("source_event_id") || body.at("source_event_id") != body.at("message_id"))
            return std::nullopt;
    } else if (kind != "seal") {
        return std::nullopt;
    }
    auto it = body.find("recipients");
    if (it == body.end() || !it->is_array())
        return std::nullopt;
    for (auto const& entry : *it) {
        // Every field that identifies the lease must match, so a marker in this lease's directory
        // that is addressed to another session or bus does not count. `lease.bus` is optional, and
        // an absent bus matches only an absent one.
        if (!entry.is_object() || text_of(entry, "provider") != lease.provider
            || text_of(entry, "provider_session_id") != lease.provider_session_id || text_of(entry, "lease_id") != lease.lease_id
            || text_of(entry, "bus") != lease.bus)
            continue;
        std::optional<std::string> channel = text_of(entry, "channel");
        // The channel may be written as a number: 3 becomes "3".
        if (auto c = entry.find("channel"); !channel && c != entry.end() && c->is_number_unsigned())
            channel = std::to_string(c->get<std::uint64_t>());
        auto agent = text_of(entry, "name");
        if (!agent)
            agent = text_of(entry, "audience");
        // The first matching recipient decides. Either half may be missing, which differs from
        // returning none: the marker is valid here, and the caller may still find the names in the
        // bindings.
        return std::pair { channel, agent };
    }
    return std::nullopt;
}

// One scan of one home, under the home's scan lock.
Result<ScanCounts> scan_locked(fs::path const& home, fs::path const& bus_path, audio::SpeechDuck& duck, SystemTime now)
{
    auto loaded = TRY(load_cursor(cursor_path(home)));
    Scan scan(std::move(loaded.cursor), duck, now);
    auto const bindings = read_bindings(home);

    // Leases, by path.
    std::vector<Lease> leases;
    // An unusable lease is left out of everything below: its bus is not read, its pending entries
    // prove nothing, and its acknowledgement directory is ignored.
    for (auto const& entry : TRY(list_directory(home / "leases"))) {
        auto lease = TRY(load_lease(entry.path));
        if (!lease)
            continue;
        if (lease->bus && !allowed_transcript_bus(*lease->bus, home, bus_path)) {
            log_unusable_lease_once(entry.path, *lease->bus);
            continue;
        }
        leases.push_back(std::move(*lease));
    }

    // The buses' new rows.
    std::vector<fs::path> buses { bus_path };
    for (auto const& lease : leases) {
        if (!lease.bus)
            continue;
        fs::path const path(*lease.bus);
        if (std::ranges::none_of(buses, [&](auto const& known) { return main_bus(known, path); }))
            buses.push_back(path);
    }
    for (auto const& bus : buses)
        TRY(scan.fold_bus(bus));
    // A lease's own pending list also proves a delivery. This must follow the bus pass, which
    // brings `emitted` up to date; otherwise an already acknowledged delivery could become known
    // again.
    for (auto const& lease : leases)
        for (auto const& pending : lease.pending)
            if ((pending.kind == "seal" || pending.kind == "message") && !scan.emitted.contains(pending.delivery_id))
                scan.add_known_seal(pending.delivery_id);

    // Acknowledgement markers.
    ScanCounts counts;
    std::set<std::string> live_ids;
    for (auto const& lease : leases)
        live_ids.insert(lease.lease_id);
    for (auto const& directory : TRY(list_directory(home / "acknowledgments"))) {
        if (!safe_lease_id(directory.name) || !live_ids.contains(directory.name))
            continue;
        auto const st = TRY(lstat_of(directory.path));
        if (!st || !S_ISDIR(st->st_mode))
            continue;
        // The stat is taken before the listing, so a marker added while the directory is read
        // changes the time and brings the next scan back. The epoch is part of the mark: with 7
        // stored and 8 now, the directory is read again although its time is the same.
        AckDirMark const dir_mark { std::uint64_t(st->st_ino), std::uint64_t(file_stamp(*st).mtime_ns), scan.cursor.proof_epoch };
        // A directory skipped here adds nothing to `unmatched`, so that count covers only the
        // directories read in this scan.
        if (auto it = scan.cursor.ack_dir_marks.find(directory.name); it != scan.cursor.ack_dir_marks.end() && it->second == dir_mark)
            continue;
        // Cannot miss, since the name was found in `live_ids`, which holds exactly the ids of
        // `leases`. If two files carry the same lease id, the first by path is used.
        auto const& lease = *std::ranges::find(leases, directory.name, &Lease::lease_id);
        for (auto const& file : TRY(list_directory(directory.path))) {
            auto const delivery = marker_delivery_id(file.path);
            if (!delivery)
                continue;
            // The delivery already has its row, either from an earlier scan or read from a bus
            // just now, so only the leftover proof is cleared.
            if (scan.emitted.contains(*delivery)) {
                if (scan.known_seals.remove(*delivery))
                    scan.changed = true;
                continue;
            }
            // No seal has been seen for this marker yet. It is not lost: the seal will raise the
            // proof epoch, and the directory is then read again.
            if (!scan.known_seals.contains(*delivery)) {
                ++counts.unmatched;
                continue;
            }
            auto const marker = TRY(load_marker(file.path));
            auto recipient = marker ? marker_recipient(*marker, *delivery, lease) : std::nullopt;
            std::optional<std::pair<std::string, std::string>> target;
            // Channel and agent are taken together from the marker or together from the binding. A
            // recipient that names only one of them uses the binding for both, and a marker
            // without a matching recipient never reaches the binding.
            if (recipient && recipient->first && recipient->second) {
                target = std::pair { *recipient->first, *recipient->second };
            } else if (recipient) {
                if (auto binding = bindings.find(lease.provider_session_id); binding != bindings.end())
                    target = std::pair { binding->second.channel, binding->second.audience };
            }
            if (!target) {
                ++counts.unmatched;
                continue;
            }
            Sorted const row { { "schema", ack_schema }, { "kind", "agent_ack" }, { "channel", target->first },
                { "delivery_id", *delivery }, { "agent", target->second }, { "provider", lease.provider },
                { "provider_session_id", lease.provider_session_id }, { "lease_id", lease.lease_id },
                { "emitted_at", utc_now(now) } };
            // The row is on disk before the delivery is recorded. If the scan ends before the
            // cursor is saved, the next one finds this row beyond the old bus mark and adds its id
            // to `emitted` instead of appending a second row.
            TRY(append_json_line(lease.bus ? fs::path(*lease.bus) : bus_path, row.dump(-1, ' ', false, Sorted::error_handler_t::replace)));
            scan.emitted.add(*delivery);
            scan.known_seals.remove(*delivery);
            scan.changed = true;
            ++counts.acknowledged;
        }
        // Stored only after the whole directory was handled. An error above leaves the function
        // without writing the cursor, so the directory is not taken as done.
        scan.cursor.ack_dir_marks[directory.name] = dir_mark;
        scan.changed = true;
    }
    auto const before = scan.cursor.ack_dir_marks.size();
    // Forgets directories whose lease is gone or no longer usable, which keeps the map from
    // growing. If the lease returns, its directory is read afresh.
    std::erase_if(scan.cursor.ack_dir_marks, [&](auto const& entry) { return !live_ids.contains(entry.first); });
    scan.changed = scan.changed || scan.cursor.ack_dir_marks.size() != before;

    if (scan.changed || !loaded.existed)
        TRY(write_cursor(home, scan.cursor));
    return counts;
}

// Shared by all scans in the process, whatever their home; it is handed to the file lock together
// with the lock file.
std::mutex& scan_mutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

// The main bus is accepted by path alone and need not exist yet, while a channel bus must already
// be there and pass the ownership checks.
bool allowed_transcript_bus(std::string_view bus, fs::path const& home, fs::path const& bus_path)
{
    // A system call would cut the name at an embedded NUL and so open another file than the one
    // compared here.
    if (bus.empty() || bus.find('\0') != std::string_view::npos)
        return false;
    fs::path const path(bus);
    if (main_bus(path, bus_path))
        return true;
    auto const folded = generation::absolute(path);
    auto const buses = generation::absolute(home / "buses");
    auto const name = folded.filename().string();
    // The parent must be exactly the "buses" directory, so a file in a subdirectory of it is
    // refused as well.
    if (folded.parent_path() != buses || !name.starts_with("channel-") || !name.ends_with(".jsonl"))
        return false;
    auto dir = lstat_of(buses);
    auto file = lstat_of(folded);
    // A failed lstat and a missing path both refuse the bus.
    return dir && *dir && private_directory(**dir) && file && *file && S_ISREG((*file)->st_mode)
        && (*file)->st_uid == ::geteuid();
}

std::string Cursor::to_json() const
{
    // The object type keeps its keys sorted, so the order of the assignments below does not affect
    // the output.
    Sorted value = Sorted::object();
    value["schema"] = cursor_schema;
    value["ducked_replies"] = ducked_replies;
    value["emitted"] = emitted;
    value["known_seals"] = known_seals;
    value["bus_marks"] = Sorted::object();
    for (auto const& [path, mark] : bus_marks)
        value["bus_marks"][path] = to_value(mark);
    value["proof_epoch"] = proof_epoch;
    value["ack_dir_marks"] = Sorted::object();
    for (auto const& [id, mark] : ack_dir_marks)
        value["ack_dir_marks"][id] = to_value(mark);
    // Bytes that are not valid UTF-8, possible in a path, are replaced instead of making dump
    // throw.
    return value.dump(2, ' ', false, Sorted::error_handler_t::replace) + "\n";
}

Result<Cursor> Cursor::from_json(std::string_view text)
{
    auto value = TRY(json::parse_strict_sorted(text, { .max_bytes = std::size_t(cursor_read_limit), .max_depth = 16 }));
    if (!value.is_object())
        return err(ErrorKind::corrupt, "the agent ack cursor is not a JSON object");
    // Checked before the other fields, so a cursor of another schema is reported as `unsupported`
    // and not as corrupt; load_cursor tells the two apart.
    if (text_of(value, "schema") != cursor_schema)
        return err(ErrorKind::unsupported, "another agent ack cursor schema");
    Cursor cursor;
    cursor.ducked_replies = TRY(strings_of(value, "ducked_replies"));
    cursor.emitted = TRY(strings_of(value, "emitted"));
    cursor.known_seals = TRY(strings_of(value, "known_seals"));
    cursor.proof_epoch = TRY(u64_of(value, "proof_epoch"));
    for (char const* key : { "bus_marks", "ack_dir_marks" })
        if (!value.contains(key) || !value.at(key).is_object())
            return err(ErrorKind::corrupt, "cursor field `{}` is not an object", key);
    for (auto const& [path, mark] : value.at("bus_marks").items()) {
        auto ino = TRY(u64_of(mark, "ino"));
        auto offset = TRY(u64_of(mark, "offset"));
        auto head_len = TRY(u64_of(mark, "head_len"));
        auto head_hash = TRY(u64_of(mark, "head_hash"));
        cursor.bus_marks[path] = { ino, offset, head_len, head_hash };
    }
    for (auto const& [id, mark] : value.at("ack_dir_marks").items()) {
        auto ino = TRY(u64_of(mark, "ino"));
        auto mtime_ns = TRY(u64_of(mark, "mtime_ns"));
        auto proof_epoch = TRY(u64_of(mark, "proof_epoch"));
        cursor.ack_dir_marks[id] = { ino, mtime_ns, proof_epoch };
    }
    // Drops the oldest keys at the front. The two id lists are cut to their limit later, when Scan
    // builds its lists over them.
    while (cursor.ducked_replies.size() > max_ducked_replies)
        cursor.ducked_replies.erase(cursor.ducked_replies.begin());
    return cursor;
}

Result<ScanCounts> scan(fs::path const& bridge_home, fs::path const& bus_path, ScanOptions const& options)
{
    struct stat st {};
    // stat follows a link, so the home itself may be a link to a directory; its two subdirectories
    // are examined with lstat and may not.
    if (::stat(bridge_home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ScanCounts {};
    if (!private_directory(st)) {
        log::warn(log_target, "agent ack scan skipped: the bridge home {} is not this user's own or others may write it",
            log::escaped(bridge_home.string()));
        return ScanCounts {};
    }
    for (char const* name : { "leases", "acknowledgments" }) {
        auto sub = TRY(lstat_of(bridge_home / name));
        // A missing subdirectory is fine and later lists as empty.
        if (sub && !private_directory(*sub)) {
            log::warn(log_target, "agent ack scan skipped: {} is not a directory of this user's own that only it may write",
                log::escaped((bridge_home / name).string()));
            return ScanCounts {};
        }
    }
    // Must come before the lock, whose file lies in this directory.
    TRY(prepare_runtime(bridge_home / "runtime"));
    auto lock = TRY(ExclusiveFileLock::acquire(scan_mutex(), bridge_home / "runtime" / "agent-ack.lock", options.lock_wait,
        "agent ack scan"));
    auto& duck = options.duck ? *options.duck : audio::speech_duck();
    // Read after the lock is held, because the wait can take seconds. A time taken before a wait
    // would make a reply emitted 5 s into it look 5 s in the future, which fold_row treats as
    // stale.
    auto const now = options.clock ? options.clock() : std::chrono::system_clock::now();
    return scan_locked(bridge_home, bus_path, duck, now);
}

// `loud` is derived from the state and is true only for "open".
std::string channel_session_line(ChannelSession const& session, SystemTime now)
{
    // The f32 as its shortest decimal, not the double it widens to.
    double const silence = json::shortest_double(session.utterance_silence_secs);

    Sorted row { { "schema", channel_session_schema }, { "kind", "channel_session" }, { "state", session.state },
        { "reason", session.reason }, { "channel", session.channel }, { "agent", session.agent }, { "emitted_at", utc_now(now) },
        { "autoseal_secs", session.autoseal_secs }, { "loud", session.state == "open" },
        { "opened_at", utc_now(session.opened_at) }, { "utterance_silence_secs", silence }, { "publication", "controller" } };
    if (session.session_id)
        row["session_id"] = *session.session_id;
    if (session.provider)
        row["provider"] = *session.provider;
    if (session.provider_session_id)
        row["provider_session_id"] = *session.provider_session_id;
    return row.dump(-1, ' ', false, Sorted::error_handler_t::replace);
}

// The text must not contain a raw line feed, or readers would see two lines; the compact dumps
// used here have none.
Result<void> append_json_line(fs::path const& path, std::string_view json)
{
    // A bare file name has no parent, and create_directories would fail on an empty path.
    // Directories that already exist are no error.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return err(Error::from_errno(fmt::format("create {}", path.parent_path().string()), ec.value()));
    }
    auto file = TRY(shared_bus_file(path));
    std::string line(json);
    // Text and line feed go out in a single append, so the row is not handed over without its
    // ending.
    line.push_back('\n');
    // Synced: the caller saves a cursor or seals a session on the strength of
    // this row, and neither may outlive it after a power loss.
    return generation::append(*file, line, {}, generation::Durability::Synced);
}

fs::path cursor_path(fs::path const& bridge_home) { return bridge_home / "runtime" / "agent-ack-cursor.json"; }

Result<void> write_cursor(fs::path const& bridge_home, Cursor const& cursor)
{
    // Done here as well because this function can be called without a scan; repeating it changes
    // nothing.
    TRY(prepare_runtime(bridge_home / "runtime"));
    return replace_file_atomic(cursor_path(bridge_home), cursor.to_json(), { .mode = 0600, .exact_mode = true });
}

// The results are stored in the cursor as `head_hash`. If the algorithm or the length prefix
// changed, no stored head would match and every bus would be read again from the start.
std::uint64_t hash_bytes(std::string_view bytes)
{
    SipHash13 hasher;
    char length[8];
    auto const size = std::uint64_t(bytes.size());
    for (int i = 0; i < 8; ++i)
        length[i] = char((size >> (8 * i)) & 0xff);
    hasher.update(std::string_view(length, 8));
    hasher.update(bytes);
    return hasher.finish();
}

bool is_delivery_id(std::string_view text)
{
    return text.size() == 24 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Without "/" and "." an accepted id is a single path component and can be neither ".." nor a
// hidden name; scan_locked applies the same test to directory names.
bool safe_lease_id(std::string_view text)
{
    return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::string> marker_delivery_id(fs::path const& path)
{
    auto const name = path.filename().string();
    if (!name.ends_with(".json"))
        return std::nullopt;
    // The 5 is the length of ".json", so an accepted file name has exactly 29 characters.
    auto id = name.substr(0, name.size() - 5);
    if (!is_delivery_id(id))
        return std::nullopt;
    return id;
}

void remember_reply(Cursor& cursor, std::string const& key)
{
    // A key that is already present keeps its place, so keys leave in the order they were first
    // seen.
    if (std::ranges::find(cursor.ducked_replies, key) != cursor.ducked_replies.end())
        return;
    cursor.ducked_replies.push_back(key);
    while (cursor.ducked_replies.size() > max_ducked_replies)
        cursor.ducked_replies.erase(cursor.ducked_replies.begin());
}

std::string utc_now(SystemTime now) { return format_rfc3339_us(now); }

} // namespace palavo::presentation::agent_ack
