/*
 * Keeps the revision history of an archived transcript in a JSON Lines chain beside it, leaves the
 * transcript itself unwritten, and replays the chain to tell which version is shown. A path is
 * first admitted as a pin, which holds open descriptors of root, day folder and file plus the
 * file's stamp; then the day folder is locked, both files are read as snapshots, and the rows are
 * parsed. Readers stop there under a shared lock. Writers do the same under an exclusive lock,
 * compare the caller's expected head, build one row and publish a whole new chain. The order
 * matters: what was pinned and read is checked again after the lock is taken and just before
 * publication.
 */
#include <palavo/base/crypto.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/json_record.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

#include <palavo/state/archived_document.h>
#include <palavo/state/daily_archive.h>
#include <palavo/util/rooted.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "schema_record.h"

namespace palavo::state {

namespace {

// A provenance by its name; a name not in the list is refused.
struct ProvenanceName {
    Result<ArchiveRevisionProvenance> read(json::Json const& value, std::string_view) const
    {
        auto provenance = provenance_from_str(TRY(json::text_of(value)));
        if (!provenance)
            return err("unknown provenance");
        return *provenance;
    }
    void write(auto& out, ArchiveRevisionProvenance value) const { out.string(as_str(value)); }
};

// A flag written only when set; absent or null reads as unset.
struct SetFlag {
    Result<bool> read(json::Json const& value, std::string_view) const
    {
        return value.is_null() ? Result<bool>(false) : json::bool_of(value);
    }
    void write(auto& out, bool value) const { out.boolean(value); }
    bool omits(bool value) const { return !value; }
    bool absent() const { return false; }
};

} // namespace

} // namespace palavo::state

namespace palavo::json {

using state::ArchiveRevision;

// A revision row after its "schema".
PALAVO_JSON_RECORD(ArchiveRevision, { .array_form = false }, revision, source_revision, (provenance, state::ProvenanceName {}),
    rendered_text, receipt_id, emitted_at, evidence_sha256, (restored_revision, Presence::omit_empty),
    (detail, Presence::omit_empty), (precedes_original, state::SetFlag {}))

} // namespace palavo::json

