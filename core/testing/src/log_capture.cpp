/*
 * Collects log lines in memory so that tests can search, count and clear them. The logger calls
 * write(), possibly from several threads, and one mutex guards the list; searches work on a copy
 * and so hold no lock while they look.
 */
#include <palavo/testing/log_capture.h>

#include <utility>

namespace palavo::testing {

void LogCapture::write(log::Level, std::string_view line, std::size_t, std::size_t)
{
    std::lock_guard lock(m_mutex);
    m_lines.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string LogCapture::text() const
{
    std::string out;
    for (auto const& line : lines()) {
        out += line;
        out += '\n';
    }
    return out;
}

bool LogCapture::mentions(std::string_view needle) const { return count(needle) != 0; }

std::vector<std::string> LogCapture::lines_containing(std::string_view needle) const
{
    std::vector<std::string> out;
    // lines() returns a copy, so moving strings out of it leaves the capture untouched.
    for (auto& line : lines())
        if (line.find(needle) != std::string::npos)
            out.push_back(std::move(line));
    return out;
}

std::size_t LogCapture::count(std::string_view needle) const { return lines_containing(needle).size(); }

std::vector<std::string> LogCapture::take()
{
    std::lock_guard lock(m_mutex);
    // Reading and emptying happen under one lock, so a line written meanwhile is either returned
    // here or kept for the next call.
    return std::exchange(m_lines, {});
}

// Empties the whole capture, including the lines that do not match.
std::size_t LogCapture::take_count(std::string_view needle)
{
    std::size_t n = 0;
    for (auto const& line : take())
        n += line.find(needle) != std::string::npos;
    return n;
}

void LogCapture::clear() { take(); }

std::shared_ptr<LogCapture> log_capture(std::string_view level)
{
    // The first call installs the capture for the rest of the process; a different level in a
    // later call has no effect.
    static auto const capture = [level] {
        auto writer = std::make_shared<LogCapture>();
        log::install(*log::Filter::parse(level), { writer });
        return writer;
    }();
    return capture;
}

} // namespace palavo::testing
