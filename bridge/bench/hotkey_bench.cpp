// The event forwarder and the tray publication: send-to-listener latency
// through a C listener table, throughput to a no-op listener, the sender's
// cost behind a slow listener, the parse and lowering of a transcript
// projection (against parsing the same text with nlohmann), and one tray
// publication without a listener; an injected ToggleNormal through the
// dispatcher to the shell's on_recording_preparing on the real controller
// (virtual microphone), each take stopped and settled before the next.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <palavo/os/testing/fake_desktop.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/testing.h>

#include "../tests/controller_deps.h"
#include "../tests/hotkeys/recording_listeners.h"
#include "bench_support.h"
#include "hotkeys/dispatch.h"
#include "hotkeys/event_forwarder.h"
#include "hotkeys/slots.h"
#include "hotkeys/tray.h"

namespace {

using namespace palavo;
using namespace palavo::bridge;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds the steady clock's tick count at the latest listener entry, written on the forwarder's
// side and read by the benchmark thread.
std::atomic<Clock::rep> entered { 0 };
std::atomic<std::uint64_t> levels { 0 };
std::atomic<int> listener_delay_us { 0 };

// Clone hands back the same number and free does nothing, so a handle owns nothing here and any
// value would do. The table has static storage, as its address is stored in a shared slot.
PalavoVTablePlTranscriptionListener const table {
    .free = [](std::uint64_t) {},
    .clone = [](std::uint64_t handle) { return handle; },
    .on_audio_level = [](std::uint64_t, float, void*, PalavoCallStatus*) {
        // Stamped before the optional delay, so a measured latency ends at the entry to the
        // listener and not at its return.
        entered.store(Clock::now().time_since_epoch().count());
        if (auto delay = listener_delay_us.load()) {
            auto until = Clock::now() + std::chrono::microseconds(delay);
            // Spins instead of sleeping, so the scheduler does not stretch a short delay.
            while (Clock::now() < until) { }
        }
        // Counted last. A thread that sees the new count also sees the entry time stored before
        // it, which lets wait_for guard the read of entered.
        levels.fetch_add(1);
    },
};

using bench::percentile;

// Declaration order matters: task is initialised from runtime, broadcast and slot, so it has to
// come after them. Destruction runs the other way and takes runtime last.
struct Forwarder {
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    ipc::IpcBroadcast broadcast = ipc::make_ipc_broadcast();
    std::shared_ptr<TranscriptionListenerSlot> slot = std::make_shared<TranscriptionListenerSlot>();
    runtime::Task<void> task;

