// Collects every log line of the test process, so that a test can check that
// no line carries a secret. Installed once per process at trace level.
#pragma once

#include <palavo/base/log.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::testing {

class LogCapture final : public log::Writer {
public:
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool mentions(std::string_view text) const
    {
        for (auto const& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline std::shared_ptr<LogCapture> log_capture()
{
    static auto capture = [] {
        auto writer = std::make_shared<LogCapture>();
        log::install(*log::Filter::parse("trace"), { writer });
        return writer;
    }();
    return capture;
}

} // namespace palavo::testing
