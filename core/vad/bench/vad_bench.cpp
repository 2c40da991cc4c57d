// Speed of voice-activity detection: one Silero window, and offline speech
// extraction over an hour of audio (reported as a real-time factor).
#include <chrono>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include <palavo/vad/extract.h>
#include <palavo/vad/silero_vad.h>

namespace {

using namespace palavo::vad;

// Noise bursts shaped like syllables between pauses, so the detector sees both
// speech-like and silent stretches.
std::vector<float> synthetic_audio(std::size_t samples, std::uint32_t rate)
{
    // The fixed seed gives each run the same noise sequence.
    std::mt19937 random(42);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> out(samples);
    double const two_pi = 6.283185307179586;
    for (std::size_t i = 0; i < samples; ++i) {
        double const t = static_cast<double>(i) / rate;
        // Each 4-second cycle has 2.5 seconds of sound and 1.5 of pause. At t = 3.0 this is 0,
        // which leaves only the faint 0.002 noise.
        double const phrase = std::fmod(t, 4.0) < 2.5 ? 1.0 : 0.0;
        // Swells between 0 and 1 four times a second.
        double const syllable = 0.5 + 0.5 * std::sin(two_pi * 4.0 * t);
        double const voice = std::sin(two_pi * 140.0 * t) + 0.5 * std::sin(two_pi * 280.0 * t);
        out[i] = static_cast<float>(phrase * syllable * (0.2 * voice + 0.05 * normal(random)) + 0.002 * normal(random));
    }
    return out;
}

void BM_SileroPredictWindow(benchmark::State& state)
{
    auto vad = SileroVad::new_embedded(VadConfig::defaults()).value();
    // 256 windows of 512 samples are 131072 samples, about 8.2 seconds, so the loop meets both
    // sound and pauses. This setup is not timed.
    auto const audio = synthetic_audio(512 * 256, 16000);
    std::size_t window = 0;
    for (auto _ : state) {
        auto probability = vad.predict(std::span(audio).subspan(window * 512, 512));
        benchmark::DoNotOptimize(probability);
        // Wraps from 255 to 0, which keeps the subspan inside the buffer however many iterations
        // run.
        window = (window + 1) % 256;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SileroPredictWindow)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ExtractSpeechHour(benchmark::State& state)
{
    auto const rate = static_cast<std::uint32_t>(state.range(0));
    // At 48000 Hz this is 172.8 million floats, about 691 MB, built before the timing starts.
    auto const audio = synthetic_audio(static_cast<std::size_t>(rate) * 3600, rate);
    double seconds = 0.0;
    for (auto _ : state) {
        auto const begin = std::chrono::steady_clock::now();
        auto result = extract_speech(audio, rate);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        benchmark::DoNotOptimize(result);
    }
    // Processing time per second of audio: 36 seconds for the hour gives 0.01, and lower is
    // faster.
    state.counters["rtf"] = seconds / (3600.0 * static_cast<double>(state.iterations()));
}
// One iteration per rate, since each one already processes a whole hour.
BENCHMARK(BM_ExtractSpeechHour)->Arg(16000)->Arg(48000)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
