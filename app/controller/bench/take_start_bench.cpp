// Take start and delivery rendering on the real objects:
// - hold_start: a hold Down (its delay already passed) until the controller
//   is REC_HOLD, on the virtual "Test Mic" with a scripted live session; p99.
// - toggle_start: a toggle start until REC_TOGGLE, same rig; p99.
// - stop_to_idle: the release of a 30 s hold take until the controller is
//   IDLE, same rig (a fake M4A encoder, the delivery's default steps), the
//   explicit stop's 1.5 s grace left out; p99.
// - strip_markers_for_delivery: 1 MiB of dictated text with markers.
// - render: the delivery tagger on a paragraph with tagging on; p99.
#include <benchmark/benchmark.h>

#include "bench_stats.h"
#include "controller_rig.h"

#include <palavo/audio/archive_encoder.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/testing/testing.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace palavo;
using namespace palavo::controller;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using bench::p99;

namespace {

// A fixed M4A stand-in: the encoder's own speed is not the stop path's.
class FakeEncoder final : public audio::ArchiveEncoder {
public:
    // The input descriptor is ignored. A short or failed write counts as an error, so success
    // means all three bytes reached `output`.
    Result<void> encode_wav_to_m4a(int, int output) override { return ::write(output, "m4a", 3) == 3 ? Result<void> {} : err("write"); }
};

// One controller with its own home, data directory, bus and runtime. Member order matters: `dir`
// comes first because the environment values are built from its path, and `encoder` precedes
// `controller` because the controller's dependencies hold a plain pointer to it.
struct Rig {
    testing::TempDir dir;
    FakeEncoder encoder;
    testing::ScopedEnv home { "HOME", dir.path().string() };
    testing::ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 3 }));
    std::shared_ptr<RecordingController> controller;

    // Declared after `controller`, yet still in force when the controller is built, since every
    // member initialiser runs before the constructor body.
    testing::ScopedEnv bus_env { "PALAVO_TRANSCRIPT_BUS_PATH", (dir.path() / "bus.jsonl").string() };

    // `samples` of Test Mic audio at 16 kHz per take.
    explicit Rig(std::size_t samples = 160)
    {
        RecordingControllerDeps d;
        // The default of 160 samples is 10 ms of audio at 16 kHz. The directory is the one
        // BM_stop_to_idle later scans for WAV files, so the two paths must stay the same.
        d.recorder_factory = bench::test_mic_recorder(dir.path() / "data" / "takes", samples, audio_devices::VirtualPace { .speed = 0.0 },
            [](streaming::LiveSessionInputs inputs) -> Result<void> {
                // Discards the audio block by block until the feed yields nothing more, so the
                // session lasts as long as its feed does.
                while (auto block = inputs.feed->recv()) { }
                {
                    // The inner scope releases the transcript mutex before the finals are
                    // signalled, so a thread woken by them does not find it still held here.
                    std::lock_guard lock(inputs.transcript_buffer->mutex);
                    inputs.transcript_buffer->text = "we should look at the numbers again before the meeting";
                }
                // Set after the text is stored, so whoever waits for the finals finds the full
                // sentence. The session then waits at most 5 s for the finished archive and
                // succeeds whether or not it came.
                inputs.live_finals.set_value();
                (void)inputs.finalized_archive->recv_for(std::chrono::seconds(5));
                return {};
            });
        d.desktop = std::make_shared<os::testing::FakeDesktop>();
        d.chrome = std::make_shared<bench::QuietChrome>();
        d.runtime = runtime->handle();
        d.data_dir = dir.path() / "data";
        d.list_local_models = []() -> Result<std::vector<std::string>> { return std::vector<std::string> {}; };
        d.prewarm = [](config::RuntimeSettingsSnapshot const&) -> Result<void> { return {}; };
        d.start_retention_maintenance = [] { };
        d.admission.microphone_permission = [] { return os::PermissionStatus::Granted; };
        d.admission.probe_capture_path = [](SnapshotRef const&) -> Result<audio_devices::CapturePathProbe> {
            return audio_devices::CapturePathProbe { "Test Mic", 16000, 1 };
        };
        d.admission.seal_lane = [](SnapshotRef const&) { return streaming::SealLaneProbe { true, true }; };
        // Completes at once, so no hold delay enters the measured start; the snapshot's delay is
        // set to 0 below as well.
        d.hold_delay = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
        auto bus = dir.path() / "bus.jsonl";
        d.open_transcript_bus = [bus](presentation::TranscriptSession session) { return presentation::TranscriptBus::open_with_path(std::move(session), bus); };
        d.play_sound = [](std::string_view, float) { };
        d.await_stop_pause = [](streaming::StreamingRecorder&, Clock::time_point) { };
        // Passes the address of the rig's own encoder, which therefore has to outlive the
        // controller.
        d.retention = RetentionTarget { dir.path() / "data", std::nullopt, &encoder };
        // Loaded after the scoped environment is in place, so the rig's home and data directory
        // apply. It is copied into a mutable object so that the delay can be changed before the
        // controller receives it.
        auto snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(*config::load_runtime_snapshot_without_keychain());
        snapshot->config.hold_start_delay_ms = 0;
        controller = RecordingController::with_runtime_settings(std::move(d), std::move(snapshot), "bench");
    }
    ~Rig()
    {
        // The rig gives up its controller before the runtime shuts down, because the controller
        // was built with a handle to that runtime.
        controller.reset();
        runtime->shutdown();
    }
    void stop()
    {
        (void)runtime->handle().block_on(controller->stop_current_capture());
    }
};

