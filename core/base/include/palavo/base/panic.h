#pragma once

#include <source_location>
#include <string_view>

namespace palavo {

// Ends the process through the panic hook (if installed): the message and the
// caller's file:line:column are logged as "PANIC:" with a backtrace.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

// The hook that reports a panic; set by the logging set-up. Receives the message,
// the location text ("file:line:column" or "<unknown location>").
using PanicReporter = void (*)(std::string_view message, std::string_view location);
void set_panic_reporter(PanicReporter reporter);
PanicReporter panic_reporter();

} // namespace palavo
