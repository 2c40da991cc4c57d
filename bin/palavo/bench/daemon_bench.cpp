// One quality-loop iteration against the batch report it runs: the built
// program on the same twenty WAV and reference pairs with the stand-in
// speech bridge, `palavo report` and `palavo daemon` (which adds the
// comparison with the previous run, the tuning steps and the history line).
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <palavo/testing/testing.h>

#include "bench_corpus.h"

namespace {

namespace fs = std::filesystem;
using palavo::testing::TempDir;

using palavo::cli::bench::built_program;

void run_command(benchmark::State& state, char const* command)
{
    TempDir data;
    TempDir tmp;
    auto day = data / "transcriptions" / "2026-01-17";
    if (!palavo::cli::bench::write_takes(state, day, 20, "And so my fellow Amerikans ask not what"))
        return;
    auto env = palavo::cli::bench::stand_in_bridge_env("And so my fellow Americans ask not");
    env.insert(env.end(), { "PALAVO_DATA_DIR=" + data.path().string(), "TMPDIR=" + tmp.path().string(), "PALAVO_APPLE_STT_LIVE_MODE=wav",
        "STT_FILE_ENDPOINT", "STT_FILE_API_KEY", "QUALITY_DEBUG_MODE", "LOG_LEVEL", "SPDLOG_LEVEL", "OPENAI_API_KEY", "XAI_API_KEY" });
    int run = 0;
    for (auto _ : state) {
        auto out = data / "reports" / fmt::format("run-{}", run++);
        auto result = palavo::testing::run_process(
            { built_program("palavo"), command, "--skip-cloud", "--skip-formatting", "--limit", "0", "--out", out.string() }, {}, env);
        if (result.status != 0) {
            state.SkipWithError(result.err.substr(0, 2000).c_str());
            return;
        }
    }
}

void BM_report_20(benchmark::State& state) { run_command(state, "report"); }
void BM_daemon_iteration_20(benchmark::State& state) { run_command(state, "daemon"); }
BENCHMARK(BM_report_20)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_daemon_iteration_20)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
