// Captures the process's log lines for the tests that check a warning. The
// writer is installed once per process (ctest runs each case in its own).
#pragma once

#include <palavo/base/log.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palavo::streaming::test {

class CapturingWriter final : public log::Writer {
public:
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }
    std::vector<std::string> lines_containing(std::string_view needle) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (auto const& line : m_lines)
            if (line.find(needle) != std::string::npos)
                out.push_back(line);
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline CapturingWriter& captured_log()
{
    static auto writer = [] {
        auto w = std::make_shared<CapturingWriter>();
        log::install(*log::Filter::parse("info"), { w });
        return w;
    }();
    return *writer;
}

} // namespace palavo::streaming::test
