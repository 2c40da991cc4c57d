// hotkey_feed: one input through the tap context (detector, swallow decision,
// journal enqueue with the journal stalled); apply_hotkey_config with an
// unchanged record; xtest_to_event: an XTest key press to its queued event
// under a private Xvfb. Each reports p50/p99 in nanoseconds and allocations per input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>


#include <palavo/hotkeys/listener.h>
#include <palavo/hotkeys/runtime_config.h>
#include <palavo/testing/bench_percentiles.h>
#include <palavo/testing/xvfb.h>

#include "tap_context.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

std::atomic<std::uint64_t> allocations { 0 };

} // namespace

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace palavo::hotkeys {
namespace {

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void report(benchmark::State& state, std::vector<std::int64_t>& samples, std::uint64_t allocs)
{
    if (samples.empty())
        return;
    testing::report_percentiles(state, samples, "ns");
    state.counters["allocs_per_op"] = double(allocs) / double(samples.size());
}

void BM_hotkey_feed(benchmark::State& state)
{
    apply_hotkey_runtime_config(HotkeyRuntimeConfig {});
    TapJournal journal; // nobody drains it: stalled after 256 records
    std::atomic<bool> stop { false };
    auto origin = std::chrono::steady_clock::now();
    TapContext context(nullptr, journal, [origin] { return origin; }, stop);
    std::vector<std::int64_t> samples;
    samples.reserve(1 << 22);
    TapInput down;
    down.kind = TapInput::Kind::KeyDown;
    down.keycode = 23; // digit 5
    down.modifiers.ctrl = true;
    TapInput up = down;
    up.kind = TapInput::Kind::KeyUp;
    std::uint64_t allocs = 0;
    std::int64_t t = 0;
    for (auto _ : state) {
        auto& input = (t & 1) ? up : down;
        input.at = origin + std::chrono::milliseconds(++t);
        auto before = allocations.load(std::memory_order_relaxed);
        auto start = now_ns();
        auto disposition = context.on_input(input);
        auto elapsed = now_ns() - start;
        allocs += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(disposition);
        if (samples.size() < samples.capacity())
            samples.push_back(elapsed);
    }
    report(state, samples, allocs);
}
BENCHMARK(BM_hotkey_feed)->Iterations(200000);

void BM_apply_hotkey_config_unchanged(benchmark::State& state)
{
    config::Config config;
    config.mode_bindings = { { config::WorkMode::Dictation, config::ShortcutBinding::HoldFn } };
    apply_hotkey_config(config);
    std::vector<std::int64_t> samples;
    samples.reserve(1 << 20);
    auto before = allocations.load();
    for (auto _ : state) {
        auto start = now_ns();
        apply_hotkey_config(config);
        samples.push_back(now_ns() - start);
    }
    report(state, samples, allocations.load() - before);
}
BENCHMARK(BM_apply_hotkey_config_unchanged)->Iterations(100000);

void BM_xtest_to_event(benchmark::State& state)
{
    testing::XvfbDisplay xvfb;
    if (!xvfb.available()) {
        state.SkipWithError(("Xvfb unavailable: " + xvfb.reason()).c_str());
        return;
    }
    apply_hotkey_runtime_config(HotkeyRuntimeConfig {});
    configure_hotkey_listener({});
    auto events = std::make_shared<HotkeyEventQueue>();
    if (auto installed = install_global_hotkey_manager(events); !installed) {
        state.SkipWithError(installed.error().c_str());
        return;
    }
    Display* display = XOpenDisplay(nullptr);
    auto ctrl = XKeysymToKeycode(display, XK_Control_L);
    auto five = XKeysymToKeycode(display, XK_5);
    XTestFakeKeyEvent(display, ctrl, True, 0);
    XSync(display, False);
    std::vector<std::int64_t> samples;
    for (auto _ : state) {
        auto start = now_ns();
        XTestFakeKeyEvent(display, five, True, 0);
        XFlush(display);
        auto event = events->pop_for(std::chrono::seconds(5));
        samples.push_back(now_ns() - start);
        if (!event) {
            state.SkipWithError("no event within 5 seconds");
            break;
        }
        XTestFakeKeyEvent(display, five, False, 0);
        XSync(display, False);
    }
    XTestFakeKeyEvent(display, ctrl, False, 0);
    XSync(display, False);
    XCloseDisplay(display);
    shutdown_global_hotkey_manager();
    report(state, samples, 0);
    state.counters.erase("allocs_per_op");
}
BENCHMARK(BM_xtest_to_event)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace palavo::hotkeys

BENCHMARK_MAIN();
