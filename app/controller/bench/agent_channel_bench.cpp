// Agent channels on the real objects:
// - orphan_scan_1gib: the orphan scan of a 1 GiB bus (a sparse head, then
//   70 MiB of channel rows with one session left open); only its last 64 MiB
//   are read. Goal: ≤ 2 s.
// - guard_loop: one guard pass (the acknowledgement scan of a bridge home and
//   the auto-seal pass) with 3 channels open on the virtual "Test Mic";
//   reports the process CPU per pass and the share of a core at the guard's
//   500 ms pace. Goal: ≤ 1 %.
// - channel_open: a digit toggle until its channel is open, same rig; p99.
//   Goal: ≤ 150 ms.
// - channel_roster_states: the overlay roster with 10 open channels and 64
//   lease files (each live, with a frame pane, a terminal, a thread and an
//   unread delivery) and a binding of all ten digits. Goal: ≤ 20 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../../bench/bench_stats.h"
#include "../../bench/controller_rig.h"

#include <palavo/agent_channel/channels.h>
#include <palavo/agent_channel/roster.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/base/fs.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/testing/testing.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

using namespace palavo;
using namespace palavo::agent_channel;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A controller on the virtual microphone, with home, data, bridge and bus all in a temporary
// directory. Member order matters: the directory and the environment overrides are declared first,
// so they are in place before the controller is built and are undone only after it is gone.
struct ChannelRig {
    testing::TempDir dir;
    testing::ScopedEnv home_env { "HOME", dir.path().string() };
    testing::ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 3 }));
    std::shared_ptr<controller::RecordingController> controller;
    fs::path bridge = dir.path() / "bridge";
    fs::path bus = dir.path() / "bus.jsonl";

    ChannelRig()
    {
        // The lease directory starts out empty. The binding file names digits 1 to 3, the ones
        // that the benchmarks toggle.
        fs::create_directories(bridge / "leases");
        (void)write_json_atomic(binding_path(bridge), R"({"schema":"qm.agent-audience-binding.v1","bindings":{)"
                                                      R"("1":{"audience":"A","provider":"p","provider_session_id":"s1"},)"
                                                      R"("2":{"audience":"B","provider":"p","provider_session_id":"s2"},)"
                                                      R"("3":{"audience":"C","provider":"p","provider_session_id":"s3"}}})");
        controller::RecordingControllerDeps d;
        d.recorder_factory = controller::bench::test_mic_recorder(dir.path() / "data" / "takes", 160, audio_devices::VirtualPace {},
            [](streaming::LiveSessionInputs inputs) -> Result<void> {
                // The live session only drains its feed until the feed ends and transcribes
                // nothing, so no model's cost enters the figures.
                while (auto block = inputs.feed->recv()) { }
                return {};
            });
        d.desktop = std::make_shared<os::testing::FakeDesktop>();
        d.chrome = std::make_shared<controller::bench::QuietChrome>();
        d.runtime = runtime->handle();
        d.data_dir = dir.path() / "data";
        d.list_local_models = []() -> Result<std::vector<std::string>> { return std::vector<std::string> {}; };
        d.prewarm = [](config::RuntimeSettingsSnapshot const&) -> Result<void> { return {}; };
        d.start_retention_maintenance = [] { };
        d.play_sound = [](std::string_view, float) { };
        auto snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(*config::load_runtime_snapshot_without_keychain());
        controller = controller::RecordingController::with_runtime_settings(std::move(d), std::move(snapshot), "bench");
        // The channel table's own dependencies are replaced after the controller is built: the
        // paths lead into the temporary directory, and the listening, tray and badge calls do
        // nothing.
        auto& deps = table_of(*controller).deps;
        deps.bridge_home = [this] { return bridge; };
        deps.transcript_bus_path = [this] { return bus; };
        deps.set_agent_channels_listening = [](bool) { };
        deps.set_tray_listening = [] { };
        deps.flash_refused_badge = [](std::string) { };
    }
    // Closing the channels is a coroutine, so it has to run while the runtime still works. Only
    // then is the controller let go and the runtime stopped.
    ~ChannelRig()
    {
        (void)runtime->handle().block_on(close_agent_channels_for_dictation(controller));
        controller.reset();
        runtime->shutdown();
    }
    // Blocks until the coroutine is done, so a timing around it covers the whole open or close.
    // The first call for a digit opens its channel, the next one closes it.
    void toggle(std::uint32_t digit) { (void)runtime->handle().block_on(toggle_agent_channel(controller, digit)); }
};

