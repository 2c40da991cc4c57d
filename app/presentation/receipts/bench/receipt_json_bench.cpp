// One acoustic receipt (three final words, a presentation receipt) written and
// read back, and the strict reader against a plain parse of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <palavo/base/json.h>
#include <palavo/presentation/projected_receipts.h>

#include "../tests/receipt_fixtures.h"

namespace {

using palavo::presentation::ProjectedAcousticReceipt;

// Times writing, reading back and comparing together, on a receipt built once before the loop. The
// comparison makes a lossy or refused read show up as an error instead of a fast result.
void receipt_json_round_trip(benchmark::State& state)
{
    auto const receipt = palavo::presentation::testing::full_acoustic_receipt();
    for (auto _ : state) {
        auto text = receipt.to_json();
        auto back = ProjectedAcousticReceipt::from_json(text);
        if (!back || *back != receipt)
            state.SkipWithError("round trip changed the receipt");
        benchmark::DoNotOptimize(back);
    }
    // `kIsRate` divides the count by the measured time: 2000 iterations in 0.5 s are reported as
    // 4000 per second.
    state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Writes the receipt once more, after the timed loop, so taking the size costs the measurement
    // nothing.
    state.counters["bytes"] = double(receipt.to_json().size());
}
BENCHMARK(receipt_json_round_trip);

void receipt_json_write(benchmark::State& state)
{
    auto const receipt = palavo::presentation::testing::full_acoustic_receipt();
    for (auto _ : state)
        benchmark::DoNotOptimize(receipt.to_json());
}
BENCHMARK(receipt_json_write);

void receipt_json_strict_read(benchmark::State& state)
{
    // The text is made before the loop, so only parsing and field reading are timed.
    auto const text = palavo::presentation::testing::full_acoustic_receipt().to_json();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProjectedAcousticReceipt::from_json(text));
}
BENCHMARK(receipt_json_strict_read);

// The strict parse alone (the reader's first half).
void receipt_json_strict_parse(benchmark::State& state)
{
    auto const text = palavo::presentation::testing::full_acoustic_receipt().to_json();
    // The limit is 16 << 20 = 16777216 bytes, given explicitly for this call.
    for (auto _ : state)
        benchmark::DoNotOptimize(palavo::json::parse_strict(text, { .max_bytes = std::size_t { 16 } << 20 }));
}
BENCHMARK(receipt_json_strict_parse);

void receipt_json_plain_parse(benchmark::State& state)
{
    // Same text as the strict benchmarks, so the times compare directly.
    auto const text = palavo::presentation::testing::full_acoustic_receipt().to_json();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(receipt_json_plain_parse);

} // namespace

BENCHMARK_MAIN();
