// Awaits a task for at most `limit`; none when the limit passed first (the
// task is then cancelled and dropped).
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace palavo::llm {

template<typename T>
boost::asio::awaitable<std::optional<T>> with_time_limit(boost::asio::awaitable<T> task, std::chrono::milliseconds limit)
{
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 0)
        co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

} // namespace palavo::llm
