#include <palavo/presentation/bus_compaction.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/guarded.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/bus_rows_json.h>
#include <palavo/presentation/document_history.h>

namespace palavo::presentation::compaction {

namespace {

constexpr std::string_view log_target = "palavo::bus_compaction";
constexpr std::size_t read_block = std::size_t { 1 } << 20;
constexpr std::size_t copy_block = 65536;
// Longer lines are passed through in pieces, never held or parsed: a row
// the bus writes is at most 512 KiB.
constexpr std::size_t parse_limit = std::size_t { 1 } << 20;

using Json = json::Json;
using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;

// Cuts up to `limit` bytes of a stream into lines. `line` gets each whole
// line (without "\n") of at most `parse_limit` bytes; `piece` gets the
// pieces of longer lines and of a last line without "\n" (`end`: its last
// piece, with `newline` when the line ended).
struct LineSink {
    std::function<Result<void>(std::string_view line)> line;
    std::function<Result<void>(std::string_view piece, bool end, bool newline)> piece;
};

// The sink's `piece` for a row too long to judge: it is kept whole, counted
// once as read and kept, and passed to `write` piece by piece, then its line feed.
template<typename Counts>
auto whole_row_pieces(Counts& counts, std::function<Result<void>(std::string_view)> write)
{
    return [&counts, write = std::move(write), counted = false](std::string_view piece, bool end, bool newline) mutable -> Result<void> {
        if (!counted) {
            counted = true;
            ++counts.rows_read;
            ++counts.rows_kept;
        }
        TRY(write(piece));
        if (end) {
            counted = false;
            if (newline)
                TRY(write("\n"));
        }
        return {};
    };
}

Result<void> for_each_line(ReadFn const& read, std::uint64_t limit, LineSink const& sink)
{
    std::vector<char> block(read_block);
    std::string held;
    bool passing = false; // inside a long line whose head went to `piece`
    std::uint64_t remaining = limit;
    while (remaining > 0) {
        auto const n = TRY(read(std::span<char>(block.data(), std::size_t(std::min<std::uint64_t>(block.size(), remaining)))));
        if (n == 0)
            break;
        remaining -= n;
        std::string_view data(block.data(), n);
        while (!data.empty()) {
            auto const lf = data.find('\n');
            auto const part = data.substr(0, lf);
            if (!passing && held.size() + part.size() > parse_limit) {
                if (!held.empty())
                    TRY(sink.piece(held, false, false));
                held.clear();
                passing = true;
            }
            if (lf == std::string_view::npos) {
                if (passing)
                    TRY(sink.piece(part, false, false));
                else
                    held.append(part);
                break;
            }
            if (passing) {
                TRY(sink.piece(part, true, true));
                passing = false;
            } else if (held.empty()) {
                TRY(sink.line(part));
            } else {
                held.append(part);
                TRY(sink.line(held));
                held.clear();
            }
            data.remove_prefix(lf + 1);
        }
    }
    if (passing || !held.empty())
        TRY(sink.piece(held, true, false));
    return {};
}

using row_json::text_of;

std::optional<std::string> row_time(Json const& row)
{
    for (char const* key : { "emitted_at", "ts", "timestamp", "created_at" })
        if (auto time = text_of(row, key))
            return time;
    return std::nullopt;
}

bool protected_evidence(Json const& row)
{
    auto terminal = row.find("terminal");
    return text_of(row, "reducer_action") == "apply_manual_edit" && terminal != row.end() && terminal->is_boolean()
        && terminal->get<bool>();
}

std::optional<Json> parse_row(std::string_view line)
{
    auto value = json::parse_strict(line, { .max_bytes = parse_limit, .max_depth = 256 });
    if (!value || !value->is_object())
        return std::nullopt;
    return std::move(*value);
}

// The bus file itself, opened for reading without following a link or blocking.
Result<UniqueFd> open_bus_read(fs::path const& bus)
{
    int const raw = ::open(bus.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0)
        return errno_error(fmt::format("open transcript bus {}", bus.string()), errno);
    UniqueFd fd(raw);
    TRY(require_regular_file(fd.get(), bus.string()));
    return fd;
}

ReadFn fd_reader(int fd)
{
    return [fd](std::span<char> buffer) -> Result<std::size_t> {
        for (;;) {
            auto const n = ::read(fd, buffer.data(), buffer.size());
            if (n >= 0)
                return std::size_t(n);
            if (errno != EINTR)
                return errno_error("read transcript bus", errno);
        }
    };
}

// Buffered writes to the staging file.
class Output {
public:
    explicit Output(int fd)
        : m_fd(fd)
    {
    }
    Result<void> write(std::string_view bytes)
    {
        m_written += bytes.size();
        if (m_buffer.size() + bytes.size() > read_block)
            TRY(flush());
        if (bytes.size() >= read_block)
            return write_all(m_fd, bytes);
        m_buffer.append(bytes);
        return {};
    }
    Result<void> flush()
    {
        TRY(write_all(m_fd, m_buffer));
        m_buffer.clear();
        return {};
    }
    std::uint64_t written() const { return m_written; }

private:
    int m_fd;
    std::string m_buffer;
    std::uint64_t m_written { 0 };
};

using HistoryKey = std::pair<std::string, std::uint64_t>;

std::optional<std::pair<HistoryKey, CompactHistoryRow>> history_row_of(std::string_view line)
{
    auto event = TranscriptBusEvidenceEvent::from_json(line);
    if (!event)
        return std::nullopt;
    auto entry = history_entry_from_event(*event);
    if (!entry)
        return std::nullopt;
    CompactHistoryRow row;
    static_cast<DocumentHistoryEntry&>(row) = std::move(*entry);
    row.session_id = event->session_id;
    row.document_revision_receipt = event->document_revision_receipt;
    return std::pair { HistoryKey { row.session_id, row.revision }, std::move(row) };
}

// The row-selection rules of retention, applied to the rows of a stream in
// order: what becomes of each row.
class RowSelector {
public:
    enum class Kind { keep, drop, replace, amend };
    struct Verdict {
        Kind kind { Kind::keep };
        std::string text {}; // replace: the history row; amend: the row rewritten
    };

