// Whisper on the CPU with the real tiny, base and large-v3-turbo shapes and
// random half weights, on the shapes a reference engine is timed on:
//
//   encode_30s       one encoder pass over a 30-second window
//   decode_step      the mean of 256 single-token decoder steps after a
//                    30-second window's encoder output (the first step of a
//                    window, which also projects the window's cross-attention
//                    keys and values, is not timed: that projection belongs
//                    to the window's encoding)
//   transcribe_window  encoder plus a 4-token prompt and 100 greedy steps:
//                    what a user waits for per window
//   load_*_shape (and its reload_after_unload counter)  bundle directory to a ready network in a fresh
//                    process (page cache warm), then again after dropping it,
//                    with the phases and the peak resident set
//
// at 1 thread, 2 threads and every core. Bundles are written to a temporary
// directory, or kept in $PALAVO_WHISPER_BENCH_DIR when set (the turbo bundle is
// 1.6 GB and takes a while to write).
//
//   palavo_whisper_bench [--benchmark_filter=...]
#include <palavo/base/read_up_to.h>
#include <palavo/testing/proc_status.h>
#include <palavo/whisper/bundle.h>
#include <palavo/whisper/network.h>
#include <palavo/whisper_weights/safetensors.h>

#include "bench_run.h"
#include "bundle_gen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace palavo;
using namespace palavo::whisper;

namespace {

bool keep_bundles()
{
    char const* dir = std::getenv("PALAVO_WHISPER_BENCH_DIR");
    return dir && *dir;
}

std::filesystem::path bench_root()
{
    static std::filesystem::path root = [] {
        if (keep_bundles()) {
            std::filesystem::path dir = std::getenv("PALAVO_WHISPER_BENCH_DIR");
            std::filesystem::create_directories(dir);
            return dir;
        }
        char pattern[] = "/tmp/palavo-whisper-bench-XXXXXX";
        char* made = ::mkdtemp(pattern);
        if (!made) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return std::filesystem::path(made);
    }();
    return root;
}

// Benchmarks use half weights, as published Whisper checkpoints are; the
// memory check also runs on fp32 weights, the larger case.
std::filesystem::path bundle(std::string const& preset, bool half = true)
{
    auto dir = bench_root() / (preset + (half ? "-f16" : "-f32"));
    if (!std::filesystem::exists(dir / "model.safetensors")) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        bundle_gen::Options options;
        options.arch = *bundle_gen::preset_architecture(preset);
        options.half_precision = half;
        options.timestamps = true;
        auto written = bundle_gen::write_random_bundle(dir, options);
        if (!written) {
            std::fprintf(stderr, "bundle: %s\n", written.error().to_string().c_str());
            std::filesystem::remove_all(dir);
            std::exit(1);
        }
    }
    return dir;
}

Tensor random_mel(std::uint32_t n_mels, unsigned seed)
{
    Tensor mel;
    mel.shape = { 1, n_mels, 3000 };
    mel.data.resize(std::size_t(n_mels) * 3000);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : mel.data)
        v = dist(rng);
    return mel;
}

struct Loaded {
    Whisper model;
    Tensor audio;
};

// One network at a time: a turbo-shaped one holds about 3 GB.
Loaded& model(std::string const& preset, unsigned threads)
{
    static std::pair<std::string, unsigned> key;
    static std::unique_ptr<Loaded> loaded;
    if (loaded && key == std::make_pair(preset, threads))
        return *loaded;
    loaded.reset();
    auto dir = bundle(preset);
    auto arch = MUST(load_whisper_architecture(dir / "config.json"));
    auto weights = MUST(load_whisper_weights(dir / "model.safetensors"));
    auto whisper = MUST(Whisper::load(weights.store, arch, threads));
    auto audio = MUST(whisper.encoder().forward(random_mel(arch.n_mels, 1)));
    loaded = std::make_unique<Loaded>(Loaded { std::move(whisper), std::move(audio) });
    key = { preset, threads };
    return *loaded;
}

unsigned all_cores()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

