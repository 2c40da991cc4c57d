// The tail patcher on its largest input: a committed text of 65,536
// one-character tokens against a retranscription of 2,000 tokens, the
// alignment table's worst shape. Reports time and the process's peak RSS.
#include <palavo/stt_tail/patcher.h>

#include <fmt/format.h>

#include <random>
#include <string>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

namespace {

std::string tokens(std::size_t count, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ' ';
        out += char('a' + random() % 26);
    }
    return out;
}

double peak_rss_mib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

void BM_PatcherWidestTable(benchmark::State& state)
{
    auto const committed = tokens(std::size_t(state.range(0)), 1);
    auto const retranscription = tokens(std::size_t(state.range(1)), 2);
    palavo::stt::TailPatchConfig config;
    double const before = peak_rss_mib();
    for (auto _ : state) {
        auto outcome = palavo::stt::compute_tail_patch_with_context(committed, retranscription, "", 1, config);
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["peak_rss_before_mib"] = before;
}
BENCHMARK(BM_PatcherWidestTable)->Args({ 65536, 2000 })->Args({ 2000, 2000 })->Unit(benchmark::kMillisecond);

// Many insertion groups against a wide canvas: the canvas is keyed once,
// not once per group.
void BM_PatcherManyGroupsWideCanvas(benchmark::State& state)
{
    std::string committed;
    std::string retranscription;
    for (int i = 0; i < 2000; ++i) {
        committed += fmt::format("w{} ", i);
        retranscription += fmt::format("w{0} n{0} m{0} o{0} p{0} ", i);
    }
    auto const canvas = tokens(std::size_t(state.range(0)), 3);
    palavo::stt::TailPatchConfig config;
    for (auto _ : state) {
        auto outcome = palavo::stt::compute_tail_patch_with_context(committed, retranscription, canvas, 1, config);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_PatcherManyGroupsWideCanvas)->Arg(1000)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
