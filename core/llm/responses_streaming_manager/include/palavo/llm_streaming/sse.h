// Server-sent-event framing shared by the streaming clients: one data line
// is one payload, "event:" names the next payload, comments and blank lines
// are skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::llm {

// The longest SSE line kept while waiting for its end.
inline constexpr std::size_t max_sse_line_bytes = 1024 * 1024;

struct SseData {
    std::string data;
    std::optional<std::string> event;
};

// The bytes of a stream not yet framed and the pending event name. Framed
// lines are dropped from the buffer together, once no complete line is left,
// so a chunk of many lines costs time linear in its size.
struct SseFramer {
    std::string buffer;
    std::optional<std::string> pending_event;
    std::size_t line_start { 0 }; // where the first unframed line of `buffer` begins
    std::size_t scan_from { 0 };
    std::size_t line_limit { max_sse_line_bytes };

    void append(std::string_view bytes) { buffer.append(bytes); }
};

// The next data payload with the event name that preceded it (taken), or
// none when no complete data line is buffered. Lines are cut at "\n" and
// trimmed; invalid UTF-8 in a line is replaced, per line, so a character
// split across chunks survives. A line longer than the framer's limit fails
// (kind too_large), so a peer cannot grow memory without end.
Result<std::optional<SseData>> next_sse_data(SseFramer& framer);

struct SseErrorEvent {
    std::string message;
    std::optional<std::string> code;
};

// The error object of an "error" event; plain text becomes the message.
SseErrorEvent parse_sse_error_event(std::string_view data);
// "{label} error {code}: {message}" or "{label} error: {message}".
std::string format_sse_error(std::string_view label, SseErrorEvent const& event);

// A duration as the logs and errors print it: "30s", "1.5s", "250ms".
std::string format_duration(std::chrono::nanoseconds duration);

} // namespace palavo::llm
