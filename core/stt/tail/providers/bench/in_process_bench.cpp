// In-process tail latency of 5 s and 10 s windows of real speech captured at
// 48 kHz, split into the provider's stages: voice-activity selection,
// resampling to 16 kHz, log-mel, encoder, decode (language given) and word
// alignment. Real tiny and base shapes with random half weights; 2 threads
// and all cores. Each stage's mean milliseconds is a counter.
//
//   palavo_stt_tail_providers_bench [--benchmark_filter=...]
#include <palavo/audio/resample.h>
#include <palavo/vad/extract.h>
#include <palavo/whisper/engine.h>
#include <palavo/testing/build_paths.h>

#include "bench_run.h"
#include "bundle_gen.h"
#include "reference_speech.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using namespace palavo;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t capture_rate = 48000;

// Created on the first call and shared afterwards, so the converted speech and the model bundles
// land in the one directory that main also hands to run_benchmarks.
std::filesystem::path bench_root()
{
    static std::filesystem::path root = whisper::bundle_gen::bench_scratch_dir("tail-bench");
    return root;
}

std::filesystem::path bundle(std::string const& preset) { return whisper::bundle_gen::bench_timestamp_bundle(bench_root(), preset); }

// The reference speech at the capture rate (sox converts it once).
std::vector<float> const& speech_48k()
{
    // The effect adds nothing in front and ten seconds of silence behind, so the 10 s window is
    // filled whatever the recording's length. The vector is static because the benchmark holds a
    // span into it.
    static std::vector<float> const samples = stt::bench::reference_speech(bench_root() / "jfk-48k.f32", capture_rate, "pad 0 10");
    return samples;
}

whisper::LocalWhisperEngine& engine(std::string const& preset, unsigned threads)
{
    // Engines stay for the rest of the run, keyed by preset and thread count, so the 5 s and 10 s
    // runs of one pair share an engine and its creation falls outside the timed stages. A failed
    // creation ends the program.
    static std::map<std::pair<std::string, unsigned>, std::unique_ptr<whisper::LocalWhisperEngine>> engines;
    auto& slot = engines[{ preset, threads }];
    if (!slot) {
        auto made = whisper::LocalWhisperEngine::create(bundle(preset), threads);
        if (!made) {
            std::fprintf(stderr, "engine: %s\n", made.error().to_string().c_str());
            std::exit(1);
        }
        slot = std::make_unique<whisper::LocalWhisperEngine>(std::move(*made));
    }
    return *slot;
}

// Returns the time since `mark` and moves `mark` to the same clock reading, so successive calls
// split an iteration without gaps: readings at 0, 4 and 9 ms give stages of 4 and 5 ms.
double ms_since(Clock::time_point& mark)
{
    auto now = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
    return ms;
}

void BM_InProcessTailStages(benchmark::State& state, std::string preset, unsigned threads)
{
    auto const seconds = std::size_t(state.range(0));
    auto const& speech = speech_48k();
    // A 5 s window is 5 × 48,000 = 240,000 samples; the minimum keeps the span inside the
    // recording.
    std::span<float const> window(speech.data(), std::min(speech.size(), seconds * capture_rate));
    auto& whisper = engine(preset, threads);
    stt::LocalExecutionControl control;
    std::map<std::string, double> totals;
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto mark = Clock::now();
        auto extracted = vad::extract_speech(window, capture_rate);
        benchmark::DoNotOptimize(extracted);
        totals["vad_ms"] += ms_since(mark);
        // Takes the whole window, not the speech extracted above, so the times of the later stages
        // do not depend on what the voice-activity stage selected.
        auto resampled = audio::resample_to_16k(window, capture_rate);
        totals["resample_ms"] += ms_since(mark);
        auto mel = whisper.mel_tensor_16k(*resampled);
        totals["mel_ms"] += ms_since(mark);
        auto encoded = whisper.encoder_forward_observed(mel, resampled->size(), "bench", control);
        totals["encoder_ms"] += ms_since(mark);
        // Capture has to be on during the decode, because align_captured_words works from what was
        // captured there. It goes off again before the alignment is timed.
        whisper.capture_for_alignment() = true;
        auto raw = whisper.transcribe_samples_16k_raw_with_encoder(*resampled, "en", false, control, &*encoded);
        whisper.capture_for_alignment() = false;
        totals["decode_ms"] += ms_since(mark);
        auto words = whisper.align_captured_words("en");
        benchmark::DoNotOptimize(words);
        totals["align_ms"] += ms_since(mark);
        // The count must be read before the capture is cleared; clearing keeps one iteration's
        // tokens out of the next.
        tokens = whisper.window_capture().tokens.size();
        whisper.window_capture().clear();
        if (!raw) {
            state.SkipWithError(raw.error().to_string().c_str());
            break;
        }
    }
    // Totals become means: 90 ms over three iterations is reported as 30. The lower bound of 1
    // rules out a division by zero.
    for (auto const& [name, total] : totals)
        state.counters[name] = total / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["decoded_tokens"] = double(tokens);
    // A thread count of 0 means all cores here, so the counter shows the hardware's number
    // instead.
    state.counters["threads"] = threads == 0 ? double(std::thread::hardware_concurrency()) : double(threads);
}

void register_all()
{
    for (std::string preset : { "tiny", "base" })
        for (unsigned threads : { 2u, 0u })
            benchmark::RegisterBenchmark(
                fmt::format("BM_InProcessTailStages/{}/threads:{}", preset, threads == 0 ? "all" : "2").c_str(),
                BM_InProcessTailStages, preset, threads)
                ->Arg(5)
                ->Arg(10)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    return whisper::bundle_gen::run_benchmarks(argc, argv, bench_root());
}