namespace palavo::state {

namespace {

constexpr char const* log_target = "palavo::state::archive";
using daily_archive::chain_read_limit;
using daily_archive::transcript_read_limit;



// Builds the UTC time of a row with the shortest fraction of 0, 3, 6 or 9 digits that loses
// nothing. A remainder of 500'000'000 ns gives ".500", and 120'000 ns gives ".000120".
std::string emitted_now()
{
    auto now = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
    long fraction = static_cast<long>(ns % 1'000'000'000);
    std::tm tm {};
    ::gmtime_r(&seconds, &tm);
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (fraction % 1'000'000'000 == 0) {
    } else if (fraction % 1'000'000 == 0) {
        text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        text += fmt::format(".{:06}", fraction / 1'000);
    } else {
        text += fmt::format(".{:09}", fraction);
    }
    return text + "+00:00";
}


// Reads one chain line without its newline. A single row may be as large as the whole chain is
// allowed to be, so the chain limit serves as the row limit too.
Result<ArchiveRevision> parse_row(std::string_view line)
{
    if (!is_valid_utf8(line))
        return err("not UTF-8");
    auto value = TRY(json::parse_strict(line, { .max_bytes = chain_read_limit, .kind = ErrorKind::corrupt }));
    return read_schema_record<ArchiveRevision>(value, archive_revision_schema);
}


fs::path default_root(fs::path const& root) { return root.empty() ? transcriptions_base_dir() : root; }

// Walks from the root path to the day folder again and compares device and inode with the
// descriptors held by the pin. A held descriptor keeps working after its folder was renamed or
// replaced, so without this a write could land in a folder the path no longer leads to.
Result<UniqueFd> reopen_day(ArchivePin const& pin)
{
    auto root = TRY(daily_archive::open_directory(pin.root));
    auto root_id = TRY(daily_archive::identity(root.get()));
    if (root_id != TRY(daily_archive::identity(pin.root_fd.get())))
        return err(ErrorKind::unavailable, "archive directory changed after admission: {}", pin.root.string());
    auto day = TRY(daily_archive::open_directory_below(root.get(), pin.day));
    if (TRY(daily_archive::identity(day.get())) != TRY(daily_archive::identity(pin.day_fd.get())))
        return err(ErrorKind::unavailable, "archive directory changed after admission: {}", (pin.root / pin.day).string());
    return day;
}

// These names are stored in the chain rows. Dropping or renaming one makes existing rows that
// carry it unreadable, and one unreadable row refuses the whole document.
constexpr std::string_view provenance_names[] = {
    "user-edit", "formatter", "retranscribe", "restore", "navigate", "transcript",
};

} // namespace

std::string_view as_str(ArchiveRevisionProvenance provenance)
{
    return enum_name(provenance_names, provenance, "user-edit");
}

std::optional<ArchiveRevisionProvenance> provenance_from_str(std::string_view text)
{
    return enum_named<ArchiveRevisionProvenance>(provenance_names, text);
}

std::string ArchiveRevision::to_json_line() const { return write_schema_record(archive_revision_schema, *this); }

// Stamps the open descriptor rather than a name, so the result describes the very file that is
// read. Anything but a regular file is refused.
Result<LeafStamp> LeafStamp::read(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return err(os_error(errno, "stat archive leaf"));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "archive leaf is not a regular file");
    return LeafStamp { st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), st.st_mtim, st.st_ctim };
}

// The change time is compared besides the modification time because a program can set the latter
// back after an edit, while ordinary calls cannot choose the former.
bool LeafStamp::operator==(LeafStamp const& other) const
{
    return device == other.device && inode == other.inode && size == other.size
        && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
        && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

// Opens the name afresh and compares it with what the snapshot saw. An absent leaf is a state of
// its own: a snapshot without a file holds only while the name is still missing.
Result<void> LeafSnapshot::ensure_unchanged(int day, std::string const& name) const
{
    auto reopened = daily_archive::open_at(day, name, O_RDONLY | O_NONBLOCK);
    if (!file) {
        if (reopened)
            return err(ErrorKind::unavailable, "archive leaf appeared after read: {}", name);
        // Only "not found" confirms the absence; another error, such as a refused permission, says
        // nothing about the leaf and is passed on.
        if (reopened.error().is_not_found())
            return {};
        return err(std::move(reopened.error()));
    }
    if (!reopened) {
        if (reopened.error().is_not_found())
            return err(ErrorKind::unavailable, "archive leaf changed after read: {}", name);
        return err(std::move(reopened.error()));
    }
    auto held = TRY(LeafStamp::read(file->get()));
    auto now = LeafStamp::read(reopened->get());
    // The held descriptor reveals an edit in place, the reopened name a file put there by a
    // rename. Both must still carry the stamp taken at the read.
    if (!now || !(held == stamp) || !(*now == stamp))
        return err(ErrorKind::unavailable, "archive leaf changed after read: {}", name);
    return {};
}

// Repeats the admission from the root path down to the transcript. It succeeds only while the
// folders are the same ones and the transcript has neither been edited nor replaced since its
// stamp was taken.
Result<void> ArchivePin::ensure_admitted() const
{
    auto day = TRY(reopen_day(*this));
    auto leaf = daily_archive::open_at(day.get(), this->leaf, O_RDONLY | O_NONBLOCK);
    auto changed = [&] { return err(ErrorKind::unavailable, "raw archive source changed after admission: {}", transcript.string()); };
    if (!leaf)
        return changed();
    auto held = LeafStamp::read(leaf_fd.get());
    auto now = LeafStamp::read(leaf->get());
    if (!held || !now || !(*held == stamp) || !(*now == stamp))
        return changed();
    return {};
}

// The digest ties a row to the original transcript: rows carry the hash of that text, not of their
// own rendered text.
std::string evidence_digest(std::string_view text) { return sha256_hex(text); }

Result<ArchivePin> admit_archived_transcript(fs::path const& path) { return admit_archived_transcript(path, transcriptions_base_dir()); }

// Turns a path into a pin. The checks by name come first and give clear errors; the descriptors
// opened afterwards are what later steps work with.
Result<ArchivePin> admit_archived_transcript(fs::path const& path, fs::path const& archive_root)
{
    auto not_archived = [&] { return err(ErrorKind::invalid_argument, "not an archived transcript: {}", path.string()); };
    // A chain file ends in ".jsonl", so it cannot itself be admitted as a transcript.
    if (path.extension() != ".txt")
        return not_archived();
    auto canonical = util::safe_canonicalize(path);
    if (!canonical)
        return err(ErrorKind::not_found, "archived transcript missing: {}", path.string());
    auto root = util::safe_canonicalize(archive_root);
    if (!root)
        return err(ErrorKind::unavailable, "transcriptions folder unavailable");
    struct stat st {};
    // Both paths are in canonical form here, so a path that merely starts with the root and leaves
    // it through ".." does not pass.
    if (!util::path_starts_with(*canonical, *root) || ::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return not_archived();
    auto relative = canonical->lexically_relative(*root);
    if (relative.empty() || *relative.begin() == "..")
        return err(ErrorKind::invalid_argument, "archived transcript is outside its admitted root");
    // The transcript must lie in a folder below the root: "2031-01-02/101500_raw.txt" splits into
    // day "2031-01-02" and leaf "101500_raw.txt", while a file directly in the root has no day to
    // lock.
    if (!relative.has_parent_path())
        return err(ErrorKind::invalid_argument, "archive needs parent");
    if (!relative.has_filename())
        return err(ErrorKind::invalid_argument, "archive needs leaf");

    ArchivePin pin;
    pin.transcript = *canonical;
    pin.root = *root;
    pin.day = relative.parent_path();
    pin.leaf = relative.filename().string();
    pin.root_fd = TRY(daily_archive::open_directory(pin.root));
    pin.day_fd = TRY(daily_archive::open_directory_below(pin.root_fd.get(), pin.day));
    pin.leaf_fd = TRY(daily_archive::open_at(pin.day_fd.get(), pin.leaf, O_RDONLY | O_NONBLOCK));
    pin.stamp = TRY(LeafStamp::read(pin.leaf_fd.get()));
    // Walks the path once more, so that a folder or file exchanged while the descriptors were
    // being opened is noticed before the pin is handed out.
    TRY(pin.ensure_admitted());
    return pin;
}

// Revision 0 stands for the original text. Parsing demands the numbers 1, 2, 3 and so on, so for a
// parsed document this is also the number of rows.
std::uint64_t ArchivedDocument::head_revision() const { return rows.empty() ? 0 : rows.back().revision; }

// Searches the rows themselves, not the timeline, so a version dropped by a later edit is still
// found. An unknown number yields nothing.
std::optional<std::string> ArchivedDocument::text_at(std::uint64_t revision) const
{
    if (revision == 0)
        return text;
    for (auto const& row : rows) {
        if (row.revision == revision)
            return row.rendered_text;
    }
    return std::nullopt;
}

// Replays the rows like an undo history. With edits 1 and 2, a navigation to 1 as row 3 and an
// edit as row 4, the steps go from original, 1, 2 to original, 1, 4, and 4 is selected.
ArchiveTimeline ArchivedDocument::timeline() const
{
    auto step_of = [](ArchiveRevision const& row) {
        return ArchiveStep { std::string(as_str(row.provenance)), row.rendered_text, row.emitted_at, row.receipt_id,
            row.detail, row.revision };
    };
    ArchiveTimeline timeline;
    std::size_t i = 0;
    // Only the unbroken run of flagged rows at the start goes before the original; the flag has no
    // effect on a row after the first unflagged one.
    for (; i < rows.size() && rows[i].precedes_original; ++i)
        timeline.steps.push_back(step_of(rows[i]));
    timeline.steps.push_back(ArchiveStep { "original", text, {}, {}, std::nullopt, 0 });
    // Selection starts at the original even when versions precede it: one flagged row gives the
    // steps 1, original with index 1 selected.
    timeline.selected_index = timeline.steps.size() - 1;
    for (; i < rows.size(); ++i) {
        auto const& row = rows[i];
        // A navigation moves the selection and adds no step. One that names no version, or a
        // version no longer among the steps, leaves the selection where it was.
        if (row.provenance == ArchiveRevisionProvenance::Navigate) {
            if (!row.restored_revision)
                continue;
            for (std::size_t s = 0; s < timeline.steps.size(); ++s) {
                if (timeline.steps[s].revision == *row.restored_revision) {
                    timeline.selected_index = s;
                    break;
                }
            }
            continue;
        }
        // A new version discards the steps after the selected one, as typing after an undo does.
        // They vanish from the timeline only; their rows stay in the chain.
        timeline.steps.resize(timeline.selected_index + 1);
        timeline.steps.push_back(step_of(row));
        timeline.selected_index = timeline.steps.size() - 1;
    }
    return timeline;
}

// The shown text need not be that of the last row: when the chain holds a single row flagged as
// preceding the original, head_revision() is 1 but the original is still shown.
std::string ArchivedDocument::head_text() const { return timeline().selected().rendered_text; }

// Builds the document from bytes alone. One bad row fails the whole call instead of being skipped,
// since later rows build on earlier ones.
Result<ArchivedDocument> archived_document_from(std::string_view text, std::string_view chain, fs::path const& path)
{
    if (!is_valid_utf8(text))
        return err(ErrorKind::corrupt, "archived transcript is not UTF-8: {}", path.string());
    auto digest = evidence_digest(text);
    auto last_newline = chain.rfind('\n');
    // A row counts once its newline is there. For the chain "A\nB\nC" the last newline is at index
    // 3, so 4 bytes are acknowledged and "C" is left over as an unacknowledged tail.
    std::size_t acknowledged = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    ArchivedDocument document { std::string(text), {}, acknowledged };
    std::string_view rest = chain.substr(0, acknowledged);
    for (std::uint64_t n = 0; !rest.empty(); ++n) {
        // A newline is always found, because the acknowledged part is either empty or ends with
        // one.
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        auto row = parse_row(line);
        // The number in this message counts from zero, so "corrupt revision 0" means the first
        // line, whose revision is 1.
        if (!row)
            return err(ErrorKind::corrupt, "corrupt revision {} in {}", n, path.string());
        // Line n, counted from zero, must be revision n + 1 made from revision n. A lost, doubled
        // or reordered line therefore shows up here.
        if (row->revision != n + 1 || row->source_revision != n)
            return err(ErrorKind::corrupt, "revision chain out of order in {}", path.string());
        if (row->evidence_sha256 != digest)
            return err(ErrorKind::corrupt, "archived transcript changed under its revision chain: {}", path.string());
        document.rows.push_back(std::move(*row));
    }
    return document;
}

Result<ArchivedDocument> read_archived_document(fs::path const& path) { return read_archived_document(path, transcriptions_base_dir()); }

Result<ArchivedDocument> read_archived_document(fs::path const& path, fs::path const& archive_root)
{
    // Like the writers: an empty root is the data dir's archive.
    auto pin = TRY(admit_archived_transcript(path, default_root(archive_root)));
    // The shared lock lets readers run side by side but keeps out writers that take the exclusive
    // one.
    auto lock = TRY(daily_archive::pin_leased(pin, daily_archive::LockKind::Shared));
    auto chain_name = daily_archive::chain_leaf(pin.leaf);
    auto text = TRY(daily_archive::read_leaf(pin.day_fd.get(), pin.leaf, false, transcript_read_limit));
    auto chain = TRY(daily_archive::read_leaf(pin.day_fd.get(), chain_name, true, chain_read_limit));
    // The two files were read one after the other. Checking both again after the second read shows
    // that the text and the chain belong to the same moment.
    TRY(text.ensure_unchanged(pin.day_fd.get(), pin.leaf));
    TRY(chain.ensure_unchanged(pin.day_fd.get(), chain_name));
    TRY(pin.ensure_admitted());
    auto document = TRY(archived_document_from(text.bytes, chain.bytes, pin.transcript));
    // A leftover tail is only reported, since this path holds a shared lock and changes nothing on
    // disk.
    if (document.acknowledged_length < chain.bytes.size())
        log::warn(log_target, "archived transcript {} has {} unacknowledged revision bytes; the next accepted revision sets them aside",
            pin.transcript.string(), chain.bytes.size() - document.acknowledged_length);
    return document;
}

namespace daily_archive {

std::string chain_leaf(std::string_view transcript_leaf) { return std::string(transcript_leaf) + ".revisions.jsonl"; }

// Waits for the lock on the day folder, so work on transcripts of the same day shares one lock.
// The lock is advisory and binds only those who take it, which is why the stamps are checked as
// well.
Result<DayLock> pin_leased(ArchivePin const& pin, LockKind kind)
{
    // Opening "." makes a separate open file description. A flock belongs to the description, so a
    // duplicate of the pin's descriptor would share its lock state with the pin.
    int fd = ::openat(pin.day_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return err(os_error(errno, "open archive day folder"));
    UniqueFd day(fd);
    int operation = kind == LockKind::Shared ? LOCK_SH : LOCK_EX;
    while (::flock(day.get(), operation) != 0) {
        if (errno != EINTR)
            return err(os_error(errno, "lock archive day folder"));
    }
    DayLock lock(std::move(day));
    // The wait may have been long, and the holder before may have changed the folder, so the pin
    // is checked again once the lock is held.
    TRY(pin.ensure_admitted());
    return lock;
}

// Reads a whole leaf together with the stamp that later checks compare against. A missing leaf,
// where allowed, gives a snapshot without a file, which differs from an empty file.
Result<LeafSnapshot> read_leaf(int day, std::string const& name, bool absence_allowed, std::size_t max_bytes)
{
    // The non-blocking flag keeps the open from hanging on a FIFO in the leaf's place; the stamp
    // then refuses it as not regular.
    auto opened = open_at(day, name, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        if (absence_allowed && opened.error().is_not_found())
            return LeafSnapshot {};
        return err(std::move(opened.error()));
    }
    LeafSnapshot snapshot;
    snapshot.stamp = TRY(LeafStamp::read(opened->get()));
    // The size is checked before the buffer is made, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(snapshot.stamp.size) > max_bytes)
        return err(ErrorKind::too_large, "{} exceeds its {} byte read limit", name, max_bytes);
    snapshot.bytes.resize(static_cast<std::size_t>(snapshot.stamp.size));
    std::size_t done = 0;
    while (done < snapshot.bytes.size()) {
        ssize_t n = ::pread(opened->get(), snapshot.bytes.data() + done, snapshot.bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(os_error(errno, fmt::format("read {}", name)));
        }
        // The file ended before its stamped size, so it shrank during the read; the check below
        // then refuses the snapshot.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    snapshot.bytes.resize(done);
    snapshot.file = std::move(*opened);
    TRY(snapshot.ensure_unchanged(day, name));
    return snapshot;
}

// Saves the tail bytes under a name with a fresh UUID, so that repeated calls do not collide. The
// chain itself is not touched here.
Result<void> quarantine_tail(int day, std::string const& chain_name, std::string_view bytes)
{
    auto staged = TRY(stage(day));
    TRY(write_all(staged.file(), bytes));
    std::string base = is_valid_utf8(chain_name) ? chain_name : std::string("archive.revisions.jsonl");
    auto name = fmt::format("{}.torn-{}", base, Uuid::v4().to_string());
    TRY(publish(staged, name));
    log::warn(log_target, "archive revision chain had {} unacknowledged bytes; kept as {}", bytes.size(), name);
    return {};
}

} // namespace daily_archive

namespace {

// Everything a write needs, kept together so that the exclusive lock lives as long as the
// snapshots and document read under it.
struct Prepared {
    ArchivePin pin;
    daily_archive::DayLock lock;
    std::string chain_name;
    LeafSnapshot text;
    LeafSnapshot chain;
    ArchivedDocument document;
};

Result<Prepared> prepare(fs::path const& path, std::uint64_t expected_head, fs::path const& archive_root)
{
    auto pin = TRY(admit_archived_transcript(path, default_root(archive_root)));
    auto lock = TRY(daily_archive::pin_leased(pin, daily_archive::LockKind::Exclusive));
    auto chain_name = daily_archive::chain_leaf(pin.leaf);
    auto text = TRY(daily_archive::read_leaf(pin.day_fd.get(), pin.leaf, false, transcript_read_limit));
    auto chain = TRY(daily_archive::read_leaf(pin.day_fd.get(), chain_name, true, chain_read_limit));
    auto document = TRY(archived_document_from(text.bytes, chain.bytes, pin.transcript));
    // Guards against lost updates. If two editors both read head 3 and one commits revision 4, the
    // other still asks for 3 and is refused instead of writing over a version it has not seen.
    if (document.head_revision() != expected_head)
        return err(ErrorKind::already_exists, "stale archived transcript revision: current {}, requested {}",
            document.head_revision(), expected_head);
    return Prepared { std::move(pin), std::move(lock), std::move(chain_name), std::move(text), std::move(chain),
        std::move(document) };
}

// Fills in all that writers have in common; the caller still has to set the rendered text and
// whatever is special to its kind of row.
Result<ArchiveRevision> new_row(Prepared const& prepared, std::uint64_t expected_head, ArchiveRevisionProvenance provenance)
{
    // One more would wrap to 0, the number reserved for the original.
    if (expected_head == UINT64_MAX)
        return err(ErrorKind::too_large, "archived transcript revision exhausted");
    ArchiveRevision row;
    row.revision = expected_head + 1;
    row.source_revision = expected_head;
    row.provenance = provenance;
    row.receipt_id = fmt::format("archive-{}-{}", as_str(provenance), Uuid::v4().to_string());
    row.emitted_at = emitted_now();
    row.evidence_sha256 = evidence_digest(prepared.document.text);
    return row;
}

// Checks path, transcript and chain together; write_row calls it before it writes anything and
// again right before publication.
Result<void> verify(Prepared const& prepared)
{
    TRY(prepared.pin.ensure_admitted());
    TRY(prepared.text.ensure_unchanged(prepared.pin.day_fd.get(), prepared.pin.leaf));
    TRY(prepared.chain.ensure_unchanged(prepared.pin.day_fd.get(), prepared.chain_name));
    return {};
}

// Writes the acknowledged rows plus the new one to a staged file and swaps that in whole, so a
// reader opening the chain finds either the old or the new one and not half a row.
Result<ArchiveRevision> write_row(Prepared& prepared, ArchiveRevision row)
{
    int day = prepared.pin.day_fd.get();
    std::string content = prepared.chain.bytes.substr(0, prepared.document.acknowledged_length);
    content += row.to_json_line();
    content += '\n';
    std::string_view torn = std::string_view(prepared.chain.bytes).substr(prepared.document.acknowledged_length);
    // A chain its reader would refuse would lock the document for good.
    if (content.size() > chain_read_limit)
        return err(ErrorKind::too_large, "the revision would grow the revision chain to {} bytes, past its {} byte read limit",
            content.size(), chain_read_limit);

    TRY(verify(prepared));
    if (!torn.empty()) {
        // The tail gets its own file before the chain is replaced. In the reverse order a crash in
        // between would lose those bytes, as the new chain leaves them out.
        TRY(daily_archive::quarantine_tail(day, prepared.chain_name, torn));
        daily_archive::fault_point("torn tail published");
    }
    auto staged = TRY(daily_archive::stage(day));
    TRY(write_all(staged.file(), content));
    // The content must be on disk before the name points to it, or a crash could leave the chain's
    // name on an incomplete file.
    if (::fsync(staged.file()) != 0)
        return err(os_error(errno, "flush archive revision chain"));
    daily_archive::fault_point("chain flushed");
    // Writing and flushing take time, so the state is checked once more at the last point where
    // giving up still leaves the chain as it was.
    TRY(verify(prepared));

    auto staged_id = TRY(daily_archive::identity(staged.file()));
    // An existing chain is replaced by an atomic rename. A first chain is linked instead, because
    // a link fails when the name has appeared meanwhile, where a rename would overwrite it.
    if (prepared.chain.file) {
        if (::renameat(day, staged.name().c_str(), day, prepared.chain_name.c_str()) != 0)
            return err(os_error(errno, "archive revision publication refused"));
        // The rename used up the staged name, so there is nothing left to remove. After a link the
        // staged name still exists, and its entry unlinks it on return.
        staged.disarm();
    } else if (::linkat(day, staged.name().c_str(), day, prepared.chain_name.c_str(), 0) != 0) {
        return err(os_error(errno, "archive revision first publication refused"));
    }
    // Flushing the folder makes the new name itself durable. From here on an error does not mean
    // that nothing changed: the new chain is already in place, so a caller has to read the
    // document again to learn its head.
    if (::fsync(day) != 0)
        return err(os_error(errno, "archive revision not confirmed durable"));
    TRY(prepared.pin.ensure_admitted());
    auto published = TRY(daily_archive::open_at(day, prepared.chain_name, O_RDONLY | O_NONBLOCK));
    // Confirms that the chain's name leads to the file staged here before the row is reported as
    // accepted.
    if (TRY(daily_archive::identity(published.get())) != staged_id)
        return err(ErrorKind::unavailable, "archive revision replaced before acknowledgement");
    return row;
}

Result<void> check_text(std::string const& text)
{
    if (is_blank(text))
        return err(ErrorKind::invalid_argument, "A transcript revision cannot be empty");
    // parse_row refuses lines that are not UTF-8, so such a text must not get into the chain.
    if (!is_valid_utf8(text))
        return err(ErrorKind::invalid_argument, "A transcript revision must be UTF-8");
    return {};
}

} // namespace

Result<ArchiveRevision> commit_archived_revision(fs::path const& path, std::string const& text, std::uint64_t expected_head,
    ArchiveRevisionProvenance provenance, std::optional<std::string> detail, fs::path const& archive_root)
{
    if (provenance != ArchiveRevisionProvenance::UserEdit && provenance != ArchiveRevisionProvenance::Formatter
        && provenance != ArchiveRevisionProvenance::Retranscribe)
        return err(ErrorKind::invalid_argument, "a navigation names the version it selects; a live document enters by admission");
    TRY(check_text(text));
    auto prepared = TRY(prepare(path, expected_head, archive_root));
    // Compares with the shown version, which after a navigation may be an old one. Only user edits
    // are held to this; a formatter or retranscription result is recorded even when the text is
    // the same.
    if (provenance == ArchiveRevisionProvenance::UserEdit && text == prepared.document.head_text())
        return err(ErrorKind::invalid_argument, "the revision does not change the transcript");
    auto row = TRY(new_row(prepared, expected_head, provenance));
    row.rendered_text = text;
    row.detail = std::move(detail);
    return write_row(prepared, std::move(row));
}

// Records a change of selection as a row of its own. With head 3, going back to version 1 writes
// revision 4 with source 3 and restored revision 1.
Result<ArchiveRevision> navigate_archived_revision(fs::path const& path, std::uint64_t expected_head,
    std::uint64_t revision, fs::path const& archive_root)
{
    auto prepared = TRY(prepare(path, expected_head, archive_root));
    auto timeline = prepared.document.timeline();
    std::optional<std::size_t> found;
    // The search covers the current timeline only, so a version dropped by a later edit cannot be
    // selected, though text_at still finds it.
    for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
        if (timeline.steps[i].revision == revision) {
            found = i;
            break;
        }
    }
    if (!found)
        return err(ErrorKind::invalid_argument, "selected version is not in this transcript's history");
    if (*found == timeline.selected_index)
        return err(ErrorKind::invalid_argument, "the selected version is already shown");
    auto row = TRY(new_row(prepared, expected_head, ArchiveRevisionProvenance::Navigate));
    row.restored_revision = revision;
    // The text is copied into the row, so text_at answers for a navigation's revision without
    // following its reference.
    row.rendered_text = timeline.steps[*found].rendered_text;
    return write_row(prepared, std::move(row));
}

// Unlike commit_archived_revision, this also takes the "transcript" provenance and rows that go
// before the original, and does not compare the text with the shown version.
Result<ArchiveRevision> admit_live_revision(fs::path const& path, std::uint64_t expected_head, std::string const& text,
    ArchiveRevisionProvenance provenance, std::optional<std::string> detail, bool precedes_original, fs::path const& archive_root)
{
    if (provenance == ArchiveRevisionProvenance::Restore || provenance == ArchiveRevisionProvenance::Navigate)
        return err(ErrorKind::invalid_argument, "a live navigation is admitted as a navigation");
    TRY(check_text(text));
    auto prepared = TRY(prepare(path, expected_head, archive_root));
    if (precedes_original) {
        for (auto const& existing : prepared.document.rows) {
            // Flagged rows may follow one another: after flagged rows 1 and 2 a flagged 3 is
            // accepted. Once an unflagged row exists, timeline() would no longer place a flagged
            // one before the original, so it is refused.
            if (!existing.precedes_original)
                return err(ErrorKind::invalid_argument, "a version before the original can only lead an unrevised chain");
        }
    }
    auto row = TRY(new_row(prepared, expected_head, provenance));
    row.rendered_text = text;
    row.detail = std::move(detail);
    row.precedes_original = precedes_original;
    return write_row(prepared, std::move(row));
}

} // namespace palavo::state