    explicit RowSelector(std::string cutoff)
        : m_cutoff(std::move(cutoff))
    {
    }

    // A non-blank line. An aged evidence row is dropped, leaving the compact
    // history row of its revision when none was seen yet; with `room`, a
    // history row longer than that keeps the evidence row instead.
    Verdict judge(std::string_view line, std::optional<std::size_t> room = std::nullopt)
    {
        auto row = parse_row(line);
        if (!row)
            return {};
        auto const schema = text_of(*row, "schema");
        if (schema == transcript_history_schema) {
            auto session = text_of(*row, "session_id");
            auto revision = row->find("revision");
            if (session && revision != row->end() && revision->is_number_unsigned())
                m_seen.insert({ *session, revision->get<std::uint64_t>() });
            return {};
        }
        if (schema == transcript_evidence_schema) {
            auto session = text_of(*row, "session_id");
            if (auto text = text_of(*row, "rendered_text"); session && text)
                m_rendered[*session] = *text;
            auto history = history_row_of(line);
            auto const time = row_time(*row);
            bool const drop = !protected_evidence(*row) && time && *time < m_cutoff;
            if (!drop) {
                if (history)
                    m_seen.insert(history->first);
                return {};
            }
            if (!history || m_seen.contains(history->first))
                return { Kind::drop };
            auto text = history->second.to_json();
            m_seen.insert(history->first);
            if (room && text.size() > *room)
                return {};
            return { Kind::replace, std::move(text) };
        }
        if (schema == transcript_schema && text_of(*row, "status") == "session_ended" && !row->contains("rendered_text")) {
            auto session = text_of(*row, "session_id");
            if (auto it = session ? m_rendered.find(*session) : m_rendered.end(); it != m_rendered.end()) {
                (*row)["rendered_text"] = it->second;
                return { Kind::amend, row->dump(-1, ' ', false, Json::error_handler_t::replace) };
            }
        }
        return {};
    }

private:
    std::string m_cutoff;
    std::map<std::string, std::string> m_rendered; // session → its latest rendered text
    std::set<HistoryKey> m_seen;
};

Result<StagedBus> stage_into(fs::path const& bus, std::uint32_t days, std::uint64_t byte_limit, int staging_fd, SystemTime now,
    std::function<void(std::string_view)> const& fault)
{
    auto source = TRY(open_bus_read(bus));
    StagedBus staged;
    staged.bytes_before = byte_limit;
    Output out(staging_fd);
    RowSelector selector(cutoff_for(days, now));
    bool first = true;

    auto keep = [&](std::string_view line) -> Result<void> {
        ++staged.rows_kept;
        TRY(out.write(line));
        TRY(out.write("\n"));
        if (first && fault) {
            first = false;
            TRY(out.flush());
            fault("staging");
        }
        return {};
    };
    LineSink sink;
    sink.line = [&](std::string_view line) -> Result<void> {
        if (is_blank(line))
            return {};
        ++staged.rows_read;
        auto verdict = selector.judge(line);
        switch (verdict.kind) {
        case RowSelector::Kind::keep:
            return keep(line);
        case RowSelector::Kind::drop:
            ++staged.evidence_dropped;
            return {};
        case RowSelector::Kind::replace:
            ++staged.evidence_dropped;
            return keep(verdict.text);
        case RowSelector::Kind::amend:
            return keep(verdict.text);
        }
        return {};
    };
    sink.piece = whole_row_pieces(staged, [&](std::string_view bytes) { return out.write(bytes); });
    TRY(with_context(for_each_line(fd_reader(source.get()), byte_limit, sink), fmt::format("read transcript bus {}", bus.string())));
    TRY(out.flush());
    staged.bytes_after = out.written();
    return staged;
}

// A stale staging file of this name is removed; the new one is made 0600
// from the start, never through a link, and flushed before it can replace
// the bus.
Result<StagedBus> stage_bus_with(fs::path const& bus, std::uint32_t days, std::uint64_t byte_limit, bool owned, SystemTime now,
    std::function<void(std::string_view)> const& fault)
{
    auto const staging_path = staging_path_for(bus, owned);
    if (::unlink(staging_path.c_str()) != 0 && errno != ENOENT)
        return errno_error(fmt::format("create staged bus {}", staging_path.string()), errno);
    int const raw = ::open(staging_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0)
        return errno_error(fmt::format("create staged bus {}", staging_path.string()), errno);
    UniqueFd staging(raw);
    auto staged = [&]() -> Result<StagedBus> {
        if (::fchmod(staging.get(), 0600) != 0)
            return errno_error(fmt::format("create staged bus {}", staging_path.string()), errno);
        auto result = TRY(stage_into(bus, days, byte_limit, staging.get(), now, fault));
        if (::fsync(staging.get()) != 0)
            return errno_error(fmt::format("fsync staged bus {}", staging_path.string()), errno);
        result.staging_path = staging_path;
        return result;
    }();
    if (!staged)
        ::unlink(staging_path.c_str());
    return staged;
}

// ---- Process-wide state ----

// The buses a compaction of this process is working on.
Guarded<std::set<fs::path>>& in_progress()
{
    static Guarded<std::set<fs::path>> buses;
    return buses;
}

// `compact_bus_owned_reserved`: the last attempt per bus.
Guarded<std::map<fs::path, std::pair<SystemTime, std::uint32_t>>>& reserved()
{
    static Guarded<std::map<fs::path, std::pair<SystemTime, std::uint32_t>>> attempts;
    return attempts;
}

struct FileId {
    std::uint64_t dev { 0 };
    std::uint64_t ino { 0 };
    std::uint64_t size { 0 };
};

Result<FileId> fd_identity(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error("fstat transcript bus", errno);
    return FileId { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size) };
}

Result<FileId> path_identity(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno_error(fmt::format("lstat {}", path.string()), errno);
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::io, "{}", shrank_error);
    return FileId { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size) };
}

