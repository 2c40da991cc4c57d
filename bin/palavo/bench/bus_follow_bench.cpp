// Following and maintaining the bus on the real objects, beside the peers
// each is measured against, one after the other in one process:
// - live_latency: a row appended to the bus until `palavo transcribe live
//   --json` printed its projection (p99 over the iterations);
// - live_drain_1gib: the follower reading a 1 GiB backlog beside a bare
//   `BusLines` pass over the same bus;
// - transcribe_last: the last transcript of a 64 MiB and a 1 GiB bus;
// - bus_status, bus_compact (a dry run: the rewrite itself is the staging)
//   beside an 8 KiB line scan of the file;
// - prepare_migration beside `sha256sum` of the source, and its resume.
// Large files go to $PALAVO_BENCH_DIR (else the temp folder); a folder
// without room for them skips with a message.
#include <palavo/base/child.h>
#include <palavo/base/fd.h>
#include <palavo/cli/bus.h>
#include <palavo/cli/follow.h>
#include <palavo/presentation/bus_migration.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/testing/testing.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace palavo;

fs::path bench_dir()
{
    if (char const* dir = std::getenv("PALAVO_BENCH_DIR"); dir && *dir)
        return dir;
    return fs::temp_directory_path();
}

bool room_for(fs::path const& dir, std::uint64_t bytes)
{
    struct statvfs st {};
    return ::statvfs(dir.c_str(), &st) == 0 && std::uint64_t(st.f_bavail) * st.f_frsize > bytes * 2 + (std::uint64_t(1) << 30);
}

std::string evidence(std::uint64_t sequence, std::uint64_t revision, std::string const& at)
{
    return fmt::format(R"({{"schema":"palavo.transcript-evidence.v1","sequence":{},"session_id":"bench-session",)"
                       R"("reducer_revision":{},"reducer_action":"apply_direct_transcript","occurrence_session_id":)"
                       R"("bench-session","capture_epoch":1,"sample_start":0,"sample_end":1600,"document_index":0,)"
                       R"("emitted_at":"{}","rendered_text":"{}"}})",
        sequence, revision, at, std::string(800, 'w'));
}

// A bus of about `bytes`: 1 KB evidence rows (the first half dated long ago),
// ending in a delivery row with a sealed text. Made once per size.
fs::path bus_of(std::uint64_t bytes)
{
    auto const path = bench_dir() / fmt::format("palavo-bench-bus-{}.jsonl", bytes);
    if (fs::exists(path) && fs::file_size(path) >= bytes)
        return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t written = 0;
    std::uint64_t sequence = 1;
    std::string block;
    while (written < bytes) {
        auto const at = written < bytes / 2 ? "2020-01-01T00:00:00.000000Z" : "2999-01-01T00:00:00.000000Z";
        block += evidence(sequence, sequence, at) + "\n";
        ++sequence;
        if (block.size() > (1 << 20)) {
            out << block;
            written += block.size();
            block.clear();
        }
    }
    out << block
        << R"({"schema":"palavo.transcript.v1","sequence":1,"session_id":"bench-last","status":"transcript_sealed","text":"the end"})"
        << "\n";
    return path;
}

std::uint64_t line_scan(fs::path const& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buffer(8192);
    std::uint64_t lines = 0;
    for (;;) {
        auto got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got <= 0)
            break;
        lines += std::uint64_t(std::count(buffer.data(), buffer.data() + got, '\n'));
    }
    return lines;
}

void set_bytes(benchmark::State& state, std::uint64_t bytes)
{
    state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}

// The bus fixture of `state.range(0)` MiB; an empty path, the benchmark
// skipped, when PALAVO_BENCH_DIR has no room for `copies` of it.
fs::path bench_bus(benchmark::State& state, std::uint64_t copies = 1)
{
    std::uint64_t const bytes = std::uint64_t(state.range(0)) << 20;
    if (!room_for(bench_dir(), bytes * copies)) {
        state.SkipWithError("not enough room in PALAVO_BENCH_DIR for the bus fixture");
        return {};
    }
    return bus_of(bytes);
}

