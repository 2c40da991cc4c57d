// File access shared by the thread store and the thread index: confined,
// bounded reads and the atomic 0600 write.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <palavo/base/error.h>

namespace palavo::agent::detail {

struct CanonicalChild {
    std::filesystem::path base;
    std::filesystem::path file;
};

// Both canonical ("Failed to canonicalize base dir: {}", "Failed to
// canonicalize file path: {}"); the file must lie under the base:
// "{what} escaped threads dir: {file} outside {base}".
Result<CanonicalChild> canonical_child(std::filesystem::path const& base, std::filesystem::path const& file, std::string_view what);

// Reads the canonical file through a handle of the canonical base (nothing
// outside it is reachable), regular files only, at most `limit` bytes; the
// file's status as it was read goes to `info` when one is given.
Result<std::string> read_confined(CanonicalChild const& child, std::size_t limit, struct stat* info = nullptr);

// Replaces `path` through the temporary `temp_name` beside it (created new,
// O_NOFOLLOW, exactly 0600), fsync, rename, directory fsync.
Result<void> write_private_atomic(std::filesystem::path const& path, std::string_view bytes, std::string temp_name,
    std::function<void()> const& before_rename);

// The stem of a temporary that write_private_atomic leaves when the process
// dies before its rename: "{stem}.{uuid}.tmp", or the default form
// ".{name}.tmp.{pid}.{uuid}" (stem "{name}"); none for any other name.
std::optional<std::string_view> temporary_stem(std::string_view name);

// Removes, in `directory`, the regular files (never what a link names) that
// are temporaries of a stem `owned` accepts. Only a caller that holds the lock
// every writer of those files holds may sweep: an unfinished write is then
// no other process's. The count removed; a listing error removes nothing.
std::size_t sweep_temporaries(std::filesystem::path const& directory, std::function<bool(std::string_view stem)> const& owned);

// Appends `line` (which ends with "\n") to the file `name` of `directory`
// (created 0600 when missing, never through a link) and flushes it to disk.
// A last line that a crash left without its "\n" is cut off first, so the
// file only ever holds whole lines followed by at most one torn one. Returns
// the file's size after the append.
Result<std::uint64_t> append_line_synced(std::filesystem::path const& directory, std::string_view name, std::string_view line);

// What a journal's first line {"op":"base","<key>":"<identity>"} names; none
// without a whole first line of that form.
std::optional<std::string> journal_base(std::string_view text, std::string const& key);

// Calls `each` with every whole line of a journal's text after its first
// (base) line, in order; a last line without its "\n" is an append a crash
// cut short and is skipped. A line `each` refuses ends the walk with
// "{label} {number}" over its cause (the base line is number 1).
Result<void> for_each_journal_change(std::string_view text, std::string_view label,
    std::function<Result<void>(std::string_view line)> const& each);

} // namespace palavo::agent::detail
