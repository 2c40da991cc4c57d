// What the archive helper's runner adds to the helper's own run: the same
// script started bare (spawn, wait, read) and through the runner (checks,
// process group, drained pipes, receipt parse and match).
#include <palavo/controller/agent_archive_helper.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace palavo;

// Both benchmarks build the same directory, script and request from this, so the difference
// between their times is what the runner adds.
struct Fixture {
    testing::TempDir dir;
    controller::AgentArchiveRequest request;
    Fixture()
    {
        request.channel = 3;
        request.provider = "codex";
        request.provider_session_id = "sess-42";
        request.lease_id = "lease-7";
        request.bus = dir.path() / "agent.jsonl";
        request.bridge_home = dir.path() / "bridge";
        request.executable = dir.path() / "helper.sh";
        // The receipt repeats the provider, session, lease, bus and channel of the request because
        // the runner matches them: change a field above and it must change here too. In the format
        // string {{ gives a single brace, and only the bus path is filled in.
        testing::write_file(request.executable,
            fmt::format("#!/bin/sh\nprintf '%s' '{{\"schema\":\"palavo.agent-archive.v1\",\"released\":true,\"provider\":\"codex\","
                        "\"provider_session_id\":\"sess-42\",\"lease_id\":\"lease-7\",\"bus\":\"{}\",\"channel\":\"3\"}}'\n",
                request.bus.string()));
        // The script is started by its path, which needs the execute bit.
        fs::permissions(request.executable, fs::perms::owner_all, fs::perm_options::replace);
    }
};

void helper_bare(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(testing::run_process({ f.request.executable.string() }).out);
}
// Most of the time passes in the child process, which the CPU column leaves out, so compare the
// wall-clock times.
BENCHMARK(helper_bare)->Unit(benchmark::kMillisecond);

void helper_archive(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) {
        auto receipt = controller::archive_agent_with_helper(f.request);
        // The return is needed because SkipWithError does not leave the loop by itself.
        if (!receipt) {
            state.SkipWithError(receipt.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(receipt->size());
    }
}
BENCHMARK(helper_archive)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
