// One quality-loop iteration against the batch report it runs: the built
// program on the same twenty WAV and reference pairs with the stand-in
// speech bridge, `palavo report` and `palavo daemon` (which adds the
// comparison with the previous run, the tuning steps and the history line).
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using palavo::testing::TempDir;

constexpr char const* ready_probe
    = R"({"ok":true,"locale_supported":true,"locale_installed":true,"backend":"sf_speech_recognizer","speech_auth":"authorized"})";

std::string binary(char const* name) { return (palavo::testing::binary_dir() / "bin" / name).string(); }

void run_command(benchmark::State& state, char const* command)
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
    for (int i = 0; i < 20; ++i) {
        fs::copy_file(*jfk, day / fmt::format("take{:02}.wav", i));
        palavo::testing::write_file(day / fmt::format("take{:02}.txt", i), "And so my fellow Amerikans ask not what");
    }
    int run = 0;
    for (auto _ : state) {
        auto out = data / "reports" / fmt::format("run-{}", run++);
        auto result = palavo::testing::run_process({ binary("palavo"), command, "--skip-cloud", "--skip-formatting", "--limit", "0", "--out",
                                                       out.string() },
            {},
            { "PALAVO_DATA_DIR=" + data.path().string(), "TMPDIR=" + tmp.path().string(),
                "PALAVO_APPLE_STT_BRIDGE=" + binary("palavo_fake_stt_bridge"), "PALAVO_APPLE_STT_LOCALE=en-US",
                "PALAVO_APPLE_STT_LIVE_MODE=wav", "PALAVO_FAKE_BRIDGE_MODE=reply", std::string("PALAVO_FAKE_BRIDGE_PROBE=") + ready_probe + "\n",
                R"(PALAVO_FAKE_BRIDGE_REPLY={"ok":true,"backend":"sf_speech_recognizer","text":"And so my fellow Americans ask not"})"
                "\n",
                "STT_FILE_ENDPOINT", "STT_FILE_API_KEY", "QUALITY_DEBUG_MODE", "LOG_LEVEL", "SPDLOG_LEVEL", "OPENAI_API_KEY", "XAI_API_KEY" });
        if (result.status != 0) {
            state.SkipWithError(result.err.substr(0, 2000).c_str());
            return;
        }
    }
}

void BM_report_20(benchmark::State& state) { run_command(state, "report"); }
void BM_daemon_iteration_20(benchmark::State& state) { run_command(state, "daemon"); }
BENCHMARK(BM_report_20)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_daemon_iteration_20)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
