// Every log line of this test program, kept so that tests can check that no
// secret reaches the log.
#pragma once

#include <palavo/base/log.h>

#include <memory>
#include <mutex>
#include <string>

namespace palavo::llm::speech {

class LogCapture final : public log::Writer {
public:
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override
    {
        std::lock_guard lock(m_mutex);
        m_text.append(line);
        m_text += '\n';
    }
    std::string text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// Installed on first use, at trace level for every target.
inline LogCapture& captured_log()
{
    static auto const capture = [] {
        auto writer = std::make_shared<LogCapture>();
        log::install(*log::Filter::parse("trace"), { writer });
        return writer;
    }();
    return *capture;
}

} // namespace palavo::llm::speech
