// Capture callback cost: one 10 ms hardware buffer (480 stereo frames at
// 48 kHz) through the recorder's audio callback, in streaming mode (spill
// armed, RAM ring capped, voice-activity queue on), with 0, 4 or 9 subscribers
// behind the PCM callback. Each subscriber is a bounded 2048-chunk queue with
// a reader thread, as the fan-out gives every capture subscriber. Buffers are
// pushed at ten times real time (a 10 ms buffer every millisecond), so the
// spill relay, the detector and the readers keep up as they would live while
// a run stays short; only the push itself is timed.
#include <palavo/audio/pcm_queue.h>
#include <palavo/audio_devices/recorder.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <time.h>

using namespace palavo;
using namespace palavo::audio_devices;

namespace {

constexpr std::size_t frames_per_buffer = 480;

void capture_callback(benchmark::State& state)
{
    auto const subscribers = static_cast<std::size_t>(state.range(0));
    testing::TempDir dir;
    auto device = std::make_shared<ManualInputDevice>("Bench Mic", StreamConfig { .sample_rate = 48000, .channels = 2, .buffer_frames = frames_per_buffer });
    auto host = std::make_shared<VirtualHost>(VirtualHost::Devices { .inputs = { device }, .default_input = device });
    RecorderConfig config;
    config.auto_silence = true;
    auto recorder = Recorder::with_config(config, RecorderDeps { .host = host, .input_preference = [] { return std::optional<std::string> {}; }, .takes_dir = [&] { return Result<std::filesystem::path>(dir.path()); } });
    if (!recorder) {
        state.SkipWithError("recorder");
        return;
    }

    std::vector<std::unique_ptr<audio::PcmQueue<float>>> feeds;
    for (std::size_t i = 0; i < subscribers; ++i)
        feeds.push_back(std::make_unique<audio::PcmQueue<float>>(2048, 2048 * frames_per_buffer));
    std::atomic<std::uint64_t> dropped { 0 };
    std::atomic<bool> done { false };
    std::vector<std::thread> readers;
    for (auto& feed : feeds) {
        readers.emplace_back([&, queue = feed.get()] {
            std::vector<float> chunk;
            while (!done.load()) {
                if (!queue->try_pop(chunk))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    (*recorder)->set_callback([&](std::span<float const> mono) {
        for (auto& feed : feeds)
            if (!feed->try_push(mono))
                dropped.fetch_add(1, std::memory_order_relaxed);
    });
    if (!(*recorder)->start()) {
        state.SkipWithError("start");
        return;
    }

    std::vector<float> buffer(frames_per_buffer * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    std::vector<double> micros;
    std::vector<double> cpu_micros;
    micros.reserve(1 << 16);
    cpu_micros.reserve(1 << 16);
    // Thread CPU time leaves out preemption, which on a shared machine
    // dominates the wall-clock tail.
    auto const cpu_now = [] {
        timespec ts {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    };
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        double const cpu_begin = cpu_now();
        auto const begin = std::chrono::steady_clock::now();
        device->push(buffer);
        auto const end = std::chrono::steady_clock::now();
        cpu_micros.push_back(cpu_now() - cpu_begin);
        double const us = std::chrono::duration<double, std::micro>(end - begin).count();
        state.SetIterationTime(us / 1e6);
        micros.push_back(us);
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    (void)(*recorder)->stop();

    std::sort(micros.begin(), micros.end());
    std::sort(cpu_micros.begin(), cpu_micros.end());
    auto const at = [](std::vector<double> const& v, double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
    state.counters["p50_us"] = at(micros, 0.50);
    state.counters["p99_us"] = at(micros, 0.99);
    state.counters["cpu_p50_us"] = at(cpu_micros, 0.50);
    state.counters["cpu_p99_us"] = at(cpu_micros, 0.99);
    state.counters["p99_pct_of_10ms"] = at(micros, 0.99) / 100.0;
    state.counters["cpu_p99_pct_of_10ms"] = at(cpu_micros, 0.99) / 100.0;
    state.counters["dropped_chunks"] = static_cast<double>(dropped.load());
    state.counters["ring_allocating_appends"] = static_cast<double>((*recorder)->ring_allocating_appends());
}

} // namespace

BENCHMARK(capture_callback)->Arg(0)->Arg(4)->Arg(9)->UseManualTime()->Iterations(6000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
