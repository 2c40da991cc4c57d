// One socket operation of the sidecar exchange, run to completion on the
// calling thread: the sidecar and its client each own a private io_context and
// take one step at a time, each under its own time-out.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace palavo::stt {

// Arms `stream`'s time-out (a Beast tcp_stream, or the lowest layer of a
// WebSocket over one), starts the operation with a completion handler, runs
// `io` until it completes and returns its result.
template<typename IoContext, typename TimedStream, typename Start>
boost::system::error_code run_io(IoContext& io, TimedStream& stream, std::chrono::steady_clock::duration timeout, Start&& start)
{
    boost::system::error_code result = boost::asio::error::would_block;
    stream.expires_after(timeout);
    std::forward<Start>(start)([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    return result;
}

} // namespace palavo::stt
