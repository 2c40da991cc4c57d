// `palavo report` with cloud transcription as a user runs it: the built
// program on fifty WAV and reference pairs, the stand-in speech bridge, and a
// loopback cloud endpoint that takes two seconds over each upload. The same
// corpus at one, four and unbounded concurrent uploads.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <palavo/config/settings/user_settings.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include "bench_corpus.h"

namespace {

namespace fs = std::filesystem;
using palavo::testing::LoopbackHttpServer;
using palavo::testing::Reply;
using palavo::testing::TempDir;

using palavo::cli::bench::built_program;

void BM_report_cloud_50(benchmark::State& state)
{
    TempDir data;
    TempDir tmp;
    auto day = data / "transcriptions" / "2026-01-17";
    if (!palavo::cli::bench::write_takes(state, day, 50, "And so my fellow Americans ask not"))
        return;
    {
        palavo::testing::ScopedEnv env("PALAVO_DATA_DIR", data.path().string());
        palavo::config::UserSettings settings;
        settings.cloud_consent = "granted";
        if (!settings.save()) {
            state.SkipWithError("cannot record the cloud consent");
            return;
        }
    }
    LoopbackHttpServer server;
    server.set_handler([](palavo::testing::RecordedRequest const&) {
        Reply reply;
        reply.header("Content-Type", "application/json");
        reply.stall(std::chrono::seconds(2));
        reply.chunk(R"({"text":"and so my fellow americans"})");
        return reply;
    });
    auto const concurrency = std::to_string(state.range(0));
    auto env = palavo::cli::bench::stand_in_bridge_env("And so my fellow Americans ask not");
    env.insert(env.end(), { "PALAVO_DATA_DIR=" + data.path().string(), "TMPDIR=" + tmp.path().string(),
        "STT_FILE_ENDPOINT=" + server.url("/v1/audio/transcriptions"), "STT_FILE_API_KEY=sk-bench-key", "QUALITY_DEBUG_MODE", "LOG_LEVEL",
        "SPDLOG_LEVEL", "OPENAI_API_KEY", "XAI_API_KEY" });
    int run = 0;
    for (auto _ : state) {
        auto out = data / fmt::format("reports-{}-{}", concurrency, run++);
        auto result = palavo::testing::run_process(
            { built_program("palavo"), "report", "--skip-formatting", "--limit", "0", "--cloud-concurrency", concurrency, "--out",
                out.string() },
            {}, env);
        if (result.status != 0) {
            state.SkipWithError(result.err.substr(0, 2000).c_str());
            return;
        }
    }
    state.counters["uploads"] = double(server.request_count());
}
// 0 is no bound: every upload at once.
BENCHMARK(BM_report_cloud_50)->Arg(1)->Arg(4)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
