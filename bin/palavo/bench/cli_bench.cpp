// Speed of `palavo transcribe` on the real objects: ten minutes of read speech
// through the windowed platform transcription (the scripted stand-in bridge
// answers each window), the inspection of an hour-long file beside a bare load
// and voice-activity pass of it, and lane rows appended to a bus of 1 GiB
// beside a bare write and fsync of the same bytes. Peers run in one process,
// one after the other. Last, the main job on the five recordings with the real
// bridge beside the bridge's own whole-file answers.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <palavo/apple_stt/apple_file.h>
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/audio/audio_file.h>
#include <palavo/cli/inspect.h>
#include <palavo/cli/transcribe.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>
#include <palavo/vad/extract.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using palavo::testing::run_process;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

constexpr char const* librivox = "/usr/share/pocketsphinx/test/data/librivox";
constexpr char const* ready_probe
    = R"({"ok":true,"locale_supported":true,"locale_installed":true,"backend":"sf_speech_recognizer","speech_auth":"authorized"})"
      "\n";
constexpr char const* window_reply = R"({"ok":true,"backend":"speech_transcriber","text":"a window of read speech"})"
                                     "\n";

std::string fake_bridge() { return (palavo::testing::binary_dir() / "bin" / "palavo_fake_stt_bridge").string(); }

// `seconds` of 16 kHz mono read speech: the five librivox recordings over and over.
bool read_speech(fs::path const& out, double seconds)
{
    std::vector<std::string> argv { "sox" };
    for (auto const& name : { "0870", "0880", "0890", "0920", "0930" })
        argv.push_back(fmt::format("{}/sense_and_sensibility_01_austen_64kb-{}.wav", librivox, name));
    auto joined = out.parent_path() / "joined.wav";
    argv.push_back(joined.string());
    if (run_process(argv).status != 0)
        return false;
    return run_process({ "sox", joined.string(), "-r", "16000", "-c", "1", "-b", "16", out.string(), "repeat", "400",
               "trim", "0", fmt::format("{}", seconds) })
               .status
        == 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The kernel's high-water mark of this process, in MiB.
double vm_hwm_mib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Ten minutes (and `extra` seconds) of read speech through the windowed
// platform transcription.
void apple_file_10min(benchmark::State& state, double extra)
{
    TempDir dir;
    auto audio = dir / "ten-minutes.wav";
    if (!read_speech(audio, 600 + extra)) {
        state.SkipWithError("sox or the librivox recordings missing");
        return;
    }
    ScopedEnv data("PALAVO_DATA_DIR", (dir / "data").string());
    ScopedEnv tmp("TMPDIR", dir.path().string());
    ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", fake_bridge());
    ScopedEnv mode("PALAVO_FAKE_BRIDGE_MODE", "reply");
    ScopedEnv probe("PALAVO_FAKE_BRIDGE_PROBE", ready_probe);
    ScopedEnv reply("PALAVO_FAKE_BRIDGE_REPLY", window_reply);
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en-US");
    // An empty script: every request falls through to the reply, and the
    // bridge counts the transcribe requests, one per window.
    auto script = dir / "script";
    std::ofstream(script).flush();
    ScopedEnv scripted("PALAVO_FAKE_BRIDGE_SCRIPT", script.string());

    // The bridge's own time: the same exchange with nothing of ours around it.
    auto const request = R"({"command":"transcribe","path":"/dev/null","locale":"en-US"})" "\n";
    int const bridge_runs = 20;
    auto bridge_start = Clock::now();
    for (int i = 0; i < bridge_runs; ++i)
        run_process({ fake_bridge() }, request, { "PALAVO_FAKE_BRIDGE_SCRIPT" });
    double const bridge_ms = seconds_since(bridge_start) * 1000.0 / bridge_runs;

    palavo::testing::PeakMemory peak;
    double wall = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto result = palavo::apple_stt::transcribe_file_with_backend(audio, "en");
        wall = seconds_since(start);
        if (!result) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(result->text);
    }
    std::size_t windows = 0;
    std::ifstream(script.string() + ".count") >> windows;
    double const pcm_mib = 600.0 * 16000 * sizeof(float) / (1 << 20);
    state.counters["windows"] = double(windows);
    state.counters["ms_per_window"] = windows ? wall * 1000.0 / double(windows) : 0;
    state.counters["bridge_ms_per_window"] = bridge_ms;
    state.counters["ours_ms_per_window"] = windows ? wall * 1000.0 / double(windows) - bridge_ms : 0;
    state.counters["peak_growth_mib"] = peak.available() ? double(peak.growth()) / (1 << 20) : -1;
    state.counters["vm_hwm_mib"] = vm_hwm_mib();
    state.counters["rss_goal_mib"] = 2.2 * pcm_mib + 32;
}

void BM_cli_apple_file_10min(benchmark::State& state) { apple_file_10min(state, 0); }
BENCHMARK(BM_cli_apple_file_10min)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A length that is not a whole number of half seconds, as most files' are not:
// the last block is short.
void BM_cli_apple_file_10min_short_last_block(benchmark::State& state) { apple_file_10min(state, 0.3); }
BENCHMARK(BM_cli_apple_file_10min_short_last_block)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct HourFile {
    TempDir dir;
    fs::path audio = dir / "hour.wav";
    bool ready = read_speech(audio, 3600);
};

HourFile& hour_file()
{
    static HourFile file;
    return file;
}

