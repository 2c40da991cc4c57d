// Costs of the settings surface on a private data folder: how soon a stopped
// spoken reply returns (during synthesis against a stalled loopback speech
// endpoint, during playback on the null output), the default-model download
// of a base-shape bundle from a loopback TLS server beside curl fetching the
// same files from it, how soon a cancelled download returns, reading the mode
// bindings and saving a note.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/speech/playback.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "bench_support.h"
#include "bundle_gen.h"
#include "settings/palavo_notes.h"
#include "settings/shortcut_bindings.h"
#include "settings/spoken_replies.h"
#include "settings/whisper_models.h"

// Measures stop, download, cancel, bindings and note operations, with file-level state tying the
// benchmarks together. private_home() redirects the process environment to one temporary folder
// and has to run before the code that reads it; bench_runtime() supplies the workers that
// asynchronous calls run on. SpeechBench and DownloadBench each start a loopback server, point
// global settings at it, and undo that in their destructors, so one must stay alive for as long as
// its calls run. The stop, download and cancel benchmarks report manual times, which keeps their
// setup and waiting out of the result.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pt = palavo::testing;
using namespace palavo;
using namespace palavo::bridge;
using Clock = std::chrono::steady_clock;

// The first call creates the folder and changes the environment; later calls return the same path.
// Benchmarks that don't otherwise need the path call it for this side effect alone.
fs::path const& private_home()
{
    static fs::path home = [] {
        auto dir = bench::make_private_home("palavo-settings-bench");
        ::setenv("PALAVO_MODELS_DIR", (dir / "data" / "models").c_str(), 1);
        ::setenv("PALAVO_HF_CACHE", (dir / "hub").c_str(), 1);
        ::setenv("PALAVO_NOTES_DIR", (dir / "notes").c_str(), 1);
        ::setenv("PALAVO_AUDIO_HOST", "virtual", 1);
        // Variables inherited from the user's shell could point model lookups at real caches or
        // models, so they are cleared before anything is measured.
        for (auto const* name : { "HUGGINGFACE_HUB_CACHE", "HF_HUB_CACHE", "HF_HOME", "HF_TOKEN", "LOCAL_MODEL", "PALAVO_MODEL_PATH" })
            ::unsetenv(name);
        fs::create_directories(dir / "data" / "models");
        return dir;
    }();
    return home;
}

// Created on first use and never deleted, so its workers aren't torn down during static
// destruction at exit. The lock path lies in the private folder, which keeps the bench off the
// lock of an installed application.
runtime::ApplicationRuntime& bench_runtime()
{
    static auto* runtime = new runtime::ApplicationRuntime(runtime::ApplicationRuntime::Options {
        .worker_count = 2, .install_lock_path = [] { return private_home() / "install.lock"; } });
    return *runtime;
}

using bench::percentile;

// --- spoken replies ---

