// The screenshot, thread search and GitHub tools against the work they wrap,
// in the same run: the whole capture → resize → encode pipeline of a 5K
// screen, the Lanczos resize alone, search_threads against loading the index
// and searching it directly, and the memory a 10 MiB GitHub body costs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/thread.h>
#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_store.h>
#include <palavo/agent/tools/github_file.h>
#include <palavo/agent/tools/screenshot.h>
#include <palavo/agent/tools/thread_search.h>
#include <palavo/connectors/shared_client.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

namespace {

using namespace palavo;
using namespace palavo::agent::tools;
namespace fs = std::filesystem;
using nlohmann::json;

// A screen-like picture: flat panels, gradients and rows of "text" strokes.
os::RgbaImage screen_like(std::uint32_t width, std::uint32_t height)
{
    // The cast comes before the multiplication so that the size is computed in size_t. A 5120 by
    // 2880 picture takes 58,982,400 bytes.
    os::RgbaImage image { width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4) };
    // The fixed seed draws the same picture on every run, which keeps timings and PNG sizes
    // comparable.
    std::mt19937 random(3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &image.rgba[(std::size_t(y) * width + x) * 4];
            bool panel = x < width / 5;
            // Text rows are 14 pixels high in bands of 24. Every fifth 7-pixel cell stays blank as
            // a word gap, shifted by one cell per band, and about a quarter of the remaining
            // pixels are dark. At width 5120 and y 0, x 1050 is cell 150 and blank, while x 1057
            // is cell 151 and may be dark.
            bool text = !panel && (y % 24) < 14 && (x / 7 + y / 24) % 5 != 0 && (random() & 3) == 0;
            // At 5120 by 2880 the panel brightens downwards from 40 to 79, and the rest darkens
            // from 246 at its left edge to 231 at the right. Both ranges fit a byte, even with the
            // 10 added to the panel's blue.
            std::uint8_t shade = panel ? std::uint8_t(40 + y * 40 / height) : std::uint8_t(250 - x * 20 / width);
            p[0] = text ? 20 : shade;
            p[1] = text ? 20 : shade;
            p[2] = text ? 30 : std::uint8_t(shade + (panel ? 10 : 0));
            p[3] = 255;
        }
    return image;
}

os::RgbaImage noise(std::uint32_t width, std::uint32_t height)
{
    // Random bytes leave a lossless encoder almost nothing to compress, which makes this the
    // opposite extreme to screen_like. Alpha is random too.
    os::RgbaImage image { width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4) };
    std::mt19937 random(7);
    for (auto& byte : image.rgba)
        byte = std::uint8_t(random());
    return image;
}

void BM_ScreenshotPipeline5K(benchmark::State& state)
{
    auto desktop = std::make_shared<os::testing::FakeDesktop>();
    // Argument 0 selects the screen-like picture and 1 the noise. Drawing it and handing it to the
    // fake desktop happen before the loop and are not timed.
    auto image = state.range(0) == 0 ? screen_like(5120, 2880) : noise(5120, 2880);
    desktop->set_screen(os::ScreenImage { image.width, image.height, std::size_t(image.width) * 4, image.rgba });
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = capture_and_encode(*desktop, json::object());
        if (!png) {
            state.SkipWithError(png.error().message().c_str());
            // SkipWithError does not leave a range-based benchmark loop by itself, so the function
            // has to return.
            return;
        }
        bytes = png->size();
    }
    state.SetLabel(fmt::format("{} PNG {} bytes", state.range(0) == 0 ? "screen-like" : "noise", bytes));
}
BENCHMARK(BM_ScreenshotPipeline5K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lanczos2880To1568(benchmark::State& state)
{
    // The target keeps the aspect ratio exactly: 1800 × 1568 / 2880 = 980.
    auto image = screen_like(2880, 1800);
    for (auto _ : state)
        benchmark::DoNotOptimize(resize_lanczos3(image, 1568, 980));
}
BENCHMARK(BM_Lanczos2880To1568)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 threads under a data folder of their own, indexed once.
struct ThreadCorpus {
    // Declared before the environment variable, which is made from its path. Both are ready when
    // the constructor body opens the store.
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    fs::path threads;

    ThreadCorpus()
    {
        auto store = agent::ThreadStore::create();
        // No benchmark state is at hand here to report an error to, so a failed setup ends the
        // program.
        if (!store)
            std::abort();
        threads = store->threads_dir();
        std::vector<std::string> words { "budget", "trip", "kernel", "garden", "invoice", "review", "piano", "harbor" };
        for (int i = 0; i < 10000; ++i) {
            agent::Thread thread;
            thread.id = fmt::format("t_2026-12-18_{:06}", i);
            // Threads are one second apart, so no two share an update time.
            thread.created_at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + i));
            thread.updated_at = thread.created_at;
            thread.title = fmt::format("{} notes {}", words[i % words.size()], i);
            thread.mode = "chat";
            agent::ThreadMessage message;
            message.role = "user";
            // The word choice depends only on i modulo 8, so the corpus is the same on every run.
            // Thread 11 is titled "garden notes 11" and its text mentions "trip" (33 mod 8 = 1)
            // and "budget" (56 mod 8 = 0).
            message.content.push_back(json { { "type", "text" },
                { "text", fmt::format("please look at the {} and the {} again, item {}", words[(i * 3) % words.size()],
                              words[(i * 5 + 1) % words.size()], i) } });
            message.timestamp = thread.updated_at;
            thread.messages.push_back(std::move(message));
            // Files are written directly into the threads folder instead of being saved through
            // the store, so the index is built in one go afterwards.
            palavo::testing::write_file(threads / (thread.id + ".json"), agent::thread_to_json_text(thread));
        }
        // An old index version is rebuilt from the thread files once.
        palavo::testing::write_file(threads / "index.json", R"({"version":3,"threads":[]})");
        if (!agent::ThreadIndex::load_or_create(threads))
            std::abort();
    }
};

