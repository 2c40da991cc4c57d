// Recording controller benchmarks on the real objects:
// - level_callback: the recorder's level callback (what the audio path pays
//   per chunk), with the lab feed stalled (its post hangs at a silent
//   endpoint) and with no feed; the p99 of single calls is reported as the
//   counter "p99_ns".
// - stop_join: 64 stop requests for one live capture join one settlement;
//   the time from the stop task's publish until the last caller has its
//   outcome.
// - admission_probe: the admission evaluation on the virtual audio host
//   (permission, probe of the input path, seal lane, calibration), p99.
#include <benchmark/benchmark.h>

#include "bench_stats.h"

#include <palavo/controller/level_broadcast.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace palavo;
using namespace palavo::controller;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<runtime::Runtime> make_runtime()
{
    return std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
}

using bench::p99;

// The port decides the variant: left empty there is no feed, set it leads to a loopback server
// that gives no answer. Close figures for the two mean that a hanging post does not hold up the
// audio path.
void level_callback(benchmark::State& state, bool stalled)
{
    auto runtime = make_runtime();
    auto events = ipc::make_ipc_broadcast();
    auto receiver = events.subscribe();
    std::optional<testing::LoopbackHttpServer> server;
    std::optional<std::uint16_t> port;
    if (stalled) {
        server.emplace();
        server->set_fallback(testing::Reply::silent());
        port = server->port();
    }
    auto callback = start_level_broadcast(runtime->handle(), events, [] { return std::chrono::system_clock::now(); },
        [] { return Clock::now(); }, port);
    std::vector<double> samples;
    // Reserved up front so that recording a sample does not reallocate between calls. After at
    // least 1 << 20 = 1,048,576 samples the calls go on but are no longer recorded, so the p99
    // covers the first ones.
    samples.reserve(1 << 20);
    float level = 0.0f;
    for (auto _ : state) {
        auto start = Clock::now();
        callback(level);
        auto end = Clock::now();
        if (samples.size() < samples.capacity())
            samples.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
        // The level climbs by 0.001 and restarts at 0 once past 1, so neighbouring calls do not
        // carry the same value. Taking one event per round keeps the receiver's backlog down.
        level = level > 1.0f ? 0.0f : level + 0.001f;
        (void)receiver.try_recv();
    }
    state.counters["p99_ns"] = p99(samples);
    // The order matters: without the callback no new level comes in, releasing the server lets a
    // hanging post end, and only then is the runtime stopped.
    callback = nullptr;
    if (server)
        server->release();
    runtime->shutdown();
}

void BM_level_callback_no_feed(benchmark::State& state) { level_callback(state, false); }
void BM_level_callback_feed_stalled(benchmark::State& state) { level_callback(state, true); }
BENCHMARK(BM_level_callback_no_feed);
BENCHMARK(BM_level_callback_feed_stalled);

// Enough for a controller that never records: the recorder factory gives an error and there is no
// desktop. A benchmark has to add the path it exercises, as BM_stop_join does with stop_path.
RecordingControllerDeps quiet_deps(runtime::RuntimeHandle handle)
{
    RecordingControllerDeps deps;
    deps.recorder_factory = []() -> Result<std::unique_ptr<streaming::StreamingRecorder>> { return err("none"); };
    deps.runtime = std::move(handle);
    deps.list_local_models = []() -> Result<std::vector<std::string>> { return std::vector<std::string> {}; };
    deps.prewarm = [](config::RuntimeSettingsSnapshot const&) -> Result<void> { return {}; };
    deps.start_retention_maintenance = [] { };
    deps.desktop = nullptr;
    return deps;
}

struct Published {
    Clock::time_point at;
};

