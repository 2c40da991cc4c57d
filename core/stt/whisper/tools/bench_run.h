// The end of a speech benchmark program's main.
#pragma once

#include <filesystem>

#include <benchmark/benchmark.h>

namespace palavo::whisper::bundle_gen {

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