void remove_quietly(fs::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::warn(log_target, "staged transcript bus could not be removed: {}: {}", log::escaped(path.string()),
            log::escaped(Error::from_errno("unlink", errno).to_string()));
}

enum class Locked { swapped, abandoned };

// Steps under the writer's mutex and the lease: the identity checks, the
// tail copy and the swap.
Result<Locked> swap_locked(fs::path const& bus, SharedBusFile& file, FileId const& seen, StagedBus& staged,
    CompactionReport& report)
{
    if (TRY(owned_generation_supersedes(bus, seen.dev, seen.ino)))
        return Locked::abandoned;
    auto const started = std::chrono::steady_clock::now();
    auto const on_disk = TRY(path_identity(bus));
    auto const held = TRY(fd_identity(file.fd.get()));
    if (on_disk.dev != seen.dev || on_disk.ino != seen.ino || held.dev != seen.dev || held.ino != seen.ino
        || on_disk.size != held.size || on_disk.size < staged.bytes_before)
        return err(ErrorKind::io, "{}", shrank_error);

    // The rows appended while staging ran.
    auto staging = TRY(open_regular_file(staged.staging_path, O_WRONLY | O_APPEND | O_CLOEXEC));
    std::vector<char> block(copy_block);
    std::uint64_t at = staged.bytes_before;
    std::uint64_t copied = 0;
    while (at < on_disk.size) {
        auto const want = std::size_t(std::min<std::uint64_t>(block.size(), on_disk.size - at));
        auto const n = ::pread(file.fd.get(), block.data(), want, off_t(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(fmt::format("read transcript bus {}", bus.string()), errno);
        }
        if (n == 0)
            return err(ErrorKind::io, "{}", shrank_error);
        std::string_view bytes(block.data(), std::size_t(n));
        auto const rows = std::uint64_t(std::ranges::count(bytes, '\n'));
        staged.rows_read += rows;
        staged.rows_kept += rows;
        TRY(write_all(staging.get(), bytes));
        at += std::uint64_t(n);
        copied += std::uint64_t(n);
    }
    if (TRY(path_identity(bus)).size != on_disk.size)
        return err(ErrorKind::io, "{}", grew_error);
    if (::fchmod(staging.get(), 0600) != 0)
        return errno_error(fmt::format("chmod {}", staged.staging_path.string()), errno);
    if (::fsync(staging.get()) != 0)
        return errno_error(fmt::format("fsync {}", staged.staging_path.string()), errno);
    auto replacement = TRY(open_bus_append_file(staged.staging_path));
    if (TRY(owned_generation_supersedes(bus, seen.dev, seen.ino)))
        return Locked::abandoned;
    if (::rename(staged.staging_path.c_str(), bus.c_str()) != 0)
        return errno_error(fmt::format("rename {} over {}", staged.staging_path.string(), bus.string()), errno);
    file.fd = std::move(replacement);

    static_cast<CompactionCounts&>(report) = staged;
    report.bytes_before = on_disk.size;
    report.bytes_after = staged.bytes_after + copied;
    report.locked_ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return Locked::swapped;
}

// ---- Retention on a bus with generations ----

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// "YYYY_MMDD" of an RFC 3339 time, as segment days are written.
std::string day_of(std::string const& time) { return time.substr(0, 4) + "_" + time.substr(5, 2) + time.substr(8, 2); }

// Gaps of a rewrite, merged where they touch.
void add_gap(std::vector<SegmentGap>& gaps, std::uint64_t offset, std::uint64_t length)
{
    if (length == 0)
        return;
    if (!gaps.empty() && gaps.back().offset + gaps.back().length == offset)
        gaps.back().length += length;
    else
        gaps.push_back({ offset, length });
}

// A rewrite of one closed segment, staged beside its file.
struct Rewrite {
    std::uint64_t rows_read { 0 };
    std::uint64_t rows_kept { 0 };
    std::uint64_t dropped { 0 };
    std::uint64_t stored { 0 };
    std::vector<SegmentGap> gaps;
};

// The segment's rows as the stream has them (gaps read as blank lines)
// judged in order; kept bytes go to `out` (none: only counted).
Result<Rewrite> rewrite_segment(Reader& reader, generation::Segment const& segment, RowSelector& selector, Output* out,
    std::function<void(std::string_view)> const& fault)
{
    Rewrite result;
    std::uint64_t offset = 0; // in the segment, of the next line
    bool first = true;
    auto emit = [&](std::string_view bytes) -> Result<void> {
        result.stored += bytes.size();
        if (out) {
            TRY(out->write(bytes));
            if (first && fault) {
                first = false;
                TRY(out->flush());
                fault("staging");
            }
        }
        return {};
    };
    LineSink sink;
    sink.line = [&](std::string_view line) -> Result<void> {
        auto const at = offset;
        auto const bytes = std::uint64_t(line.size()) + 1;
        offset += bytes;
        if (is_blank(line)) {
            add_gap(result.gaps, at, bytes);
            return {};
        }
        ++result.rows_read;
        auto verdict = selector.judge(line, line.size());
        if (segment.start + at == 0 || verdict.kind == RowSelector::Kind::amend)
            verdict.kind = RowSelector::Kind::keep; // a kept row keeps its bytes and its place
        switch (verdict.kind) {
        case RowSelector::Kind::drop:
            ++result.dropped;
            add_gap(result.gaps, at, bytes);
            return {};
        case RowSelector::Kind::replace:
            ++result.dropped;
            ++result.rows_kept;
            // Blanks first: a reader at the dropped row's offset meets no row but
            // blank lines, then the history row ends where the evidence row ended.
            add_gap(result.gaps, at, bytes - verdict.text.size() - 1);
            TRY(emit(verdict.text));
            return emit("\n");
        default:
            ++result.rows_kept;
            TRY(emit(line));
            return emit("\n");
        }
    };
    sink.piece = whole_row_pieces(result, [&](std::string_view bytes) {
        offset += bytes.size();
        return emit(bytes);
    });
    TRY(reader.seek(Reader::Whence::start, std::int64_t(segment.start)));
    auto read = [&](std::span<char> buffer) { return reader.read(buffer); };
    TRY(for_each_line(read, segment.length, sink));
    if (offset != segment.length)
        return std::unexpected(generation::invalid(fmt::format("segment {} read {} of its {} bytes", segment.id, offset, segment.length)));
    return result;
}

// The manifest grows by a segment's gaps; half of what a reader accepts is
// kept for the rotations of years to come.
constexpr std::size_t manifest_room = generation::manifest_read_limit / 2;

enum class Committed { yes, abandoned };

// Under the lease: the rewrite replaces the segment's file in the manifest
// when the segment is still the one it was made from.
Result<Committed> commit_rewrite(fs::path const& bus, generation::Segment const& segment, fs::path const& staged, int staged_fd,
    Rewrite const& rewrite, std::string const& sha256, RetentionReport& report)
{
    auto lease = TRY(generation::Lease::acquire(bus));
    auto const started = std::chrono::steady_clock::now();
    auto manifest = TRY(generation::view(bus));
    auto done = [&](Committed outcome) {
        report.locked_ms += elapsed_ms(started);
        return outcome;
    };
    if (!manifest)
        return done(Committed::abandoned);
    auto it = std::ranges::find(manifest->segments, segment.id, &generation::Segment::id);
    if (it == manifest->segments.end() || it->dev != segment.dev || it->ino != segment.ino || it->start != segment.start
        || it->length != segment.length || it->gaps != segment.gaps || it->superseded)
        return done(Committed::abandoned);
    // The staged file is still ours (a sweep of another process removes unrecorded ones).
    auto probe = generation::storage_probe();
    auto const on_disk = probe->metadata(staged);
    auto const held = TRY(probe->metadata(staged_fd));
    if (!on_disk || on_disk->dev != held.dev || on_disk->ino != held.ino || on_disk->size != rewrite.stored)
        return done(Committed::abandoned);
    it->superseded = generation::RetiredCopy { it->path, it->dev, it->ino, it->stored() };
    it->path = staged;
    it->dev = held.dev;
    it->ino = held.ino;
    it->gaps = rewrite.gaps;
    it->compressed = false;
    it->sha256 = sha256;
    if (generation::to_json(*manifest).size() > manifest_room) {
        log::warn(log_target, "evidence retention left segment {} as it was: its gaps would crowd the manifest", log::escaped(segment.id));
        return done(Committed::abandoned);
    }
    TRY(generation::write_manifest(bus, *manifest));
    return done(Committed::yes);
}

} // namespace

