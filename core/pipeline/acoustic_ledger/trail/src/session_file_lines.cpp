/*
 * Splits a line-based session file into its complete lines and sets aside an unfinished tail, as
 * an interrupted write can leave, reporting its size instead of failing.
 */
#include <palavo/decision_trail/session_file_lines.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>

namespace palavo::decision_trail {

SessionFileLines whole_lines(std::string_view text)
{
    SessionFileLines out;
    // Text after the last newline is torn: "a\nb\ncd" gives lines "a" and "b" and 2 torn bytes.
    auto const last = text.rfind('\n');
    auto const whole = last == std::string_view::npos ? std::string_view {} : text.substr(0, last + 1);
    out.torn_bytes = text.size() - whole.size();
    std::string_view rest = whole;
    while (!rest.empty()) {
        // Always found, because the kept part ends in a newline. Empty lines are kept.
        auto end = rest.find('\n');
        out.lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return out;
}

Result<SessionFileLines> read_session_file_lines(std::filesystem::path const& path, std::size_t max_bytes)
{
    auto text = TRY(read_file_bounded(path, max_bytes, FollowLinks::no));
    auto read = whole_lines(text);
    if (read.torn_bytes > 0)
        log::warn("palavo::decision_trail", "{} ends in a torn line of {} bytes; skipped", path.string(), read.torn_bytes);
    return read;
}

} // namespace palavo::decision_trail
