// A job on one of the runtime's blocking threads, awaited.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <palavo/runtime/async_runtime.h>

namespace palavo::bridge {

// The job's value, or the text of why it could not start or finish.
template<typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(runtime::RuntimeHandle runtime, F job)
{
    auto task = runtime.spawn_blocking(std::move(job));
    if (!task)
        co_return std::unexpected(task.error().message);
    auto joined = co_await task->join();
    if (!joined)
        co_return std::unexpected(joined.error().text);
    co_return std::move(*joined);
}

} // namespace palavo::bridge
