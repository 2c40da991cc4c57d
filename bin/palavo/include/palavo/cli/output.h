// Standard output of the program. SIGPIPE stays ignored for the whole process
// (bridge pipes must fail with EPIPE, not kill us); a reader that closes our
// standard output early ends the process by that signal all the same, silently,
// as a shell pipeline expects (`palavo transcribe a.wav | head -c 10`).
#pragma once

#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::cli {

// Writes all bytes to standard output (no buffering of ours). On EPIPE the
// default SIGPIPE disposition is restored and the signal raised; other errors
// are returned.
Result<void> write_stdout(std::string_view bytes);
// The error chain on one line: line breaks inside a message become spaces,
// so that a failure is always exactly one line of standard error.
std::string one_line(Error const& error);

// Writes to standard error; failures are ignored.
void write_stderr(std::string_view bytes);

} // namespace palavo::cli
