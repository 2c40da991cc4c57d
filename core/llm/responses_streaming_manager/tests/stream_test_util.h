// Running one coroutine to completion in a test, and a log writer that
// collects every line so tests can check that no secret reaches the log.
#pragma once

#include <palavo/base/log.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palavo::testing {

template<typename T>
T run_awaitable(boost::asio::awaitable<T> task)
{
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

class StreamLogCapture final : public log::Writer {
public:
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }
    bool mentions(std::string_view text) const
    {
        std::lock_guard lock(m_mutex);
        for (auto const& line : m_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline std::shared_ptr<StreamLogCapture> stream_log_capture()
{
    static auto capture = [] {
        auto writer = std::make_shared<StreamLogCapture>();
        log::install(*log::Filter::parse("trace"), { writer });
        return writer;
    }();
    return capture;
}

} // namespace palavo::testing
