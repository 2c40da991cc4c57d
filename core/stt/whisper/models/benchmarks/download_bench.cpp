// The download's streaming path over loopback HTTPS: throughput of a 1 GiB
// weights body written to its partial file, and the resident set sampled
// while it streams (it should stay flat: the body is never held in memory).
// The body is not a valid weights file, so the partial is deleted at the
// end; what is measured is the transfer up to validation.
//
//   palavo_models_download_bench
#include <palavo/models/download.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/proc_status.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace palavo;
using namespace palavo::models;

namespace {

constexpr std::uint64_t chunk_bytes = 1 << 20;
constexpr std::uint64_t body_bytes = std::uint64_t(1) << 30;

double rss_mib() { return palavo::testing::proc_status_kib("VmRSS:") / 1024.0; }

void download_1gib(benchmark::State& state)
{
    testing::LoopbackHttpServer server(testing::LoopbackHttpServer::Options { true, {} });
    testing::TempDir target;
    auto client = DownloadClient::create({ server.url(""), server.url(""), server.ca_file() });
    if (!client) {
        state.SkipWithError(client.error().to_string().c_str());
        return;
    }
    double seconds = 0, rss_start = 0, rss_max = 0, rss_end = 0;
    std::uint64_t received = 0;
    for (auto _ : state) {
        testing::Reply reply;
        reply.content_length = body_bytes;
        reply.repeat(std::string(chunk_bytes, '\0'), body_bytes / chunk_bytes);
        server.enqueue(reply);
        rss_start = rss_mib();
        rss_max = rss_start;
        std::uint64_t next_sample = 0;
        auto progress = [&](std::string_view, std::uint64_t written, std::optional<std::uint64_t>) {
            received = written;
            if (written >= next_sample) {
                rss_max = std::max(rss_max, rss_mib());
                next_sample = written + (16u << 20);
            }
        };
        auto start = std::chrono::steady_clock::now();
        auto result = download_url_file(*client, server.url("/weights.safetensors"), "weights.safetensors",
            target / "weights.safetensors", progress, [] { return false; });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rss_end = rss_mib();
        benchmark::DoNotOptimize(result);
        if (received != body_bytes) {
            state.SkipWithError("the body did not arrive whole");
            return;
        }
    }
    state.counters["MB_per_s"] = double(body_bytes) * double(state.iterations()) / seconds / 1e6;
    state.counters["rss_start_MiB"] = rss_start;
    state.counters["rss_max_MiB"] = rss_max;
    state.counters["rss_growth_MiB"] = rss_max - rss_start;
    state.counters["rss_end_MiB"] = rss_end;
}

} // namespace

BENCHMARK(download_1gib)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
