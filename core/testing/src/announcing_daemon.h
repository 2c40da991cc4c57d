// A test daemon that says on descriptor 3, in one line, that it is ready
// (Xvfb its display number, dbus-daemon its address).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/testing/programs.h>

namespace palavo::testing::detail {

struct AnnouncedDaemon {
    pid_t pid { -1 };
    std::string line; // without its "\n"; empty on failure
    std::string reason;
};

// Why a start failed, in the caller's words.
struct DaemonReasons {
    std::string spawn;     // followed by ": " and the error
    std::string timed_out; // no line within the time
    std::string exited;    // the pipe closed first
    std::string no_line;   // past `max_bytes`, or an empty line
};

// Starts `argv` with PATH alone, its standard streams on /dev/null and
// nothing inherited but descriptor 3, then waits at most `timeout` for the
// line. A daemon that gave no line is stopped.
AnnouncedDaemon start_announcing_daemon(std::vector<std::string> argv, DaemonReasons const& reasons,
    std::size_t max_bytes, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL after ten seconds; reaped either way. Sets `pid` to -1.
void stop_daemon(pid_t& pid);

} // namespace palavo::testing::detail
