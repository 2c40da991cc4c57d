/*
 * Splits one line-based source file into per-day partition files under a fresh stage directory, or
 * checks an earlier split again. `prepare` opens the source once and takes its identity from that
 * descriptor; `stage` then feeds lines through `bucket_of` into a `PartitionWriter`, while
 * `resume` compares a stored receipt with the source and partitions. The identity is checked again
 * after the split, after each compression and just before the receipt is renamed into place, so a
 * source that changes underway yields no receipt. Partitions are synced and digested before the
 * receipt names them, and that order must hold.
 */
#include <palavo/presentation/bus_migration.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/json_record.h>
#include <palavo/base/time.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <list>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::json {

using presentation::generation::SourceIdentity;
using presentation::migration::Preparation;
using presentation::migration::PreparedPartition;

namespace {

// A receipt is read back from the disk: a key that is not ours is refused.
constexpr FieldPolicy strict_fields { .unknown = FieldPolicy::Unknown::refuse, .array_form = false };

// A path as its text.
struct PathText {
    // The path text is taken as it stands, with no normalising; `resume` later compares these
    // paths for equality and confines partition paths with `inside`.
    Result<std::filesystem::path> read(Json const& value, std::string_view) const
    {
        return std::filesystem::path(TRY(text_of(value)));
    }
    void write(auto& out, std::filesystem::path const& path) const { out.string(path.string()); }
};

} // namespace

template<>
struct Described<SourceIdentity> {
    static constexpr std::string_view name = "SourceIdentity";
    static constexpr FieldPolicy policy = strict_fields;
    // The JSON keys differ from the member names ("length" is `size`, "modified" is `mtime_sec`).
    // They are the stored receipt format: with unknown keys refused, renaming one makes existing
    // receipts unreadable.
    static constexpr auto fields = [](auto& field, auto& id) {
        field("dev", id.dev);
        field("ino", id.ino);
        field("length", id.size);
        field("modified", id.mtime_sec);
        field("modified_ns", id.mtime_nsec);
        field("changed", id.ctime_sec);
        field("changed_ns", id.ctime_nsec);
    };
};

PALAVO_JSON_RECORD(PreparedPartition, strict_fields, bucket, (path, PathText {}), records, bytes, sha256, compressed)

PALAVO_JSON_RECORD(Preparation, strict_fields, schema, (source, PathText {}), identity, (sha256, Presence::keyed_null),
    (output, PathText {}), staged, compression_requested, admission, partitions)

} // namespace palavo::json

