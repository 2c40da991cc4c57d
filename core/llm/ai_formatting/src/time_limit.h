// Awaits a task against a deadline: none when the deadline came first (the
// task is then cancelled and dropped).
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace palavo::llm {

// The || operator runs both awaitables and cancels the loser, but resumes only once both have
// finished. A task that ignores cancellation therefore delays the return past the deadline.
template<typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> task, boost::asio::awaitable<void> deadline)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(task) || std::move(deadline));
    // Index 0 is the task, the left operand.
    if (outcome.index() == 0)
        co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

// The time starts when the coroutine is first awaited, not when it is called, because asio
// awaitables start lazily.
inline boost::asio::awaitable<void> wait_for(std::chrono::milliseconds limit)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

template<typename T>
boost::asio::awaitable<std::optional<T>> with_time_limit(boost::asio::awaitable<T> task, std::chrono::milliseconds limit)
{
    return with_deadline(std::move(task), wait_for(limit));
}

} // namespace palavo::llm
