// The thread index: "index.json" in the threads directory, one summary row
// per thread with a bounded, normalised search text, so that listing and
// searching never open the thread files. It is read from disk for every
// operation. Changes made through the thread store run under its lock;
// a caller that changes the index directly holds `ThreadStore::lock` around
// `load_or_create` and the change.
//
// A change is not a rewrite of "index.json": it is one JSON line appended to
// "index.journal" beside it (flushed to disk), so that a save costs what its
// thread costs however many threads exist. The journal's first line names
// the index it continues (its size and modification time); readers apply
// the lines that follow, in order, over that index only. A last line a crash
// cut short is ignored (and cut off by the next append). Once the journal
// outgrows the index (and `thread_index_journal_floor`), or names another
// index, the next change folds it in: "index.json" is rewritten whole, then
// the journal is replaced by one naming it; a crash between the two leaves a
// journal that names the old index, which the new one already holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::agent {

struct Thread;

inline constexpr std::uint32_t thread_index_version = 4;
// The most bytes of a row's search text.
inline constexpr std::size_t search_text_limit = 16384;
// The most bytes of "index.json" read (10,000 threads with full search texts fit).
inline constexpr std::size_t thread_index_read_limit = std::size_t { 512 } << 20;

// The journal is folded into "index.json" only once it holds more bytes
// than this (and than the index).
inline constexpr std::uint64_t thread_index_journal_floor = std::uint64_t { 1 } << 20;

struct ThreadSummary {
    std::string id;
    std::string title;
    SystemTime created_at {};
    SystemTime updated_at {};
    std::uint64_t message_count { 0 };
    std::string mode;
    std::vector<std::string> tags;
    std::optional<std::string> summary;
    bool has_notes { false };
    std::optional<std::string> latest_message;
    std::optional<std::string> latest_note;
    std::string search_text;
    bool is_favorite { false };
    std::optional<std::string> model;
    std::optional<std::uint64_t> total_tokens;

    static ThreadSummary from_thread(Thread const& thread, bool favorite);
};

struct ThreadIndexData {
    std::uint32_t version { thread_index_version };
    std::vector<ThreadSummary> threads;
};

struct ThreadFilter {
    std::optional<std::string> mode;
    bool favorites_only { false };
    bool has_notes { false };
    std::optional<std::string> tag;
};

// Appends the normalised `chunk` to `search_text` after one space, cut on a
// grapheme-cluster boundary so that the text stays within `search_text_limit`.
// Returns whether the whole chunk fitted.
bool append_search_chunk(std::string& search_text, std::string_view chunk);
// Stable, newest `updated_at` first.
void sort_by_updated_desc(std::vector<ThreadSummary>& rows);

class ThreadIndex {
public:
    // Opens "index.json" of the threads directory; a missing one is created
    // empty (thread files are not scanned), one of version 3 or lower is
    // rebuilt from the "t_*.json" files keeping the favourites. A current one
    // gains the rows of "t_*.json" files it lacks (a crash between a thread's
    // write and the index's), in memory until the next save. A file that
    // does not parse fails the call and is left as it is.
    static Result<ThreadIndex> load_or_create(std::filesystem::path const& threads_dir);

    // Upserts the thread's row (keeping its favourite flag), sorts, records.
    Result<void> add(Thread const& thread);
    // Drops the rows with the id and records it (also when none matched).
    Result<void> remove(std::string_view id);
    // Whether a row with the id exists; a change is recorded only when the flag changes.
    Result<bool> set_favorite(std::string_view id, bool favorite);
    // `add` and `remove` for a caller that has not read the index: one line
    // appended, and "index.json" read only when the journal is folded in.
    static Result<void> record_saved(std::filesystem::path const& threads_dir, Thread const& thread);
    static Result<void> record_removed(std::filesystem::path const& threads_dir, std::string_view id);
    std::vector<ThreadSummary> list(std::optional<ThreadFilter> const& filter = std::nullopt) const;
    // Rows whose search text holds every query term; a query without terms lists all.
    std::vector<ThreadSummary> search(std::string_view query) const;
    // Writes "index.json" atomically (unique 0600 temporary, fsync, rename,
    // directory fsync), then replaces the journal it now holds by one that
    // continues it.
    Result<void> save() const;

    ThreadIndexData const& data() const { return m_data; }
    std::filesystem::path const& path() const { return m_path; }
    // Test seam: runs between the flushed temporary and the rename of a save.
    void set_before_rename(std::function<void()> hook) { m_before_rename = std::move(hook); }

private:
    // Appends a change line; folds the journal in when it has grown too large.
    Result<void> record(std::string const& line) const;
    Result<void> write_index() const;

    ThreadIndex(std::filesystem::path path, ThreadIndexData data)
        : m_path(std::move(path))
        , m_data(std::move(data))
    {
    }

    std::filesystem::path m_path;
    ThreadIndexData m_data;
    std::function<void()> m_before_rename;
};

// Reads every "t_*.json" thread file of the directory into rows (files that
// cannot be read or parsed are skipped), favourites from `old_rows`.
Result<std::vector<ThreadSummary>> rebuild_index_from_threads(std::filesystem::path const& threads_dir,
    std::vector<ThreadSummary> const& old_rows);

} // namespace palavo::agent