void encode(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& m = model(preset, threads);
    auto mel = random_mel(m.model.config().n_mels, 2);
    for (auto _ : state) {
        auto out = m.model.encoder().forward(mel);
        benchmark::DoNotOptimize(out);
    }
    state.counters["threads"] = threads;
}

std::uint32_t argmax(std::vector<float> const& logits)
{
    return std::uint32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

constexpr std::size_t timed_steps = 256;

void decode_step(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& m = model(preset, threads);
    auto& decoder = m.model.decoder();
    auto const vocab = m.model.config().n_vocab;
    std::mt19937 rng(2);
    std::vector<std::uint32_t> tokens;
    for (auto _ : state) {
        state.PauseTiming();
        tokens.assign(1, 50258 % vocab);
        MUST(decoder.next_token_logits(tokens, 1, m.audio, true));
        state.ResumeTiming();
        for (std::size_t step = 0; step < timed_steps; ++step) {
            tokens.push_back(std::uint32_t(rng() % vocab));
            auto logits = decoder.next_token_logits(tokens, 1, m.audio, false);
            benchmark::DoNotOptimize(logits);
        }
    }
    state.counters["threads"] = threads;
    state.counters["step_ms"] = benchmark::Counter(double(state.iterations()) * timed_steps / 1000.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void transcribe_window(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& m = model(preset, threads);
    auto& decoder = m.model.decoder();
    auto const vocab = m.model.config().n_vocab;
    auto mel = random_mel(m.model.config().n_mels, 3);
    for (auto _ : state) {
        auto audio = MUST(m.model.encoder().forward(mel));
        std::vector<std::uint32_t> tokens = { 50258 % vocab, 50259 % vocab, 50359 % vocab, 50363 % vocab };
        auto logits = MUST(decoder.next_token_logits(tokens, 1, audio, true));
        for (int step = 0; step < 100; ++step) {
            tokens.push_back(argmax(logits.data));
            logits = MUST(decoder.next_token_logits(tokens, 1, audio, false));
        }
        benchmark::DoNotOptimize(logits);
    }
    state.counters["threads"] = threads;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double status_bytes(char const* field) { return palavo::testing::proc_status_kib(field) * 1024; }

// What a ready engine needs from a bundle: the validated bundle, the
// tokenizer, the network and the mel filters. Prints the phases in seconds.
struct LoadPhases {
    double validate { 0 }, read { 0 }, build { 0 }, ready { 0 }, total { 0 };
};

LoadPhases load_once(std::filesystem::path const& dir, unsigned threads, std::optional<Whisper>& out)
{
    LoadPhases phases;
    auto start = std::chrono::steady_clock::now();
    MUST(validate_whisper_model_bundle(dir));
    auto arch = MUST(load_whisper_architecture(dir / "config.json"));
    auto tokenizer = MUST(load_validated_whisper_tokenizer_for_architecture(dir / "tokenizer.json", arch));
    auto path = MUST(resolve_compatible_whisper_weights_path(dir, arch));
    phases.validate = seconds_since(start);
    auto mark = std::chrono::steady_clock::now();
    auto weights = MUST(load_whisper_weights(path));
    phases.read = seconds_since(mark);
    mark = std::chrono::steady_clock::now();
    out.emplace(MUST(Whisper::load(weights.store, arch, threads)));
    phases.build = seconds_since(mark);
    mark = std::chrono::steady_clock::now();
    auto filters = MUST(load_mel_filters(dir / "mel_filters.npz", arch.n_mels));
    benchmark::DoNotOptimize(filters);
    benchmark::DoNotOptimize(tokenizer);
    phases.ready = seconds_since(mark);
    phases.total = seconds_since(start);
    return phases;
}

// Child process: load, drop, load again; one line of figures on stdout.
int measure_load(char const* dir, unsigned threads)
{
    auto path = std::filesystem::path(dir);
    auto header = MUST(weights::read_safetensors_header(path / "model.safetensors"));
    double fp32_bytes = 0;
    for (auto const& entry : header.tensors)
        fp32_bytes += double(entry.element_count) * 4;
    std::optional<Whisper> whisper;
    auto first = load_once(path, threads, whisper);
    double const peak = status_bytes("VmHWM:"), resident = status_bytes("VmRSS:");
    whisper.reset();
    auto again = load_once(path, threads, whisper);
    double const peak_again = status_bytes("VmHWM:");
    std::printf("%f %f %f %f %f %.0f %.0f %f %.0f %.0f\n", first.validate, first.read, first.build, first.ready,
        first.total, peak, resident, again.total, peak_again, fp32_bytes);
    return 0;
}

// Reads a file once so that a load measures our work, not the disk.
void warm_page_cache(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1u << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
    }
}

void load(benchmark::State& state, std::string const& preset, bool half, unsigned threads)
{
    auto dir = bundle(preset, half);
    warm_page_cache(dir / "model.safetensors");
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fds[1], 1);
            auto thread_text = std::to_string(threads);
            ::execl("/proc/self/exe", "palavo_whisper_bench", "--measure-load", dir.c_str(), thread_text.c_str(),
                nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        // Ten figures on one line; a read error leaves them unread, and the check below skips the run.
        auto out = read_up_to(pipe_fds[0], 4096, "measuring child").value_or(std::string());
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        LoadPhases p;
        double peak = 0, resident = 0, reload = 0, peak_again = 0, weights = 0;
        if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &p.validate, &p.read, &p.build,
                &p.ready, &p.total, &peak, &resident, &reload, &peak_again, &weights)
                != 10
            || weights == 0) {
            state.SkipWithError("measuring child failed");
            return;
        }
        state.SetIterationTime(p.total);
        state.counters["threads"] = threads;
        state.counters["validate_s"] = p.validate;
        state.counters["read_s"] = p.read;
        state.counters["build_s"] = p.build;
        state.counters["ready_s"] = p.ready;
        state.counters["reload_after_unload_s"] = reload;
        state.counters["peak_rss_MiB"] = peak / 1048576.0;
        state.counters["rss_loaded_MiB"] = resident / 1048576.0;
        state.counters["peak_rss_after_reload_MiB"] = peak_again / 1048576.0;
        state.counters["fp32_weights_MiB"] = weights / 1048576.0;
        state.counters["peak_ratio"] = peak_again / weights;
        if (peak_again > 1.3 * weights) {
            static std::string message;
            message = "peak RSS " + std::to_string(peak_again / weights) + " x the fp32 weights exceeds 1.3";
            state.SkipWithError(message.c_str());
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--measure-load")
        return measure_load(argv[2], unsigned(std::stoul(argv[3])));
    auto const n = all_cores();
    auto register_shape = [&](std::string const& preset, std::vector<unsigned> const& thread_counts,
                              std::vector<unsigned> const& encode_threads) {
        for (unsigned threads : thread_counts) {
            auto suffix = "/" + preset + "/threads:" + std::to_string(threads);
            if (std::find(encode_threads.begin(), encode_threads.end(), threads) != encode_threads.end()) {
                bundle_gen::register_wall_ms("encode_30s" + suffix, [=](benchmark::State& s) { encode(s, preset, threads); }, 2.0);
                bundle_gen::register_wall_ms("transcribe_window" + suffix,
                    [=](benchmark::State& s) { transcribe_window(s, preset, threads); });
            }
            bundle_gen::register_wall_ms("decode_step" + suffix, [=](benchmark::State& s) { decode_step(s, preset, threads); }, 2.0);
        }
    };
    register_shape("tiny", { 1, 2, n }, { 1, 2, n });
    register_shape("base", { 1, 2, n }, { 1, 2, n });
    // A turbo encoder pass takes seconds per core: time it on every core only.
    register_shape("turbo", { 1, 2, n }, { n });
    struct Load {
        std::string preset;
        bool f16;
        unsigned threads;
    };
    for (Load const& l : std::vector<Load> { { "tiny", true, n }, { "base", true, n }, { "turbo", true, n }, { "base", false, 1 } })
        benchmark::RegisterBenchmark(
            ("load_" + l.preset + "_shape/" + (l.f16 ? "f16" : "f32") + "/threads:" + std::to_string(l.threads)).c_str(),
            [=](benchmark::State& s) { load(s, l.preset, l.f16, l.threads); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return bundle_gen::run_benchmarks(argc, argv, bench_root(), keep_bundles());
}
