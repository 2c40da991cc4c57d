// A synthetic take through the presentation emitter: every occurrence is
// committed and sealed in the ledger and both events go through `on_event`,
// with the bus on tmpfs or on disk; per-event latency (p50, p99), events per
// second and the bus's bytes (each revision writes a row per entry, so the
// bytes grow with the square of the take). And the paint worker alone: 10,000
// Paint commands without a delta log, checked to land in order.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/light_plus/light_plus.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/testing/build_paths.h>

#include "../src/paint_worker.h"

namespace {

using namespace palavo;
using namespace palavo::presentation;
namespace ev = pipeline::events;
namespace fs = std::filesystem;
using ledger::testing::ScriptedWordAdmission;

// The one session id shared by the bus, the opened capture and every occurrence.
constexpr char take[] = "take-1";

// Makes a fresh directory under root and removes it with its contents on destruction, so that each
// iteration begins with an empty bus.
struct ScratchDir {
    fs::path path;
    explicit ScratchDir(fs::path const& root)
    {
        auto pattern = (root / "palavo-emitter-bench.XXXXXX").string();
        // mkdtemp writes the chosen suffix over the X's in place, which is why it needs the
        // string's mutable buffer.
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    ~ScratchDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// On Linux /dev/shm is held in memory, so comparing it with the build directory shows what the
// disk costs.
fs::path bench_root(bool tmpfs) { return tmpfs ? fs::path("/dev/shm") : fs::path(PALAVO_BINARY_DIR); }

// Sums every regular file below dir, not only the bus file, so anything written beside it counts
// as well. A directory that cannot be opened gives 0.
std::uint64_t bus_bytes(fs::path const& dir)
{
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (auto const& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.is_regular_file(ec))
            bytes += entry.file_size(ec);
    return bytes;
}

// Arguments: occurrences, file system (0 tmpfs, 1 disk).
void emitter_take(benchmark::State& state)
{
    auto const occurrences = static_cast<std::uint64_t>(state.range(0));
    bool const tmpfs = state.range(1) == 0;
    auto runtime = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    std::vector<double> latencies_ms;
    std::uint64_t bytes = 0;
    std::uint64_t events = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Declared first in the loop body so that it is destroyed last, after the bus and the
        // ledger made below.
        ScratchDir dir(bench_root(tmpfs));
        auto shared = std::make_shared<ledger::SharedLedger>(
            ledger::LedgerDeps { std::make_shared<ScriptedWordAdmission>(), nullptr, light_plus::apply_live_span, {} });
        auto bus = TranscriptBus::open_with_path({ take, std::nullopt, true, false, false, TranscriptMode::Dictation }, dir.path / "bus.jsonl");
        bus->publish_started();
        PresentationEmitter::Options options;
        options.bus = bus;
        options.ledger = shared;
        options.runtime = runtime->handle();
        options.projection_observer = [](TranscriptBusEvidenceEvent const& row) { benchmark::DoNotOptimize(row.sequence); };
        auto emitter = PresentationEmitter::create(std::move(options));
        emitter->on_capture_opened(take, 1);
        state.ResumeTiming();

        auto const started = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < occurrences; ++i) {
            // Occurrences are spaced so that they do not overlap: number 2 covers samples 32000 to
            // 40000 and number 3 starts at 48000.
            ledger::OccurrenceIdentity occurrence { take, 1, i * 16000, i * 16000 + 8000 };
            ledger::ObservationIdentity observation { ledger::ObservationProducer::Apple, 1, 0, occurrence };
            auto label = "word" + std::to_string(i);
            // The ledger steps that lead up to the commit run under one lock and before t0, so
            // their cost stays out of the latencies. The emitter gets the event only after the
            // lock is released.
            auto receipt = shared->with_lock([&](ledger::AcousticLedger& l) {
                l.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 });
                l.schedule_frontier(occurrence, { ledger::ObservationProducer::Apple });
                l.note_frontier_return(occurrence, ledger::ObservationProducer::Apple);
                return ScriptedWordAdmission::commit_label(l, observation, label);
            });
            auto t0 = std::chrono::steady_clock::now();
            emitter->on_event(ev::LedgerMutation { receipt, observation, label });
            auto t1 = std::chrono::steady_clock::now();
            // Sealing falls between t1 and t2 and is not part of either latency sample.
            auto sealed = shared->with_lock([&](ledger::AcousticLedger& l) { return l.seal(occurrence); });
            auto t2 = std::chrono::steady_clock::now();
            if (sealed)
                emitter->on_event(ev::LedgerSeal { *sealed });
            auto t3 = std::chrono::steady_clock::now();
            // Each occurrence adds two samples, the mutation event and the seal event, and both
            // percentiles are taken over the two kinds together.
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
            events += 2;
        }
        // on_event only queues paints for the worker, so the wait brings their handling into the
        // measured seconds and thus into events_per_s.
        emitter->wait_paint_published().get();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        // Read while timing is paused and before the directory goes away. It is assigned, not
        // added, so the counter describes a single take.
        bytes = bus_bytes(dir.path);
        // Tears the emitter down while the timer is paused.
        emitter.reset();
        state.ResumeTiming();
    }
    std::ranges::sort(latencies_ms);
    // Takes the sample at the rounded-down rank, without interpolation, and needs the sort above.
    // With 100 occurrences there are 200 samples, so p50 reads index 99 and p99 reads index 197.
    auto at = [&](double q) { return latencies_ms.empty() ? 0.0 : latencies_ms[std::size_t(q * double(latencies_ms.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["events_per_s"] = seconds > 0 ? double(events) / seconds : 0.0;
    state.counters["bus_bytes"] = double(bytes);
}
// The three tmpfs sizes show how cost grows with the length of the take, and the last pair repeats
// the largest one on disk. One iteration is enough, as each take already gives many latency
// samples.
BENCHMARK(emitter_take)
    ->Args({ 100, 0 })
    ->Args({ 300, 0 })
    ->Args({ 1000, 0 })
    ->Args({ 1000, 1 })
    ->ArgNames({ "occurrences", "disk" })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 10,000 Paint commands through the worker, then one Drain; the delta sink
// rebuilds the text, which must be the last command's.
void paint_worker(benchmark::State& state)
{
    auto runtime = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    constexpr int commands = 10000;
    std::vector<std::string> texts;
    // Built before the loop so that formatting the strings is not timed.
    for (int i = 0; i < commands; ++i)
        texts.push_back("paint " + std::to_string(i));
    for (auto _ : state) {
        auto queue = std::make_shared<EmitterCommandQueue>();
        // Shared with the delta sink, which holds its own reference and so keeps the text alive as
        // long as the worker has the sink.
        auto typed = std::make_shared<std::string>();
        auto gate = std::make_shared<std::pair<std::mutex, bool>>();
        gate->second = true;
        PaintWorkerState worker { std::nullopt, gate, [typed](pipeline::TranscriptDelta const& delta) { delta.apply_to(*typed); }, nullptr };
        auto task = runtime->handle().spawn(run_paint_worker(queue, std::move(worker)));
        for (auto const& text : texts)
            queue->send(EmitterCmd { EmitterCmd::Paint { text } });
        // The reply captures this promise by reference, so the get below must return before the
        // promise leaves scope.
        std::promise<bool> done;
        auto drained = done.get_future();
        queue->send(EmitterCmd { EmitterCmd::Drain { std::make_shared<DrainReply>([&done](bool ok) { done.set_value(ok); }) } });
        // Drain is answered after every earlier command, so by then the sink has applied all the
        // paints and the text can be compared here. A false answer means the worker went away
        // first, and the text is then not read.
        if (!drained.get() || *typed != texts.back())
            state.SkipWithError("paints out of order");
        queue->close();
        benchmark::DoNotOptimize(task);
    }
    // The rate divides the total over all iterations by the elapsed time: 3 iterations count as
    // 30,000 paints.
    state.counters["paints_per_s"] = benchmark::Counter(double(commands) * double(state.iterations()), benchmark::Counter::kIsRate);
}
// The paints are handled on the runtime's threads, so wall time is used; the CPU time of the
// benchmark thread would miss most of that work.
BENCHMARK(paint_worker)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
