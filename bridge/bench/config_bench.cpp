// Costs of the configuration object on a private data folder: a cached lane
// projection against a full Keychain-free build, the palette cache stamp,
// the Settings snapshot, and the full reset of a 20,000-file tree on one
// volume; the reset's copy fallback against `cp -a` on the same tree.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/runtime/app_data_gate.h>

#include "bench_support.h"
#include "config/config_resets.h"
#include "config/palavo_config.h"

namespace {

namespace fs = std::filesystem;
using namespace palavo;
using namespace palavo::bridge;

fs::path const& private_home()
{
    static fs::path home = [] {
        auto dir = bench::make_private_home("palavo-config-bench");
        (void)config::save_to_env("PASTE_MODE", "safe");
        return dir;
    }();
    return home;
}

void BM_RuntimeLlmLaneCached(benchmark::State& state)
{
    private_home();
    (void)runtime_llm_lane(PlLlmLane::Formatting);
    for (auto _ : state)
        benchmark::DoNotOptimize(runtime_llm_lane(PlLlmLane::Formatting));
}
BENCHMARK(BM_RuntimeLlmLaneCached);

void BM_RuntimeLlmLaneBuild(benchmark::State& state)
{
    private_home();
    for (auto _ : state) {
        invalidate_runtime_snapshot_cache();
        benchmark::DoNotOptimize(runtime_llm_lane(PlLlmLane::Formatting));
    }
}
BENCHMARK(BM_RuntimeLlmLaneBuild);

// One method of a PalavoConfig in the private home, called each round.
template<typename Method>
void time_method(benchmark::State& state, Method method)
{
    private_home();
    PalavoConfig config;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::invoke(method, config));
}

void BM_ComposerModelCacheStamp(benchmark::State& state) { time_method(state, &PalavoConfig::composer_model_cache_stamp); }
BENCHMARK(BM_ComposerModelCacheStamp);

void BM_LoadSettings(benchmark::State& state) { time_method(state, &PalavoConfig::load_settings); }
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMillisecond);

// The copy fallback runs when Trash is on another volume: 2,000 small files
// in 20 folders and four 4 MiB files, copied by the reset's own walker and by
// `cp -a` in turn.
fs::path const& copy_source()
{
    static fs::path source = [] {
        auto root = private_home() / "copy-source";
        std::string small(4096, 'x');
        for (int d = 0; d < 20; ++d) {
            auto folder = root / std::to_string(d);
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                std::ofstream(folder / (std::to_string(f) + ".json")) << small;
        }
        std::string large(4 << 20, 'y');
        for (int f = 0; f < 4; ++f)
            std::ofstream(root / ("take-" + std::to_string(f) + ".wav")) << large;
        return root;
    }();
    return source;
}

// Copies the source tree to `target` each round with `copy` (none, or why it
// failed); removing the copy is not timed.
template<typename Copy>
void time_copies(benchmark::State& state, fs::path const& target, Copy copy)
{
    for (auto _ : state) {
        if (auto failure = copy(target))
            state.SkipWithError(failure->c_str());
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
}

void BM_CopyFallback(benchmark::State& state)
{
    time_copies(state, private_home() / "copy-target", [](fs::path const& target) -> std::optional<std::string> {
        auto copied = copy_path_without_following_symlinks(copy_source(), target);
        if (!copied)
            return copied.error().to_string();
        return std::nullopt;
    });
}
BENCHMARK(BM_CopyFallback)->Unit(benchmark::kMillisecond);

void BM_CpArchive(benchmark::State& state)
{
    time_copies(state, private_home() / "cp-target", [](fs::path const& target) -> std::optional<std::string> {
        std::string source = copy_source().string(), destination = target.string();
        char* argv[] = { const_cast<char*>("cp"), const_cast<char*>("-a"), source.data(), destination.data(), nullptr };
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid || status != 0)
            return "cp -a failed";
        return std::nullopt;
    });
}
BENCHMARK(BM_CpArchive)->Unit(benchmark::kMillisecond);

// Last: a reset closes the app-data gate for the rest of the process.
void BM_ResetAppData20000Files(benchmark::State& state)
{
    auto data = private_home() / "data";
    for (auto _ : state) {
        state.PauseTiming();
        for (int d = 0; d < 100; ++d) {
            auto day = data / "transcriptions" / std::to_string(d);
            fs::create_directories(day);
            for (int f = 0; f < 200; ++f)
                std::ofstream(day / (std::to_string(f) + ".json")) << "{}";
        }
        state.ResumeTiming();
        auto reset = reset_app_data(false, true);
        if (!reset)
            state.SkipWithError(reset.error().display().c_str());
    }
}
// One iteration: the gate stays closed afterwards.
BENCHMARK(BM_ResetAppData20000Files)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
