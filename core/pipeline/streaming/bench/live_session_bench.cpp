// The live session's costs: a whole take through the session task and worker
// over the scripted bridge, event delivery to a sink, one voice-activity
// window, and the resident memory of long takes.
//
// Run from the build tree (the scripted bridge is build/bin/palavo-stt-bridge).
#include <palavo/audio/wav.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/apple_live_session.h>
#include <palavo/streaming/live_events.h>
#include <palavo/testing/testing.h>
#include <palavo/vad/silero_vad.h>

#include <benchmark/benchmark.h>

#include "bench_take.h"
#include "../tests/fake_tail_provider.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>

using namespace palavo;
using namespace palavo::streaming;

namespace {

// Keeps a tally and drops the event itself. Relaxed order is enough because run_take reads the
// total only after block_on has returned.
struct CountingSink final : pipeline::EventSink {
    std::atomic<std::uint64_t> events { 0 };
    void on_event(pipeline::EngineEvent const&) override { events.fetch_add(1, std::memory_order_relaxed); }
};

// Frames the worker has finished (counted by the timing lane).
std::atomic<std::uint64_t> frames_processed { 0 };

// Speech in alternating 3-second halves: a tone, then silence. Counts how far
// ahead of the worker the feed ran: the frames queued between them.
struct SyntheticTake final : audio::PcmReceiver {
    std::uint64_t blocks { 0 };
    std::uint64_t peak_queue { 0 };
    // Set rate and total before the first recv. A rate below 100 would make every block empty, so
    // position would never reach total.
    std::uint32_t rate;
    std::uint64_t total;
    std::uint64_t position { 0 };
    std::optional<audio::PcmBlock> recv() override
    {
        if (position >= total)
            return std::nullopt;
        // Blocks last 10 ms, 480 samples at 48000 Hz, and the last one is cut to what is left.
        // Nothing here waits for real time, so the take runs as fast as its reader asks.
        auto const n = std::min<std::uint64_t>(rate / 100, total - position);
        audio::PcmBlock block(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            auto const t = position + i;
            // At 48000 Hz a half is 144000 samples: t = 143999 is still tone, t = 144000 starts
            // the silence.
            bool const speech = (t / (3 * rate)) % 2 == 0;
            // The phase comes from the position in the whole take, so the tone runs on without a
            // jump between blocks.
            block[i] = speech ? 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(t) / rate)) : 0.0f;
        }
        position += n;
        ++blocks;
        auto const done = frames_processed.load();
        // The block about to be returned is already counted, so the first call gives a depth of 1
        // if nothing is finished. The comparison keeps the unsigned subtraction from wrapping.
        peak_queue = std::max(peak_queue, blocks > done ? blocks - done : 0);
        return block;
    }
};

// Times each frame's pass (from the window pump to the integrity report).
struct TimingLane final : LiveSealLane {
    std::vector<double> passes_ms;
    std::chrono::steady_clock::time_point started;
    bool in_pass { false };
    void pump_capture_windows(SealLaneContext const&, EngineEventSender const&) override
    {
        started = std::chrono::steady_clock::now();
        in_pass = true;
    }
    void emit_speech_integrity(SealLaneContext const&, EngineEventSender const&) override
    {
        // A report with no pump before it adds neither a time nor a finished frame.
        if (!in_pass)
            return;
        in_pass = false;
        frames_processed.fetch_add(1);
        passes_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    // The session creates the lane through a factory and run_take keeps no pointer to it, so the
    // figures go out through statics on destruction. A lane that timed nothing leaves the previous
    // figures standing.
    ~TimingLane() override
    {
        if (passes_ms.empty())
            return;
        std::sort(passes_ms.begin(), passes_ms.end());
        // For 1000 passes this picks index 990, and for a single pass index 0; the index stays
        // below the size.
        last_p99 = passes_ms[passes_ms.size() * 99 / 100];
        last_max = passes_ms.back();
    }
    static inline double last_p99 = 0;
    static inline double last_max = 0;
};

// Answers at once with fixed text under the request's own identity, so no recognition cost enters
// the take's figures.
struct FixtureProvider final : test::FakeTailProvider {
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        stt::TailProviderPayload payload;
        payload.identity = request.identity;
        payload.text = "hello world";
        return payload;
    }
};

