// One compaction of a 256 MiB plain bus (half its evidence rows aged) while
// a writer appends raw rows through the process's shared handle at 100 rows
// a second: the time the locks were held, the longest an append waited, and
// the growth of the resident high-water mark.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include <palavo/base/fs.h>
#include <palavo/presentation/bus_compaction.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_rows.h>

namespace {

namespace fs = std::filesystem;
namespace compaction = palavo::presentation::compaction;

// Both the row times and the compaction's clock derive from this instant, so the same rows count
// as aged whatever day the benchmark runs.
palavo::SystemTime const bench_now = palavo::from_unix_ms(1797500000000);

// The key includes its colon. Parsing skips the padding and stops at the unit, so "VmRSS:   1234
// kB" gives 1234; a key that is not found gives 0.
std::size_t status_kib(std::string_view key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key))
            return std::size_t(std::strtoull(line.c_str() + key.size(), nullptr, 10));
    return 0;
}

// Appends whole rows until `total` is reached, so the text may run over by part of a row; the
// extra reserve leaves room for that.
std::string bus_text(std::size_t total)
{
    std::string text;
    text.reserve(total + 4096);
    palavo::presentation::TranscriptBusEvidenceEvent row;
    row.rendered_text = std::string(700, 'w');
    row.label = "w";
    row.reducer_action = "apply_transcript_delta";
    for (std::uint64_t i = 0; text.size() < total; ++i) {
        // Rows in the first half of the bytes are 30 days old and the others one day, on either
        // side of the 14 days the run asks for.
        bool const old = text.size() < total / 2;
        // One hundred revisions to a session: row 250 is revision 51 of "take-2".
        row.session_id = "take-" + std::to_string(i / 100);
        row.occurrence_session_id = row.session_id;
        row.reducer_revision = i % 100 + 1;
        row.emitted_at = palavo::format_rfc3339_us(bench_now - std::chrono::hours(old ? 24 * 30 : 24));
        text += row.to_json();
        text += '\n';
    }
    return text;
}

void compaction_run(benchmark::State& state)
{
    std::string pattern = "/var/tmp/palavo-compaction-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no scratch directory");
        return;
    }
    // `mkdtemp` fills in the pattern in place, so the path is taken only after it succeeds.
    fs::path const root(pattern);
    auto const bus = root / "transcript-events.jsonl";
    auto const text = bus_text(std::size_t { 256 } << 20);
    // These are overwritten in each iteration, so the counters describe the last one.
    std::uint64_t locked_ms = 0, dropped = 0, appended = 0, present = 0;
    double max_stall_ms = 0, rss_growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration left a compacted bus here; each one must start from the full
        // text.
        fs::remove(bus);
        (void)palavo::write_new_file(bus, text, 0600);
        auto file = palavo::presentation::shared_bus_file(bus).value();
        std::atomic<bool> stop { false };
        std::atomic<std::uint64_t> rows { 0 };
        std::atomic<std::int64_t> stall_us { 0 };
        std::thread writer([&] {
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                auto const asked = std::chrono::steady_clock::now();
                {
                    // The wait is taken once the lock is held and before the write, so it covers
                    // only the mutex. The descriptor is also fetched under the lock, because the
                    // compaction swaps the file under this mutex.
                    std::scoped_lock lock(file->mutex);
                    auto const waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
                    // Only this thread stores the maximum, so a separate load and store lose
                    // nothing; the main thread reads it after the join.
                    stall_us = std::max<std::int64_t>(stall_us.load(), waited.count());
                    (void)palavo::write_all(file->fd.get(), "{\"raw\":\"appended while compacting\"}\n");
                }
                ++rows;
                // Advances from the last due time, not from now, so a 50 ms stall is followed by
                // about five rows in quick succession.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        // Writing 5 resets the peak resident size, which would otherwise still include building
        // the 256 MiB text.
        std::ofstream("/proc/self/clear_refs") << "5";
        auto const rss_before = status_kib("VmRSS:");
        state.ResumeTiming();
        // An "idle" trigger is limited to one attempt a day and would do nothing in the second
        // iteration.
        auto report = compaction::compact_bus_owned(bus, 14, "startup", { .clock = [] { return bench_now; } });
        state.PauseTiming();
        // Taken before the bus is read back below, which would raise the peak itself.
        rss_growth_kib = double(status_kib("VmHWM:")) - double(rss_before);
        stop = true;
        // Joined before the report is checked, since leaving the loop with a joinable thread would
        // terminate the process.
        writer.join();
        if (!report || !*report) {
            state.SkipWithError(report ? "nothing compacted" : report.error().to_string().c_str());
            break;
        }
        locked_ms = (*report)->locked_ms;
        dropped = (*report)->evidence_dropped;
        appended = rows.load();
        max_stall_ms = double(stall_us.load()) / 1000.0;
        auto after = palavo::read_file_bounded(bus, std::size_t { 512 } << 20).value();
        // Counts the writer's rows in the compacted bus. Equal `appended` and `appended_present`
        // counters mean that none was lost in the swap.
        present = 0;
        for (std::size_t at = after.find("appended while compacting"); at != std::string::npos;
             at = after.find("appended while compacting", at + 1))
            ++present;
        state.ResumeTiming();
    }
    state.counters["locked_ms"] = double(locked_ms);
    state.counters["max_append_stall_ms"] = max_stall_ms;
    state.counters["rss_growth_KiB"] = rss_growth_kib;
    state.counters["evidence_dropped"] = double(dropped);
    state.counters["appended"] = double(appended);
    state.counters["appended_present"] = double(present);
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(compaction_run)->Name("compaction")->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
