// One readiness assessment over a scripted provider: the classification's own
// cost (request assembly, event checks, the time limit's timer).
#include <benchmark/benchmark.h>

#include <palavo/agent/testing/scripted_provider.h>
#include <palavo/agent/vez/readiness.h>
#include <palavo/testing/run_awaitable.h>

namespace {

using namespace palavo::agent;

void BM_ReadinessOverScriptedProvider(benchmark::State& state)
{
    testing::ScriptedProvider provider;
    for (auto _ : state) {
        provider.script({ agent_event::TextDelta { "COM" }, agent_event::TextDelta { "PLETE" },
            agent_event::TextDone { "COMPLETE" }, agent_event::ResponseDone { std::nullopt, true } });
        auto decision = palavo::testing::run_awaitable(vez::assess_readiness(provider, "turn the lights off", StreamOptions {}));
        if (!decision || !*decision)
            state.SkipWithError("no decision");
        benchmark::DoNotOptimize(decision);
    }
}
BENCHMARK(BM_ReadinessOverScriptedProvider)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
