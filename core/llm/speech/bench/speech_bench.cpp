// Cloud file transcription of a 20-minute 48 kHz take on both lanes, and how
// soon speech playback returns after `stop`.
//
// The take (Polish speech from espeak-ng with 1.3 s pauses, joined by sox) is
// made by external programs and the fake endpoint runs in a forked child, so
// the peak resident size reported (`peak_rss_mb`, from getrusage) is that of
// the transcription alone. Run one lane per process for a clean peak:
//   palavo_speech_bench --benchmark_filter=multipart
//   palavo_speech_bench --benchmark_filter=ndjson
//   palavo_speech_bench --benchmark_filter=stop
#include <palavo/audio/ducking.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/speech/cloud_transcription.h>
#include <palavo/speech/playback.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using namespace palavo;
using namespace palavo::llm;

namespace {

// The fake transcription endpoint in a child process: JSON text for uploads,
// an NDJSON final for ":stream" requests.
class EndpointChild {
public:
    EndpointChild()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            testing::LoopbackHttpServer server;
            server.set_handler([](testing::RecordedRequest const& request) {
                if (request.target.ends_with(":stream"))
                    return testing::Reply::sse({ "{\"type\":\"transcript.final\",\"text\":\"tekst\"}\n" });
                return testing::Reply::json(200, R"({"text":"tekst"})");
            });
            std::uint16_t port = server.port();
            [[maybe_unused]] auto written = ::write(fds[1], &port, sizeof port);
            ::close(fds[1]);
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        if (::read(fds[0], &m_port, sizeof m_port) != sizeof m_port)
            m_port = 0;
        ::close(fds[0]);
    }
    ~EndpointChild()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::uint16_t port() const { return m_port; }

private:
    pid_t m_pid { -1 };
    std::uint16_t m_port { 0 };
};

bool make_take(testing::TempDir const& dir)
{
    auto raw = (dir / "raw.wav").string();
    auto unit = (dir / "unit.wav").string();
    return testing::run_process({ "espeak-ng", "-v", "pl", "-w", raw, "Dzień dobry, to jest nagranie próbne do przepisania w chmurze." }).status == 0
        && testing::run_process({ "sox", raw, "-D", "-r", "48000", "-c", "1", "-b", "16", unit, "pad", "0", "1.3" }).status == 0
        && testing::run_process({ "sox", unit, "-t", "wavpcm", (dir / "take.wav").string(), "repeat", "400", "trim", "0", "1200" }).status == 0;
}

double peak_rss_mb()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void transcribe_take(benchmark::State& state, std::string const& path_suffix)
{
    testing::TempDir dir;
    if (!make_take(dir)) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    EndpointChild endpoint;
    if (endpoint.port() == 0) {
        state.SkipWithError("endpoint child");
        return;
    }
    speech::CloudTranscriptionDeps deps;
    deps.audio_root = dir.path();
    deps.env = [](std::string_view) { return std::optional<std::string>(); };
    deps.speech.env = deps.env;
    auto url = "http://127.0.0.1:" + std::to_string(endpoint.port()) + path_suffix;
    for (auto _ : state) {
        auto verdict = speech::transcribe_cloud_on_worker(deps, dir / "take.wav", url, "bench-key", "pl");
        if (!verdict) {
            state.SkipWithError(verdict.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(verdict->text);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["take_mb"] = static_cast<double>(std::filesystem::file_size(dir / "take.wav")) / 1048576.0;
}

void multipart_20min_48k(benchmark::State& state) { transcribe_take(state, "/v1/audio/transcriptions"); }
void ndjson_20min_48k(benchmark::State& state) { transcribe_take(state, "/v1/transcribe:stream"); }

// From `stop` to the return of `play`, with a 20 s clip sounding on a null
// device pulled in real time in 10 ms buffers.
void stop_latency(benchmark::State& state)
{
    using namespace audio_devices;
    std::vector<float> clip(48000 * 20, 0.25f);
    for (auto _ : state) {
        auto device = std::make_shared<NullOutputDevice>(StreamConfig { .sample_rate = 48000, .channels = 2, .buffer_frames = 480, .format = SampleFormat::f32 }, 1.0);
        speech::playback::PlayOptions options;
        options.host = std::make_shared<VirtualHost>(VirtualHost::Devices { .default_output = device });
        audio::SpeechDuck duck { [] { return std::uint64_t(0); } };
        options.duck = &duck;
        auto generation = speech::playback::begin();
        auto played = std::async(std::launch::async, [&] { return speech::playback::play(clip, 48000, generation, options); });
        while (device->frames_rendered() < 4800)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto start = std::chrono::steady_clock::now();
        speech::playback::stop();
        auto result = played.get();
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result || *result) {
            state.SkipWithError("playback did not stop");
            return;
        }
        state.SetIterationTime(elapsed);
    }
}

} // namespace

BENCHMARK(multipart_20min_48k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ndjson_20min_48k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(stop_latency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

BENCHMARK_MAIN();
