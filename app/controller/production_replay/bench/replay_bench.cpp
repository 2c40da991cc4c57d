// A replay run as `palavo replay` makes it, in process: espeak-ng speech with
// silences between, the scripted platform recogniser, Silero, the seal lane
// and the presentation emitter, no card (host settings).
//
// - BM_ReplayRtf: a 60 s take at live pace. `rtf` is the session's wall time
//   over the audio's length (goal ≤ 1.05); `settle_s` is what the run took
//   past the session (settling, bus read-back, evidence, truth card; goal
//   ≤ 0.5 s).
// - BM_ReplayRss: a one-hour take fed at forty times live pace, as a
//   recorder archive and as a decoded file. `peak_over_pcm_mib` is how far
//   resident memory peaked above the take as floats (goal ≤ 64 MiB).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <palavo/production_replay/production_replay.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

bool shell(std::string const& command) { return std::system(command.c_str()) == 0; }

// A take of about `seconds` of 16 kHz mono: a sentence, two seconds of
// silence, again.
std::optional<fs::path> make_take(fs::path const& dir, int seconds)
{
    auto const d = dir.string();
    bool const made = shell("cd '" + d + "' && espeak-ng -v en-us -w raw.wav 'hello world this is a test of the replay' 2>/dev/null"
        + " && sox raw.wav -r 16000 -c 1 -b 16 speech.wav && sox -n -r 16000 -c 1 -b 16 gap.wav trim 0 2"
        + " && sox speech.wav gap.wav unit.wav && sox unit.wav take.wav repeat " + std::to_string(seconds / 4 + 1)
        + " && sox take.wav cut.wav trim 0 " + std::to_string(seconds));
    if (!made)
        return std::nullopt;
    return dir / "cut.wav";
}

struct ReplayHome {
    TempDir dir;
    std::unique_ptr<runtime::Runtime> runtime;
    production_replay::ReplayOptions options;
    std::optional<ScopedEnv> home, data, bridge, script, locale;

    ReplayHome()
    {
        palavo::testing::write_file(dir / "script.json",
            R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},"events":[)"
            R"({"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
            R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}]})");
        home.emplace("HOME", dir.path().string());
        data.emplace("PALAVO_DATA_DIR", (dir / "data").string());
        bridge.emplace("PALAVO_APPLE_STT_BRIDGE", (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string());
        script.emplace("PALAVO_STT_BRIDGE_SCRIPT", (dir / "script.json").string());
        locale.emplace("PALAVO_APPLE_STT_LOCALE", "en-US");
        if (auto built = runtime::Runtime::build({ .worker_threads = 4 }))
            runtime = std::move(*built);
        options.config_dir = dir / "data";
    }

    // One run of the take on a blocking-pool thread of the runtime.
    Result<production_replay::RecordedTakeReplay> replay(fs::path const& take, std::uint32_t run)
    {
        if (!runtime)
            return err("no runtime");
        auto const handle = runtime->handle();
        auto done = handle.spawn_blocking([&] { return production_replay::replay_recorded_take({ .audio = take, .run = run }, handle, options); });
        if (!done)
            return err("replay worker not started");
        auto result = done->join_blocking();
        if (!result)
            return err("replay worker failed");
        return std::move(*result);
    }
};

void BM_ReplayRtf(benchmark::State& state)
{
    ReplayHome home;
    auto take = make_take(home.dir.path(), 60);
    if (!take) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    double rtf = 0;
    double settle = 0;
    std::uint32_t run = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto result = home.replay(*take, ++run);
        auto const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
        rtf = result->run.elapsed_seconds / 60.0;
        settle = wall - result->run.elapsed_seconds;
    }
    state.counters["rtf"] = rtf;
    state.counters["settle_s"] = settle;
}
BENCHMARK(BM_ReplayRtf)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Argument 1: the take as a recorder archive (mono 16-bit, handed to the
// session as the finalized archive of a stop); 0: as 24-bit PCM, which the
// general decoder reads and no archive follows.
void BM_ReplayRss(benchmark::State& state)
{
    ReplayHome home;
    auto take = make_take(home.dir.path(), 3600);
    if (take && state.range(0) == 0) {
        auto const wide = home.dir / "wide.wav";
        take = shell("sox '" + take->string() + "' -b 24 '" + wide.string() + "'") ? std::optional(wide) : std::nullopt;
    }
    if (!take) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    // Forty times live pace: fast enough for an hour, slow enough that the
    // session keeps up (fed faster, its worker's queue holds what it has not
    // yet read, which no capture does).
    home.options.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause / 40); };
    double const pcm_mib = 3600.0 * 16000.0 * 4.0 / (1024.0 * 1024.0);
    double over = 0;
    for (auto _ : state) {
        palavo::testing::PeakMemory peak;
        if (!peak.available()) {
            state.SkipWithError("the kernel keeps no resettable peak");
            return;
        }
        auto result = home.replay(*take, 1);
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
        over = static_cast<double>(peak.growth()) / (1024.0 * 1024.0) - pcm_mib;
    }
    state.counters["pcm_mib"] = pcm_mib;
    state.counters["peak_over_pcm_mib"] = over;
}
BENCHMARK(BM_ReplayRss)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
