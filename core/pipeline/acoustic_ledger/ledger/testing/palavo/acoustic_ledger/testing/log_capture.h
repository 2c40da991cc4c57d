// Warnings logged by the code under test, captured for the whole test
// program: the first use installs one writer; `take` hands over and clears.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <palavo/base/log.h>

namespace palavo::ledger::testing {

class LogCapture final : public log::Writer {
public:
    static LogCapture& instance()
    {
        static std::shared_ptr<LogCapture> capture = [] {
            auto writer = std::make_shared<LogCapture>();
            log::install(*log::Filter::parse("warn"), { writer });
            return writer;
        }();
        return *capture;
    }
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }
    // Lines containing `text` among those taken now.
    std::size_t count(std::string const& text)
    {
        std::size_t n = 0;
        for (auto const& line : take())
            n += line.find(text) != std::string::npos;
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace palavo::ledger::testing