Result<std::optional<RetentionReport>> retain_closed_segments(fs::path const& bus_path, std::uint32_t days, SystemTime now,
    RetentionOptions const& options)
{
    auto const bus = generation::absolute(bus_path);
    auto fault = [&](std::string_view step) {
        if (options.fault)
            options.fault(step);
    };
    RetentionReport report;
    std::optional<generation::Manifest> manifest;
    {
        auto lease = TRY(generation::Lease::acquire(bus));
        auto const started = std::chrono::steady_clock::now();
        manifest = TRY(generation::view(bus));
        if (!manifest)
            return std::nullopt;
        if (!options.dry_run)
            generation::remove_crash_litter(bus, *manifest);
        report.locked_ms += elapsed_ms(started);
    }
    if (!options.dry_run) {
        // A file an earlier run replaced but did not get to delete.
        bool retired = false;
        for (auto const& segment : manifest->segments) {
            if (segment.superseded && !segment.compressed) {
                TRY(generation::retire_copy(bus, segment.id));
                retired = true;
            }
        }
        if (retired)
            manifest = TRY(generation::view(bus));
        if (!manifest)
            return std::nullopt;
    }
    for (auto const& segment : manifest->segments)
        report.bytes_before += segment.stored();
    report.bytes_before += manifest->active.length;
    report.bytes_after = report.bytes_before;

    auto const cutoff = cutoff_for(days, now);
    // A segment's rows were written on its day or later, and no writer's
    // local day is more than a day off UTC: a segment dated after this holds
    // nothing aged.
    auto const latest_aged_day = day_of(cutoff_for(days, now + std::chrono::hours(48)));
    RowSelector selector(cutoff);
    auto reader = TRY(Reader::open(bus));
    for (auto const& segment : manifest->segments) {
        if (segment.superseded || (segment.day && *segment.day > latest_aged_day))
            continue;
        if (options.dry_run) {
            auto counted = TRY(rewrite_segment(reader, segment, selector, nullptr, {}));
            report.rows_read += counted.rows_read;
            report.rows_kept += counted.rows_kept;
            report.evidence_dropped += counted.dropped;
            report.bytes_after -= std::min(report.bytes_after, segment.stored() - std::min(segment.stored(), counted.stored));
            continue;
        }
        auto const staged = segment.path.parent_path() / (uuid_v4() + std::string(generation::retained_suffix));
        auto fd = TRY(open_regular_file(staged, O_WRONLY | O_CREAT | O_EXCL, 0600));
        auto outcome = [&]() -> Result<std::pair<Committed, Rewrite>> {
            Output out(fd.get());
            auto rewrite = TRY(rewrite_segment(reader, segment, selector, &out, options.fault));
            if (rewrite.dropped == 0)
                return std::pair { Committed::abandoned, std::move(rewrite) };
            TRY(out.flush());
            if (::fsync(fd.get()) != 0)
                return errno_error(fmt::format("fsync {}", staged.string()), errno);
            auto const digest = TRY(generation::digest_file(staged));
            if (digest.first != rewrite.stored)
                return std::unexpected(generation::invalid(fmt::format("{} changed while it was written", staged.string())));
            // Its name is on the disk before the manifest names it.
            TRY(fsync_directory(staged.parent_path()));
            fault("staged");
            auto committed = TRY(commit_rewrite(bus, segment, staged, fd.get(), rewrite, digest.second, report));
            return std::pair { committed, std::move(rewrite) };
        }();
        if (!outcome || outcome->first == Committed::abandoned) {
            remove_quietly(staged);
            if (!outcome)
                return std::unexpected(std::move(outcome).error());
            if (outcome->second.dropped == 0) {
                report.rows_read += outcome->second.rows_read;
                report.rows_kept += outcome->second.rows_kept;
            }
            continue;
        }
        auto const& rewrite = outcome->second;
        fault("recorded");
        TRY(generation::retire_copy(bus, segment.id));
        ++report.segments_rewritten;
        report.rows_read += rewrite.rows_read;
        report.rows_kept += rewrite.rows_kept;
        report.evidence_dropped += rewrite.dropped;
        report.bytes_after -= std::min(report.bytes_after, segment.stored() - std::min(segment.stored(), rewrite.stored));
    }
    return report;
}

