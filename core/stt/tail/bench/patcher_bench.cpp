// The tail patcher on its largest input: a committed text of 65,536
// one-character tokens against a retranscription of 2,000 tokens, the
// alignment table's worst shape. Reports time and the process's peak RSS.
#include <palavo/stt_tail/patcher.h>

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

} // namespace

BENCHMARK_MAIN();