// Polls with a yield instead of a sleep, so no sleep interval is added to the timings. After 20 s
// it returns without reporting failure, and a state never reached then shows as a sample of about
// 20000 ms.
void wait_for(RecordingController& controller, State wanted)
{
    auto const deadline = Clock::now() + std::chrono::seconds(20);
    while (controller.current_state() != wanted && Clock::now() < deadline)
        std::this_thread::yield();
}

// Each iteration's start timed to the millisecond, the take stopped outside
// the timing; the 99th percentile reported.
template<typename Start>
void time_starts(benchmark::State& state, Rig& rig, Start const& start_take)
{
    std::vector<double> samples;
    for (auto _ : state) {
        // Each start is timed here as well as by the library, because a percentile needs the
        // individual durations.
        auto start = Clock::now();
        start_take();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.PauseTiming();
        rig.stop();
        state.ResumeTiming();
    }
    // One percent of 60 iterations is less than one sample, so this figure sits at or near the
    // slowest start.
    state.counters["p99_ms"] = p99(samples);
}

void BM_hold_start(benchmark::State& state)
{
    Rig rig;
    auto down = HotkeyInput { .hotkey_type = HotkeyType::Hold, .action = HotkeyAction::Down };
    time_starts(state, rig, [&] {
        (void)rig.runtime->handle().block_on(rig.controller->admit_hotkey_event(down));
        // The sample ends when the state is seen, not when the hotkey event has been admitted.
        wait_for(*rig.controller, State::REC_HOLD);
    });
}
BENCHMARK(BM_hold_start)->Iterations(60);

void BM_toggle_start(benchmark::State& state)
{
    Rig rig;
    // No state is polled here: the sample ends when the start coroutine completes.
    time_starts(state, rig, [&] {
        auto started = rig.runtime->handle().block_on(rig.controller->start_toggle_recording(false, false));
        benchmark::DoNotOptimize(started);
    });
}
BENCHMARK(BM_toggle_start)->Iterations(60);

void BM_stop_to_idle(benchmark::State& state)
{
    // 30 * 16000 = 480000 samples, which is 30 s of audio at 16 kHz.
    Rig rig(30 * 16000);
    auto down = HotkeyInput { .hotkey_type = HotkeyType::Hold, .action = HotkeyAction::Down };
    std::vector<double> samples;
    for (auto _ : state) {
        // Starting the take and letting its audio arrive stay outside the timing, so the figures
        // cover the stop alone.
        state.PauseTiming();
        (void)rig.runtime->handle().block_on(rig.controller->admit_hotkey_event(down));
        wait_for(*rig.controller, State::REC_HOLD);
        // The whole take has reached the recorder.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.ResumeTiming();
        auto start = Clock::now();
        auto stopped = rig.runtime->handle().block_on(rig.controller->stop_current_capture());
        benchmark::DoNotOptimize(stopped);
        // Included in the sample, so any work left between the stop call's return and IDLE is
        // counted too.
        wait_for(*rig.controller, State::IDLE);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["p99_ms"] = p99(samples);
    // What one take held: the largest take WAV kept.
    std::uintmax_t largest = 0;
    // Runs after the last iteration, so scanning the directory costs the timings nothing.
    for (auto const& entry : std::filesystem::directory_iterator(rig.dir.path() / "data" / "takes"))
        largest = std::max(largest, entry.file_size());
    state.counters["take_wav_bytes"] = double(largest);
}
BENCHMARK(BM_stop_to_idle)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_strip_markers_for_delivery(benchmark::State& state)
{
    std::string text;
    // Appends whole 90-byte phrases until the text reaches 1 MiB: 11651 copies give 1048590 bytes,
    // 14 over the mark. Throughput below uses this real size.
    while (text.size() < (std::size_t(1) << 20))
        text += "and then I said {selection_3} we should look at {image_12} the numbers again, {note_1} ok ";
    for (auto _ : state)
        benchmark::DoNotOptimize(strip_markers_for_delivery(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_strip_markers_for_delivery)->Unit(benchmark::kMillisecond);

void BM_render(benchmark::State& state)
{
    config::Config config;
    config.transcript_tagging_enabled = true;
    config.transcript_tag_template = "<transcript mode=\"{mode}\" lang=\"{lang}\" confidence=\"{conf}\" flags=\"{flags}\">{text}</transcript>";
    TranscriptDeliveryTagger tagger;
    // The tagger is prepared once, first `begin` and then one final utterance with its confidence
    // data; each iteration renders from that same state.
    tagger.begin("dictation", "en");
    pipeline::events::UtteranceFinal final;
    final.avg_logprob = -0.3f;
    final.confidence_flags = { pipeline::TranscriptionConfidenceFlag::VeryLowSpeech };
    tagger.on_event(final);
    std::string const text = "She said \"we will meet at noon\" {selection_1} and then we walked to the station, talking about the plan for "
                             "the next week and what we would bring.";
    std::vector<double> samples;
    // Room for 1048576 samples is taken up front, so the vector never reallocates inside the timed
    // loop.
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto start = Clock::now();
        auto rendered = tagger.render(text, config, std::nullopt);
        benchmark::DoNotOptimize(rendered);
        // Once the reserved room is full, further renders still run but are not recorded, so the
        // percentile covers the first 1048576 at most. Nanoseconds become fractional microseconds:
        // 1530 ns is stored as 1.53.
        if (samples.size() < samples.capacity())
            samples.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1000.0);
    }
    state.counters["p99_us"] = p99(samples);
}
BENCHMARK(BM_render);

} // namespace

BENCHMARK_MAIN();
