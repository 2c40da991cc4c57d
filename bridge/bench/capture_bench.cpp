// The capture surface: a word clip cut from a long and a short take (the
// slicer seeks, so the length of the take should not matter), the answer of
// is_recording, stop_recording while the controller slot is busy, and the
// audio input snapshot on the virtual host.
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include <palavo/audio/wav.h>
#include <palavo/base/fs.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/testing.h>

#include "capture/audio_input.h"
#include "capture/capture_ops.h"
#include "capture/file_pass.h"

namespace {

using namespace palavo;
using namespace palavo::bridge;
namespace fs = std::filesystem;

constexpr std::uint32_t rate = 48000;

// One data directory per process with a 1-minute and a 60-minute take.
struct Takes {
    testing::TempDir temp;
    fs::path root = temp.path() / "data";
    fs::path clips = temp.path() / "clips";

    Takes()
    {
        fs::create_directories(root / "sessions");
        fs::create_directories(clips);
        fs::permissions(clips, fs::perms::owner_all);
        write("bench-take-1m", 60);
        write("bench-take-60m", 60 * 60);
    }
    void write(std::string const& id, std::uint64_t seconds)
    {
        auto file = open_file(root / "sessions" / (id + ".wav"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
        auto writer = audio::WavWriter::start(std::move(*file), rate, 1);
        std::vector<std::int16_t> second(rate, 1000);
        for (std::uint64_t i = 0; i < seconds; ++i)
            (void)writer.write_samples(second);
        (void)writer.finalize();
    }
};

Takes& takes()
{
    static Takes instance;
    return instance;
}

void BM_WordClip(benchmark::State& state)
{
    auto& t = takes();
    std::string id = state.range(0) == 60 ? "bench-take-60m" : "bench-take-1m";
    // A word near the end of the take.
    std::uint64_t end = std::uint64_t(state.range(0)) * 60 * rate - rate;
    capture::ClipWindow window { id, 1, end - rate / 2, end, 80 };
    for (auto _ : state) {
        auto clip = capture::write_word_clip_at(window, t.root, t.clips);
        if (!clip)
            state.SkipWithError(clip.error().display().c_str());
    }
}
BENCHMARK(BM_WordClip)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_IsRecording(benchmark::State& state)
{
    auto& runtime = runtime::ApplicationRuntime::global();
    for (auto _ : state)
        benchmark::DoNotOptimize(runtime.block_on(capture::is_recording()));
}
BENCHMARK(BM_IsRecording)->Unit(benchmark::kMicrosecond);

void BM_StopRecordingWithTheSlotBusy(benchmark::State& state)
{
    auto& runtime = runtime::ApplicationRuntime::global();
    std::lock_guard held(shared_controller()->mutex);
    for (auto _ : state) {
        auto stopped = runtime.block_on(capture::stop_recording());
        if (!stopped || *stopped)
            state.SkipWithError("the busy slot was not refused");
    }
}
BENCHMARK(BM_StopRecordingWithTheSlotBusy)->Unit(benchmark::kMicrosecond);

void BM_AudioInputSnapshot(benchmark::State& state)
{
    ::setenv("PALAVO_AUDIO_HOST", "virtual", 1);
    for (auto _ : state) {
        auto snapshot = capture::audio_input_snapshot();
        if (!snapshot)
            state.SkipWithError(snapshot.error().display().c_str());
    }
}
BENCHMARK(BM_AudioInputSnapshot)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // A private home and data directory: nothing of the user's is read.
    static testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("PALAVO_DATA_DIR", home.path().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