// Each round marks the controller as recording, starts 64 stop calls and then opens a gate that
// holds the stop path back. The sample runs from the stop path's time stamp to the last caller's.
void BM_stop_join(benchmark::State& state)
{
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", dir.path().string());
    auto runtime = make_runtime();
    auto [release_sender, release] = runtime::make_watch<int>(0);
    // Atomic and shared because the stop path writes it on a runtime thread while the benchmark
    // thread reads it.
    auto published = std::make_shared<std::atomic<Clock::rep>>(0);
    auto deps = quiet_deps(runtime->handle());
    deps.stop_path = [release, published](std::shared_ptr<RecordingController>, std::string, AdmittedSender) mutable
        -> asio::awaitable<Result<CaptureStopOutcome>> {
        // Waits on a copy, so the captured receiver stays as it is for the stop of the next round.
        auto waiting = release;
        co_await waiting.until_set();
        // Stamped just before the return, so the time spent waiting at the gate is not part of the
        // measured span.
        published->store(Clock::now().time_since_epoch().count());
        co_return CaptureStopOutcome::Stopped;
    };
    auto controller = RecordingController::from_startup_inputs(std::move(deps), config::load_runtime_snapshot_without_keychain(), nullptr, dir.path());
    int round = 0;
    double worst_ms = 0.0;
    for (auto _ : state) {
        // A new session id and the recording state give each round a capture to stop, though no
        // recorder runs.
        controller->session_id.set("take-" + std::to_string(round));
        controller->set_state(State::REC_TOGGLE);
        std::vector<runtime::Task<Clock::rep>> callers;
        for (int i = 0; i < 64; ++i) {
            // The controller is passed as an argument and not captured: the lambda object is gone
            // when the coroutine resumes, while its parameters live on in the coroutine frame.
            callers.push_back(std::move(*runtime->handle().spawn([](std::shared_ptr<RecordingController> c) -> asio::awaitable<Clock::rep> {
                auto outcome = co_await c->stop_current_capture();
                benchmark::DoNotOptimize(outcome);
                co_return Clock::now().time_since_epoch().count();
            }(controller))));
        }
        // Opens the gate with a value other than 0, starting at 1 in the first round. It comes
        // after all 64 spawns so that the callers can gather on one stop.
        release_sender.send(++round);
        Clock::rep last = 0;
        for (auto& caller : callers)
            last = std::max(last, *caller.join_blocking());
        // Both values are ticks of the same steady clock, so their difference is a duration; last
        // is the latest of the 64 end times.
        auto after_ms = std::chrono::duration<double, std::milli>(Clock::duration(last - published->load())).count();
        worst_ms = std::max(worst_ms, after_ms);
        // Manual time is given in seconds, so 2 ms is passed as 0.002.
        state.SetIterationTime(after_ms / 1e3);
        // Closes the gate again; left open, the next round's stop could end before its callers
        // have joined.
        release_sender.send(0);
    }
    state.counters["worst_ms"] = worst_ms;
    controller.reset();
    runtime->shutdown();
}
BENCHMARK(BM_stop_join)->UseManualTime()->Iterations(50);

void BM_admission_probe(benchmark::State& state)
{
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", dir.path().string());
    // These overrides must stand before the snapshot and the dependencies are made, and they hold
    // until the function returns.
    testing::ScopedEnv host("PALAVO_AUDIO_HOST", "virtual");
    auto const jfk = testing::shared_data("audio/jfk.wav");
    // Without the recording there is no virtual microphone input, so the benchmark is skipped
    // instead of timing some other answer.
    if (!jfk) {
        state.SkipWithError("shared data audio/jfk.wav is missing");
        return;
    }
    testing::ScopedEnv mic("PALAVO_TEST_MIC_WAV", jfk->string());
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    auto deps = AdmissionDeps::defaults(nullptr);
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = evaluate_live_admission(snapshot, deps);
        benchmark::DoNotOptimize(answer);
        samples.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    // Of 200 samples p99 picks index 199 * 0.99 = 197.01, cut to 197, the third largest. Each
    // sample was cut to whole microseconds before.
    state.counters["p99_us"] = p99(samples);
}
BENCHMARK(BM_admission_probe)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
