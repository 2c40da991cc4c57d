// Archived transcripts and their revision chains. An archived "<stem>.txt" is
// never rewritten: every later version is one JSON row appended to
// "<stem>.txt.revisions.jsonl" beside it ("palavo.archive-revision.v1").
// Readers replay the chain into a timeline with a selected version; writers
// append one row under an exclusive lock on the day folder, replacing the
// chain crash-safely and setting aside the torn tail of an interrupted write.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::state {

namespace fs = std::filesystem;

inline constexpr char archive_revision_schema[] = "palavo.archive-revision.v1";

enum class ArchiveRevisionProvenance : std::uint8_t {
    UserEdit = 0,
    Formatter = 1,
    Retranscribe = 2,
    Restore = 3,
    Navigate = 4,
    Transcript = 5,
};
std::string_view as_str(ArchiveRevisionProvenance provenance);
std::optional<ArchiveRevisionProvenance> provenance_from_str(std::string_view text);

struct ArchiveRevision {
    std::uint64_t revision { 0 };
    std::uint64_t source_revision { 0 };
    ArchiveRevisionProvenance provenance { ArchiveRevisionProvenance::UserEdit };
    std::string rendered_text;
    std::string receipt_id;
    std::string emitted_at;
    std::string evidence_sha256;
    std::optional<std::uint64_t> restored_revision;
    std::optional<std::string> detail;
    bool precedes_original { false };

    // One compact JSON line without its newline.
    std::string to_json_line() const;
};

// Identity and state of a regular file.
struct LeafStamp {
    dev_t device { 0 };
    ino_t inode { 0 };
    std::int64_t size { 0 };
    timespec modified {};
    timespec changed {};

    static Result<LeafStamp> read(int fd);
    bool operator==(LeafStamp const& other) const;
};

struct LeafSnapshot {
    std::string bytes;
    std::optional<UniqueFd> file; // none when the leaf was absent
    LeafStamp stamp;

    Result<void> ensure_unchanged(int day, std::string const& name) const;
};

struct ArchivePin {
    fs::path transcript; // canonical
    fs::path root; // canonical archive root
    fs::path day; // relative to the root
    std::string leaf;
    UniqueFd root_fd;
    UniqueFd day_fd;
    UniqueFd leaf_fd;
    LeafStamp stamp;

    Result<void> ensure_admitted() const;
};

struct ArchiveStep {
    std::string provenance; // "original" for the archived text
    std::string rendered_text;
    std::string emitted_at;
    std::string receipt_id;
    std::optional<std::string> detail;
    std::uint64_t revision { 0 };
};

struct ArchiveTimeline {
    std::vector<ArchiveStep> steps;
    std::size_t selected_index { 0 };

    ArchiveStep const& selected() const { return steps[selected_index]; }
    std::uint64_t selected_revision() const { return selected().revision; }
};

struct ArchivedDocument {
    std::string text;
    std::vector<ArchiveRevision> rows;
    std::size_t acknowledged_length { 0 };

    std::uint64_t head_revision() const;
    std::optional<std::string> text_at(std::uint64_t revision) const;
    ArchiveTimeline timeline() const;
    std::string head_text() const;
};


// Lower-case hexadecimal SHA-256.
std::string evidence_digest(std::string_view text);

// The transcript must lie in the archive root ("<data dir>/transcriptions"
// unless given; the readers and writers take an empty root for that default)
// and stay the same file while it is used.
Result<ArchivePin> admit_archived_transcript(fs::path const& path);
Result<ArchivePin> admit_archived_transcript(fs::path const& path, fs::path const& archive_root);

Result<ArchivedDocument> archived_document_from(std::string_view text, std::string_view chain, fs::path const& path);
Result<ArchivedDocument> read_archived_document(fs::path const& path);
Result<ArchivedDocument> read_archived_document(fs::path const& path, fs::path const& archive_root);

Result<ArchiveRevision> commit_archived_revision(fs::path const& path, std::string const& text,
    std::uint64_t expected_head, ArchiveRevisionProvenance provenance, std::optional<std::string> detail,
    fs::path const& archive_root = {});
Result<ArchiveRevision> navigate_archived_revision(fs::path const& path, std::uint64_t expected_head,
    std::uint64_t revision, fs::path const& archive_root = {});
Result<ArchiveRevision> admit_live_revision(fs::path const& path, std::uint64_t expected_head, std::string const& text,
    ArchiveRevisionProvenance provenance, std::optional<std::string> detail, bool precedes_original,
    fs::path const& archive_root = {});

namespace daily_archive {

enum class LockKind : std::uint8_t { Shared, Exclusive };

// A held advisory lock on a day folder; released when dropped.
class DayLock {
public:
    explicit DayLock(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }

private:
    UniqueFd m_fd;
};

Result<DayLock> pin_leased(ArchivePin const& pin, LockKind kind);
std::string chain_leaf(std::string_view transcript_leaf);
Result<LeafSnapshot> read_leaf(int day, std::string const& name, bool absence_allowed, std::size_t max_bytes);
Result<void> quarantine_tail(int day, std::string const& chain_name, std::string_view bytes);

} // namespace daily_archive

} // namespace palavo::state
