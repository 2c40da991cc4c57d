// Assembling the registry of a conversation without MCP servers.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <palavo/agent/registry/configured_registry.h>
#include <palavo/testing/testing.h>

namespace {

void BM_ConfiguredRegistryNoServers(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    auto home = dir.path() / "home";
    std::filesystem::create_directories(home / ".palavo");
    palavo::testing::ScopedEnv home_env("HOME", home.string());
    palavo::testing::ScopedEnv data_env("PALAVO_DATA_DIR", (home / ".palavo").string());
    for (auto _ : state) {
        auto registry = palavo::agent::tools::configured_registry();
        benchmark::DoNotOptimize(registry);
    }
}
BENCHMARK(BM_ConfiguredRegistryNoServers)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