// The peer: one load of the file and one voice-activity pass over it.
void BM_cli_inspect_1h_peer_load_and_extract(benchmark::State& state)
{
    if (!hour_file().ready) {
        state.SkipWithError("sox or the librivox recordings missing");
        return;
    }
    for (auto _ : state) {
        auto audio = palavo::audio::load_audio_file(hour_file().audio, hour_file().dir.path());
        if (!audio) {
            state.SkipWithError(audio.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(palavo::vad::extract_speech(audio->samples, audio->sample_rate));
    }
}
BENCHMARK(BM_cli_inspect_1h_peer_load_and_extract)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The whole `--inspect` text of a verdict without voice-activity rows, its
// costliest case: the file decoded again and the Silero observer run over it.
void BM_cli_inspect_1h(benchmark::State& state)
{
    if (!hour_file().ready) {
        state.SkipWithError("sox or the librivox recordings missing");
        return;
    }
    palavo::pipeline::TranscriptionVerdict verdict;
    verdict.text = "an hour of read speech";
    for (auto _ : state)
        benchmark::DoNotOptimize(palavo::cli::inspection_text(hour_file().audio, verdict, 100));
}
BENCHMARK(BM_cli_inspect_1h)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A lane draft row of about a kilobyte.
std::string lane_row(std::size_t sequence)
{
    return fmt::format(R"({{"schema":"palavo.transcript.v1","sequence":{},"session_id":"0b1c2d3e-4f50-4617-8283-94a5b6c7d8e9",)"
                       R"("mode":"dictation","status":"utterance_draft","text":"{}","source":"cli_file_verdict"}})",
        sequence, std::string(900, 'w'));
}

struct LatencyRecorder {
    std::vector<double> micros;
    void add(Clock::time_point start) { micros.push_back(seconds_since(start) * 1e6); }
    void report(benchmark::State& state)
    {
        std::ranges::sort(micros);
        if (micros.empty())
            return;
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
};

// A bus already 1 GiB long, of whole rows: set up by a first append (a file
// from before the bus kept generations would be moved aside by it), then grown.
fs::path gigabyte_bus(fs::path const& dir)
{
    auto bus = dir / "transcript-events.jsonl";
    if (!palavo::cli::append_lane_row(bus, lane_row(0)))
        return {};
    std::string block;
    for (std::size_t i = 1; block.size() < (8u << 20); ++i)
        block += lane_row(i) + "\n";
    std::ofstream out(bus, std::ios::binary | std::ios::app);
    for (std::size_t written = 0; written < (1ull << 30); written += block.size())
        out.write(block.data(), std::streamsize(block.size()));
    return bus;
}

void BM_cli_lane_append(benchmark::State& state)
{
    TempDir dir;
    auto bus = gigabyte_bus(dir.path());
    if (bus.empty()) {
        state.SkipWithError("the bus cannot be set up");
        return;
    }
    LatencyRecorder latency;
    std::size_t sequence = 0;
    for (auto _ : state) {
        auto row = lane_row(++sequence);
        auto start = Clock::now();
        auto appended = palavo::cli::append_lane_row(bus, row);
        latency.add(start);
        if (!appended) {
            state.SkipWithError(appended.error().to_string().c_str());
            return;
        }
    }
    latency.report(state);
}
BENCHMARK(BM_cli_lane_append)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_cli_lane_append_peer_write_fsync(benchmark::State& state)
{
    TempDir dir;
    auto bus = gigabyte_bus(dir.path());
    int fd = ::open(bus.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    LatencyRecorder latency;
    std::size_t sequence = 0;
    for (auto _ : state) {
        auto row = lane_row(++sequence) + "\n";
        auto start = Clock::now();
        bool ok = ::write(fd, row.data(), row.size()) == ssize_t(row.size()) && ::fsync(fd) == 0;
        latency.add(start);
        if (!ok) {
            state.SkipWithError("write or fsync failed");
            break;
        }
    }
    ::close(fd);
    latency.report(state);
}
BENCHMARK(BM_cli_lane_append_peer_write_fsync)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string binary(char const* name) { return (palavo::testing::binary_dir() / "bin" / name).string(); }

// The main job as a user runs it: the program, five recordings, the real bridge.
void BM_cli_main_job_five_recordings(benchmark::State& state)
{
    auto all = palavo::testing::librivox_recordings();
    if (all.size() != 5) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    TempDir data;
    for (auto _ : state) {
        for (auto const& recording : all) {
            auto result = run_process({ binary("palavo"), "transcribe", "--apple", "--no-bus", "--no-truth", recording.path },
                {}, { "PALAVO_DATA_DIR=" + data.path().string(), "PALAVO_APPLE_STT_LOCALE=en-US",
                        "PALAVO_APPLE_STT_BRIDGE=" + binary("palavo-stt-bridge") });
            if (result.status != 0) {
                state.SkipWithError(result.err.c_str());
                return;
            }
        }
    }
}
BENCHMARK(BM_cli_main_job_five_recordings)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_cli_main_job_peer_bridge_whole_file(benchmark::State& state)
{
    auto all = palavo::testing::librivox_recordings();
    if (all.size() != 5) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", binary("palavo-stt-bridge"));
    for (auto _ : state) {
        for (auto const& recording : all) {
            palavo::apple_stt::BridgeRequest request { .command = "transcribe", .locale = "en-US",
                .audio_path = recording.path, .allow_download = false,
                .deadline_policy = palavo::apple_stt::AppleDeadlinePolicy::WholeFile };
            auto response = palavo::apple_stt::run_bridge_with_timeout(request, std::chrono::seconds(300));
            if (!response) {
                state.SkipWithError(response.error().error.to_string().c_str());
                return;
            }
        }
    }
}
BENCHMARK(BM_cli_main_job_peer_bridge_whole_file)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
