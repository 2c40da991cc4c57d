// Agent event appends on the real objects, each beside its peer in the same
// process:
// - append_event: one reply row through the whole check and locked append,
//   beside two fsyncs of a small file (the append's own sync and the lease's
//   manifest are its floor); compare with `palavo --version` for the start-up;
// - capture_attachment_3x1gib: an attachment over three 1 GiB buses (each
//   searched in its last 64 MiB, once before and once under the locks),
//   beside reading 6 × 64 MiB raw, and the time the locks are held beside
//   three 64 MiB scans.
// Large files go to $PALAVO_BENCH_DIR (else the temp folder);
// $PALAVO_BENCH_BUS_MIB sets the bus size (default 1024).
#include <palavo/base/crypto.h>
#include <palavo/presentation/agent_events.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo;
using namespace palavo::presentation::agent_events;
using Clock = std::chrono::steady_clock;

fs::path bench_dir()
{
    if (char const* dir = std::getenv("PALAVO_BENCH_DIR"); dir && *dir)
        return dir;
    return fs::temp_directory_path();
}

std::uint64_t bus_mib()
{
    if (char const* text = std::getenv("PALAVO_BENCH_BUS_MIB"); text && *text)
        return std::strtoull(text, nullptr, 10);
    return 1024;
}

struct World {
    fs::path root = bench_dir() / fmt::format("palavo-agent-bench-{}", ::getpid());
    fs::path home = root / "home";
    fs::path bridge = root / "bridge";
    AgentEventContext context;

    World()
    {
        fs::create_directories(home);
        fs::create_directories(bridge / "leases");
        fs::create_directories(bridge / "buses");
        nlohmann::json lease { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", 1000.0 },
            { "provider", "claude" }, { "provider_session_id", "s1" }, { "lease_id", sha256_hex("claude s1").substr(0, 32) } };
        palavo::testing::write_file(bridge / "leases" / "l.json", lease.dump());
        context = { .now = [] { return 1010.0; }, .bridge_home = bridge, .transcript_bus = root / "none.jsonl", .home = home, .uid = ::getuid() };
        ::setenv("HOME", home.c_str(), 1);
    }
    ~World()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Row reply_row()
{
    return { { "schema", "palavo.agent-reply.v1" }, { "kind", "agent_reply" }, { "reply_id", "0123456789abcdef01234567" }, { "provider", "claude" },
        { "provider_session_id", "s1" }, { "lease_id", sha256_hex("claude s1").substr(0, 32) }, { "emitted_at", "2027-01-15T08:00:00Z" },
        { "text", "done" }, { "spoken", false }, { "association", "unsolicited" } };
}

void append_event(benchmark::State& state)
{
    World world;
    auto const bus = world.bridge / "buses" / "channel-1.jsonl";
    palavo::testing::write_file(bus, "");
    for (auto _ : state) {
        auto receipt = append_agent_event(bus, reply_row(), world.context);
        if (!receipt)
            state.SkipWithError(receipt.error().to_string().c_str());
    }
}
BENCHMARK(append_event)->Unit(benchmark::kMicrosecond)->Iterations(200);

void two_fsyncs(benchmark::State& state)
{
    World world;
    int fd = ::open((world.root / "f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            (void)!::write(fd, "x\n", 2);
            ::fsync(fd);
        }
    }
    ::close(fd);
}
BENCHMARK(two_fsyncs)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A bus of `mib` MiB of another session's rows, then the capture's rows.
void write_bus(fs::path const& path, std::uint64_t mib, std::string const& tail)
{
    std::ofstream out(path, std::ios::binary);
    std::string const filler = nlohmann::json { { "schema", "palavo.transcript-evidence.v1" }, { "session_id", "other" },
        { "rendered_text", std::string(900, 'w') } }.dump() + "\n";
    std::uint64_t written = 0;
    while (written + filler.size() + tail.size() < (mib << 20)) {
        out << filler;
        written += filler.size();
    }
    out << tail;
}

void capture_attachment_3x1gib(benchmark::State& state)
{
    World world;
    std::vector<fs::path> buses;
    nlohmann::json recipients = nlohmann::json::array();
    for (int i = 1; i <= 3; ++i) {
        buses.push_back(world.bridge / "buses" / fmt::format("channel-{}.jsonl", i));
        recipients.push_back({ { "bus", buses.back().string() } });
    }
    nlohmann::json const channel { { "schema", "palavo.channel-session.v1" }, { "session_id", "agent-channel-7" }, { "state", "open" } };
    nlohmann::json const evidence { { "schema", "palavo.transcript-evidence.v1" }, { "session_id", "agent-channel-7" }, { "capture_epoch", 7 },
        { "sequence", 3 }, { "audience", "claude" }, { "recipients", recipients } };
    auto const tail = channel.dump() + "\n" + evidence.dump() + "\n";
    for (auto const& bus : buses)
        write_bus(bus, bus_mib(), tail);
    std::string const photo(4096, 'p');
    palavo::testing::write_file(world.home / "photo.png", photo);
    int stage = 0;
    for (auto _ : state) {
        Row request { { "schema", "palavo.capture-attachment.v1" }, { "kind", "capture_attachment" },
            { "stage_id", fmt::format("{:024x}", ++stage) }, { "session_id", "agent-channel-7" }, { "capture_epoch", 7 }, { "source_sequence", 3 },
            { "emitted_at", "2027-01-15T08:00:00Z" },
            { "attachments",
                Row::array({ Row { { "path", (world.home / "photo.png").string() }, { "name", "photo.png" }, { "media_type", "image/png" },
                    { "bytes", photo.size() }, { "sha256", sha256_hex(photo) } } }) } };
        auto receipt = append_agent_event(buses[0], request, world.context);
        if (!receipt)
            state.SkipWithError(receipt.error().to_string().c_str());
    }
    // The peers on the same files: 6 × 64 MiB read raw, and the three scans
    // the locks are held over.
    // The bus rotates into a dated segment on its first managed append, so
    // the window is read through the bus's own stream.
    auto read_tail = [](fs::path const& path) {
        auto reader = presentation::Reader::open(path);
        if (!reader)
            return;
        auto const end = reader->end();
        (void)reader->seek(presentation::Reader::Whence::start, std::int64_t(end > (64u << 20) ? end - (64u << 20) : 0));
        std::vector<char> buffer(1 << 16);
        while (true) {
            auto n = reader->read(buffer);
            if (!n || *n == 0)
                break;
        }
    };
    auto const start = Clock::now();
    for (int round = 0; round < 2; ++round)
        for (auto const& bus : buses)
            read_tail(bus);
    auto const raw = std::chrono::duration<double>(Clock::now() - start).count();
    auto const scan_start = Clock::now();
    for (auto const& bus : buses)
        (void)capture_attachment_source(bus, "agent-channel-7", Row { { "stage_id", "x" } });
    auto const scans = std::chrono::duration<double>(Clock::now() - scan_start).count();
    state.counters["raw_6x64mib_s"] = raw;
    state.counters["three_scans_s"] = scans;
}
BENCHMARK(capture_attachment_3x1gib)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
