// How many events a stream delivered, received to its end: for benchmarks that
// drain a stream and keep the count so the work is not optimised away.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace palavo::testing {

// `started` is what starting the stream gave (a Result or an optional of a
// receiver whose `receive()` yields an optional event); none when it did not
// start.
template<typename Started>
boost::asio::awaitable<std::size_t> received_count(Started& started)
{
    std::size_t count = 0;
    if (!started)
        co_return count;
    while (auto event = co_await started->receive())
        ++count;
    co_return count;
}

} // namespace palavo::testing