namespace palavo::presentation::migration {

namespace {

using Json = ::palavo::json::Json;

// A line may be far longer than one block, so `stage` carries an unfinished line over from one
// read to the next.
constexpr std::size_t read_block = 64 * 1024;
// Held per open partition, so at the limit of 8 open files the buffers take about 512 KiB
// together.
constexpr std::size_t write_buffer = 64 * 1024;
// A row is dated only if its schema is listed here; any other schema goes to "unknown" even when
// it carries a valid "emitted_at".
constexpr std::array<std::string_view, 7> dated_schemas { "palavo.transcript.v1", "palavo.transcript-evidence.v1",
    "palavo.transcript-history.v1", "palavo.derived-transcript.v1", "palavo.agent-ack.v1", "palavo.channel-session.v1",
    "palavo.agent-reply.v1" };

std::unexpected<Error> unverified(std::string cause) { return std::unexpected(generation::invalid(std::move(cause))); }

// The identity of the open file.
Result<generation::SourceIdentity> identity_of(int fd)
{
    return TRY(generation::storage_probe()->metadata(fd)).identity();
}

// The open source and the file now at its path are still the one recorded.
Result<void> unchanged(int fd, fs::path const& source, generation::SourceIdentity const& recorded)
{
    // The descriptor shows edits to the opened file itself. The recorded identity includes the
    // change time, so even a change of mode or owner counts as a changed source.
    auto const open_identity = identity_of(fd);
    if (!open_identity || *open_identity != recorded)
        return err(ErrorKind::corrupt, "{}", source_changed);
    // Looking up the path as well catches a replacement by rename: the descriptor would still show
    // the old, unaltered inode while the path already leads to a new one.
    auto const meta = generation::storage_probe()->metadata(source);
    if (!meta || !meta->regular || meta->identity() != recorded)
        return err(ErrorKind::corrupt, "{}", source_changed);
    return {};
}

// The source opened for reading: never through a final link, never blocking
// on a FIFO or device, and only a regular file.
Result<UniqueFd> open_source(fs::path const& source)
{
    int const fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP, which gets
        // its own message here.
        if (errno == ELOOP)
            return unverified(fmt::format("{} is a symbolic link", source.string()));
        return errno_error(fmt::format("open migration source {}", source.string()), errno);
    }
    // Ownership is taken before the checks below so that their early returns close the descriptor.
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat migration source {}", source.string()), errno);
    if (!S_ISREG(st.st_mode))
        return unverified(fmt::format("{} is not a regular file", source.string()));
    return owned;
}

// Whether `path` lies lexically inside `directory` with no "." or ".." part.
bool inside(fs::path const& path, fs::path const& directory)
{
    if (!path.is_absolute())
        return false;
    for (auto const& part : path)
        if (part == ".." || part == ".")
            return false;
    // The trailing slash keeps siblings out: for directory "/a/stage", "/a/stage2/x" does not
    // match the prefix "/a/stage/".
    auto const prefix = directory.string() + "/";
    return path.string().starts_with(prefix);
}

// The bucket of one complete line (its line feed included).
std::string bucket_of(std::string_view line)
{
    // One byte above the line limit, because the line feed is passed along and `stage` does not
    // count it towards the limit.
    auto value = json::parse_strict(line, { .max_bytes = migration_line_limit + 1, .max_depth = 128 });
    if (!value || !value->is_object())
        return std::string(unknown_bucket);
    auto const schema = value->find("schema");
    if (schema == value->end() || !schema->is_string()
        || std::ranges::find(dated_schemas, schema->get_ref<std::string const&>()) == dated_schemas.end())
        return std::string(unknown_bucket);
    auto const emitted = value->find("emitted_at");
    if (emitted == value->end() || !emitted->is_string())
        return std::string(unknown_bucket);
    auto const seconds = parse_rfc3339(emitted->get_ref<std::string const&>());
    if (!seconds)
        return std::string(unknown_bucket);
    // Fractions of a millisecond are cut off, so 1.2345 s becomes 1234 ms. The value only selects
    // the day; the row itself is written unchanged.
    auto const ms = std::int64_t(*seconds * 1000.0);
    return generation::local_day(from_unix_ms(ms));
}

// Appends bytes to one file per bucket while keeping few descriptors open. `m_partitions`
// remembers each bucket seen, with its path and counts; `m_open` holds just the recently used ones
// with their buffers. A bucket can therefore be closed and reopened many times during one split.
class PartitionWriter {
public:
    explicit PartitionWriter(fs::path stage)
        : m_stage(std::move(stage))
    {
    }
    // On an early return from `stage` this still flushes what is buffered, but errors are dropped
    // and nothing is synced. The success path must call `sync_all` to learn of failures.
    ~PartitionWriter() { (void)close_all(false); }
    PartitionWriter(PartitionWriter const&) = delete;
    PartitionWriter& operator=(PartitionWriter const&) = delete;

    // `bytes` may be part of a line. `record` is true just for the call that completes a row, so
    // an overlong line written in several pieces counts once.
    Result<void> write(std::string const& bucket, std::string_view bytes, bool record)
    {
        auto it = m_partitions.find(bucket);
        if (it == m_partitions.end()) {
            // Only a new bucket is checked against the budget: with 4096 buckets present, rows for
            // those still pass and the first row for another one fails.
            if (m_partitions.size() >= bucket_budget)
                return err(ErrorKind::too_large, "{}", budget_exceeded);
            it = TRY(create(bucket));
        }
        auto& open = *TRY(open_file(bucket, it->second.path));
        // Flushing first keeps the bytes in order. With 60,000 bytes buffered and 6,000 arriving,
        // 66,000 exceeds 65,536, so the buffer is written out and the new bytes start an empty
        // one. A piece of 65,536 bytes or more then bypasses the buffer.
        if (open.buffer.size() + bytes.size() > write_buffer)
            TRY(flush(open));
        if (bytes.size() >= write_buffer)
            TRY(with_context(write_all(open.fd.get(), bytes), fmt::format("write partition {}", it->second.path.string())));
        else
            open.buffer.append(bytes);
        // Compared by subtraction before adding, so the check itself cannot wrap around.
        if (bytes.size() > UINT64_MAX - it->second.bytes)
            return err(ErrorKind::too_large, "partition {} byte count overflows", bucket);
        it->second.bytes += bytes.size();
        if (record)
            ++it->second.records;
        return {};
    }

    // Flushes and closes every open partition (to disk when `sync`).
    Result<void> close_all(bool sync)
    {
        Result<void> result;
        while (!m_open.empty()) {
            // A failed close does not stop the loop: the entry is dropped, the remaining files are
            // still closed, and the first error is the one returned.
            auto closed = close(m_open.front(), sync);
            if (!closed && result)
                result = std::move(closed);
            m_open.pop_front();
        }
        return result;
    }

