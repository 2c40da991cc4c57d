// Delivery route benchmarks: the decision every delivery makes, and the
// executable-content guard over a long dictation (64 KiB of prose, no line
// qualifies, so every test of every line runs).
#include <benchmark/benchmark.h>

#include <palavo/controller/delivery_route.h>

#include <string>

using namespace palavo::controller;

static void BM_resolve_delivery_route(benchmark::State& state)
{
    DeliveryRouteInput in;
    in.has_text = true;
    in.field = FocusedInputField::Unobserved;
    in.terminal = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(in);
        auto decision = resolve_delivery_route(DeliveryIntent::OrientDictation, in);
        benchmark::DoNotOptimize(decision);
    }
}
BENCHMARK(BM_resolve_delivery_route);

static void BM_looks_executable_64kib(benchmark::State& state)
{
    std::string text;
    std::string const line = "open the door and say hello. then find the way home, make it count > here\n";
    while (text.size() + line.size() <= 64 * 1024)
        text += line;
    for (auto _ : state) {
        bool result = looks_executable(text);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_looks_executable_64kib)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
