// Tail latency of timed calls, for the ledger's benchmarks.
#pragma once

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

namespace palavo::ledger::bench {

// The 99th percentile of the times (sorted in place); 0 when there are none.
inline double p99(std::vector<double>& ms)
{
    if (ms.empty())
        return 0.0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Counters "p99_ms" and "max_ms" of the calls' times in milliseconds.
inline void report(benchmark::State& state, std::vector<double>& ms)
{
    if (ms.empty())
        return;
    state.counters["p99_ms"] = p99(ms);
    state.counters["max_ms"] = ms.back();
}

} // namespace palavo::ledger::bench