std::optional<std::uint32_t> retention_days_from(std::string_view text)
{
    auto const value = trim(text);
    std::uint32_t days = 0;
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), days);
    if (value.empty() || error != std::errc {} || end != value.data() + value.size() || days == 0)
        return std::nullopt;
    return std::min(days, max_retention_days);
}

std::optional<std::uint32_t> evidence_retention_days(std::optional<std::string> const& environment, fs::path const& env_file)
{
    if (environment)
        return retention_days_from(*environment);
    auto entries = config::parse_env_file(env_file);
    if (!entries)
        return std::nullopt;
    auto it = entries->find(std::string(retention_variable));
    return it == entries->end() ? std::nullopt : retention_days_from(it->second);
}

std::optional<std::uint32_t> evidence_retention_days()
{
    return evidence_retention_days(env_utf8(retention_variable), config::env_path());
}

std::string cutoff_for(std::uint32_t days, SystemTime now) { return format_rfc3339_us(now - std::chrono::seconds(std::int64_t(days) * 86400)); }

std::uint64_t BusStatus::reclaimable_for(std::uint32_t days) const
{
    auto it = std::ranges::find(reclaimable, days, &ReclaimableWindow::days);
    return it == reclaimable.end() ? 0 : it->bytes;
}

Result<BusStatus> bus_status_with_retention_limit(fs::path const& bus, std::optional<std::uint32_t> days,
    std::optional<std::uint64_t> byte_limit, SystemTime now)
{
    BusStatus status;
    status.path = bus;
    std::vector<std::string> cutoffs;
    for (auto window : retention_windows)
        status.reclaimable.push_back({ window, 0 });
    if (days && std::ranges::find(retention_windows, *days) == retention_windows.end())
        status.reclaimable.push_back({ *days, 0 });
    for (auto const& window : status.reclaimable)
        cutoffs.push_back(cutoff_for(window.days, now));

    std::uint64_t length = 0;
    if (auto measured = Reader::open(bus))
        length = measured->end();
    status.bytes = byte_limit.value_or(length);
    auto reader = Reader::open(bus);
    if (!reader) {
        if (reader.error().kind() == ErrorKind::not_found)
            return status;
        return std::unexpected(std::move(reader).error().context(fmt::format("open bus {}", bus.string())));
    }
    auto count = [&](std::string_view line, std::uint64_t bytes) {
        auto row = parse_row(line);
        auto const schema = row ? text_of(*row, "schema") : std::nullopt;
        auto const time = row ? row_time(*row) : std::nullopt;
        if (time) {
            if (!status.first_time)
                status.first_time = time;
            status.last_time = time;
        }
        if (schema == transcript_schema) {
            ++status.transcript_rows;
            status.transcript_bytes += bytes;
        } else if (schema == transcript_evidence_schema) {
            ++status.evidence_rows;
            status.evidence_bytes += bytes;
            if (time && !protected_evidence(*row))
                for (std::size_t i = 0; i < cutoffs.size(); ++i)
                    if (*time < cutoffs[i])
                        status.reclaimable[i].bytes += bytes;
        } else {
            ++status.other_rows;
        }
    };
    LineSink sink;
    sink.line = [&](std::string_view line) -> Result<void> {
        if (!is_blank(line))
            count(line, line.size() + 1);
        return {};
    };
    std::uint64_t long_bytes = 0;
    sink.piece = [&](std::string_view piece, bool end, bool newline) -> Result<void> {
        long_bytes += piece.size();
        if (end) {
            // Too long to be a row the bus wrote; a torn last line is not a row at all.
            if (newline)
                ++status.other_rows;
            long_bytes = 0;
        }
        return {};
    };
    auto read = [&](std::span<char> buffer) { return reader->read(buffer); };
    TRY(with_context(for_each_line(read, status.bytes, sink), fmt::format("read bus {}", bus.string())));
    return status;
}

