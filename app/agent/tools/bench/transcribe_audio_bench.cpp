// transcribe_audio against the calls it wraps, warm, in the same run: the
// tool's whole path (lease, checks, decode, Silero pre-filter, language
// detection, transcription, report) and the same decode, pre-filter,
// detection and transcription called directly, for 5, 30 and 120 seconds of
// Polish speech from espeak-ng with pauses. The model is a random-weight
// "tiny" bundle (PALAVO_MODEL_PATH); the first, cold call is timed apart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tools/transcribe_audio.h>
#include <palavo/audio/audio_file.h>
#include <palavo/audio/wav.h>
#include <palavo/testing/testing.h>
#include <palavo/vad/extract.h>
#include <palavo/whisper/slot.h>

#include "bundle_gen.h"

namespace {

using namespace palavo;
namespace fs = std::filesystem;

struct Setup {
    fs::path root = whisper::bundle_gen::bench_scratch_dir("transcribe-tool");
    fs::path config = root / "home" / ".palavo";
    std::map<int, fs::path> takes;
    double cold_ms { 0 };

    Setup()
    {
        fs::create_directories(config / "takes");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("PALAVO_DATA_DIR", config.c_str(), 1);
        ::setenv("PALAVO_WHISPER_IDLE_UNLOAD_SECS", "0", 1);
        ::setenv("PALAVO_MODEL_PATH", whisper::bundle_gen::bench_timestamp_bundle(root, "tiny").c_str(), 1);
        auto spoken = root / "spoken.wav";
        auto made = palavo::testing::run_process({ "espeak-ng", "-v", "pl", "-w", spoken.string(),
            "Dzień dobry, to jest nagranie do przepisania przez narzędzie agenta." });
        if (made.status != 0) {
            std::fprintf(stderr, "espeak-ng failed\n");
            std::exit(1);
        }
        auto speech = audio::load_audio_file(spoken, root);
        if (!speech) {
            std::fprintf(stderr, "decode: %s\n", speech.error().to_string().c_str());
            std::exit(1);
        }
        auto rate = speech->sample_rate;
        for (int seconds : { 5, 30, 120 }) {
            std::vector<std::int16_t> pcm;
            while (pcm.size() < std::size_t(seconds) * rate) {
                for (float s : speech->samples)
                    pcm.push_back(std::int16_t(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
                pcm.insert(pcm.end(), rate, 0);
            }
            pcm.resize(std::size_t(seconds) * rate);
            auto path = config / "takes" / fmt::format("take-{}s.wav", seconds);
            if (!audio::write_wav_i16(path, pcm, rate))
                std::exit(1);
            takes[seconds] = path;
        }
        // The first call loads the model.
        agent::tools::WhisperSingleton engine;
        auto start = std::chrono::steady_clock::now();
        auto first = agent::tools::transcribe_audio_from_input_with_engine(nlohmann::json { { "path", takes[5].string() } }, engine);
        cold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!first) {
            std::fprintf(stderr, "cold call: %s\n", first.error().to_string().c_str());
            std::exit(1);
        }
    }
    ~Setup()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Setup& setup()
{
    static Setup made;
    return made;
}

void BM_TranscribeAudioTool(benchmark::State& state)
{
    auto& s = setup();
    agent::tools::WhisperSingleton engine;
    nlohmann::json input { { "path", s.takes.at(int(state.range(0))).string() } };
    for (auto _ : state) {
        auto report = agent::tools::transcribe_audio_from_input_with_engine(input, engine);
        if (!report) {
            state.SkipWithError(report.error().message().c_str());
            return;
        }
    }
    state.counters["cold_first_call_ms"] = s.cold_ms;
}
BENCHMARK(BM_TranscribeAudioTool)->Arg(5)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_DirectDecodeVadDetectTranscribe(benchmark::State& state)
{
    auto& s = setup();
    auto& slot = whisper::WhisperSlot::process();
    auto path = s.takes.at(int(state.range(0)));
    for (auto _ : state) {
        auto decoded = audio::load_audio_file(path);
        auto extracted = vad::extract_speech(decoded->samples, decoded->sample_rate);
        auto language = slot.detect_language(extracted.speech, decoded->sample_rate);
        auto text = slot.transcribe(extracted.speech, decoded->sample_rate, *language);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DirectDecodeVadDetectTranscribe)->Arg(5)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
