// The one-time logging set-up of a process: the filter from the environment,
// lines to standard error (coloured) and appended to data.noindex/logs/palavo.log,
// the start-up migration of high-churn data, and the panic hook.
#pragma once

#include <string_view>

namespace palavo::logging {

// Same as init_logging_with_default_filter("info").
void init_logging();
// Runs the set-up once per process; later calls do nothing. The filter is
// $SPDLOG_LEVEL verbatim when set, else $LOG_LEVEL lower-cased, else the default;
// an expression that does not parse filters at "info".
void init_logging_with_default_filter(std::string_view default_filter);
// Replaces the process's panic hook: std::terminate and palavo::panic log
// "PANIC: {message}\nbacktrace:\n{frames}" with thread and location. A fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) writes only a fixed "PANIC: fatal
// signal …" line and the raw frames to standard error and the log file, then
// ends the process with the same signal.
void install_panic_hook();

// Whether this process counts as a test process (no log file, no migration).
bool is_test_process();

} // namespace palavo::logging