// User plus system time of the whole process, with the runtime's threads included. A timeval of 1
// s and 500,000 µs gives 1000 + 500 = 1500 ms.
double process_cpu_ms()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](timeval t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_orphan_scan_1gib(benchmark::State& state)
{
    testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    std::uint64_t const total = std::uint64_t { 1 } << 30;
    // The head takes 1024 - 70 = 954 MiB. A scan of the last 64 MiB starts at about 960 MiB, so it
    // reads channel rows and stays clear of the sparse head.
    std::uint64_t const rows_bytes = std::uint64_t { 70 } << 20;
    {
        // The truncate only sets the length, so the head costs no write and reads as zeros. The
        // seek to the end then places the rows behind it.
        int fd = ::open(bus.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)::ftruncate(fd, off_t(total - rows_bytes));
        (void)::lseek(fd, 0, SEEK_END);
        presentation::agent_ack::ChannelSession session;
        session.opened_at = from_unix_ms(1'700'000'000'000);
        session.channel = "4";
        session.agent = "A";
        std::string block;
        std::uint64_t written = 0;
        for (std::uint64_t i = 0; written < rows_bytes; ++i) {
            session.session_id = "agent-channel-4-" + std::to_string(i);
            session.state = "open";
            block += presentation::agent_ack::channel_session_line(session, session.opened_at) + "\n";
            session.state = "sealed";
            block += presentation::agent_ack::channel_session_line(session, session.opened_at) + "\n";
            // Rows go out in writes of just over 1 MiB, and written grows only at such a write.
            // The loop can therefore end only right after one, with an empty block, and no row is
            // left over.
            if (block.size() > (1u << 20)) {
                (void)write_all(fd, block);
                written += block.size();
                block.clear();
            }
        }
        // This session gets no sealed row, unlike those above, which makes it the one orphan. It
        // is also the last row of the bus.
        session.session_id = "agent-channel-4-left-open";
        session.state = "open";
        block += presentation::agent_ack::channel_session_line(session, session.opened_at) + "\n";
        (void)write_all(fd, block);
        ::close(fd);
    }
    // Adds up over all iterations. The bus is not rebuilt between them, so each pass after the
    // first runs on what the one before left, with any seal it appended. The time passed in is 100
    // s after the opened_at of the rows.
    std::size_t sealed = 0;
    for (auto _ : state)
        sealed += seal_orphaned_sessions({ bus }, {}, orphan_tail_limit, from_unix_ms(1'700'000'100'000)).size();
    state.counters["sealed"] = double(sealed);
    // The bus's logical stream: the first seal's append may have rotated the file into a segment.
    auto reader = presentation::Reader::open(bus);
    // A value near 1 shows that the scan ran on a bus of the full size; 0 means that the bus could
    // not be opened.
    state.counters["bus_gib"] = reader ? double(reader->end()) / double(total) : 0.0;
}
BENCHMARK(BM_orphan_scan_1gib)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_guard_loop(benchmark::State& state)
{
    ChannelRig rig;
    // The channels are opened before the timed loop, so the passes pay for open channels but not
    // for opening them.
    for (std::uint32_t digit : { 1, 2, 3 })
        rig.toggle(digit);
    std::vector<double> cpu;
    for (auto _ : state) {
        // CPU time is used because the goal is a share of a core. It covers the whole process, so
        // whatever the runtime's threads do during the pass is counted too.
        auto const before = process_cpu_ms();
        auto counts = presentation::agent_ack::scan(rig.bridge, rig.bus);
        benchmark::DoNotOptimize(counts);
        (void)rig.runtime->handle().block_on(auto_seal_pass(rig.controller, rig.controller->now()));
        cpu.push_back(process_cpu_ms() - before);
    }
    double sum = 0;
    for (auto v : cpu)
        sum += v;
    double const per_pass = cpu.empty() ? 0.0 : sum / double(cpu.size());
    // Read after the loop, so a count below 3 shows that not all channels were open for the whole
    // run.
    state.counters["open_channels"] = double(rig.controller->deps().open_channel_count());
    state.counters["cpu_ms_per_pass"] = per_pass;
    // At one pass per 500 ms, 2 ms of CPU is 2 / 500 * 100 = 0.4 % of a core; the 1 % goal is
    // reached at 5 ms.
    state.counters["core_percent_at_500ms"] = per_pass / 500.0 * 100.0;
}
BENCHMARK(BM_guard_loop)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_channel_open(benchmark::State& state)
{
    ChannelRig rig;
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        rig.toggle(1);
        // Taken before the pause, so the cost of PauseTiming stays out of the sample. The second
        // toggle then leaves the digit closed, and the next iteration measures an open again.
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.PauseTiming();
        rig.toggle(1); // the close, with its stop grace
        state.ResumeTiming();
    }
    // With 20 samples p99 picks index 19 * 0.99 = 18.81, cut to 18. That is the second largest
    // sample, so a single outlier does not show here.
    state.counters["p99_ms"] = controller::bench::p99(samples);
}
BENCHMARK(BM_channel_open)->Iterations(20)->Unit(benchmark::kMillisecond);

