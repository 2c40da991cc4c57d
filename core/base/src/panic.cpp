#include <palavo/base/panic.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace palavo {

namespace {
std::atomic<PanicReporter> g_reporter { nullptr };
}

void set_panic_reporter(PanicReporter reporter) { g_reporter.store(reporter); }
PanicReporter panic_reporter() { return g_reporter.load(); }

void panic(std::string_view message, std::source_location location)
{
    auto where = fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
    if (auto reporter = g_reporter.load()) {
        reporter(message, where);
    } else {
        std::fprintf(stderr, "PANIC: %.*s at %s\n", int(message.size()), message.data(), where.c_str());
    }
    std::abort();
}

} // namespace palavo
