#include <palavo/base/time.h>

#include <ctime>

#include <fmt/format.h>

namespace palavo {

std::int64_t unix_ms(SystemTime time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }

SystemTime from_unix_ms(std::int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

namespace {

std::string format_utc(SystemTime time, int fraction_digits)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    auto seconds = us / 1'000'000;
    auto fraction = us % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    std::time_t t = std::time_t(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    auto head = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
        tm.tm_min, tm.tm_sec);
    if (fraction_digits == 3)
        return fmt::format("{}.{:03}Z", head, fraction / 1000);
    return fmt::format("{}.{:06}Z", head, fraction);
}

} // namespace

std::string format_rfc3339_ms(SystemTime time) { return format_utc(time, 3); }
std::string format_rfc3339_us(SystemTime time) { return format_utc(time, 6); }

} // namespace palavo