    // Mutable so that `stage` can fill in digests and swap in compressed paths once writing has
    // ended.
    std::map<std::string, PreparedPartition>& partitions() { return m_partitions; }

    // Every partition file and folder on disk (the open ones are closed first).
    Result<void> sync_all()
    {
        // Files evicted by `open_file` were closed without a sync, so syncing the open ones is not
        // enough; the loop reopens each partition and syncs it.
        TRY(close_all(true));
        for (auto const& [bucket, partition] : m_partitions) {
            auto fd = TRY(open_regular_file(partition.path, O_RDONLY));
            if (::fsync(fd.get()) != 0)
                return errno_error(fmt::format("flush partition {}", partition.path.string()), errno);
            // Syncing a file does not make its directory entry durable. Folders follow from the
            // inside out: bucket, "events", then the stage directory.
            TRY(fsync_directory(partition.path.parent_path()));
        }
        // An empty source creates no bucket, and then "events" does not exist.
        if (!m_partitions.empty())
            TRY(fsync_directory(m_stage / "events"));
        return fsync_directory(m_stage);
    }

private:
    struct OpenFile {
        std::string bucket;
        UniqueFd fd;
        std::string buffer;
        fs::path path;
    };

    // Makes the folders and an empty file, and registers the bucket. The descriptor is closed on
    // return; `open_file` opens the file again under the limit on open partitions.
    Result<std::map<std::string, PreparedPartition>::iterator> create(std::string const& bucket)
    {
        auto const events = m_stage / "events";
        auto const folder = events / bucket;
        for (auto const& dir : { events, folder }) {
            // An existing folder is expected, since "events" is shared by the buckets. The `lstat`
            // below then makes sure it is a real directory and not a link to one.
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
                return errno_error(fmt::format("create {}", dir.string()), errno);
            struct stat st {};
            if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return unverified(fmt::format("{} is not a directory", dir.string()));
        }
        auto const path = folder / (uuid_v4() + ".jsonl");
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno_error(fmt::format("create partition {}", path.string()), errno);
        UniqueFd file(fd);
        PreparedPartition partition;
        partition.bucket = bucket;
        partition.path = path;
        return m_partitions.emplace(bucket, std::move(partition)).first;
    }

    // Returns the bucket's open entry, reopening its file if needed. The pointer is valid until
    // that entry is evicted or closed, so use it before asking for another bucket.
    Result<OpenFile*> open_file(std::string const& bucket, fs::path const& path)
    {
        auto it = std::ranges::find(m_open, bucket, &OpenFile::bucket);
        if (it != m_open.end()) {
            // Moves the entry to the most recently used end without invalidating it.
            m_open.splice(m_open.end(), m_open, it);
            return &m_open.back();
        }
        // With eight days open, a row for a ninth closes the one idle longest. Its buffer is
        // flushed by `close`, and a later row for that day opens the file again.
        if (m_open.size() >= open_partition_limit) {
            TRY(close(m_open.front(), false));
            m_open.pop_front();
        }
        // O_APPEND lets a reopened partition continue after the bytes already written.
        int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno_error(fmt::format("open partition {}", path.string()), errno);
        m_open.push_back(OpenFile { bucket, UniqueFd(fd), {}, path });
        return &m_open.back();
    }

    Result<void> flush(OpenFile& open)
    {
        TRY(with_context(write_all(open.fd.get(), open.buffer), fmt::format("write partition {}", open.path.string())));
        open.buffer.clear();
        return {};
    }

    Result<void> close(OpenFile& open, bool sync)
    {
        // Must come before the sync, which covers only bytes already handed to the system.
        TRY(flush(open));
        if (sync && ::fsync(open.fd.get()) != 0)
            return errno_error(fmt::format("flush partition {}", open.path.string()), errno);
        open.fd.reset();
        return {};
    }

