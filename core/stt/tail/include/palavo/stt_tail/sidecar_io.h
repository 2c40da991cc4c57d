// One socket operation of the sidecar exchange, run to completion on the
// calling thread: the sidecar and its client each own a private io_context and
// take one step at a time, each under its own time-out.
#pragma once

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <palavo/net/websocket_connection.h>

namespace palavo::stt {

// Arms `ws`'s time-out, runs `step` (an operation of `ws`: an error code or a
// result with one) on `io` until it completes and returns its result;
// `would_block` when it did not end.
template<typename T>
T run_io(boost::asio::io_context& io, net::WebSocketConnection& ws, std::chrono::steady_clock::duration timeout,
    boost::asio::awaitable<T> step)
{
    T result {};
    if constexpr (std::is_same_v<T, boost::system::error_code>)
        result = boost::asio::error::would_block;
    else
        result.error = boost::asio::error::would_block;
    ws.expires_after(timeout);
    boost::asio::co_spawn(io, std::move(step), [&result](std::exception_ptr failed, T value) {
        if (!failed)
            result = std::move(value);
    });
    io.restart();
    io.run();
    return result;
}

} // namespace palavo::stt
