// One tray status update through a sink that keeps the snapshot (the bridge's
// forwarding is outside this library).
#include <benchmark/benchmark.h>

#include <palavo/os/tray_status.h>

#include <atomic>

using namespace palavo::os;

static void BM_tray_update_with_sink(benchmark::State& state)
{
    std::atomic<unsigned> seen { 0 };
    set_tray_status_sink(std::make_shared<std::function<void(TrayStatusSnapshot)> const>(
        [&seen](TrayStatusSnapshot s) { seen.fetch_add(static_cast<unsigned>(s.status), std::memory_order_relaxed); }));
    bool listening = false;
    for (auto _ : state) {
        update_tray_status(listening ? TrayStatus::Listening : TrayStatus::Thinking);
        listening = !listening;
    }
    set_tray_status_sink(nullptr);
    benchmark::DoNotOptimize(seen.load());
}
BENCHMARK(BM_tray_update_with_sink)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
