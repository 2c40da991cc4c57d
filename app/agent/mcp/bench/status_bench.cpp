// The status and readiness reports over 50 configured servers with evidence.
#include <benchmark/benchmark.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <palavo/agent/mcp/evidence.h>
#include <palavo/agent/mcp/readiness.h>
#include <palavo/testing/testing.h>

namespace {

using namespace palavo;
using namespace palavo::agent::tools;

struct Fixture {
    Fixture()
    {
        nlohmann::json servers = nlohmann::json::object();
        std::map<std::string, RuntimeEvidence> runtime;
        for (int i = 0; i < 50; ++i) {
            auto name = fmt::format("server-{:02}", i);
            servers[name] = { { "command", "srv" }, { "args", { std::to_string(i) } } };
            mcp::McpServerConfig config;
            config.command = "srv";
            config.args = { std::to_string(i) };
            runtime[name] = RuntimeEvidence { config, "S", server_evidence::Live { 3 }, 0 };
            if (i % 3 == 0)
                store.record_probe(name, config, mcp::McpProbeSummary { "S", {}, {}, 3 });
        }
        // The probes above took generations 1 to 17 (servers 0, 3 and so on up to 48), so this
        // batch gets 18. server_state sets aside a test that is not newer than the runtime entry,
        // so these probes leave a server with applicable runtime evidence in its registered state.
        store.record_runtime(runtime);
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before the benchmark loads it.
        std::ofstream(path) << nlohmann::json { { "mcpServers", servers } }.dump();
    }
    palavo::testing::TempDir dir;
    // Must stay declared after dir, because members are initialised in declaration order.
    std::filesystem::path path = dir.path() / "mcp.json";
    EvidenceStore store;
};

void BM_StatusAndReadiness50(benchmark::State& state)
{
    Fixture fixture;
    CoreReadiness core { "OpenAI", "KEY", true, { "~/.palavo" }, { "~/.palavo" }, 26 };
    for (auto _ : state) {
        // Each pass copies the evidence twice and loads mcp.json twice, once inside mcp_status_of
        // and once below.
        auto status = mcp_status_of(fixture.path, fixture.store.snapshot());
        auto loaded = mcp::McpConfigFile::load_optional(fixture.path);
        auto readiness = agentic_readiness_of(core, fixture.path.string(), loaded, fixture.store.snapshot());
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(readiness);
    }
}
BENCHMARK(BM_StatusAndReadiness50)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
