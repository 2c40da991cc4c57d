/*
 * Converts between system time, Unix counts and RFC 3339 text. The formatters split a count into
 * whole days or seconds and a non-negative rest, so that times before 1970 print correctly. The
 * parser goes the other way: it checks the fixed 19-character head, then an optional fraction,
 * then a mandatory zone, and returns Unix seconds in UTC, or nothing at the first mismatch.
 */
#include <palavo/base/time.h>

#include <algorithm>
#include <cmath>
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
    // Division truncates towards zero, so a time before 1970 leaves a negative rest. For us = -1,
    // seconds is 0 and fraction -1; borrowing one second gives -1 and 999999, printed as
    // 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    std::time_t t = std::time_t(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    auto head = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
        tm.tm_min, tm.tm_sec);
    // The digits are cut, not rounded: 999999 prints as .999, so no carry into the seconds can
    // arise. A digit count other than 3 prints six.
    if (fraction_digits == 3)
        return fmt::format("{}.{:03}Z", head, fraction / 1000);
    return fmt::format("{}.{:06}Z", head, fraction);
}

} // namespace

std::string format_rfc3339_ms(SystemTime time) { return format_utc(time, 3); }
std::string format_rfc3339_us(SystemTime time) { return format_utc(time, 6); }

std::string format_rfc3339_shortest(std::int64_t unix_ns, std::string_view zone)
{
    using namespace std::chrono;
    // Days and the time within the day by integer division: floor<days> would
    // multiply the day back into nanoseconds, which overflows for the earliest
    // times a 64-bit count holds.
    constexpr std::int64_t nanoseconds_per_day = 86'400'000'000'000;
    std::int64_t day_count = unix_ns / nanoseconds_per_day;
    std::int64_t within = unix_ns % nanoseconds_per_day;
    // The same borrow with days: -1 ns becomes day -1 and 86399999999999 ns within it, the last
    // nanosecond of 1969-12-31.
    if (within < 0) {
        within += nanoseconds_per_day;
        --day_count;
    }
    year_month_day date { sys_days { days { day_count } } };
    nanoseconds const in_day { within };
    auto h = duration_cast<hours>(in_day);
    auto m = duration_cast<minutes>(in_day - h);
    auto s = duration_cast<seconds>(in_day - h - m);
    auto fraction = (in_day - h - m - s).count();
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), h.count(), m.count(), s.count());
    // The fraction takes the fewest groups of three digits that lose nothing: 500000000 ns prints
    // .500, 1000 ns prints .000001 and 1500 ns needs .000001500. A whole second prints no
    // fraction. The zone is appended as given and doesn't shift the digits.
    if (fraction != 0) {
        if (fraction % 1'000'000 == 0)
            out += fmt::format(".{:03}", fraction / 1'000'000);
        else if (fraction % 1'000 == 0)
            out += fmt::format(".{:06}", fraction / 1'000);
        else
            out += fmt::format(".{:09}", fraction);
    }
    out += zone;
    return out;
}

std::optional<double> parse_rfc3339(std::string_view text)
{
    // Reads exactly count digits at pos, or nothing if they run past the end or include another
    // character.
    auto digits = [&](std::size_t pos, std::size_t count) -> std::optional<int> {
        if (pos + count > text.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t i = pos; i < pos + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    // The digit checks come first: once the seconds are read the text has at least 19 characters,
    // so the separators can be indexed.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-'
        || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    static constexpr int month_days[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap)
        return std::nullopt;
    std::size_t pos = 19;
    double fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        double scale = 0.1;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A dot needs at least one digit after it.
        if (pos == start)
            return std::nullopt;
    }
    int offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        // Minutes read at pos + 4 prove that the colon's place at pos + 3 lies within the text.
        if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        // Local time is ahead of UTC for a plus sign, so the offset is subtracted below:
        // 12:00:00+02:00 gives 7200 and ends as 10:00:00 UTC.
        offset = (*oh * 60 + *om) * 60 * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;
    std::tm tm {};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    // A leap second, 60, counts as 59 so that timegm doesn't carry it into the next minute.
    tm.tm_sec = std::min(*second, 59);
    double seconds = double(::timegm(&tm)) - offset + fraction;
    return std::floor(seconds * 1000.0) / 1000.0;
}

} // namespace palavo
