// One 30-second window through the local engine (mel, encoder, 100 greedy
// decoder steps with the token rules, text, segments and quality measures)
// against the network alone (encoder plus the same 100 decoder steps), and
// the word alignment of the decoded window. Real tiny and base shapes with
// random half weights; 1 thread and all cores.
//
//   palavo_whisper_engine_bench [--benchmark_filter=...]
#include <palavo/whisper/engine.h>

#include "bench_run.h"
#include "bundle_gen.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

using namespace palavo;
using namespace palavo::whisper;

namespace {

constexpr std::size_t decoder_steps = 100;
constexpr std::size_t window_samples = 30 * 16000;

std::filesystem::path bench_root()
{
    static std::filesystem::path root = bundle_gen::bench_scratch_dir("whisper-engine-bench");
    return root;
}

std::filesystem::path bundle(std::string const& preset) { return bundle_gen::bench_timestamp_bundle(bench_root(), preset); }

std::vector<float> const& window()
{
    static std::vector<float> samples = [] {
        std::mt19937 rng(7);
        std::normal_distribution<float> dist(0.0f, 0.1f);
        std::vector<float> out(window_samples);
        for (auto& v : out)
            v = dist(rng);
        return out;
    }();
    return samples;
}

// The token forced at each step: a timestamp first, then one text token,
// end-of-text at the last step, so every run does the same work.
struct Forcing {
    std::uint32_t timestamp { 0 }, text { 0 }, end_of_text { 0 };
    std::uint32_t at(std::size_t step) const
    {
        return step == 0 ? timestamp : step + 1 == decoder_steps ? end_of_text : text;
    }
};

struct Loaded {
    std::unique_ptr<LocalWhisperEngine> engine;
    Forcing forcing;
    std::size_t steps { 0 };
};

Loaded& loaded(std::string const& preset, unsigned threads)
{
    static std::map<std::pair<std::string, unsigned>, std::unique_ptr<Loaded>> cache;
    auto key = std::make_pair(preset, threads);
    if (auto it = cache.find(key); it != cache.end())
        return *it->second;
    auto entry = std::make_unique<Loaded>();
    entry->engine = std::make_unique<LocalWhisperEngine>(MUST(LocalWhisperEngine::create(bundle(preset), threads)));
    auto& engine = *entry->engine;
    entry->forcing = { engine.timestamp_range()->begin, *engine.tokenizer().token_to_id("a"),
        *engine.tokenizer().token_to_id("<|endoftext|>") };
    auto* state = entry.get();
    // The real decoder computes every step's logits; the forced token is then
    // lifted above the rest.
    engine.seams().logits = [state](std::span<std::uint32_t const> tokens, Tensor const& audio,
                                bool flush) -> Result<std::vector<float>> {
        if (flush)
            state->steps = 0;
        auto logits = TRY(state->engine->model().decoder().next_token_logits(tokens, 1, audio, flush));
        logits.data[state->forcing.at(state->steps++)] = 1e4f;
        return std::move(logits.data);
    };
    return *cache.emplace(key, std::move(entry)).first->second;
}

unsigned all_cores()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

void report(benchmark::State& state, double seconds, unsigned threads)
{
    auto const iterations = double(state.iterations());
    state.counters["threads"] = threads;
    state.counters["window_ms"] = seconds * 1e3 / iterations;
    state.counters["token_ms"] = seconds * 1e3 / iterations / double(decoder_steps);
}

void engine_window(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& l = loaded(preset, threads);
    auto& engine = *l.engine;
    engine.capture_for_alignment() = false;
    LocalExecutionControl control;
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto raw = engine.transcribe_samples_16k_raw(window(), "en", false, control);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!raw || l.steps != decoder_steps) {
            state.SkipWithError("the forced decode did not run 100 steps");
            return;
        }
        benchmark::DoNotOptimize(raw);
    }
    report(state, seconds, threads);
}

// The network's own work for the same window: encoder and 100 decoder steps
// over the same token sequence the engine's decode feeds it.
void network_window(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& l = loaded(preset, threads);
    auto& model = l.engine->model();
    auto mel = l.engine->mel_tensor_16k(window());
    auto const& tok = l.engine->tokenizer();
    std::vector<std::uint32_t> prompt = { *tok.token_to_id("<|startoftranscript|>"), *tok.token_to_id("<|en|>"),
        *tok.token_to_id("<|transcribe|>") };
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto audio = MUST(model.encoder().forward(mel));
        auto tokens = prompt;
        for (std::size_t step = 0; step < decoder_steps; ++step) {
            auto logits = MUST(model.decoder().next_token_logits(tokens, 1, audio, step == 0));
            benchmark::DoNotOptimize(logits);
            tokens.push_back(l.forcing.at(step));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, seconds, threads);
}

// Word alignment of a decoded window (the replay through the alignment heads,
// dynamic time warping and measuring), with the capture of one forced decode.
void alignment(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& l = loaded(preset, threads);
    auto& engine = *l.engine;
    engine.capture_for_alignment() = true;
    auto raw = engine.transcribe_samples_16k_raw(window(), "en", false, {});
    engine.capture_for_alignment() = false;
    if (!raw || engine.window_capture().tokens.empty()) {
        state.SkipWithError("no capture to align");
        return;
    }
    for (auto _ : state) {
        auto words = engine.align_captured_words("en");
        benchmark::DoNotOptimize(words);
    }
    state.counters["threads"] = threads;
    state.counters["tokens"] = double(engine.window_capture().tokens.size());
    engine.window_capture().clear();
}

} // namespace

int main(int argc, char** argv)
{
    auto const n = all_cores();
    for (std::string preset : { "tiny", "base" })
        for (unsigned threads : { 1u, n }) {
            auto suffix = "/" + preset + "/threads:" + std::to_string(threads);
            bundle_gen::register_wall_ms("network_window" + suffix, [=](benchmark::State& s) { network_window(s, preset, threads); }, 3.0);
            bundle_gen::register_wall_ms("engine_window" + suffix, [=](benchmark::State& s) { engine_window(s, preset, threads); }, 3.0);
            bundle_gen::register_wall_ms("alignment" + suffix, [=](benchmark::State& s) { alignment(s, preset, threads); }, 2.0);
        }
    return bundle_gen::run_benchmarks(argc, argv, bench_root());
}
