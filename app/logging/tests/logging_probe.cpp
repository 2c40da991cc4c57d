// Runs the logging set-up in a process of its own, then does what argv[1] says.
#include <palavo/base/log.h>
#include <palavo/base/panic.h>
#include <palavo/base/thread.h>
#include <palavo/logging/logging.h>

#include <stdexcept>
#include <string>
#include <thread>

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
    if (mode == "panic") {
        palavo::panic("invariant broken");
    }
    return 2;
}
