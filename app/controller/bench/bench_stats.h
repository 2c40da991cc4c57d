// The statistics the controller's benchmarks report beside Google Benchmark's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace palavo::controller::bench {

// The 99th percentile of the samples (reordered in place); 0 without any.
inline double p99(std::vector<double>& samples)
{
    if (samples.empty())
        return 0.0;
    auto index = static_cast<std::size_t>(double(samples.size() - 1) * 0.99);
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(index), samples.end());
    return samples[index];
}

} // namespace palavo::controller::bench