// Runs one whole take and returns its wall time in seconds, or -1 with the out-parameters
// untouched when the runtime can't be built. Each out-parameter may be null.
double run_take(std::uint32_t rate, double seconds, std::uint64_t* events, bool with_archive = false, std::size_t* growth = nullptr,
    std::uint64_t* peak_queue = nullptr)
{
    // The counter is global. A count left from an earlier take would exceed the new feed's blocks
    // and hide its queue depth.
    frames_processed = 0;
    // Declared ahead of the runtime and so destroyed after it: the environment and folder outlast
    // the runtime.
    bench::ScriptedBridgeTake take;
    auto const& dir = take.dir;

    auto feed = std::make_shared<SyntheticTake>();
    feed->rate = rate;
    feed->total = static_cast<std::uint64_t>(seconds * rate);
    auto sink = std::make_shared<CountingSink>();
    auto inputs = bench::take_inputs(feed, sink, "00000000-0000-4000-8000-0000000000b1", std::make_shared<bench::TakeOfSmartFormatting>(), rate);
    auto [archive_sender, archive_receiver] = make_channel<FinalizedArchiveResult>();
    if (with_archive) {
        // The recorder's terminal archive of the same take.
        SyntheticTake copy;
        copy.rate = rate;
        copy.total = feed->total;
        std::vector<std::int16_t> pcm;
        pcm.reserve(copy.total);
        // The tone peaks at 0.3, so scaled samples stay within about 9830 either way and fit 16
        // bits without clamping.
        while (auto block = copy.recv())
            for (float v : *block)
                pcm.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0f)));
        if (audio::write_wav_i16(dir / "take.wav", pcm, rate))
            archive_sender->send(FinalizedPcmArchive { inputs.session_id, dir / "take.wav", 1, copy.total, rate });
        // The swap gives the buffer up now. clear() would keep its capacity, 345.6 MB for 60
        // minutes at 48000 Hz, during the measured session.
        std::vector<std::int16_t>().swap(pcm);
    }
    // Dropping the only sender closes the channel, so a receiver without an archive learns that
    // none will come. An archive already sent stays queued and can still be received.
    archive_sender.reset();
    inputs.finalized_archive = std::move(archive_receiver);
    // Measured from here: the take's own copy above is the recorder's, not the session's.
    palavo::testing::PeakMemory peak;
    LiveSessionOptions options;
    options.open_stream = bridge_stream_opener(std::string("en-US"));
    options.tail_provider = [](stt::LocalExecutionControl const&) { return std::make_unique<FixtureProvider>(); };
    options.seal_lane = [] { return std::make_unique<TimingLane>(); };
    options.archive_wait = std::chrono::milliseconds(1);
    auto runtime = runtime::Runtime::build({ .worker_threads = 2 });
    if (!runtime)
        return -1;
    // The clock starts after the runtime, script and archive are ready, so their setup isn't
    // timed.
    auto const start = std::chrono::steady_clock::now();
    (void)(*runtime)->handle().block_on(apple_stream_transcription_session(std::move(inputs), options));
    if (events)
        *events = sink->events.load();
    // A growth of 0 can also mean that the measurement isn't available.
    if (growth)
        *growth = peak.available() ? peak.growth() : 0;
    if (peak_queue)
        *peak_queue = feed->peak_queue;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LiveReplay10Min(benchmark::State& state)
{
    double wall = 0;
    std::uint64_t events = 0;
    std::uint64_t queue = 0;
    for (auto _ : state)
        wall = run_take(48000, 600.0, &events, false, nullptr, &queue);
    // Counted in 10 ms blocks: a depth of 100 is one second of audio waiting.
    state.counters["peak_pcm_queue_frames"] = static_cast<double>(queue);
    state.counters["wall_s"] = wall;
    // Below 1 is faster than the audio: a wall time of 30 s gives 0.05.
    state.counters["realtime_fraction"] = wall / 600.0;
    state.counters["pass_p99_ms"] = TimingLane::last_p99;
    state.counters["pass_max_ms"] = TimingLane::last_max;
    state.counters["events"] = static_cast<double>(events);
}
// One iteration is already a full take. Real time is reported because the session also works on
// threads other than the benchmark's.
BENCHMARK(BM_LiveReplay10Min)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EngineEventDelivery(benchmark::State& state)
{
    CountingSink sink;
    // Built once outside the loop, so only delivery is timed.
    pipeline::EngineEvent const event = pipeline::events::NoSpeech { "reason" };
    for (auto _ : state)
        deliver_event(event, sink, std::nullopt);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineEventDelivery);

void BM_RawFinalWithStreamLog(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    CountingSink sink;
    pipeline::events::UtteranceFinal final;
    final.text = "a raw final of a dozen words as the live session logs it\nnow";
    pipeline::EngineEvent const event = final;
    // Passing a path instead of nullopt brings the stream log into the measured call.
    auto const path = std::optional(dir / "stream.log");
    for (auto _ : state)
        deliver_event(event, sink, path);
}
BENCHMARK(BM_RawFinalWithStreamLog)->Unit(benchmark::kMicrosecond);

void BM_VadWindow(benchmark::State& state)
{
    auto resampler = vad::Resampler::create(48000);
    auto silero = vad::SileroVad::new_embedded(vad::VadConfig::defaults());
    if (!resampler || !silero) {
        state.SkipWithError("Silero unavailable");
        return;
    }
    // 1536 samples are 32 ms at the resampler's 48000 Hz input rate.
    std::vector<float> chunk(1536);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    std::vector<float> resampled;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later iterations can reuse the buffer.
        resampled.clear();
        resampler->resample_into(chunk, resampled);
        // The check keeps the span inside the vector. An iteration whose output falls short times
        // the resampling alone.
        if (resampled.size() >= vad::SileroVad::window_samples)
            benchmark::DoNotOptimize(silero->predict(std::span<float const>(resampled.data(), vad::SileroVad::window_samples)));
    }
}
BENCHMARK(BM_VadWindow)->Unit(benchmark::kMicrosecond);

void BM_TakeRss(benchmark::State& state)
{
    double const minutes = static_cast<double>(state.range(0));
    std::size_t growth = 0;
    for (auto _ : state)
        run_take(48000, minutes * 60.0, nullptr, true, &growth);
    // This is the peak of the whole process and never falls, so it includes earlier benchmarks and
    // the archive's preparation. The growth below starts after that preparation.
    state.counters["peak_rss_mib"] = bench::peak_rss_mib();
    state.counters["session_growth_mib"] = static_cast<double>(growth) / (1024.0 * 1024.0);
    // What the owned terminal PCM of the take would hold (32-bit floats).
    state.counters["owned_pcm_mib"] = minutes * 60.0 * 48000.0 * 4.0 / (1024.0 * 1024.0);
}
// The arguments are minutes, in rising order because the process peak can only rise. For 10
// minutes the owned PCM figure is about 109.9 MiB.
BENCHMARK(BM_TakeRss)->Arg(1)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

// Selecting one take length with --benchmark_filter gives a process peak that other benchmarks
// haven't raised.
BENCHMARK_MAIN();
