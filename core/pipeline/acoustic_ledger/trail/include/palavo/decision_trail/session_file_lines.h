// Reading the JSON Lines files of a session ("{session}.trail.jsonl",
// "{session}.slots.jsonl") back. Their writers append whole lines, but a
// process killed mid-write leaves a half line at the end: it is not a record,
// and every reader skips it the same way.
//
//   auto read = TRY(read_session_file_lines(path));
//   for (auto const& line : read.lines) ...;   // whole lines, without "\n"
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::decision_trail {

// A session file larger than this is refused (kind too_large).
inline constexpr std::size_t session_file_read_limit = std::size_t { 64 } << 20;

struct SessionFileLines {
    // Every line that ends with its line feed, in order, without it.
    std::vector<std::string> lines;
    // Bytes after the last line feed: a torn last line, skipped.
    std::size_t torn_bytes { 0 };
};

// The whole lines of `text`; what follows the last line feed is torn.
SessionFileLines whole_lines(std::string_view text);

// Reads the file (a regular file, never through a final link, never waiting
// on a FIFO) up to `max_bytes` and splits it into whole lines; a torn last
// line is skipped and logged once with its byte count.
Result<SessionFileLines> read_session_file_lines(std::filesystem::path const& path,
    std::size_t max_bytes = session_file_read_limit);

} // namespace palavo::decision_trail
