// Long-form transcription of a five-minute espeak-ng recording through the
// engine (detector pass, window planning, window decodes with word alignment,
// seam merges), as a real-time factor, with the real tiny and base shapes
// (random weights) on 1 thread and on every core; and the memory of the
// Whisper slot: peak resident set while a base-shaped bundle loads, and the
// resident set once the idle reaper has unloaded it.
//
//   palavo_whisper_longform_bench [--benchmark_filter=...]
//
// Run the slot benchmark in a process of its own (filter "slot_residency"):
// the peak resident set is a process-wide high-water mark.
#include <palavo/audio/audio_file.h>
#include <palavo/testing/proc_status.h>
#include <palavo/whisper/engine.h>
#include <palavo/whisper/slot.h>

#include "bench_run.h"
#include "bundle_gen.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using namespace palavo;
using namespace palavo::whisper;

namespace {

constexpr double recording_seconds = 300.0;

std::filesystem::path bench_root()
{
    static std::filesystem::path root = bundle_gen::bench_scratch_dir("longform-bench");
    return root;
}

std::filesystem::path bundle(std::string const& preset) { return bundle_gen::bench_timestamp_bundle(bench_root(), preset); }

// Five minutes of English from espeak-ng: sentences spoken in turn with
// pauses between them, joined and padded to length by sox.
std::optional<audio::DecodedAudio> const& recording()
{
    static std::optional<audio::DecodedAudio> made = []() -> std::optional<audio::DecodedAudio> {
        auto const dir = bench_root() / "speech";
        std::filesystem::create_directories(dir);
        std::string const text
            = "The quarterly report is due on Friday, so please send your figures by Wednesday afternoon. "
              "We moved the meeting to the small room on the third floor because the projector is broken. "
              "Remember to water the plants before you leave, and lock the back door behind you. "
              "The train was twenty minutes late again, which is why I missed the first half of the talk.";
        auto const one = dir / "one.wav";
        auto const whole = dir / "five-minutes.wav";
        std::string espeak = "espeak-ng -v en-us -s 165 -g 12 -w '" + one.string() + "' '" + text + "' 2>/dev/null";
        if (std::system(espeak.c_str()) != 0)
            return std::nullopt;
        // Repeat the passage, add a second of silence after each, resample to 16 kHz, cut at five minutes.
        std::string sox = "sox '" + one.string() + "' -r 16000 '" + whole.string() + "' pad 0 1 repeat 40 trim 0 "
            + std::to_string(int(recording_seconds)) + " 2>/dev/null";
        if (std::system(sox.c_str()) != 0)
            return std::nullopt;
        auto decoded = audio::load_audio_file(whole, dir);
        if (!decoded)
            return std::nullopt;
        return std::move(*decoded);
    }();
    return made;
}

unsigned all_cores()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

double status_mib(char const* key) { return palavo::testing::proc_status_kib(key) / 1024.0; }

void long_form(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto const& audio = recording();
    if (!audio) {
        state.SkipWithError("espeak-ng or sox unavailable");
        return;
    }
    auto engine = LocalWhisperEngine::create(bundle(preset), threads);
    if (!engine) {
        state.SkipWithError(engine.error().to_string().c_str());
        return;
    }
    double seconds = 0;
    std::size_t segments = 0, refused = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto raw = engine->transcribe_long_with_language_segments(audio->samples, audio->sample_rate, "en");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!raw) {
            state.SkipWithError(raw.error().to_string().c_str());
            return;
        }
        segments = raw->segments.size();
        refused = raw->refused_windows.size();
    }
    double const audio_seconds = double(audio->samples.size()) / double(audio->sample_rate);
    state.counters["threads"] = threads;
    state.counters["audio_s"] = audio_seconds;
    state.counters["rtf"] = seconds / double(state.iterations()) / audio_seconds;
    state.counters["segments"] = double(segments);
    state.counters["refused_windows"] = double(refused);
}

// Load a base-shaped bundle through the slot, then let the reaper unload it.
void slot_residency(benchmark::State& state)
{
    auto const dir = bundle("base");
    auto offset = std::make_shared<std::chrono::seconds>(0);
    auto const base = WhisperSlot::Clock::now();
    for (auto _ : state) {
        WhisperSlot::Deps deps;
        deps.load_engine = [dir]() -> Result<LoadedEngine> {
            auto engine = TRY(LocalWhisperEngine::create(dir, 1));
            return LoadedEngine { std::move(engine), ModelIdentity::at_path(dir) };
        };
        deps.now = [offset, base] { return base + *offset; };
        deps.policy = [] { return ResidencyPolicy { 60, false }; };
        WhisperSlot slot(std::move(deps));
        double const before = status_mib("VmRSS:");
        if (!slot.init()) {
            state.SkipWithError("load failed");
            return;
        }
        double const peak = status_mib("VmHWM:");
        double const loaded = status_mib("VmRSS:");
        *offset += std::chrono::seconds(61);
        slot.reap_once();
        double const after = status_mib("VmRSS:");
        state.counters["rss_before_MiB"] = before;
        state.counters["peak_rss_MiB"] = peak;
        state.counters["rss_loaded_MiB"] = loaded;
        state.counters["rss_after_unload_MiB"] = after;
        state.counters["unloaded"] = slot.is_initialized() ? 0 : 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("slot_residency/base", slot_residency)->Iterations(1)->Unit(benchmark::kMillisecond);
    auto const n = all_cores();
    for (std::string preset : { "tiny", "base" })
        for (unsigned threads : { 1u, n }) {
            auto name = "long_form_5min/" + preset + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { long_form(s, preset, threads); })
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
        }
    return bundle_gen::run_benchmarks(argc, argv, bench_root());
}
