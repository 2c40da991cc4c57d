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

namespace {

namespace fs = std::filesystem;
using palavo::testing::LoopbackHttpServer;
using palavo::testing::Reply;
using palavo::testing::TempDir;

constexpr char const* ready_probe
    = R"({"ok":true,"locale_supported":true,"locale_installed":true,"backend":"sf_speech_recognizer","speech_auth":"authorized"})";

std::string binary(char const* name) { return (palavo::testing::binary_dir() / "bin" / name).string(); }

void BM_report_cloud_50(benchmark::State& state)
{
    auto jfk = palavo::testing::shared_data("audio/jfk.wav");
    if (!jfk) {
        state.SkipWithError("reference audio jfk.wav missing");
        return;
    }
    TempDir data;
    TempDir tmp;
    auto day = data / "transcriptions" / "2026-01-17";
    fs::create_directories(day);
    for (int i = 0; i < 50; ++i) {
        fs::copy_file(*jfk, day / fmt::format("take{:02}.wav", i));
        palavo::testing::write_file(day / fmt::format("take{:02}.txt", i), "And so my fellow Americans ask not");
    }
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
    int run = 0;
    for (auto _ : state) {
        auto out = data / fmt::format("reports-{}-{}", concurrency, run++);
        auto result = palavo::testing::run_process(
            { binary("palavo"), "report", "--skip-formatting", "--limit", "0", "--cloud-concurrency", concurrency, "--out",
                out.string() },
            {},
            { "PALAVO_DATA_DIR=" + data.path().string(), "TMPDIR=" + tmp.path().string(),
                "PALAVO_APPLE_STT_BRIDGE=" + binary("palavo_fake_stt_bridge"), "PALAVO_APPLE_STT_LOCALE=en-US",
                "PALAVO_FAKE_BRIDGE_MODE=reply", std::string("PALAVO_FAKE_BRIDGE_PROBE=") + ready_probe + "\n",
                R"(PALAVO_FAKE_BRIDGE_REPLY={"ok":true,"backend":"sf_speech_recognizer","text":"And so my fellow Americans ask not"})"
                "\n",
                "STT_FILE_ENDPOINT=" + server.url("/v1/audio/transcriptions"), "STT_FILE_API_KEY=sk-bench-key",
                "QUALITY_DEBUG_MODE", "LOG_LEVEL", "SPDLOG_LEVEL", "OPENAI_API_KEY", "XAI_API_KEY" });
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
