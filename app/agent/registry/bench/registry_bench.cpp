// Assembling the registry of a conversation: without MCP servers, with five
// stdio servers (the Python test server) against the slowest of them probed
// alone in the same run, and with one of five hanging until the probe limit.
//
// The five-server figure is read against BM_ProbeAlone's slowest row; the
// hanging case reports "left" = processes of the hung server still present
// after the registry returned (must be 0).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/mcp/mcp_tools.h>
#include <palavo/agent/registry/configured_registry.h>
#include <palavo/mcp/config_store.h>
#include <palavo/testing/programs.h>
#include <palavo/testing/temp_home.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int server_count = 5;

// A home with its data folder and, when given, an mcp.json of those servers.
struct Home : palavo::testing::TempHome {
    Home() { fs::create_directories(data); }

    void write_mcp_json(std::map<std::string, palavo::mcp::McpServerConfig> const& servers) const
    {
        Json list = Json::object();
        for (auto const& [name, server] : servers)
            list[name] = { { "command", server.command }, { "args", server.args } };
        std::ofstream(data / "mcp.json", std::ios::trunc) << Json { { "mcpServers", list } }.dump();
    }
};

std::string python() { return palavo::testing::find_program("python3"); }

// Server `i` of the five: the test server advertising i + 1 tools.
palavo::mcp::McpServerConfig server(int i, std::vector<std::string> extra = {})
{
    Json tools = Json::array();
    for (int t = 0; t <= i; ++t)
        tools.push_back({ { "name", fmt::format("tool_{}", t) }, { "description", "d" } });
    palavo::mcp::McpServerConfig config;
    config.command = python();
    config.args = { "-S", PALAVO_MCP_TEST_SERVER, "--tools", tools.dump() };
    config.args.insert(config.args.end(), extra.begin(), extra.end());
    return config;
}

std::map<std::string, palavo::mcp::McpServerConfig> five_servers()
{
    std::map<std::string, palavo::mcp::McpServerConfig> servers;
    for (int i = 0; i < server_count; ++i)
        servers[fmt::format("s{}", i)] = server(i);
    return servers;
}

bool have_python(benchmark::State& state)
{
    if (python().empty()) {
        state.SkipWithError("no python3 at a system location");
        return false;
    }
    return true;
}

void BM_ConfiguredRegistryNoServers(benchmark::State& state)
{
    Home home;
    for (auto _ : state) {
        auto registry = palavo::agent::tools::configured_registry();
        benchmark::DoNotOptimize(registry);
    }
}
BENCHMARK(BM_ConfiguredRegistryNoServers)->Unit(benchmark::kMillisecond);

// One server's discovery on its own (its own thread and runtime, as in the registry).
void BM_ProbeAlone(benchmark::State& state)
{
    if (!have_python(state))
        return;
    palavo::mcp::McpConfigFile file;
    file.servers["s"] = server(int(state.range(0)));
    for (auto _ : state) {
        auto discovery = palavo::agent::tools::discover_mcp_tools_blocking(file);
        if (!discovery || discovery->tools.size() != std::size_t(state.range(0) + 1))
            state.SkipWithError("probe failed");
        benchmark::DoNotOptimize(discovery);
    }
}
BENCHMARK(BM_ProbeAlone)->DenseRange(0, server_count - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfiguredRegistryFiveServers(benchmark::State& state)
{
    if (!have_python(state))
        return;
    Home home;
    home.write_mcp_json(five_servers());
    for (auto _ : state) {
        auto registry = palavo::agent::tools::configured_registry();
        // 26 native tools and 1 + 2 + 3 + 4 + 5 MCP tools.
        if (registry.registration_order().size() != 26 + 15)
            state.SkipWithError(fmt::format("{} tools", registry.registration_order().size()).c_str());
        benchmark::DoNotOptimize(registry);
    }
}
BENCHMARK(BM_ConfiguredRegistryFiveServers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four answering servers and one that never lists its tools: bounded by the
// 10 s probe limit, the hung child killed and reaped.
void BM_ConfiguredRegistryOneHanging(benchmark::State& state)
{
    if (!have_python(state))
        return;
    Home home;
    auto pidfile = home.base / "hang.pid";
    auto servers = five_servers();
    servers["s4"] = server(4, { "--hang", "--pidfile", pidfile.string() });
    home.write_mcp_json(servers);
    double left = 0;
    for (auto _ : state) {
        auto registry = palavo::agent::tools::configured_registry();
        if (registry.registration_order().size() != 26 + 10)
            state.SkipWithError(fmt::format("{} tools", registry.registration_order().size()).c_str());
        state.PauseTiming();
        std::ifstream in(pidfile);
        int pid = 0;
        in >> pid;
        if (pid > 0 && ::kill(pid, 0) == 0)
            ++left;
        fs::remove(pidfile);
        state.ResumeTiming();
    }
    state.counters["left"] = left;
}
BENCHMARK(BM_ConfiguredRegistryOneHanging)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
