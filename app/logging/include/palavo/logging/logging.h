// The one-time logging set-up of a process: the filter from the environment,
// lines to standard error (coloured) and appended to data.noindex/logs/palavo.log,
// the start-up migration of high-churn data, and the panic hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <palavo/base/log.h>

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

// The bound of palavo.log: past it the file becomes "palavo.log.1" (replacing
// the older one), so the two hold at most about twice this.
inline constexpr std::uint64_t log_file_max_bytes = 10u << 20;

// A writer appending each line in one write(2) to `path`, created 0600, never
// through a symlink nor into anything but a regular file. Once the file holds
// `max_bytes`, it is renamed to "{path}.1" and a new one started; another
// process writing the same file follows the rename at its next line. None
// when the file cannot be opened.
std::shared_ptr<log::Writer> rotating_log_file(std::filesystem::path path, std::uint64_t max_bytes);

} // namespace palavo::logging
