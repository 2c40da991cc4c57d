// Running coroutines to completion in tests of sessions and the broker.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace palavo::agent::testing {

template<typename T>
T run_awaitable(boost::asio::awaitable<T> task)
{
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

} // namespace palavo::agent::testing