struct SpeechBench {
    // The certificate also names api.openai.com, so a request addressed to that host can pass TLS
    // verification although its connection ends at this loopback server.
    pt::LoopbackHttpServer server { pt::LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.openai.com" } } };
    std::shared_ptr<config::MemoryCredentialStore> store = std::make_shared<config::MemoryCredentialStore>();
    std::unique_ptr<config::KeychainBundleService> keychain;
    std::shared_ptr<pt::LogCapture> log = pt::log_capture("debug");

    SpeechBench()
    {
        // Needed first: the environment must be in place before the services below are built.
        private_home();
        config::KeychainBundleService::Options options;
        options.store = store;
        options.service = [] { return std::string("com.tamberlin.palavo.bench"); };
        options.disabled = [] { return false; };
        keychain = std::make_unique<config::KeychainBundleService>(std::move(options));
        (void)keychain->save_key("LLM_OPENAI_API_KEY", "sk-BENCH");
        llm::speech::SpeechDeps deps;
        // A borrowed pointer: the global speech settings refer to this object's keychain from here
        // on. The destructor has to clear them before the member is destroyed.
        deps.accounts.keychain = keychain.get();
        // Answers every lookup with nothing, so a key in the developer's environment can't replace
        // the one saved above.
        deps.accounts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        deps.accounts.settings_client_id = [](auto const&) { return std::optional<std::string>(); };
        deps.env = deps.accounts.env;
        deps.cache_dir = private_home() / "tts";
        deps.http.test.connect_to_loopback_port = server.port();
        deps.http.test.extra_ca_file = server.ca_file();
        set_speech_test_deps(std::move(deps));
    }
    // The body runs before any member is destroyed, so the server and keychain still exist while
    // the global settings are being reset.
    ~SpeechBench()
    {
        server.release();
        set_speech_test_deps(std::nullopt);
    }
    auto speak(std::string text)
    {
        // The generation is taken on the calling thread before the task is spawned, so its place
        // in the order of replies doesn't depend on when a worker gets to run.
        auto generation = llm::speech::playback::begin();
        return bench_runtime().spawn(speak_text(std::move(text), generation)).value();
    }
};

// Stops the reply and waits for its result; the milliseconds in between.
double stop_and_join(benchmark::State& state, runtime::AbortOnDropTask<PlResult<PlSpeechResult>>& task)
{
    // The clock starts before the stop call, so the figure covers the call itself as well as the
    // wait for the task to return.
    auto start = Clock::now();
    stop_speaking();
    auto result = task.join_blocking();
    auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The library expects seconds: an elapsed 2.5 ms is reported as 0.0025.
    state.SetIterationTime(elapsed / 1000);
    // Three things must hold: the join worked, the reply returned no error, and its outcome is
    // "stopped". A reply that ended by itself would otherwise pass for a quick stop.
    if (!result || !*result || (*result)->outcome != "stopped")
        state.SkipWithError("reply did not stop");
    return elapsed;
}

void BM_StopDuringSynthesis(benchmark::State& state)
{
    SpeechBench bench;
    // The endpoint takes the request and sends no answer, so synthesis is still pending when the
    // stop arrives.
    bench.server.set_handler([](pt::RecordedRequest const&) { return pt::Reply::silent(); });
    std::vector<double> ms;
    for (auto _ : state) {
        auto requests = bench.server.request_count();
        // The count makes each round's text different from the last, so no round repeats words
        // already spoken.
        auto task = bench.speak("stall " + std::to_string(requests));
        // Waits until the server has received this round's request; stopping earlier would measure
        // a task that hadn't reached the network.
        bench.server.wait_for_requests(requests + 1);
        ms.push_back(stop_and_join(state, task));
    }
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_StopDuringSynthesis)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_StopDuringPlayback(benchmark::State& state)
{
    SpeechBench bench;
    bench.server.set_handler([](pt::RecordedRequest const&) {
        // 960,000 bytes of constant non-zero audio, enough for the clip to be still playing when
        // the stop comes.
        return pt::Reply::text(200, std::string(24000 * 2 * 20, '\x01'), "application/octet-stream");
    });
    std::vector<double> ms;
    for (auto _ : state) {
        // Read before the reply starts. Taken afterwards, it could already include this round's
        // log line, and the loop below would wait for one more that never comes.
        auto playing = bench.log->count("speech reply playing");
        auto task = bench.speak("long reply");
        while (bench.log->count("speech reply playing") == playing)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // well into the clip
        ms.push_back(stop_and_join(state, task));
    }
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_StopDuringPlayback)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// --- downloads ---

std::vector<std::string> const bundle_files { "config.json", "tokenizer.json", "mel_filters.npz", "weights.safetensors" };

struct DownloadBench {
    pt::TempDir source;
    pt::LoopbackHttpServer server { pt::LoopbackHttpServer::Options { true, {} } };
    // Has to name the folder the downloader writes to under PALAVO_MODELS_DIR, because removing it
    // is what forces a full download each time.
    fs::path target = private_home() / "data" / "models" / "whisper-large-v3-turbo";
    std::uint64_t bytes { 0 };

