// Every log line of this test program, kept so that tests can check that no
// secret reaches the log.
#pragma once

#include <palavo/testing/log_capture.h>

namespace palavo::llm::speech {

// Installed on first use, at trace level for every target.
inline testing::LogCapture& captured_log() { return *testing::log_capture("trace"); }

} // namespace palavo::llm::speech
