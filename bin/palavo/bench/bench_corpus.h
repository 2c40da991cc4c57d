// What the program's benchmarks share with its tests (the built programs, the
// stand-in speech bridge) and a day of takes: the reference recording beside a
// reference text each.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <palavo/testing/testing.h>

#include "../tests/stand_in_bridge.h"

namespace palavo::cli::bench {

using tests::built_program;
using tests::stand_in_bridge_env;

// `count` takes in `day`, each the reference recording with `text` as its
// reference; false (the benchmark skipped) when the recording is missing.
inline bool write_takes(benchmark::State& state, std::filesystem::path const& day, int count, std::string_view text)
{
    auto jfk = palavo::testing::shared_data("audio/jfk.wav");
    if (!jfk) {
        state.SkipWithError("reference audio jfk.wav missing");
        return false;
    }
    std::filesystem::create_directories(day);
    for (int i = 0; i < count; ++i) {
        std::filesystem::copy_file(*jfk, day / fmt::format("take{:02}.wav", i));
        palavo::testing::write_file(day / fmt::format("take{:02}.txt", i), std::string(text));
    }
    return true;
}

} // namespace palavo::cli::bench
