// Whisper on the CPU with the real tiny and base shapes and random weights:
// the encoder over one 30-second window, one decoder step, and the peak
// resident memory of loading a base-shaped bundle.
//
//   palavo_whisper_bench [--benchmark_filter=...]
#include <palavo/whisper/network.h>

#include "bundle_gen.h"

#include <benchmark/benchmark.h>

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

std::filesystem::path bench_root()
{
    static std::filesystem::path root = [] {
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
// memory check uses fp32 weights, the larger case.
std::filesystem::path bundle(std::string const& preset, bool half = true)
{
    auto dir = bench_root() / (preset + (half ? "-f16" : "-f32"));
    if (!std::filesystem::exists(dir / "model.safetensors")) {
        std::filesystem::create_directories(dir);
        bundle_gen::Options options;
        options.arch = preset == "base" ? bundle_gen::base_architecture() : bundle_gen::tiny_architecture();
        options.half_precision = half;
        auto written = bundle_gen::write_random_bundle(dir, options);
        if (!written) {
            std::fprintf(stderr, "bundle: %s\n", written.error().to_string().c_str());
            std::exit(1);
        }
    }
    return dir;
}

struct Loaded {
    Whisper model;
    Tensor audio;
};

Loaded& model(std::string const& preset, unsigned threads)
{
    static std::map<std::pair<std::string, unsigned>, std::unique_ptr<Loaded>> cache;
    auto key = std::make_pair(preset, threads);
    if (auto it = cache.find(key); it != cache.end())
        return *it->second;
    auto dir = bundle(preset);
    auto arch = MUST(load_whisper_architecture(dir / "config.json"));
    auto weights = MUST(load_whisper_weights(dir / "model.safetensors"));
    auto whisper = MUST(Whisper::load(weights.store, arch, threads));
    Tensor mel;
    mel.shape = { 1, arch.n_mels, 3000 };
    mel.data.resize(arch.n_mels * 3000);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : mel.data)
        v = dist(rng);
    auto audio = MUST(whisper.encoder().forward(mel));
    auto loaded = std::make_unique<Loaded>(Loaded { std::move(whisper), std::move(audio) });
    return *cache.emplace(key, std::move(loaded)).first->second;
}

unsigned all_cores()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

void encode(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& m = model(preset, threads);
    auto const& arch = m.model.config();
    Tensor mel;
    mel.shape = { 1, arch.n_mels, 3000 };
    mel.data.assign(arch.n_mels * 3000, 0.25f);
    for (auto _ : state) {
        auto out = m.model.encoder().forward(mel);
        benchmark::DoNotOptimize(out);
    }
    state.counters["threads"] = threads;
}

void decode_step(benchmark::State& state, std::string const& preset, unsigned threads)
{
    auto& m = model(preset, threads);
    auto& decoder = m.model.decoder();
    auto const vocab = m.model.config().n_vocab;
    std::vector<std::uint32_t> tokens = { 50258, 50259, 50359, 50363 };
    std::mt19937 rng(2);
    // Steps run at positions 4 … 131, a typical window's worth of text.
    auto restart = [&] {
        tokens.resize(4);
        MUST(decoder.next_token_logits(tokens, 1, m.audio, true));
    };
    restart();
    for (auto _ : state) {
        if (tokens.size() >= 132) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
        tokens.push_back(std::uint32_t(rng() % 50257 % vocab));
        auto logits = decoder.next_token_logits(tokens, 1, m.audio, false);
        benchmark::DoNotOptimize(logits);
    }
    state.counters["threads"] = threads;
}

// Peak resident set of a fresh process that loads the base bundle.
void load_base_peak_rss(benchmark::State& state, bool half)
{
    auto dir = bundle("base", half);
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fds[1], 1);
            ::execl("/proc/self/exe", "palavo_whisper_bench", "--measure-load", dir.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, std::size_t(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        double peak = 0, weights = 0;
        if (std::sscanf(out.c_str(), "%lf %lf", &peak, &weights) != 2 || weights == 0) {
            state.SkipWithError("measuring child failed");
            return;
        }
        state.counters["peak_rss_MiB"] = peak / 1048576.0;
        state.counters["fp32_weights_MiB"] = weights / 1048576.0;
        state.counters["ratio"] = peak / weights;
        if (peak > 1.3 * weights) {
            static std::string message;
            message = "peak RSS " + std::to_string(peak / weights) + " x the fp32 weights exceeds 1.3";
            state.SkipWithError(message.c_str());
        }
    }
}

int measure_load(char const* dir)
{
    auto path = std::filesystem::path(dir);
    auto arch = MUST(load_whisper_architecture(path / "config.json"));
    auto weights = MUST(load_whisper_weights(path / "model.safetensors"));
    double bytes = 0;
    for (auto const& [name, tensor] : weights.store.tensors())
        bytes += double(tensor.numel()) * 4;
    auto whisper = MUST(Whisper::load(weights.store, arch, 1));
    benchmark::DoNotOptimize(whisper);
    std::ifstream status("/proc/self/status");
    std::string line;
    double peak = 0;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            peak = std::stod(line.substr(6)) * 1024;
    std::printf("%.0f %.0f\n", peak, bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--measure-load")
        return measure_load(argv[2]);
    auto const n = all_cores();
    for (std::string preset : { "tiny", "base" }) {
        for (unsigned threads : { 1u, n }) {
            benchmark::RegisterBenchmark(("encode_30s/" + preset + "/threads:" + std::to_string(threads)).c_str(),
                [=](benchmark::State& s) { encode(s, preset, threads); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2.0);
            benchmark::RegisterBenchmark(("decode_step/" + preset + "/threads:" + std::to_string(threads)).c_str(),
                [=](benchmark::State& s) { decode_step(s, preset, threads); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    for (bool half : { false, true })
        benchmark::RegisterBenchmark(half ? "load_base_peak_rss/f16" : "load_base_peak_rss/f32",
            [=](benchmark::State& s) { load_base_peak_rss(s, half); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(bench_root());
    return 0;
}
