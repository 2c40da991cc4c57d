// The capture fan-out's cost per chunk with one take and nine agent channels
// (each with its own archive and a reader that keeps up), and the peak memory
// of a 30-minute take pushed through the whole streaming recorder faster than
// real time (ring, spill, take archive, take feed and a reader).
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/streaming/pcm_fanout.h>
#include <palavo/streaming/streaming_recorder.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>

#include "../tests/manual_recorder.h"
#include "bench_take.h"

#include <sys/resource.h>

#include <thread>

using namespace palavo;
using namespace palavo::streaming;

namespace {

// Measures what capture costs in time per chunk and in resident memory. The first benchmark calls
// the fan-out directly, with a draining thread behind each subscriber, and must drop the senders
// before it can join those threads. The second pushes a generated take through a recorder whose
// live session only drains its feed, and samples memory before the start and after the stop. Null
// sinks and fixed settings stand in for the rest of the application.
double current_rss_mib()
{
    auto statm = palavo::testing::read_file("/proc/self/statm");
    unsigned long size = 0, resident = 0;
    // Both leading fields are needed, since the resident count is the second; a failed parse
    // reports 0 instead of ending the run.
    if (std::sscanf(statm.c_str(), "%lu %lu", &size, &resident) != 2)
        return 0.0;
    // The file counts pages, not bytes: 25600 pages of 4096 bytes are 100 MiB.
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_FanoutOneTakeNineChannels(benchmark::State& state)
{
    // Declared before the archives, so it is destroyed after them and their directory outlasts
    // them.
    palavo::testing::TempDir dir;
    auto feeds = std::make_shared<FeedList>();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<audio::TakeArchive> archives;
    std::vector<std::thread> readers;
    // range(0): how many subscribers (the take first) have their own archive.
    auto const archived = static_cast<std::uint64_t>(state.range(0));
    for (std::uint64_t i = 0; i < 10; ++i) {
        auto [sender, receiver] = audio::make_pcm_channel(capture_feed_chunks);
        std::optional<audio::ArchiveFeed> archive_feed;
        // With an argument of 1 only the take gets an archive; with 10 each subscriber does.
        if (i < archived) {
            auto archive = MUST(audio::TakeArchive::spawn_in(48000, std::make_shared<std::atomic<std::uint64_t>>(0), dir.path()));
            archive_feed = MUST(archive.feed());
            archives.push_back(std::move(archive));
        }
        {
            // The list is shared with the fan-out, so it is changed under its mutex, here and at
            // teardown.
            std::lock_guard lock(feeds->mutex);
            feeds->feeds.push_back(PcmFeed { std::move(archive_feed), std::move(sender), CaptureSubscriberId { i + 1 },
                i == 0 ? CaptureSubscriberKind::Take : CaptureSubscriberKind::AgentChannel });
        }
        // Each thread owns its receiver and runs until recv returns nothing, which needs the
        // sending side to be gone.
        readers.emplace_back([receiver = std::move(receiver)] {
            while (receiver->recv()) { }
        });
    }
    auto level = std::make_shared<LevelCallback const>([](float rms) { benchmark::DoNotOptimize(rms); });
    PcmFanout fanout { feeds, dropped, level, [] { return false; } };
    // 480 samples are 10 ms at 48 kHz.
    std::vector<float> chunk(480);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);

    for (auto _ : state)
        fanout(chunk);

    // Read this beside the time: a chunk that was dropped did not get the full delivery being
    // measured.
    state.counters["dropped_chunks"] = static_cast<double>(dropped->load());
    state.SetItemsProcessed(state.iterations());
    {
        // Destroys the senders and archive feeds. Without this the readers would stay blocked in
        // recv and the joins below would never return.
        std::lock_guard lock(feeds->mutex);
        feeds->feeds.clear();
    }
    for (auto& reader : readers)
        reader.join();
    for (auto& archive : archives) {
        // Read before the call, because the order in which arguments are evaluated is not fixed
        // and the archive is moved in the same call.
        auto const captured = archive.captured_samples();
        (void)audio::finalize_take_archive(std::move(archive), captured);
    }
}
BENCHMARK(BM_FanoutOneTakeNineChannels)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

// Discards events and answers a presentation wait at once, so nothing in the take is held up by a
// display that does not exist here.
struct NullSink final : pipeline::EventSink {
    void on_event(pipeline::EngineEvent const&) override { }
    pipeline::PresentationWait wait_presentation_published(std::string_view, std::uint64_t) override
    {
        return pipeline::ready_presentation_wait({});
    }
};

// Turns off the seal ledger, formatting and Layer 1, which keeps their work out of the memory
// figure.
struct BenchSettings final : TakeSettings {
    bool apple_live_enabled() const override { return true; }
    bool seal_ledger_enabled() const override { return false; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Off; }
    Layer1Decision layer1_decision() const override { return Layer1Decision::disarmed("apple_only"); }
};

void BM_ThirtyMinuteTakePeakMemory(benchmark::State& state)
{
    constexpr std::uint32_t rate = 48000;
    constexpr std::size_t chunk_frames = 480;
    // 86,400,000 samples, or 180,000 chunks. As 32-bit floats that is about 330 MiB, a yardstick
    // for judging whether the peak shows the take being held in memory.
    constexpr std::uint64_t take_samples = std::uint64_t { rate } * 60 * 30;
    for (auto _ : state) {
        palavo::testing::TempDir dir;
        auto mic = std::make_shared<audio_devices::ManualInputDevice>("Bench Mic",
            audio_devices::StreamConfig { .sample_rate = rate, .channels = 1, .buffer_frames = chunk_frames, .format = audio_devices::SampleFormat::f32 });
        auto recorder_deps = test::manual_recorder_deps(mic, dir.path());
        auto config = test::manual_recorder_config();

        StreamingRecorderDeps deps;
        // Stands in for the live session: it drains the feed to its end, then fulfils live_finals
        // so that whoever waits on it can go on.
        deps.live_session.run_session = [](LiveSessionInputs inputs) -> Result<void> {
            while (inputs.feed->recv()) { }
            inputs.live_finals.set_value();
            return {};
        };
        deps.channel_capture_should_drop = [] { return false; };
        // Copied here because recorder_deps is moved away in the create call.
        deps.takes_dir = recorder_deps.takes_dir;
        auto recorder = MUST(StreamingRecorder::create(std::move(deps), config, std::move(recorder_deps)));
        recorder->bind_session_authority("bench", std::make_shared<BenchSettings>());
        recorder->set_event_sink(std::make_shared<NullSink>());
        // Taken once the recorder exists but before capture starts, so the baseline includes its
        // construction.
        double const before = current_rss_mib();
        MUST(recorder->start_event_session());

        std::vector<float> chunk(chunk_frames);
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
        auto const started = std::chrono::steady_clock::now();
        // range(0): times real time, 0 as fast as the push loop goes.
        double const speed = static_cast<double>(state.range(0));
        for (std::uint64_t pushed = 0; pushed < take_samples; pushed += chunk_frames) {
            mic->push(chunk);
            // Checks the clock on every tenth chunk, that is each 0.1 s of audio, so up to ten
            // chunks go out in a burst.
            if (speed > 0 && pushed % (std::uint64_t { rate } / 10) == 0) {
                // Due times count from the start, so a late wake-up is made up instead of adding
                // up. At speed 30, the sample at 60 s is due after 2 s.
                auto const due = started + std::chrono::duration<double>(static_cast<double>(pushed) / rate / speed);
                std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
            }
        }
        // Taken before the stop, so the feed time and the speed leave out the recorder's shutdown.
        auto const fed = std::chrono::steady_clock::now();
        auto text = recorder->stop_and_discard_path();
        // Unpaced, the take archive's bounded queue refuses chunks and keeps
        // them in memory; the stop then reports the archive error (the audio
        // stays recoverable). Counted, not fatal: the figure is the memory.
        state.counters["stop_ok"] = text ? 1.0 : 0.0;
        state.counters["feed_seconds"] = std::chrono::duration<double>(fed - started).count();
        // 1800 is the take's length in seconds; the lower bound keeps the division away from zero.
        state.counters["speed_x_realtime"] = 1800.0 / std::max(1e-9, std::chrono::duration<double>(fed - started).count());
        state.counters["rss_before_mib"] = before;
        state.counters["peak_rss_mib"] = bench::peak_rss_mib();
        state.counters["dropped_chunks"] = static_cast<double>(recorder->dropped_chunks());
    }
}
// Runs once unpaced and once at thirty times real time, where feeding alone takes about a minute.
BENCHMARK(BM_ThirtyMinuteTakePeakMemory)->Arg(0)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
