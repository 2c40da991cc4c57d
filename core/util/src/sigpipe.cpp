/*
 * Ignores SIGPIPE process-wide, once, so writes to a closed pipe fail with EPIPE instead.
 */
#include <palavo/util/sigpipe.h>

#include <csignal>
#include <mutex>

namespace palavo::util {

void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void disable_sigpipe(int) { ignore_sigpipe(); }

} // namespace palavo::util