    DownloadBench()
    {
        whisper::bundle_gen::Options options;
        options.arch = whisper::bundle_gen::base_architecture();
        options.weights_name = "weights.safetensors";
        (void)whisper::bundle_gen::write_random_bundle(source.path(), options);
        // The total size of the four files, used later to turn times into rates.
        for (auto const& file : bundle_files)
            bytes += fs::file_size(source.path() / file);
        server.set_handler([dir = source.path()](pt::RecordedRequest const& request) {
            // Matches on the last path component only, so the differing repository prefixes are
            // all served from one flat folder. Any other target gets a 404.
            for (auto const& file : bundle_files)
                if (request.target.ends_with("/" + file))
                    return pt::Reply::text(200, pt::read_file(dir / file), "application/octet-stream");
            return pt::Reply::text(404, "not found");
        });
        auto base = server.url("");
        set_whisper_download_sources(models::DownloadSources { base, base, server.ca_file() });
    }
    // Clears the global sources while the server member they point to is still alive.
    ~DownloadBench() { set_whisper_download_sources(std::nullopt); }
    std::vector<std::string> urls() const
    {
        std::vector<std::string> out;
        for (auto const& file : bundle_files)
            out.push_back(file == "tokenizer.json"  ? server.url("/openai/whisper-large-v3-turbo/resolve/main/tokenizer.json")
                    : file == "mel_filters.npz" ? server.url(std::string(models::mel_filters_source_path))
                                                : server.url("/mlx-community/whisper-large-v3-turbo/resolve/main/" + file));
        return out;
    }
};

// Removes the previous download before the clock starts, so the time covers a complete transfer
// and not the deletion. The error code is ignored because on a first run there may be nothing to
// remove. `ok` is set only if both the outer result and the one inside it test true; the time is
// returned either way.
double download_seconds(DownloadBench& bench, std::shared_ptr<WhisperDownloadListener> listener = nullptr, bool* ok = nullptr)
{
    std::error_code ignored;
    fs::remove_all(bench.target, ignored);
    auto start = Clock::now();
    auto done = bench_runtime().block_on(download_whisper_model(std::move(listener)));
    if (ok)
        *ok = done && *done;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fetches all the files with a single curl process and returns the wall time, process start
// included, or -1 if it can't be spawned or exits with an error. --fail turns an HTTP error status
// into such an exit, so a 404 page isn't timed as a download.
double curl_seconds(DownloadBench& bench)
{
    std::vector<std::string> args { "curl", "-sS", "--fail", "--cacert", bench.server.ca_file().string() };
    int index = 0;
    for (auto const& url : bench.urls()) {
        args.push_back("-o");
        args.push_back((private_home() / ("curl-" + std::to_string(index++))).string());
        args.push_back(url);
    }
    // Built only once args is complete: these pointers lead into its strings, and a later
    // push_back could move them.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void BM_DownloadBesideCurl(benchmark::State& state)
{
    private_home();
    DownloadBench bench;
    double ours = 0, theirs = 0;
    // Both transfers run in each round, so they meet similar machine load. Only our own time
    // becomes the iteration time; curl's appears in the counters.
    for (auto _ : state) {
        bool ok = false;
        auto mine = download_seconds(bench, nullptr, &ok);
        auto curl = curl_seconds(bench);
        if (!ok || curl < 0) {
            state.SkipWithError("download or curl failed");
            break;
        }
        ours += mine;
        theirs += curl;
        state.SetIterationTime(mine);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["bundle_MB"] = static_cast<double>(bench.bytes) / 1e6;
    state.counters["ours_MBps"] = static_cast<double>(bench.bytes) * runs / ours / 1e6;
    state.counters["curl_MBps"] = static_cast<double>(bench.bytes) * runs / theirs / 1e6;
    // Time ratio, so above 1 means ours is faster: 2 s against curl's 3 s gives 1.5.
    state.counters["ours_vs_curl"] = theirs / ours;
}
BENCHMARK(BM_DownloadBesideCurl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The listener's callbacks are plain function pointers and can't capture, so they share state with
// the benchmark through these atomics: the benchmark thread sets the request, and the callbacks
// report back.
std::atomic<bool> cancel_requested { false };
// When the download first saw the request (the poll that answered true).
std::atomic<Clock::rep> cancel_seen_at { 0 };
// Progress of weights.safetensors alone, so the benchmark can tell when the large file is under
// way.
std::atomic<std::uint64_t> weight_bytes { 0 };

// The handle carries no state: clone returns the same number and free does nothing. Both
// buffer-taking callbacks release the buffer they receive.
PalavoVTablePlWhisperDownloadListener const cancel_table {
    .free = [](std::uint64_t) {},
    .clone = [](std::uint64_t handle) { return handle; },
    .on_progress =
        [](std::uint64_t, PalavoBuffer file, std::uint64_t done, std::int64_t, void*, PalavoCallStatus*) {
            // A view into the buffer, so the comparison has to come before the release below.
            auto bytes = buffer_view(file).value();
            if (std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()) == "weights.safetensors") {
                weight_bytes = done;
            }
            buffer_release(file);
        },
    .on_complete = [](std::uint64_t, PalavoBuffer path, void*, PalavoCallStatus*) { buffer_release(path); },
    .is_cancelled =
        [](std::uint64_t, std::int8_t* out, PalavoCallStatus*) {
            *out = cancel_requested ? 1 : 0;
            // The exchange succeeds only while the stored value is 0, so later polls leave the
            // first sighting untouched.
            Clock::rep none = 0;
            if (*out)
                cancel_seen_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        },
};

// Each round starts a download, lets it get into the weights, requests cancellation and times the
// return.
void BM_CancelLatency(benchmark::State& state)
{
    private_home();
    DownloadBench bench;
    // Stores only the table's address, which stays valid because cancel_table has static storage.
    whisper_download_listener_table().store(&cancel_table);
    auto listener = [] { return std::make_shared<WhisperDownloadListener>(whisper_download_listener_table(), 1); };
    // One chunk's time: 256 KiB at the rate of a whole download.
    auto whole = download_seconds(bench, listener());
    // For example, a 100 MiB bundle fetched in 1 s gives 1000 * 0.25 / 100 = 2.5 ms per chunk.
    auto chunk_ms = whole * 1000 * (256.0 * 1024) / static_cast<double>(bench.bytes);
    std::vector<double> ms, seen_ms;
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove_all(bench.target, ignored);
        // Reset before the spawn: the previous round left the request set, and the new download
        // would see it at its first poll.
        cancel_requested = false;
        weight_bytes = 0;
        auto task = bench_runtime().spawn(download_whisper_model(listener())).value();
        // Holds the request back until 4 MiB (4,194,304 bytes) of weights have arrived, so the
        // cancel lands in the middle of a transfer.
        while (weight_bytes < (4u << 20))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Cleared before the request is raised. In the opposite order, a poll in between could
        // record its time and have it wiped.
        cancel_seen_at = 0;
        auto start = Clock::now();
        cancel_requested = true;
        auto result = task.join_blocking();
        // The atomic holds a raw tick count of the same clock, so it is turned back into a time
        // point before subtracting.
        seen_ms.push_back(std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(cancel_seen_at.load())) - start).count());
        auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(elapsed / 1000);
        ms.push_back(elapsed);
        // Cancelled means that the join succeeded and the inner result tests false; a download
        // that finished makes it true and fails the round.
        if (!result || *result)
            state.SkipWithError("download was not cancelled");
    }
    state.counters["chunk_ms"] = chunk_ms;
    // Until the transfer saw the request, and until the call returned with the partial file removed.
    state.counters["seen_p99_ms"] = percentile(seen_ms, 0.99);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// --- bindings and notes ---

void BM_GetModeBindings(benchmark::State& state)
{
    // Comes before the binding is written, so the write goes to the private folder and not to the
    // user's settings.
    private_home();
    (void)set_mode_binding(PlWorkMode::Dictation, PlShortcutBinding::HoldCtrl);
    for (auto _ : state)
        benchmark::DoNotOptimize(get_mode_bindings());
}
BENCHMARK(BM_GetModeBindings)->Unit(benchmark::kMicrosecond);

void BM_SaveText(benchmark::State& state)
{
    private_home();
    // The fake stands in for the shared desktop while notes are saved, and is taken out again
    // after the loop so that it doesn't leak into other benchmarks.
    os::install_shared_desktop(std::make_shared<os::testing::FakeDesktop>());
    PalavoNotes notes;
    for (auto _ : state)
        benchmark::DoNotOptimize(notes.save_text("a thought worth keeping"));
    os::install_shared_desktop(nullptr);
}
BENCHMARK(BM_SaveText)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
