// Runs one coroutine to its end on an io_context of its own and returns its
// result (or rethrows what it threw): for tests of asynchronous code.
//
//   auto token = palavo::testing::run_awaitable(services->resolve_vendor_auth(vendor, ""));
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace palavo::testing {

template<typename T>
T run_awaitable(boost::asio::awaitable<T> task)
{
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

} // namespace palavo::testing