Result<BusStatus> bus_status(fs::path const& bus, std::optional<std::uint32_t> days)
{
    return bus_status_with_retention_limit(bus, days, std::nullopt, std::chrono::system_clock::now());
}

fs::path staging_path_for(fs::path const& bus, bool owned)
{
    auto path = bus;
    path.replace_extension(owned ? fmt::format(".jsonl.compacting.owned-{}", ::getpid()) : std::string(".jsonl.compacting"));
    return path;
}

Result<StagedBus> stage_bus(fs::path const& bus, std::uint32_t days, std::uint64_t byte_limit, bool owned, SystemTime now)
{
    return stage_bus_with(bus, days, byte_limit, owned, now, {});
}

Result<bool> journal_is_managed(fs::path const& bus)
{
    auto manifest = TRY(generation::view(bus));
    return manifest.has_value();
}

Result<bool> owned_generation_supersedes(fs::path const& bus, std::uint64_t device, std::uint64_t inode)
{
    auto manifest = TRY(generation::read_manifest(bus));
    if (!manifest)
        return false;
    auto const names = [&](generation::Segment const& segment) { return segment.dev == device && segment.ino == inode; };
    if (names(manifest->active) || std::ranges::any_of(manifest->segments, names))
        return true;
    return err(ErrorKind::io, "{}", shrank_error);
}

