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

// The same on the runtime the caller runs on: "no asynchronous runtime" when it runs on none.
template<typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking_here(F job)
{
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(std::string("no asynchronous runtime"));
    auto const handle = *runtime;
    co_return co_await run_blocking(handle, std::move(job));
}

} // namespace palavo::bridge
