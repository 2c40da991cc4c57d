/*
 * Cuts a byte stream into server-sent event records and words errors and durations for messages.
 * next_sse_data is called repeatedly on one framer, whose buffer and offsets carry an unfinished
 * line and a pending event name from call to call. Error data goes through parse_sse_error_event
 * and then format_sse_error, whether it is JSON or plain text.
 */
#include <palavo/llm_streaming/sse.h>

#include "json_read.h"

#include <algorithm>

#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

namespace palavo::llm {

Result<std::optional<SseData>> next_sse_data(SseFramer& framer)
{
    for (;;) {
        // Starts where the last search stopped, so a long line arriving in small chunks is not
        // scanned anew each time.
        auto newline = framer.buffer.find('\n', std::max(framer.scan_from, framer.line_start));
        if (newline == std::string::npos) {
            // Only the unterminated tail stays buffered; remember how far we looked.
            framer.buffer.erase(0, framer.line_start);
            // With "data: a", a newline and "data: b" buffered, the first call returns a and sets
            // line_start to 8; the next keeps the 7 bytes "data: b" and sets scan_from to 7.
            framer.line_start = 0;
            framer.scan_from = framer.buffer.size();
            // Checked on the tail too, or a line that never ends would grow the buffer without
            // bound.
            if (framer.buffer.size() > framer.line_limit)
                return err(ErrorKind::too_large, "SSE line exceeds {} bytes", framer.line_limit);
            return std::optional<SseData>();
        }
        if (newline - framer.line_start > framer.line_limit)
            return err(ErrorKind::too_large, "SSE line exceeds {} bytes", framer.line_limit);
        std::string_view raw(framer.buffer.data() + framer.line_start, newline - framer.line_start);
        auto line = std::string(trim(raw));
        framer.line_start = newline + 1;
        framer.scan_from = framer.line_start;
        // A blank line does not end a record here: each data line is returned on its own.
        if (line.empty() || line.front() == ':')
            continue;
        std::string_view view(line);
        if (view.starts_with("event:")) {
            auto rest = view.starts_with("event: ") ? view.substr(7) : view.substr(6);
            framer.pending_event = utf8_lossy(trim(rest));
            continue;
        }
        if (view.starts_with("data:")) {
            auto rest = view.starts_with("data: ") ? view.substr(6) : view.substr(5);
            auto first = rest.find_first_not_of(" \t\r\n\f\v");
            rest = first == std::string_view::npos ? std::string_view {} : rest.substr(first);
            SseData out { utf8_lossy(rest), std::move(framer.pending_event) };
            // A moved-from optional still holds a value, so without the reset the next data line
            // would seem to have an event name.
            framer.pending_event.reset();
            return std::optional<SseData>(std::move(out));
        }
    }
}

SseErrorEvent parse_sse_error_event(std::string_view data)
{
    SseErrorEvent out;
    auto value = json_read::parse(data);
    if (!value.is_discarded() && value.is_object()) {
        auto const* detail = json_read::optional_object(value, "error");
        std::optional<std::string> code;
        std::optional<std::string> message;
        if (detail) {
            // The nested object goes before the top level, and its type stands in for a missing
            // code.
            code = json_read::optional_string(*detail, "code");
            if (!code)
                code = json_read::optional_string(*detail, "type");
            message = json_read::optional_string(*detail, "message");
        }
        if (!code)
            code = json_read::optional_string(value, "code");
        if (!message)
            message = json_read::optional_string(value, "message");
        out.code = std::move(code);
        if (message) {
            out.message = std::move(*message);
            return out;
        }
    }
    // Without a usable message the raw data serves as one; a code found above is kept.
    out.message = std::string(trim(data));
    return out;
}

std::string format_sse_error(std::string_view label, SseErrorEvent const& event)
{
    if (event.code)
        return fmt::format("{} error {}: {}", label, *event.code, event.message);
    return fmt::format("{} error: {}", label, event.message);
}

std::string format_duration(std::chrono::nanoseconds duration)
{
    auto ns = duration.count();
    if (ns % 1'000'000'000 == 0)
        return fmt::format("{}s", ns / 1'000'000'000);
    if (ns >= 1'000'000'000) {
        auto text = fmt::format("{:.9f}", static_cast<double>(ns) / 1e9);
        // Whole seconds have returned above, so this stops at a nonzero digit: 1500 ms goes from
        // 1.500000000 to 1.5.
        while (text.back() == '0')
            text.pop_back();
        return text + "s";
    }
    if (ns % 1'000'000 == 0)
        return fmt::format("{}ms", ns / 1'000'000);
    auto text = fmt::format("{:.6f}", static_cast<double>(ns) / 1e6);
    while (text.back() == '0')
        text.pop_back();
    return text + "ms";
}

} // namespace palavo::llm
