// The Whisper refinement windows' costs:
//  - whisper_window: one 9-second window decoded by the live session's local
//    tail provider in process (tiny and base bundles of random weights; the
//    process holds one model, so run each preset in a process of its own:
//    --benchmark_filter=whisper_window/tiny). Pin it to two cores with taskset.
//  - windows_at_stop: takes of 1, 5 and 15 minutes through the live session
//    whose decodes each take a second, paced ten times faster than real time
//    (capture, decode latency and stop deadlines all scaled by ten): how many
//    accepted windows the stop expires.
//  - end_of_take: from the end of input to `SessionFinalised`, no cloud lane,
//    one window in flight whose decode takes a second.
//
// Run from the build tree (the scripted bridge is build/bin/palavo-stt-bridge).
#include <palavo/audio/wav.h>
#include <palavo/base/fs.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/apple_live_session.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "bundle_gen.h"

#include <benchmark/benchmark.h>

#include "bench_take.h"
#include "../tests/fake_tail_provider.h"

#include <atomic>
#include <fcntl.h>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace palavo;
using namespace palavo::streaming;

namespace {

using Clock = std::chrono::steady_clock;

// The first `seconds` of the shared speech sample (16 kHz mono), or nothing.
std::vector<float> shared_speech(double seconds)
{
    constexpr std::uint32_t rate = 16000;
    auto const path = palavo::testing::shared_data("audio/jfk.wav");
    if (!path)
        return {};
    auto file = open_regular_file(*path, O_RDONLY);
    if (!file)
        return {};
    auto reader = audio::WavReader::open(std::move(*file));
    if (!reader || reader->spec().sample_rate != rate || reader->spec().channels != 1)
        return {};
    auto pcm = reader->read_i16(static_cast<std::uint64_t>(seconds * rate));
    if (!pcm)
        return {};
    std::vector<float> out;
    for (auto v : *pcm)
        out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
}

// ---- whisper_window ----

void BM_WhisperWindow(benchmark::State& state, std::string const& preset)
{
    static std::string loaded;
    if (!loaded.empty() && loaded != preset) {
        state.SkipWithError("one model per process: run each preset with its own --benchmark_filter");
        return;
    }
    loaded = preset;
    static auto const root = whisper::bundle_gen::bench_scratch_dir("whisper-window-bench");
    auto const bundle = whisper::bundle_gen::bench_timestamp_bundle(root, preset);
    ::setenv("PALAVO_MODEL_PATH", bundle.c_str(), 1);
    ::setenv("STT_TAIL_PROVIDER", "inprocess", 1);
    // Real speech, so the provider's own voice-activity check lets the decode run.
    constexpr std::uint32_t rate = 16000;
    auto const window = shared_speech(9.0);
    if (window.size() != 9 * rate) {
        state.SkipWithError("shared data audio/jfk.wav (9 s of 16 kHz mono) is missing");
        return;
    }
    stt::TailProviderRequest request { stt::TailRequestIdentity { 1, { "bench", 1, 0, window.size() } }, rate, std::string("en") };
    auto factory = configured_tail_provider_factory();
    stt::LocalExecutionControl control;
    auto& log = *palavo::testing::log_capture("info");
    // The first call loads the model: not timed.
    if (auto warm = factory(control)->transcribe(request, window); !warm) {
        state.SkipWithError(warm.error().to_string().c_str());
        return;
    }
    std::size_t segments = 0;
    std::size_t chars = 0;
    for (auto _ : state) {
        auto payload = factory(control)->transcribe(request, window);
        if (!payload) {
            state.SkipWithError(payload.error().to_string().c_str());
            return;
        }
        segments = payload->segments.size();
        chars = payload->text.size();
    }
    state.counters["window_s"] = 9;
    // Random weights: how much noise the decode produced.
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["text_bytes"] = static_cast<double>(chars);
    for (auto const& line : log.lines_containing("tail_window_latency"))
        std::fprintf(stderr, "%s\n", line.c_str());
}
BENCHMARK_CAPTURE(BM_WhisperWindow, tiny, std::string("tiny"))->Name("whisper_window/tiny")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WhisperWindow, base, std::string("base"))->Name("whisper_window/base")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- takes through the live session ----

struct FinalisedSink final : pipeline::EventSink {
    std::atomic<std::int64_t> finalised_ns { 0 };
    void on_event(pipeline::EngineEvent const& event) override
    {
        if (event.kind_name() == std::string_view("SessionFinalised"))
            finalised_ns = Clock::now().time_since_epoch().count();
    }
};

