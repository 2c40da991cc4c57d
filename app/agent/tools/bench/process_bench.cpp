// The process runner against a bare spawn: the cost of the checks, the
// capture and the guard on a program that does nothing, and how soon after
// its deadline a hung program's call returns.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tools/process.h>
#include <palavo/testing/testing.h>

extern char** environ;

namespace {

using namespace palavo::agent::tools;
namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Workspace {
    Workspace() { fs::create_directories(root / "proj"); }
    // The runner's options over this workspace: its one root, spills inside it.
    ProcessTools::Options options() const
    {
        ProcessTools::Options out;
        out.spill_dir = root / "spill";
        out.roots = [root = root] { return std::vector<fs::path> { root }; };
        return out;
    }
    palavo::testing::TempDir dir;
    fs::path root = fs::canonical(dir.path());
};

void BM_BareSpawnAndWait(benchmark::State& state)
{
    char const* argv[] = { "/bin/true", nullptr };
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            state.SkipWithError("spawn failed");
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMicrosecond);

void BM_RunProcessTrue(benchmark::State& state)
{
    Workspace workspace;
    auto options = workspace.options();
    ProcessTools tools(std::move(options));
    Json input { { "program", "/bin/true" }, { "cwd", (workspace.root / "proj").string() } };
    for (auto _ : state) {
        auto result = tools.run_process(input);
        if (!result)
            state.SkipWithError(result.error().message().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond);

// The time from the deadline to the error: a timeout of one 20 ms "second".
void BM_DeadlineToError(benchmark::State& state)
{
    Workspace workspace;
    auto options = workspace.options();
    options.second = std::chrono::milliseconds(20);
    ProcessTools tools(std::move(options));
    Json input { { "program", "/bin/sleep" }, { "args", { "5" } }, { "timeout_secs", 1 },
        { "cwd", (workspace.root / "proj").string() } };
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = tools.run_process(input);
        auto late = std::chrono::steady_clock::now() - start - std::chrono::milliseconds(20);
        if (result)
            state.SkipWithError("sleep finished before its deadline");
        state.SetIterationTime(std::chrono::duration<double>(late).count());
    }
}
BENCHMARK(BM_DeadlineToError)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
