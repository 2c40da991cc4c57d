// Running one coroutine to completion in a test, and a log writer that
// collects every line so tests can check that no secret reaches the log.
#pragma once

#include <palavo/testing/log_capture.h>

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

inline std::shared_ptr<LogCapture> stream_log_capture() { return log_capture("trace"); }

} // namespace palavo::testing
