// One service pass over 1,000 active monitors against loading their store:
// every monitor due (each run observed, the pass written back), the steady
// state of a 15 s interval polled every 2 s (about one in seven due) and a
// pass with nothing due. The runs are real control-plane folders on disk.
#include <benchmark/benchmark.h>

#include <fstream>

#include <unistd.h>

#include <palavo/agent/run_monitor/run_monitor_service.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

namespace {

using namespace palavo;
using namespace palavo::agent;
using namespace palavo::agent::tools;
using namespace std::chrono_literals;

constexpr int monitor_count = 1000;

struct Fixture {
    // `due_every`: one record in that many is due at `now`; 0: none.
    explicit Fixture(int due_every)
    {
        std::vector<RunMonitorRecord> records;
        for (int i = 0; i < monitor_count; ++i) {
            auto run = fmt::format("work-{:04}", i);
            auto run_dir = root / "runtime_runs" / run;
            std::filesystem::create_directories(run_dir);
            std::ofstream(run_dir / "meta.json") << R"({"status":"running","transcript":"transcript.log"})";
            std::ofstream(run_dir / "transcript.log") << "step " << i << "\n";
            RunMonitorRecord record;
            record.monitor_id = "mon-" + uuid_v4();
            record.run_id = run;
            record.thread_store_id = fmt::format("t_{:04}", i);
            record.meta_path = run_dir / "meta.json";
            record.transcript_path = run_dir / "transcript.log";
            record.poll_interval_secs = monitor_poll_interval_secs;
            record.stale_after_secs = monitor_stale_after_secs;
            record.created_at = record.updated_at = now - 1min;
            bool due = due_every > 0 && i % due_every == 0;
            record.next_poll_at = due ? now - 1s : now + 1h;
            records.push_back(std::move(record));
        }
        if (auto saved = store.save(records); !saved)
            throw std::runtime_error(saved.error().to_string());
        std::filesystem::copy_file(store.path(), original);
        ::sync();
    }

    // Puts the store back as it was before the timed pass: a new link to a
    // copy already on disk, so the restore leaves no dirty data for the
    // pass's own flush to write.
    void restore() const
    {
        auto link = base / "restore.json";
        // Left over when the store already was that copy (nothing written):
        // renaming a link over itself leaves both names.
        std::filesystem::remove(link);
        std::filesystem::create_hard_link(original, link);
        std::filesystem::rename(link, store.path());
    }

    palavo::testing::TempDir dir;
    std::filesystem::path base = std::filesystem::canonical(dir.path());
    std::filesystem::path root = base / "cp";
    RunMonitorStore store = RunMonitorStore::create_in(base / "agent_monitors").value();
    ThreadDeliveryGateway gateway { ThreadStore::create_in(base / "threads").value() };
    SystemTime now = std::chrono::system_clock::now();
    std::filesystem::path original = base / "original.json";
};

void BM_LoadStore1000(benchmark::State& state)
{
    Fixture fixture(1);
    for (auto _ : state) {
        auto records = fixture.store.load();
        if (!records || records->size() != monitor_count)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_LoadStore1000)->Unit(benchmark::kMillisecond);

// The parts of a pass: one atomic rewrite of the store, every run observed.
void BM_SaveStore1000(benchmark::State& state)
{
    Fixture fixture(1);
    auto records = fixture.store.load().value();
    for (auto _ : state)
        if (!fixture.store.save(records))
            state.SkipWithError("save failed");
}
BENCHMARK(BM_SaveStore1000)->Unit(benchmark::kMillisecond);

void BM_Observe1000(benchmark::State& state)
{
    Fixture fixture(1);
    auto records = fixture.store.load().value();
    for (auto _ : state)
        for (auto const& record : records) {
            auto observation = observe_record(record, fixture.now);
            if (!observation)
                state.SkipWithError("observation failed");
            benchmark::DoNotOptimize(observation);
        }
}
BENCHMARK(BM_Observe1000)->Unit(benchmark::kMillisecond);

void tick(benchmark::State& state, int due_every, std::size_t expected_checked)
{
    Fixture fixture(due_every);
    for (auto _ : state) {
        state.PauseTiming();
        fixture.restore();
        state.ResumeTiming();
        auto counts = tick_all(fixture.store, fixture.gateway, fixture.now);
        if (!counts || counts->checked != expected_checked)
            state.SkipWithError(counts ? fmt::format("checked {}", counts->checked).c_str() : counts.error().to_string().c_str());
        benchmark::DoNotOptimize(counts);
    }
}

void BM_TickAll1000AllDue(benchmark::State& state) { tick(state, 1, monitor_count); }
BENCHMARK(BM_TickAll1000AllDue)->Unit(benchmark::kMillisecond);

void BM_TickAll1000OneInSevenDue(benchmark::State& state) { tick(state, 7, (monitor_count + 6) / 7); }
BENCHMARK(BM_TickAll1000OneInSevenDue)->Unit(benchmark::kMillisecond);

void BM_TickAll1000NoneDue(benchmark::State& state) { tick(state, 0, 0); }
BENCHMARK(BM_TickAll1000NoneDue)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
