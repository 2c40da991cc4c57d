// File access shared by the lexicon and quality stores: bounded reads that never
// block on a FIFO, line splitting with a per-line bound, and whole-file replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>

namespace palavo::quality::files {

namespace fs = std::filesystem;

// Lexicon files, their backups and the proposed rules file are read whole up to this size.
inline constexpr std::size_t lexicon_read_limit = std::size_t { 16 } << 20;
// A JSON Lines line longer than this is treated as malformed.
inline constexpr std::size_t line_limit = std::size_t { 1 } << 20;

// Opens a regular file for reading without blocking on a FIFO; a directory, a
// FIFO or a device is refused (kind invalid_argument). A missing file is kind not_found.
Result<UniqueFd> open_regular(fs::path const& path);
// The whole of a regular file, refused past `limit` bytes (kind too_large).
Result<std::string> read_regular(fs::path const& path, std::size_t limit);

// One line of a JSON Lines text: its 1-based number and its text without the
// line feed (and without a carriage return before it). Lines over `line_limit`
// are `oversized`: visit_lines keeps their text, for_each_line does not.
struct Line {
    std::size_t number { 0 };
    std::string_view text;
    bool oversized { false };
};
// Visits the lines of a text in order.
template<typename Visit>
void visit_lines(std::string_view text, Visit&& visit)
{
    std::size_t number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        visit(Line { ++number, line, line.size() > line_limit });
    }
}

// Visits the lines of a text that hold more than white space; an oversized one
// is skipped with the warning "{skipped} {number}: line exceeds {line_limit} bytes".
void visit_filled_lines(std::string_view text, std::string_view skipped, std::function<void(Line const&)> const& visit);

// Reads a regular file line by line with each line bounded by `line_limit`;
// `visit` returns false to stop early.
Result<void> for_each_line(int fd, std::string_view name, std::function<bool(Line const&)> const& visit);

using palavo::folder_entries;

// Creates `directory` and its ancestors.
Result<void> create_directories(fs::path const& directory);

// Test seam of the lexicon's atomic replacements: called between the flushed
// temporary and the rename.
extern std::function<void()> before_replace_rename;

// The modification time in Unix seconds, if it can be read.
std::optional<std::int64_t> modified_unix_seconds(fs::path const& path);

} // namespace palavo::quality::files
