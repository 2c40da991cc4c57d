// Speed of the tool policy on the real objects: redaction of large argument
// objects, a decision with hot reload (settings and grants read per call), and
// the capability matrix.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/capability_matrix.h>
#include <palavo/agent/permission_policy.h>
#include <palavo/agent/redaction.h>
#include <palavo/agent/tool_grants.h>
#include <palavo/agent/tool_registry.h>

namespace {

using Json = nlohmann::json;
using namespace palavo::agent;

// About `bytes` of arguments, a third each of long strings, flag lists and header objects.
Json argument_object(std::size_t bytes)
{
    // Explicit arrays, so a part that gets no entries is written as [] and not null.
    Json strings = Json::array();
    Json flags = Json::array();
    Json headers = Json::array();
    std::size_t third = bytes / 3;
    // Each string has 4,019 characters and is counted as 4,096. For 1 MB a third is 349,525 bytes,
    // which gives 86 strings with the secret in the middle of each.
    for (std::size_t size = 0; size < third; size += 4096)
        strings.push_back(std::string(2000, 'a') + " --password secret " + std::string(2000, 'b'));
    // Cycles through four entries, so a key's value stands in the entry after its flag and not in
    // the same string. `size` advances by a nominal 24 per entry.
    for (std::size_t size = 0, i = 0; size < third; size += 24, ++i)
        flags.push_back(i % 4 == 0 ? "--api-key" : i % 4 == 1 ? "k3y-value" : i % 4 == 2 ? "-v" : "file.txt");
    for (std::size_t size = 0; size < third; size += 64)
        headers.push_back(Json { { "name", "Authorization" }, { "value", "Bearer abcdefghijklmnop" } });
    return Json { { "strings", strings }, { "argv", flags }, { "headers", headers } };
}

void BM_RedactedArguments(benchmark::State& state)
{
    auto megabytes = std::size_t(state.range(0));
    auto arguments = argument_object(megabytes << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(redacted_arguments(arguments));
    // Throughput is based on the requested size, not on the serialised length of the arguments.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(megabytes << 20));
}
BENCHMARK(BM_RedactedArguments)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_DecideWithHotReload(benchmark::State& state)
{
    // The process id keeps benchmark processes running at the same time out of each other's
    // directory.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("palavo-policy-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    ::setenv("PALAVO_DATA_DIR", dir.c_str(), 1);
    AgentPermissions policy;
    // 34 of the 100 rules deny: tool 9 becomes "server2:tool9" with Deny, tool 10 "server3:tool10"
    // with Ask. None of them names the tool registered below.
    for (int i = 0; i < 100; ++i)
        policy.tools[fmt::format("server{}:tool{}", i % 7, i)] = i % 3 == 0 ? PermissionLevel::Deny : PermissionLevel::Ask;
    // `SkipWithError` makes the timed loop run no passes but does not return, so the clean-up at
    // the end still happens.
    if (!AgentPermissions::save(policy))
        state.SkipWithError("cannot write settings");
    // Spreads the grants over five names, 20 tools each.
    for (int i = 0; i < 100; ++i)
        if (!tool_grants::grant(fmt::format("grants{}", i % 5), fmt::format("tool{}", i)))
            state.SkipWithError("cannot write grants");

    ToolRegistry registry;
    // Only decisions are timed, so the handler is a minimal coroutine that returns no content.
    auto handler = [](Json) -> boost::asio::awaitable<palavo::Result<std::vector<ToolResultContent>>> {
        co_return std::vector<ToolResultContent> {};
    };
    (void)registry.register_with_policy(ToolDefinition { "issue", "", "{}" }, handler,
        ToolPolicy { ToolOrigin::mcp("GitHub", "create_issue"), false, ToolRisk::Mutating });
    registry.enable_policy_hot_reload();
    // Parsed once, outside the timing. The path sits inside a longer sentence, not in a field of
    // its own.
    auto arguments = Json::parse(R"({"title":"x","body":"see /work/app/README.md","labels":["a","b"]})");
    for (auto _ : state)
        benchmark::DoNotOptimize(registry.decide_with_targets("issue", arguments, "c", "s", "t"));
    // The library may call this function several times while it settles on an iteration count, so
    // each call removes its files and the next starts afresh.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecideWithHotReload)->Unit(benchmark::kMicrosecond);

void BM_CapabilityMatrix(benchmark::State& state)
{
    // "/work/app/" and "/work/app" name the same directory, once with a trailing slash and once
    // without.
    ConnectorHealth health { { "/work/app/", "/work/lib" }, { "serena", "jetbrains" }, "/work/app", true, false };
    for (auto _ : state)
        benchmark::DoNotOptimize(capability_matrix(health));
}
BENCHMARK(BM_CapabilityMatrix)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