    fs::path m_stage;
    std::map<std::string, PreparedPartition> m_partitions;
    std::list<OpenFile> m_open; // least recently used first
};

// `request` carries the source identity just taken by `prepare`, not a stored one. The cheap
// comparisons come first, and the source and partitions are read in full only once the receipt
// matches. Nothing is written or repaired: any mismatch is an error.
Result<Preparation> resume(Preparation const& request, int source_fd)
{
    auto const receipt_path = request.output / receipt_name;
    auto fd = TRY(open_regular_file(receipt_path, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(fmt::format("stat {}", receipt_path.string()), errno);
    if (std::uint64_t(st.st_size) > receipt_read_limit)
        return unverified(fmt::format("{} is larger than {} bytes", receipt_path.string(), receipt_read_limit));
    auto const text = TRY(read_fd_bounded(fd.get(), receipt_read_limit, receipt_path.string()));
    auto stored = TRY(with_context(preparation_from_json(text), receipt_path.string()));
    if (stored.schema != preparation_schema || stored.source != request.source || stored.identity != request.identity
        || stored.output != request.output || !stored.staged || stored.compression_requested != request.compression_requested
        || !stored.sha256)
        return unverified("the receipt does not match this request");
    if (!unchanged(source_fd, request.source, request.identity))
        return unverified("the source changed since it was prepared");
    // The recorded hash covers the raw source bytes, so source length and content are both
    // compared here.
    auto const digest = TRY(generation::digest_file(request.source));
    if (digest.second != *stored.sha256 || digest.first != request.identity.size)
        return unverified("the source does not hold the prepared bytes");
    for (auto const& p : stored.partitions) {
        // Partition paths come from the receipt on disk, so they are confined to the stage
        // directory before anything opens them.
        if (!inside(p.path, request.output))
            return unverified(fmt::format("partition {} lies outside the stage directory", p.path.string()));
        auto const meta = generation::storage_probe()->metadata(p.path);
        if (!meta || !meta->regular)
            return unverified(fmt::format("partition {} is not a regular file", p.path.string()));
        // Sizes and hashes were recorded before compression, so a compressed partition must still
        // read back as its original bytes.
        auto const got = generation::digest_file(p.path);
        if (!got || got->first != p.bytes || got->second != p.sha256)
            return unverified(fmt::format("partition {} does not hold its recorded bytes", p.path.string()));
        if (p.compressed && !generation::storage_probe()->compressed(p.path))
            return unverified(fmt::format("partition {} is no longer compressed", p.path.string()));
    }
    return stored;
}

Result<void> write_receipt(Preparation const& prepared, int source_fd)
{
    // Created in the stage directory itself so that the rename stays within one file system and
    // the receipt name never shows a half-written file.
    auto const temporary = prepared.output / (uuid_v4() + ".receipt.tmp");
    int const raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0)
        return errno_error(fmt::format("create {}", temporary.string()), errno);
    UniqueFd fd(raw);
    // Gathers the failing steps in one place so that each of them leads to the same removal of the
    // temporary file.
    auto written = [&]() -> Result<void> {
        TRY(with_context(write_all(fd.get(), to_json(prepared)), fmt::format("write {}", temporary.string())));
        if (::fsync(fd.get()) != 0)
            return errno_error(fmt::format("flush {}", temporary.string()), errno);
        // Last look at the source before the receipt becomes visible under its final name.
        TRY(unchanged(source_fd, prepared.source, prepared.identity));
        if (::rename(temporary.c_str(), (prepared.output / receipt_name).c_str()) != 0)
            return errno_error(fmt::format("rename {}", temporary.string()), errno);
        return {};
    }();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // Makes the rename durable. An error here is returned although the receipt already has its
    // final name.
    return fsync_directory(prepared.output);
}

// Runs in a fixed order: split, recheck the source, sync, digest, compress if asked, then write
// the receipt. A failure before the receipt leaves the stage directory behind without one, and a
// new attempt needs another directory because `mkdir` refuses an existing one.
Result<Preparation> stage(Preparation prepared, int source_fd, Hooks const& hooks)
{
    if (::mkdir(prepared.output.c_str(), 0700) != 0)
        return errno_error(fmt::format("create stage directory {}", prepared.output.string()), errno);
    // The umask can remove bits from the mode given to `mkdir`; this sets exactly 0700.
    if (::chmod(prepared.output.c_str(), 0700) != 0)
        return errno_error(fmt::format("set the mode of {}", prepared.output.string()), errno);

    PartitionWriter writer(prepared.output);
    Sha256 hash;
    std::string const unknown(unknown_bucket);
    std::string line;       // the current line while it is short enough to route
    bool spilling = false;  // the current line went to "unknown" in pieces
    std::vector<char> block(read_block);
    // Reads just the recorded length. Bytes appended meanwhile are not copied, and the identity
    // check afterwards rejects the run.
    std::uint64_t remaining = prepared.identity.size;
    while (remaining > 0) {
        auto const want = std::size_t(std::min<std::uint64_t>(remaining, block.size()));
        ssize_t got = 0;
        do
            got = ::read(source_fd, block.data(), want);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return errno_error(fmt::format("read migration source {}", prepared.source.string()), errno);
        if (got == 0)
            return unverified(fmt::format("{} ended before its recorded length", prepared.source.string()));
        remaining -= std::uint64_t(got);
        std::string_view chunk(block.data(), std::size_t(got));
        // Hashed before splitting, in source order, so the result can be compared with a digest of
        // the whole source file.
        hash.update(chunk);
        while (!chunk.empty()) {
            auto const newline = chunk.find('\n');
            // A piece keeps its line feed. The chunk "a\nbc" gives "a\n", which completes a row,
            // and "bc", which waits in `line` for the next block.
            auto const piece = chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1);
            chunk.remove_prefix(piece.size());
            bool const ends = newline != std::string_view::npos;
            if (spilling) {
                TRY(writer.write(unknown, piece, ends));
                spilling = !ends;
                continue;
            }
            // The line feed is allowed on top of the limit: 1,048,576 bytes plus a line feed are
            // still routed by `bucket_of`, one byte more goes to "unknown".
            if (line.size() + piece.size() > migration_line_limit + (ends ? 1 : 0)) {
                // Too long for any row: written as it comes, counted once at its end.
                TRY(writer.write(unknown, line, false));
                line.clear();
                // Follows the held start of the line so that the pieces stay in order; if this
                // piece lacks the line feed, later ones continue through the `spilling` branch.
                TRY(writer.write(unknown, piece, ends));
                spilling = !ends;
                continue;
            }
            line.append(piece);
            if (ends) {
                TRY(writer.write(bucket_of(line), line, true));
                line.clear();
            }
        }
    }
    // A source may end without a line feed. An overlong tail is already written, so an empty write
    // just counts it; a shorter tail goes to "unknown" without being parsed, even if it names a
    // day.
    if (spilling)
        TRY(writer.write(unknown, "", true));
    else if (!line.empty())
        TRY(writer.write(unknown, line, true));

    if (hooks.fault)
        hooks.fault("split");
    TRY(unchanged(source_fd, prepared.source, prepared.identity));
    TRY(writer.sync_all());

    prepared.sha256 = to_hex(hash.finish());
    prepared.staged = true;
    for (auto& [bucket, partition] : writer.partitions()) {
        // Read back from the file, replacing the byte count kept while writing, so the receipt
        // describes what the partition holds.
        auto const digest = TRY(generation::digest_file(partition.path));
        partition.bytes = digest.first;
        partition.sha256 = digest.second;
    }
    if (prepared.compression_requested) {
        for (auto& [bucket, partition] : writer.partitions()) {
            // Without a returned path the partition keeps its plain file and `compressed` stays
            // false; that is not an error.
            if (auto copy = TRY(generation::compress_prepared(partition.path))) {
                partition.path = *copy;
                partition.compressed = true;
            }
            TRY(unchanged(source_fd, prepared.source, prepared.identity));
        }
    }
    // Copied only now, after digests and compressed paths are final. The map gives the partitions
    // in bucket name order.
    for (auto& [bucket, partition] : writer.partitions())
        prepared.partitions.push_back(partition);
    TRY(write_receipt(prepared, source_fd));
    return prepared;
}

} // namespace