Result<std::optional<CompactionReport>> compact_bus_owned(fs::path const& bus, std::uint32_t days, std::string_view trigger,
    CompactionOptions const& options)
{
    bool const managed = TRY(journal_is_managed(bus));
    if (!in_progress().with([&](auto& buses) { return buses.insert(bus).second; }))
        return std::nullopt;
    struct Release {
        fs::path bus;
        ~Release()
        {
            in_progress().with([&](auto& buses) { buses.erase(bus); });
        }
    } const release { bus };

    auto const now = options.clock ? options.clock() : std::chrono::system_clock::now();
    bool const reserved_now = reserved().with([&](auto& attempts) {
        if (auto it = attempts.find(bus); trigger == "idle" && it != attempts.end() && it->second.second == days
            && now - it->second.first < std::chrono::seconds(86400) && now >= it->second.first)
            return false;
        attempts[bus] = { now, days };
        return true;
    });
    if (!reserved_now)
        return std::nullopt;
    auto forget_attempt = [&] { reserved().with([&](auto& attempts) { attempts.erase(bus); }); };

    if (managed) {
        auto retained = retain_closed_segments(bus, days, now, { .dry_run = false, .fault = options.fault });
        if (!retained) {
            forget_attempt();
            return std::unexpected(std::move(retained).error());
        }
        if (!*retained || (*retained)->evidence_dropped == 0)
            return std::nullopt;
        auto const& r = **retained;
        CompactionReport report { { r.rows_read, r.rows_kept, r.evidence_dropped, r.bytes_before, r.bytes_after }, r.locked_ms };
        log::info(log_target,
            "transcript bus day segments retained: segments {}, rows_read {}, rows_kept {}, evidence_dropped {}, bytes_before {}, "
            "bytes_after {}, trigger {}, locked_ms {}",
            r.segments_rewritten, report.rows_read, report.rows_kept, report.evidence_dropped, report.bytes_before,
            report.bytes_after, log::escaped(trigger), report.locked_ms);
        return report;
    }
    if (TRY(journal_is_managed(bus)))
        return std::nullopt;
    auto present = path_present(bus);
    if (!present || !*present)
        return std::nullopt;
    auto file = TRY(shared_bus_file(bus));
    FileId seen;
    {
        std::scoped_lock lock(file->mutex);
        seen = TRY(fd_identity(file->fd.get()));
    }
    if (seen.size < options.min_bytes)
        return std::nullopt;
    auto status = TRY(bus_status_with_retention_limit(bus, days, seen.size, now));
    if (status.reclaimable_for(days) == 0)
        return std::nullopt;

    auto staged = stage_bus_with(bus, days, seen.size, true, now, options.fault);
    if (!staged) {
        forget_attempt();
        return std::unexpected(std::move(staged).error());
    }
    if (options.fault)
        options.fault("staged");
    if (staged->evidence_dropped == 0) {
        remove_quietly(staged->staging_path);
        return std::nullopt;
    }

    CompactionReport report;
    Result<Locked> outcome = Locked::abandoned;
    {
        std::scoped_lock lock(file->mutex);
        auto lease = generation::Lease::acquire(bus);
        outcome = lease ? swap_locked(bus, *file, seen, *staged, report) : Result<Locked>(std::unexpected(std::move(lease).error()));
    }
    // The rename is flushed after the locks are let go: appends need not wait for it.
    if (outcome && *outcome == Locked::swapped) {
        if (auto synced = fsync_directory(bus.parent_path().empty() ? fs::path(".") : bus.parent_path()); !synced)
            log::warn(log_target, "compacted transcript bus directory not flushed: {}", log::escaped(synced.error().to_string()));
    }
    if (!outcome || *outcome == Locked::abandoned) {
        remove_quietly(staged->staging_path);
        if (!outcome) {
            forget_attempt();
            return std::unexpected(std::move(outcome).error());
        }
        return std::nullopt;
    }
    log::info(log_target,
        "transcript bus compacted: rows_read {}, rows_kept {}, evidence_dropped {}, bytes_before {}, bytes_after {}, trigger {}, locked_ms {}",
        report.rows_read, report.rows_kept, report.evidence_dropped, report.bytes_before, report.bytes_after, log::escaped(trigger),
        report.locked_ms);
    return report;
}

Result<std::optional<CompactionReport>> compact_bus_if_enabled(fs::path const& bus, std::string_view trigger,
    CompactionOptions const& options)
{
    auto days = evidence_retention_days();
    if (!days)
        return std::nullopt;
    return compact_bus_owned(bus, *days, trigger, options);
}

} // namespace palavo::presentation::compaction
