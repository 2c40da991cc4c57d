// Captures the process's log lines for the tests that check a warning. The
// writer is installed once per process (ctest runs each case in its own).
#pragma once

#include <palavo/testing/log_capture.h>

namespace palavo::streaming::test {

inline testing::LogCapture& captured_log() { return *testing::log_capture("info"); }

} // namespace palavo::streaming::test