void BM_transcribe_last(benchmark::State& state)
{
    auto const bus = bench_bus(state);
    if (bus.empty())
        return;
    for (auto _ : state) {
        auto found = cli::find_last_transcript(bus);
        if (!found || !*found)
            state.SkipWithError("no transcript");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_transcribe_last)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_line_scan_8k(benchmark::State& state)
{
    auto const bus = bench_bus(state);
    if (bus.empty())
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(line_scan(bus));
    set_bytes(state, fs::file_size(bus));
}
BENCHMARK(BM_line_scan_8k)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// One report over a bus of `state.range(0)` MiB per iteration, with the
// bytes read and the resident memory it grew by.
template<typename Report>
void time_report(benchmark::State& state, Report report_of)
{
    auto const bus = bench_bus(state);
    if (bus.empty())
        return;
    testing::PeakMemory peak;
    for (auto _ : state) {
        auto report = report_of(bus);
        if (!report)
            state.SkipWithError(report.error().to_string().c_str());
    }
    set_bytes(state, fs::file_size(bus));
    state.counters["rss_growth_kib"] = double(peak.growth()) / 1024.0;
}

void BM_bus_status(benchmark::State& state)
{
    time_report(state, [](fs::path const& bus) { return cli::bus_status_report(bus, std::chrono::system_clock::now()); });
}
BENCHMARK(BM_bus_status)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_bus_compact_dry_run(benchmark::State& state)
{
    time_report(state, [](fs::path const& bus) { return cli::bus_compact(bus, cli::Compact { 14, true }); });
}
BENCHMARK(BM_bus_compact_dry_run)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_bus_lines(benchmark::State& state)
{
    auto const bus = bench_bus(state);
    if (bus.empty())
        return;
    for (auto _ : state) {
        auto reader = presentation::Reader::open(bus);
        presentation::BusLines lines(std::move(*reader));
        std::uint64_t count = 0;
        while (auto line = lines.next()) {
            if (!*line)
                break;
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    set_bytes(state, fs::file_size(bus));
}
BENCHMARK(BM_bus_lines)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_sha256sum(benchmark::State& state)
{
    auto const bus = bench_bus(state);
    if (bus.empty())
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(testing::run_process({ "sha256sum", bus.string() }).status);
    set_bytes(state, fs::file_size(bus));
}
BENCHMARK(BM_sha256sum)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_prepare_migration(benchmark::State& state)
{
    auto const bus = bench_bus(state, 2);
    if (bus.empty())
        return;
    auto const out = bench_dir() / "palavo-bench-migration";
    double resume_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        auto staged = presentation::migration::prepare({ .source = bus, .out = out, .stage = true });
        if (!staged) {
            state.SkipWithError(staged.error().to_string().c_str());
            break;
        }
        state.PauseTiming();
        auto const start = Clock::now();
        auto resumed = presentation::migration::prepare({ .source = bus, .out = out, .stage = true, .resume = true });
        resume_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!resumed)
            state.SkipWithError(resumed.error().to_string().c_str());
        state.ResumeTiming();
    }
    fs::remove_all(out);
    set_bytes(state, fs::file_size(bus));
    state.counters["resume_ms"] = resume_ms;
}
BENCHMARK(BM_prepare_migration)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(2);

// `palavo transcribe live --json` on `bus`; its standard output is read here.
struct LiveChild {
    pid_t pid { -1 };
    UniqueFd out;

    explicit LiveChild(fs::path const& bus)
    {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        out = UniqueFd(pipe_fds[0]);
        std::string const program = (testing::binary_dir() / "bin" / "palavo").string();
        std::string const env_bus = "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.string();
        char const* argv[] = { program.c_str(), "transcribe", "live", "--json", nullptr };
        char const* envp[] = { env_bus.c_str(), "PATH=/usr/bin:/bin", nullptr };
        UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        ChildFileActions actions({ { 0, 0 }, { pipe_fds[1], 1 }, { devnull.get(), 2 } });
        ChildSpawnAttributes attributes;
        ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), const_cast<char* const*>(argv),
            const_cast<char* const*>(envp));
        ::close(pipe_fds[1]);
    }
    ~LiveChild()
    {
        if (pid > 0) {
            ::kill(pid, SIGINT);
            (void)reap_child(pid);
        }
    }
    // Reads until `lines` line feeds arrived (or 60 s passed).
    bool read_lines(std::size_t lines, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        char buffer[65536];
        auto const deadline = Clock::now() + timeout;
        while (lines > 0 && Clock::now() < deadline) {
            pollfd fd { out.get(), POLLIN, 0 };
            if (::poll(&fd, 1, 1000) <= 0)
                continue;
            auto got = ::read(out.get(), buffer, sizeof buffer);
            if (got <= 0)
                return false;
            auto const seen = std::size_t(std::count(buffer, buffer + got, '\n'));
            lines -= std::min(lines, seen);
        }
        return lines == 0;
    }
};

void BM_live_latency(benchmark::State& state)
{
    testing::TempDir dir;
    auto const bus = dir / "bus.jsonl";
    testing::write_file(bus, "");
    LiveChild live(bus);
    // The follower is ready once it printed the projection of a row (one
    // appended before it opened the bus is not shown: it starts at the end).
    std::uint64_t sequence = 1;
    bool ready = false;
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
        std::ofstream(bus, std::ios::app) << evidence(sequence, sequence, "2999-01-01T00:00:00.000000Z") << "\n";
        ++sequence;
        ready = live.read_lines(1, std::chrono::seconds(3));
    }
    if (!ready) {
        state.SkipWithError("the follower did not start");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        auto const start = Clock::now();
        {
            std::ofstream out(bus, std::ios::app);
            out << evidence(sequence, sequence, "2999-01-01T00:00:00.000000Z") << "\n";
        }
        ++sequence;
        if (!live.read_lines(1)) {
            state.SkipWithError("no projection");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(samples);
    if (!samples.empty()) {
        state.counters["p50_ms"] = samples[samples.size() / 2];
        state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
}
BENCHMARK(BM_live_latency)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_live_drain(benchmark::State& state)
{
    auto const source = bench_bus(state, 2);
    if (source.empty())
        return;
    for (auto _ : state) {
        state.PauseTiming();
        auto const dir = bench_dir() / "palavo-bench-live";
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto const bus = dir / "bus.jsonl";
        LiveChild live(bus);
        // Started before the bus exists: it reads the whole file once linked in.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.ResumeTiming();
        fs::create_hard_link(source, bus);
        // One projection per evidence row, and the follower prints them all.
        auto const rows = line_scan(source) - 1;
        if (!live.read_lines(rows, std::chrono::seconds(900)))
            state.SkipWithError("the follower did not drain the bus");
        state.PauseTiming();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    set_bytes(state, fs::file_size(source));
}
BENCHMARK(BM_live_drain)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