// Fills the table and the lease files by hand instead of toggling channels, so no controller or
// audio takes part and the timed call is the roster alone.
void BM_channel_roster_states(benchmark::State& state)
{
    testing::TempDir dir;
    auto const home = dir.path() / "bridge";
    fs::create_directories(home / "leases");
    auto runtime = std::move(*runtime::Runtime::build({ .worker_threads = 1 }));
    auto table = make_channel_table();
    // A fixed time, 10 s after the heartbeat_unix of 1699999990 in the leases. They are equally
    // fresh in each run, whatever the real clock says.
    auto const now = from_unix_ms(1'700'000'000'000);
    std::string bindings;
    for (int i = 0; i < 64; ++i) {
        // The lease id comes from provider and session, and both the file name and the content
        // carry it. Sessions s0 to s9 belong to the ten channels opened below; the other 54 leases
        // have no open channel.
        auto const session = "s" + std::to_string(i);
        auto const id = lease_id_of("p", session);
        (void)write_json_atomic(home / "leases" / (id + ".json"),
            fmt::format(R"({{"schema":"palavo.agent-bridge.lease.v1","active":true,"heartbeat_unix":1699999990,"provider":"p",)"
                        R"("provider_session_id":"{}","lease_id":"{}","frame":{{"pane_id":{},"session":"w"}},)"
                        R"("terminal":{{"host_bundle_id":"com.example.term"}},"codex":{{"thread_id":"thread-{:04}","rollout":true}},)"
                        R"("pending":[{{"delivery_id":"d{}","kind":"seal","emitted_at":"2023-11-14T22:00:00Z"}}]}})",
                session, id, i, i, i));
    }
    for (std::uint8_t digit = 0; digit < 10; ++digit) {
        OpenAgentChannel channel;
        channel.digit = digit;
        channel.audience = fmt::format("Agent {}", digit);
        channel.provider = "P";
        channel.provider_session_id = fmt::format("s{}", digit);
        channel.opened_at = now;
        channel.speech_clock->second.observe({ SpeechObservation::Kind::Silence, 7, 1, 10, 10, 1 }, now);
        table->open.emplace(digit, std::move(channel));
        // The comma goes before each entry except that of digit 0, which keeps the JSON valid. fmt
        // prints a std::uint8_t as a number, so the keys are "0" to "9".
        bindings += fmt::format(R"({}"{}":{{"audience":"A{}","provider":"p","provider_session_id":"s{}"}})", digit ? "," : "", digit, digit, digit);
    }
    (void)write_json_atomic(binding_path(home), R"({"schema":"qm.agent-audience-binding.v1","bindings":{)" + bindings + "}}");
    std::vector<double> samples;
    std::size_t alive = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto rows = runtime->handle().block_on(channel_roster_states_at(*table, { home, now, 5, false }));
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The answer has two layers that can be empty, and both are checked before the rows are
        // counted. Comparing with optional(true) leaves out followers whose state is unknown as
        // well as those known to be gone.
        if (rows && *rows)
            alive += std::size_t(std::ranges::count((**rows), std::optional(true), &ChannelHudState::follower_alive));
    }
    // Guards the meaning of the timing: if leases stop counting as live this average falls, and
    // the p99 then stands for a different case.
    state.counters["alive_rows_per_call"] = samples.empty() ? 0.0 : double(alive) / double(samples.size());
    state.counters["p99_ms"] = controller::bench::p99(samples);
}
BENCHMARK(BM_channel_roster_states)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
