// The trail tests' writers meeting the file size limit, and the warnings they log.
#pragma once

#include <csignal>
#include <functional>

#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::decision_trail::testing {

// The warnings logged from here on; what was logged before is dropped.
inline palavo::testing::LogCapture& warnings_from_here()
{
    auto& logs = *palavo::testing::log_capture("warn");
    logs.take();
    return logs;
}

// Runs `body` in a child process where a write past the file size limit fails
// instead of ending it (SIGXFSZ ignored), the warnings it logs captured from
// the start; the child's exit status.
inline int in_child_at_file_limit(std::function<int(palavo::testing::LogCapture&)> const& body)
{
    return palavo::testing::run_in_child([&] {
        auto& logs = warnings_from_here();
        std::signal(SIGXFSZ, SIG_IGN);
        return body(logs);
    });
}

} // namespace palavo::decision_trail::testing
