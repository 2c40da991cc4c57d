// Energy-clock questions on long captures: 5 minutes (15,000 hops) and 3 hours
// (540,000 hops) of 20 ms hops at 48 kHz.
#include <palavo/energy/capture_energy.h>
#include <palavo/energy/capture_level.h>

#include <vector>

#include <benchmark/benchmark.h>

using namespace palavo::energy;

namespace {

constexpr std::uint32_t rate = 48000;
// Equal to rate / 50, the hop length that a bound accumulator uses at this rate.
constexpr std::uint64_t hop = 960;

// Speech-like pattern: 1.2 s of voiced hops, 0.6 s of quiet, repeating.
CaptureEnergyOwner long_clock(std::int64_t hops)
{
    auto owner = CaptureEnergyOwner::bind("bench", 1);
    for (std::int64_t i = 0; i < hops; ++i) {
        // The voiced levels step from 0.05 to 0.056. The quiet level is below `voiced_floor_rms`
        // (1e-4) but not zero, so it counts as measured quiet.
        float rms = (i % 90) < 60 ? 0.05f + 0.001f * float(i % 7) : 0.00005f;
        // Each hop starts where the previous one ended; a gap would make the whole-session
        // questions answer without evidence.
        owner.record_hop(std::uint64_t(i) * hop, std::uint64_t(i + 1) * hop, 0, false, rms);
    }
    return owner;
}

void BM_voiced_hops_in_last_second(benchmark::State& state)
{
    // The clock is filled before the timed loop, so only the question is measured.
    auto owner = long_clock(state.range(0));
    // The last 50 hops differ between the two sizes: with 15,000 all are voiced, with 540,000 only
    // 20 are.
    std::uint64_t end = std::uint64_t(state.range(0)) * hop;
    for (auto _ : state)
        benchmark::DoNotOptimize(owner.voiced_hops_in("bench", 1, end - rate, end));
}

void BM_measured_quiet_in(benchmark::State& state)
{
    auto owner = long_clock(state.range(0));
    // The 4800 samples are five hops. They start at pattern position 30 (7500 % 90) or 0 (270000 %
    // 90), both voiced, so the answer is false.
    std::uint64_t mid = std::uint64_t(state.range(0) / 2) * hop;
    for (auto _ : state)
        benchmark::DoNotOptimize(owner.measured_quiet_in("bench", 1, mid, mid + 4800));
}

// The 0.01 floor separates the two levels, leaving 167 voiced runs in the short clock and 6000 in
// the long one.
void BM_speech_anchors(benchmark::State& state)
{
    auto owner = long_clock(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(owner.session_speech_anchors("bench", 1, rate, 0.01f));
}

void BM_active_speech_ranges(benchmark::State& state)
{
    auto owner = long_clock(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(owner.session_active_speech_ranges("bench", 1, rate));
}

// About a third of the hops are quiet, so the 10th percentile is the quiet level.
void BM_noise_floor(benchmark::State& state)
{
    auto owner = long_clock(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(owner.session_noise_floor_rms("bench", 1));
}

void BM_hop_levels(benchmark::State& state)
{
    auto owner = long_clock(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(owner.session_hop_levels("bench", 1));
}

// Feeding one 10 ms block (480 samples) into a bound accumulator.
void BM_push_block(benchmark::State& state)
{
    auto owner = CaptureEnergyOwner::bind("bench", 1);
    auto acc = CaptureLevelAccumulator::bound_to_at_rate(owner, rate).value();
    std::vector<float> block(480, 0.05f);
    // A block is half a hop, so every second push completes one and records it in the owner.
    for (auto _ : state)
        acc.push_samples(block);
    state.SetItemsProcessed(state.iterations() * 480);
}

} // namespace

BENCHMARK(BM_voiced_hops_in_last_second)->Arg(15'000)->Arg(540'000);
BENCHMARK(BM_measured_quiet_in)->Arg(15'000)->Arg(540'000);
BENCHMARK(BM_speech_anchors)->Arg(15'000)->Arg(540'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_active_speech_ranges)->Arg(15'000)->Arg(540'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_noise_floor)->Arg(15'000)->Arg(540'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hop_levels)->Arg(15'000)->Arg(540'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_push_block);

BENCHMARK_MAIN();
