// The percentile counters a benchmark reports beside its mean.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace palavo::testing {

// "p50_{unit}" and "p99_{unit}" of `samples` (sorted here); none when there
// are no samples.
template<typename Sample>
void report_percentiles(benchmark::State& state, std::vector<Sample>& samples, std::string const& unit)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_" + unit] = double(samples[samples.size() / 2]);
    state.counters["p99_" + unit] = double(samples[samples.size() * 99 / 100]);
}

} // namespace palavo::testing
