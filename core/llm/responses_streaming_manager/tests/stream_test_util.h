// Running one coroutine to completion in a test, and a log writer that
// collects every line so tests can check that no secret reaches the log.
#pragma once

#include <palavo/testing/log_capture.h>
#include <palavo/testing/run_awaitable.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palavo::testing {

inline std::shared_ptr<LogCapture> stream_log_capture() { return log_capture("trace"); }

} // namespace palavo::testing
