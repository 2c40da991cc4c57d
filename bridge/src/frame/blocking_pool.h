// Blocking work of an export on the blocking pool of the calling coroutine's
// runtime.
#pragma once

#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <palavo/runtime/async_runtime.h>

#include "frame/types.h"

namespace palavo::bridge {

// Runs `job` (which answers a PlResult); a job that cannot run or is
// cancelled is the Recording error "{label}: {why}".
template<typename Job>
auto on_blocking_pool(std::string_view label, Job job) -> boost::asio::awaitable<std::invoke_result_t<Job&>>
{
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::recording(fmt::format("{}: no asynchronous runtime", label)));
    auto task = runtime->spawn_blocking(std::move(job));
    if (!task)
        co_return std::unexpected(PlError::recording(fmt::format("{}: {}", label, task.error().message)));
    auto joined = co_await task->join();
    if (!joined)
        co_return std::unexpected(PlError::recording(fmt::format("{}: {}", label, joined.error().text)));
    co_return std::move(*joined);
}

} // namespace palavo::bridge
