// The live stream log: one line per raw final of a live session, for
// debugging recognition. Where it goes is worked out once per event session.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::streaming {

// PALAVO_STREAM_LOG_PATH when set and not blank (trimmed); else "stream.log"
// in the configuration directory when PALAVO_STREAM_LOG is exactly "1" or
// "true" in any ASCII case; else none.
std::optional<std::filesystem::path> stream_log_path();
// The same rule over given values (the configuration directory is asked only when needed).
std::optional<std::filesystem::path> stream_log_path_from(std::optional<std::string> log_path, std::optional<std::string> log_switch,
    std::function<std::filesystem::path()> const& config_dir);

// "a\nb" → "a\\nb": the text trimmed, line feeds, carriage returns and backspaces escaped.
std::string escape_stream_log_text(std::string_view text);
// "[2026-12-18T03:00:00.000Z] text\n".
std::string stream_log_line(std::string_view text, std::chrono::system_clock::time_point now);
// Appends one line. The file holds dictated text: created 0600, never through
// a symbolic link, never a FIFO or device. Failures are ignored by callers;
// false tells tests the line was not written.
bool append_stream_log_line(std::filesystem::path const& path, std::string_view text,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace palavo::streaming