// The shared speech sample followed by a second of silence, over and over,
// paced `speedup` times faster than real time.
struct PacedTake final : audio::PcmReceiver {
    std::vector<float> speech;
    std::uint32_t rate { 16000 };
    std::uint64_t total { 0 };
    std::uint64_t position { 0 };
    double speedup { 0 }; // 0: unpaced
    Clock::time_point started { Clock::now() };
    std::atomic<std::int64_t> ended_ns { 0 };
    std::optional<audio::PcmBlock> recv() override
    {
        if (position >= total) {
            ended_ns = Clock::now().time_since_epoch().count();
            return std::nullopt;
        }
        if (speedup > 0)
            std::this_thread::sleep_until(started + std::chrono::duration<double>(double(position) / rate / speedup));
        auto const n = std::min<std::uint64_t>(rate / 100, total - position);
        audio::PcmBlock block(n);
        std::uint64_t const period = speech.size() + rate;
        for (std::uint64_t i = 0; i < n; ++i) {
            auto const t = (position + i) % period;
            block[i] = t < speech.size() ? speech[t] : 0.0f;
        }
        position += n;
        return block;
    }
};

// Answers after `latency`, or when the session cancels it.
struct SlowProvider final : test::FakeTailProvider {
    std::chrono::milliseconds latency;
    stt::LocalExecutionControl control;
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        auto const until = Clock::now() + latency;
        while (Clock::now() < until && control.check())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto payload = test::fake_payload(request);
        return payload;
    }
};

struct TakeResult {
    double end_to_finalised_s { 0 };
    std::size_t expired { 0 };
    std::size_t accepted { 0 };
};

TakeResult run_take(double seconds, double speedup, std::chrono::milliseconds latency, std::chrono::milliseconds drain_short,
    std::chrono::milliseconds drain_long)
{
    auto& log = *palavo::testing::log_capture("info");
    log.clear();
    bench::ScriptedBridgeTake take;

    auto feed = std::make_shared<PacedTake>();
    feed->total = static_cast<std::uint64_t>(seconds * feed->rate);
    feed->speedup = speedup;
    feed->speech = shared_speech(11.0);
    auto sink = std::make_shared<FinalisedSink>();
    auto inputs = bench::take_inputs(feed, sink, "00000000-0000-4000-8000-0000000000b2", std::make_shared<bench::TakeOfSmartFormatting>(), feed->rate);
    auto [archive_sender, archive_receiver] = make_channel<FinalizedArchiveResult>();
    archive_sender.reset();
    inputs.finalized_archive = std::move(archive_receiver);
    LiveSessionOptions options;
    options.open_stream = bridge_stream_opener(std::string("en-US"));
    options.tail_provider = [latency](stt::LocalExecutionControl const& control) {
        auto provider = std::make_unique<SlowProvider>();
        provider->latency = latency;
        provider->control = control;
        return provider;
    };
    options.archive_wait = std::chrono::milliseconds(1);
    options.drain_short = drain_short;
    options.drain_long = drain_long;
    auto runtime = runtime::Runtime::build({ .worker_threads = 2 });
    if (!runtime)
        return {};
    (void)(*runtime)->handle().block_on(apple_stream_transcription_session(std::move(inputs), options));
    TakeResult result;
    result.end_to_finalised_s = double(sink->finalised_ns.load() - feed->ended_ns.load()) / 1e9;
    result.expired = log.count("receipt=expired_after_acceptance");
    result.accepted = log.count("receipt=accepted");
    return result;
}

void BM_WindowsAtStop(benchmark::State& state)
{
    if (shared_speech(1.0).empty()) {
        state.SkipWithError("shared data audio/jfk.wav is missing");
        return;
    }
    double const minutes = static_cast<double>(state.range(0));
    TakeResult result;
    for (auto _ : state)
        result = run_take(minutes * 60.0, 10.0, std::chrono::milliseconds(100), std::chrono::milliseconds(500), std::chrono::milliseconds(2000));
    state.counters["minutes"] = minutes;
    state.counters["accepted"] = static_cast<double>(result.accepted);
    state.counters["expired_after_acceptance"] = static_cast<double>(result.expired);
}
BENCHMARK(BM_WindowsAtStop)->Name("windows_at_stop")->Arg(1)->Arg(5)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EndOfTake(benchmark::State& state)
{
    if (shared_speech(1.0).empty()) {
        state.SkipWithError("shared data audio/jfk.wav is missing");
        return;
    }
    TakeResult result;
    for (auto _ : state)
        result = run_take(9.0, 1.0, std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(20));
    state.counters["end_to_finalised_s"] = result.end_to_finalised_s;
    state.counters["accepted"] = static_cast<double>(result.accepted);
    state.counters["expired_after_acceptance"] = static_cast<double>(result.expired);
}
BENCHMARK(BM_EndOfTake)->Name("end_of_take")->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
