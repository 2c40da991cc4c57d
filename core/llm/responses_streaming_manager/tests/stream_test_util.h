// Running one coroutine to completion in a test, and a log writer that
// collects every line so tests can check that no secret reaches the log.
#pragma once

#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/run_awaitable.h>

#include <chrono>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palavo::testing {

inline std::shared_ptr<LogCapture> stream_log_capture() { return log_capture("trace"); }

// A 500 whose body trickles: "upstream broke", then `dots` dots 30 ms apart
// (each well inside the inter-chunk wait), then " (never read)".
inline Reply trickling_error_reply(int dots)
{
    Reply reply;
    reply.status = 500;
    reply.chunk("upstream broke");
    for (int i = 0; i < dots; ++i)
        reply.stall(std::chrono::milliseconds(30)).chunk(".");
    reply.chunk(" (never read)");
    return reply;
}

} // namespace palavo::testing
