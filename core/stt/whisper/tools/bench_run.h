// The end of a speech benchmark program's main.
#pragma once

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace palavo::whisper::bundle_gen {

// Registers `run` as `name`, timed in milliseconds of wall time for at least
// `min_seconds` (0: the library's own minimum).
template<typename Run>
benchmark::internal::Benchmark* register_wall_ms(std::string const& name, Run run, double min_seconds = 0.0)
{
    auto* registered = benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (min_seconds > 0.0)
        registered->MinTime(min_seconds);
    return registered;
}

// Runs the benchmarks the program registered, then removes its scratch folder
// (the bundles it wrote) unless `keep`; what main returns.
inline int run_benchmarks(int argc, char** argv, std::filesystem::path const& scratch, bool keep = false)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!keep)
        std::filesystem::remove_all(scratch);
    return 0;
}

} // namespace palavo::whisper::bundle_gen
