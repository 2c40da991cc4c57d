// Cost of the conversation engine's frame path with the scripted runtime:
// 80 ms of 48 kHz input (framing, voice detection, resampling, turns), and
// the resampler alone.
#include <palavo/conversation/conversation_engine.h>
#include <palavo/conversation/testing/scripted_runtime.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

using namespace palavo::conversation;

void conversation_frame(benchmark::State& state)
{
    auto const dir = std::filesystem::temp_directory_path() / "palavo-conversation-bench";
    auto config = MoshiConfig::defaults_in(dir);
    std::filesystem::create_directories(config.lm_model_path.parent_path());
    std::filesystem::create_directories(config.mimi_model_path.parent_path());
    std::ofstream(config.lm_model_path) << "x";
    std::ofstream(config.mimi_model_path) << "x";
    // The engine's own work around the model: the scripted runtime stands in for one.
    auto engine = ConversationEngine::create(config, ConversationEngineDeps { std::make_shared<testing::ScriptedSpeechModelRuntime>(), {} });
    if (!engine || !(*engine)->init()) {
        state.SkipWithError("engine unavailable");
        return;
    }
    std::vector<float> chunk(3840);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    // Each iteration is timed on its own, for the tail as well as the mean.
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto const begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize((*engine)->process_audio_any_rate(chunk, 48000));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty())
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    std::filesystem::remove_all(dir);
}
BENCHMARK(conversation_frame)->Unit(benchmark::kMicrosecond);

// Items are seconds of 48 kHz audio: items/s is the real-time factor.
void resample24k(benchmark::State& state)
{
    auto resampler = Resampler24k::create(48000).value();
    std::vector<float> second(48000);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = std::sin(static_cast<float>(i) * 0.01f);
    for (auto _ : state)
        benchmark::DoNotOptimize(resampler.resample(second).data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(resample24k);

} // namespace

BENCHMARK_MAIN();
