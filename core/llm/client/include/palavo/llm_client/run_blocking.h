// A blocking entry point over asynchronous code: the coroutine runs to its end
// on a private io_context of the calling thread.
//
//   auto reply = run_blocking(send(client, std::move(request)));
//   if (!reply) ...  // the coroutine ended with an exception
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace palavo::llm::client {

// The coroutine's value, or none when it ended with an exception.
template<typename T>
std::optional<T> run_blocking(boost::asio::awaitable<T> task)
{
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        if (!error)
            out = std::move(value);
    });
    io.run();
    return out;
}

} // namespace palavo::llm::client