std::string to_json(Preparation const& p, bool pretty)
{
    // Invalid UTF-8, possible in a path, is written as replacement characters instead of raising
    // an exception.
    return json::write_record(p).dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

Result<Preparation> preparation_from_json(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, { .max_bytes = std::size_t(receipt_read_limit), .max_depth = 16 }));
    return json::read_record<Preparation>(value);
}

Result<Preparation> prepare(Request const& request, Hooks const& hooks)
{
    // Refused before any file is opened, whatever the other options say.
    if (request.apply)
        return err(ErrorKind::unsupported, "{}", apply_refusal);
    if ((request.compress || request.resume) && !request.stage)
        return err(ErrorKind::invalid_argument, "{}", staging_required);
    Preparation prepared;
    // `resume` compares both paths with the stored ones, so they are made absolute first; a
    // relative path names the same receipt only from the same working directory.
    prepared.source = generation::absolute(request.source);
    prepared.output = generation::absolute(request.out);
    prepared.compression_requested = request.compress;
    auto source = TRY(open_source(prepared.source));
    prepared.identity = TRY(identity_of(source.get()));
    // A plan ends here: it has the source identity but no hash and no partitions, and nothing was
    // created on disk.
    if (!request.stage)
        return prepared;
    if (request.resume)
        return resume(prepared, source.get());
    return stage(std::move(prepared), source.get(), hooks);
}

} // namespace palavo::presentation::migration