ThreadCorpus& corpus()
{
    // Built on first use, so a run filtered to other benchmarks does not pay for 10,000 files. It
    // then lives until the program exits, and both search benchmarks share it.
    static ThreadCorpus made;
    return made;
}

void BM_SearchThreadsTool10k(benchmark::State& state)
{
    // The search call is given no folder. The corpus must exist first because its PALAVO_DATA_DIR
    // setting is what leads the tool to these threads.
    auto& c = corpus();
    for (auto _ : state) {
        auto out = search_threads_from_input(json { { "query", "budget review" }, { "limit", 20 } });
        benchmark::DoNotOptimize(out);
    }
    (void)c;
}
BENCHMARK(BM_SearchThreadsTool10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadAndSearchIndex10k(benchmark::State& state)
{
    auto& c = corpus();
    for (auto _ : state) {
        // Loading belongs inside the timed loop, since this is the baseline of loading the index
        // and then searching it.
        auto index = agent::ThreadIndex::load_or_create(c.threads);
        benchmark::DoNotOptimize(index->search("budget review"));
    }
}
BENCHMARK(BM_LoadAndSearchIndex10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Gives the same fixed answer for every host name, so no DNS query is made. The client's
// connect_to_loopback_port option sends the connection itself to the local server.
class GitHubResolver final : public llm::client::HostResolver {
public:
    Result<std::vector<llm::client::IpAddress>> resolve(std::string const&, std::uint16_t) override
    {
        return std::vector<llm::client::IpAddress> { *llm::client::IpAddress::parse("140.82.112.6") };
    }
};

void BM_GitHubTenMebibyteBody(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    palavo::testing::ScopedEnv token("GITHUB_TOKEN", "");
    // The certificate has to carry the API's host name because the client still asks for that
    // host. The server's own CA file is handed to the client below so that the TLS handshake
    // succeeds.
    palavo::testing::LoopbackHttpServer server(palavo::testing::LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.github.com" } });
    palavo::testing::Reply reply;
    // 160 pieces of 64 KiB make 10,485,760 bytes, exactly 10 MiB.
    reply.repeat(std::string(64 * 1024, 'x'), 160);
    server.set_fallback(reply);
    GitHubFetchOptions options;
    options.client = *connectors::ConnectorClient::create({ .resolver = std::make_shared<GitHubResolver>(),
        .test = { .connect_to_loopback_port = server.port(), .extra_ca_file = server.ca_file() } });
    std::size_t growth = 0;
    for (auto _ : state) {
        // A new measurement starts with each iteration, and the largest growth seen is the one
        // reported.
        palavo::testing::PeakMemory peak;
        auto text = palavo::testing::run_awaitable(fetch_github_file(json { { "url_or_spec", "o/r:big.txt" } }, options));
        if (!text) {
            state.SkipWithError(text.error().message().c_str());
            return;
        }
        growth = std::max(growth, peak.growth());
    }
    // Memory growth as a multiple of github_blob_limit: 2.0 would mean that the peak rose by twice
    // the limit.
    state.counters["rss_growth_x_body"] = double(growth) / double(github_blob_limit);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(github_blob_limit));
}
// Three iterations are fixed instead of letting the library choose a number from the running time.
BENCHMARK(BM_GitHubTenMebibyteBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
