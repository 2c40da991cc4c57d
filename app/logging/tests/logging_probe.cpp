// Runs the logging set-up in a process of its own, then does what argv[1] says.
#include <palavo/base/log.h>
#include <palavo/base/panic.h>
#include <palavo/base/thread.h>
#include <palavo/logging/logging.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

// "fatal-signal" mode: once armed, any allocation ends the probe with status 77,
// so a fatal-signal handler that allocates (and could deadlock inside a broken
// malloc) shows. Sanitizer runtimes own malloc, so there the probe only checks
// the report.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
std::atomic<bool> g_allocation_forbidden { false };

[[noreturn]] void allocation_in_handler()
{
    static char const message[] = "allocation inside the fatal-signal handler\n";
    (void)::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(77);
}
} // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t size)
{
    if (g_allocation_forbidden.load(std::memory_order_relaxed))
        allocation_in_handler();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    if (g_allocation_forbidden.load(std::memory_order_relaxed))
        allocation_in_handler();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size)
{
    if (g_allocation_forbidden.load(std::memory_order_relaxed))
        allocation_in_handler();
    return __libc_realloc(pointer, size);
}
}

static void forbid_allocation() { g_allocation_forbidden.store(true); }
#else
static void forbid_allocation() { }
#endif

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "log";
    palavo::logging::init_logging();
    palavo::logging::init_logging_with_default_filter("trace"); // ignored: set-up runs once
    if (mode == "log") {
        palavo::log::debug("palavo::probe", "debug line");
        palavo::log::info("palavo::probe", "info line k=v");
        return 0;
    }
    if (mode == "throw-in-thread") {
        std::thread worker([] {
            palavo::set_current_thread_name("hold-badge-flash");
            throw std::runtime_error("worker exploded");
        });
        worker.join();
        return 0;
    }
    if (mode == "fatal-signal") {
        palavo::log::info("palavo::probe", "before the signal");
        forbid_allocation();
        std::raise(SIGSEGV);
        return 3;
    }
    if (mode == "panic") {
        palavo::panic("invariant broken");
    }
    return 2;
}
