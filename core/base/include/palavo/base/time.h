#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palavo {

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t unix_ms(SystemTime time);
std::int64_t now_unix_ms();
SystemTime from_unix_ms(std::int64_t ms);

// "2026-12-16T12:00:00.500Z": UTC, RFC 3339 with milliseconds.
std::string format_rfc3339_ms(SystemTime time);
// "2026-12-16T12:00:00.500000Z": UTC, RFC 3339 with microseconds.
std::string format_rfc3339_us(SystemTime time);
// "2026-12-16T12:00:00" then ".500", ".500001" or ".500000007" (the fewest of
// three, six or nine digits that hold the fraction, none for a whole second),
// then `zone` ("Z", "+00:00"): UTC, any 64-bit count of nanoseconds.
std::string format_rfc3339_shortest(std::int64_t unix_ns, std::string_view zone);
// Unix seconds (to the millisecond, rounded down) of an RFC 3339 time with
// "Z" or a numeric offset and any fraction; none for anything else.
std::optional<double> parse_rfc3339(std::string_view text);

} // namespace palavo
