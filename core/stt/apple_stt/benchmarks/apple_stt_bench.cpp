// Costs on the live path: sending one 40 ms capture tick to a live bridge, and
// rebuilding the live agent names from a full lease folder.
#include <palavo/apple_stt/leases.h>
#include <palavo/apple_stt/live_stream.h>
#include <palavo/testing/build_paths.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo::apple_stt;

struct ScratchDir {
    fs::path path { fs::temp_directory_path() / fmt::format("palavo-apple-bench-{}", ::getpid()) };
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() { fs::remove_all(path); }
};

void BM_WritePcmTick(benchmark::State& state)
{
    ScratchDir dir;
    ::setenv("PALAVO_APPLE_STT_BRIDGE", (fs::path(PALAVO_BINARY_DIR) / "bin" / "palavo_fake_stt_bridge").c_str(), 1);
    ::setenv("PALAVO_FAKE_BRIDGE_MODE", "stream", 1);
    ::setenv("PALAVO_DATA_DIR", dir.path.c_str(), 1);
    ::setenv("PALAVO_AGENT_BRIDGE_HOME", (dir.path / "agents").c_str(), 1);
    auto session = LiveStreamSession::open(std::nullopt, 16000);
    if (!session) {
        state.SkipWithError(session.error().to_string().c_str());
        return;
    }
    std::vector<float> tick(640, 0.125f); // 40 ms at 16 kHz
    for (auto _ : state) {
        if (!session->write_pcm(tick)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePcmTick);

// 64 lease files, the most a query reads, each padded to `range(0)` bytes;
// 1 MiB is `lease_size_limit`, the largest lease that is read.
void BM_ActiveNamesFullLeaseFolder(benchmark::State& state)
{
    ScratchDir dir;
    fs::create_directories(dir.path / "leases");
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < 64; ++i) {
        std::ofstream out(dir.path / "leases" / fmt::format("{:02}.json", i));
        auto body = fmt::format(R"({{"schema":"palavo.agent-bridge.lease.v1","name":"agent{}","active":true,"heartbeat_unix":{},"padding":")",
            char('a' + i % 26), now);
        out << body << std::string(std::size_t(state.range(0)) - body.size() - 2, ' ') << "\"}";
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(active_names_at(dir.path, now));
    state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_ActiveNamesFullLeaseFolder)->Arg(4096)->Arg(palavo::apple_stt::lease_size_limit)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
