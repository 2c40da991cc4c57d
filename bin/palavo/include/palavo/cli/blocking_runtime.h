// The multi-thread async runtime a command body gets for itself: I/O and
// timers on one io_context, one worker per processor core, and the blocking
// pool. Built per command and dropped when the body returns.
#pragma once

#include <memory>

#include <palavo/base/error.h>

namespace palavo::runtime {
class Runtime;
}

namespace palavo::cli {

// A runtime that cannot be built fails with the operating system's message
// and no further context.
Result<std::unique_ptr<runtime::Runtime>> blocking_runtime();

} // namespace palavo::cli