    // The subscription is made on the constructing thread, as an argument to the forwarding
    // coroutine. Events sent once the constructor has returned therefore already have a
    // subscriber.
    Forwarder()
        : task(std::move(*runtime->handle().spawn(forward_controller_events(broadcast.subscribe(),
              [] { return std::optional(controller::State::IDLE); }, slot))))
    {
        // The table goes in before the callback that calls through it. The 1 is the handle, which
        // the table's functions ignore.
        transcription_listener_table().store(&table);
        slot->set(host_transcription_listener(std::make_shared<HostCallback<PalavoVTablePlTranscriptionListener>>(
            transcription_listener_table(), 1)));
    }
    ~Forwarder()
    {
        // The forwarding task is aborted and the runtime stopped before the members it uses are
        // destroyed.
        task.abort();
        runtime->shutdown();
    }
    // The count is a total for the whole process, since levels is not reset between benchmarks.
    // Callers read levels first and add what they expect: with 5000 already seen, one more event
    // means waiting for 5001.
    void wait_for(std::uint64_t count)
    {
        while (levels.load() < count)
            std::this_thread::yield();
    }
};

void BM_send_to_listener_entry(benchmark::State& state)
{
    Forwarder f;
    std::vector<double> samples;
    for (auto _ : state) {
        auto before = levels.load();
        auto sent = Clock::now();
        f.broadcast.send(ipc::IpcEvent::now(ipc::kinds::AudioLevel { 0.5f }));
        f.wait_for(before + 1);
        // Turns the stored ticks back into a duration and subtracts the send time on the same
        // clock. Only one event is under way at a time, so entered belongs to the event just sent.
        auto us = std::chrono::duration<double, std::micro>(Clock::duration(entered.load()) - sent.time_since_epoch()).count();
        samples.push_back(us);
        // Manual time is given in seconds: 12 microseconds are passed as 0.000012. The wakeup of
        // this thread after the callback is thus left out of the result.
        state.SetIterationTime(us / 1e6);
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_send_to_listener_entry)->UseManualTime()->Iterations(5000);

void BM_events_per_second(benchmark::State& state)
{
    Forwarder f;
    constexpr int batch = 100;
    for (auto _ : state) {
        auto before = levels.load();
        for (int i = 0; i < batch; ++i)
            f.broadcast.send(ipc::IpcEvent::now(ipc::kinds::AudioLevel { 0.5f }));
        // Waiting for the full batch keeps the backlog at 100 events or fewer. The 2000 iterations
        // send 200,000 events in all.
        f.wait_for(before + batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_events_per_second)->Iterations(2000);

void BM_send_behind_slow_listener(benchmark::State& state)
{
    // 5000 microseconds are 5 ms per event. The loop does not wait for the listener, which would
    // need 10 s for all 2000 events, so the samples show whether its delay reaches the sender.
    listener_delay_us.store(5000);
    Forwarder f;
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        f.broadcast.send(ipc::IpcEvent::now(ipc::kinds::AudioLevel { 0.5f }));
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p99_us"] = percentile(samples, 0.99);
    // The delay is global and would slow the listener in later benchmarks if it stayed set.
    listener_delay_us.store(0);
}
BENCHMARK(BM_send_behind_slow_listener)->Iterations(2000);

std::string projection_json(std::size_t bytes)
{
    presentation::TranscriptBusEvidenceEvent row;
    row.session_id = "take-1";
    row.occurrence_session_id = "take-1";
    row.reducer_action = "apply_direct_transcript";
    row.emitted_at = "2026-01-02T03:04:05.678Z";
    std::string text;
    while (text.size() < bytes)
        text += "the quick brown fox jumps over the lazy dog ";
    // The phrase has 44 characters, so for 10,000 bytes it is repeated 228 times to 10,032 and
    // then cut. The JSON comes out longer than the text, and the throughput figures use the JSON's
    // size.
    row.rendered_text = text.substr(0, bytes);
    return row.to_json();
}

void BM_parse_and_lower_projection(benchmark::State& state)
{
    auto json = projection_json(std::size_t(state.range(0)));
    for (auto _ : state) {
        auto row = presentation::TranscriptBusEvidenceEvent::from_json(json);
        auto lowered = lower_transcript_projection(*row);
        benchmark::DoNotOptimize(lowered);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(json.size()));
}
BENCHMARK(BM_parse_and_lower_projection)->Arg(10'000)->Arg(1'000'000);

// Parses the same JSON as the 1,000,000 byte case above, without building an event or lowering it,
// as a yardstick for that case.
void BM_nlohmann_parse_projection(benchmark::State& state)
{
    auto json = projection_json(std::size_t(state.range(0)));
    for (auto _ : state) {
        auto value = nlohmann::json::parse(json);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(json.size()));
}
BENCHMARK(BM_nlohmann_parse_projection)->Arg(1'000'000);

void BM_tray_publication_without_listener(benchmark::State& state)
{
    shared_tray_status_listener().set(nullptr);
    bool flip = false;
    for (auto _ : state) {
        // Alternates the status, so each publication differs from the one before it.
        flip = !flip;
        publish_tray_status({ .status = flip ? os::TrayStatus::Listening : os::TrayStatus::Idle });
    }
}
BENCHMARK(BM_tray_publication_without_listener);

void BM_toggle_to_preparing(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv home { "HOME", (dir.path() / "home").string() };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    palavo::testing::ScopedEnv audio { "PALAVO_AUDIO_HOST", "virtual" };
    // When the sample recording is not found, the variable is set to an empty string.
    palavo::testing::ScopedEnv mic { "PALAVO_TEST_MIC_WAV", palavo::testing::shared_data("audio/jfk.wav").value_or("").string() };
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "data");
    auto desktop = std::make_shared<os::testing::FakeDesktop>();
    os::install_shared_desktop(desktop);
    set_controller_deps_factory([&] { return bridge::testing::controller_deps(desktop, nullptr, dir.path() / "data"); });
    auto listener = std::make_shared<palavo::bridge::testing::RecordingTranscriptionListener>();
    shared_listener()->set(listener);
    auto runtime = *runtime::ApplicationRuntime::global().handle();
    {
        // The inner block ends the sender's life before the listener is taken out and the runtime
        // shut down.
        auto [sender, receiver] = make_dispatch_channel();
        auto dispatcher = runtime.spawn(run_hotkey_dispatcher(std::move(receiver), shared_controller(), runtime));
        // The controller is built beforehand: its construction is the first gesture's, not the dispatch's.
        ensure_controller(*shared_controller(), runtime);
        std::vector<double> samples;
        std::size_t takes = 0;
        for (auto _ : state) {
            auto const sent = Clock::now();
            sender.send(HotkeyEvent { HotkeyEvent::ToggleNormal {} });
            // The listener counts callbacks over the whole run, so the third take waits for the
            // third "preparing". Leaving the loop is required after SkipWithError, which does not
            // stop it by itself.
            if (!listener->wait_for("preparing", ++takes)) {
                state.SkipWithError("no preparing callback");
                break;
            }
            samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            // The rest of the take is not timed: wait until recording has started, toggle again to
            // stop it, then wait for the stop.
            state.PauseTiming();
            listener->wait_for("started", takes);
            sender.send(HotkeyEvent { HotkeyEvent::ToggleNormal {} });
            listener->wait_for("stopped", takes);
            // The stopped callback alone does not show that the take has settled. The controller
            // must be idle and the capture owner cleared as well, or the next toggle could meet
            // the previous take. The wait is bounded at 60 s.
            auto const limit = Clock::now() + 60s;
            while (Clock::now() < limit && (current_controller()->current_state() != controller::State::IDLE || CAPTURE_OWNER.load()))
                std::this_thread::sleep_for(1ms);
            state.ResumeTiming();
        }
        state.counters["p50_ms"] = percentile(samples, 0.50);
        state.counters["p99_ms"] = percentile(samples, 0.99);
    }
    shared_listener()->set(nullptr);
    (void)runtime::ApplicationRuntime::global().shutdown();
}
BENCHMARK(BM_toggle_to_preparing)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
