// The custom lexicon: "lexicon.custom.jsonl" in the configuration directory,
// one row per line naming a canonical `term` and the `mispronunciations`
// rewritten to it. Learned pairs are upserted under a write lock that holds
// both within the process and, through ".lexicon.custom.jsonl.lock", across
// processes; the file is always replaced whole. Backups
// ".lexicon.custom.jsonl.bak-replay-{unix seconds}" are taken at most hourly.
//
//   TRY(upsert_corrections_in_custom_lexicon(config_dir, {{"kowalsky", "Kowalski"}}));
//   auto entries = TRY(custom_lexicon_entries(config_dir));
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/quality/candidates.h>

namespace palavo::quality {

namespace fs = std::filesystem;

inline constexpr std::string_view custom_lexicon_file_name = "lexicon.custom.jsonl";
inline constexpr std::string_view lexicon_temp_prefix = ".lexicon.custom.jsonl.tmp.";
inline constexpr std::string_view lexicon_backup_prefix = ".lexicon.custom.jsonl.bak-replay-";
inline constexpr std::string_view lexicon_lock_file_name = ".lexicon.custom.jsonl.lock";

fs::path custom_lexicon_path(fs::path const& config_dir);

// One variant of a stored row: trimmed variant, the row's trimmed term, and
// its trimmed source ("legacy" when missing or blank).
struct CustomLexiconEntry {
    std::string variant;
    std::string canonical;
    std::string source;
    bool operator==(CustomLexiconEntry const&) const = default;
};

// A stored row as the restore tools see it.
struct LexiconRow {
    std::string term;
    std::vector<std::string> mispronunciations;
    std::optional<std::string> source;
};

// Removes orphaned temporary files, then reads as custom_lexicon_entries_read_only.
Result<std::vector<CustomLexiconEntry>> custom_lexicon_entries(fs::path const& config_dir);
// File order, duplicates kept; malformed lines are logged and skipped; a
// missing file is an empty lexicon; a file over 16 MiB is an error.
Result<std::vector<CustomLexiconEntry>> custom_lexicon_entries_read_only(fs::path const& config_dir);
// The same parse over text already read; `name` is used in warnings.
std::vector<CustomLexiconEntry> parse_custom_lexicon(std::string_view text, std::string_view name);

// Trimmed and lower-cased: the identity of a variant.
std::string normalized_variant(std::string_view variant);

// Holds the process-wide lexicon write lock and an exclusive flock on
// ".lexicon.custom.jsonl.lock" (0600) for its lifetime. Every rewrite of the
// lexicon happens while one is held.
class LexiconWriteLock {
public:
    // Creates the configuration directory when missing; blocks until both locks are held.
    static Result<LexiconWriteLock> acquire(fs::path const& config_dir);
    LexiconWriteLock(LexiconWriteLock&&) noexcept;
    LexiconWriteLock& operator=(LexiconWriteLock&&) noexcept;
    ~LexiconWriteLock();
    fs::path const& config_dir() const;

private:
    struct State;
    explicit LexiconWriteLock(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Serialises the promotion step of overlay teaches within the process; taken
// before the write lock.
std::mutex& teach_and_promote_lock();

// Takes the write lock and upserts the sensible pairs in order: each variant is
// moved out of every row that holds it and a new row
// {"mispronunciations":[variant],"source":"correction","term":canonical} is appended.
Result<void> upsert_corrections_in_custom_lexicon(fs::path const& config_dir, std::vector<LexiconPair> const& pairs);
// The same for callers that already hold the write lock (it takes no lock itself;
// the argument is the proof that one is held).
Result<void> upsert_corrections_unlocked(LexiconWriteLock const& lock, std::vector<LexiconPair> const& pairs);
// One pair, for a caller that holds the lock already (the overlay promotion).
Result<void> upsert_correction_in_custom_lexicon_unlocked(LexiconWriteLock const& lock, std::string_view variant, std::string_view canonical);

// Removes ".lexicon.custom.jsonl.tmp.*" files in `directory` last modified at
// least an hour before `now_unix_seconds` (default: now).
void cleanup_orphaned_lexicon_temps(fs::path const& directory, std::optional<std::int64_t> now_unix_seconds = std::nullopt);

// One lexicon line as a row, as strictly as read_rows reads it: an object with
// a string `term` (not blank after trimming), an optional list of strings
// `mispronunciations` and an optional string `source`.
Result<LexiconRow> parse_lexicon_row(std::string_view line);
// The epoch seconds of a rotation backup's file name, if it is one.
std::optional<std::uint64_t> lexicon_backup_seconds(std::string_view file_name);
// Rows of a lexicon file; malformed and term-less lines are logged and skipped.
Result<std::vector<LexiconRow>> read_rows(fs::path const& path);
// Trimmed, lower-cased terms of the rows whose source is not "correction".
std::set<std::string> curated_terms(std::vector<LexiconRow> const& rows);
// The first backup (in directory order) holding a curated row.
std::optional<fs::path> any_backup_with_curated_rows(fs::path const& config_dir);
// Copies the live lexicon to a new backup when it has rows and the newest
// backup is at least an hour old; returns the backup written.
std::optional<fs::path> rotate_lexicon_backup_if_stale(fs::path const& config_dir, std::optional<std::int64_t> now_unix_seconds = std::nullopt);

// Copies the live lexicon to ".lexicon.custom.jsonl.bak-replay-{now}" (0600,
// written whole or not at all); nothing when the live file is missing.
Result<std::optional<fs::path>> backup_custom_lexicon(fs::path const& config_dir, std::int64_t now_unix_seconds);

} // namespace palavo::quality
