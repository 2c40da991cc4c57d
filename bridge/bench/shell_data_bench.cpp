// The shell's data calls against the store operations they wrap: pasting a
// 50 MiB attachment, listing 10,000 threads, listing the tool capabilities.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include <palavo/agent/registry/configured_registry.h>
#include <palavo/agent/thread.h>
#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_store.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/testing/testing.h>

#include "mcp_admin/mcp_admin.h"
#include "threads/threads.h"

namespace {

using namespace palavo;
namespace fs = std::filesystem;

// Member order matters: the folder must exist before the variables that hold its path, and being
// declared first it is also destroyed last. Declare a Home before any object that reads these
// variables.
struct Home {
    testing::TempDir dir;
    testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    testing::ScopedEnv home { "HOME", dir.path().string() };
    testing::ScopedEnv keychain { "PALAVO_DISABLE_KEYCHAIN", "1" };
};

void PasteAttachment50MiB(benchmark::State& state)
{
    Home home;
    std::vector<std::uint8_t> bytes(50u << 20);
    // A fixed seed gives the same 52,428,800 bytes on every run, so results can be compared.
    std::mt19937 random(7);
    for (auto& byte : bytes)
        byte = std::uint8_t(random());
    for (auto _ : state) {
        // The removal is untimed, and it makes each round store the attachment afresh instead of
        // finding the previous round's copy.
        state.PauseTiming();
        fs::remove_all(home.dir.path() / "attachments");
        state.ResumeTiming();
        auto stored = bridge::save_pasted_attachment(bytes, "big.bin");
        if (!stored)
            state.SkipWithError("save failed");
    }
}
BENCHMARK(PasteAttachment50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same bytes hashed and copied by the system tools, for the ratio.
void Sha256sumAndCp50MiB(benchmark::State& state)
{
    Home home;
    auto source = home.dir.path() / "source.bin";
    // 52428800 is 50 << 20, the same size as the pasted attachment.
    auto made = testing::run_process({ "head", "-c", "52428800", "/dev/urandom" });
    { std::FILE* out = std::fopen(source.c_str(), "wb"); std::fwrite(made.out.data(), 1, made.out.size(), out); std::fclose(out); }
    // Both commands run one after the other, so the time is their sum and includes starting two
    // processes.
    for (auto _ : state) {
        testing::run_process({ "sha256sum", source.string() });
        testing::run_process({ "cp", source.string(), (home.dir.path() / "copy.bin").string() });
        state.PauseTiming();
        // Removed outside the timing so that cp creates a new file each round, as the paste does.
        fs::remove(home.dir.path() / "copy.bin");
        state.ResumeTiming();
    }
}
BENCHMARK(Sha256sumAndCp50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Inherits from Home so that the environment is already redirected when this constructor creates
// the store. Only index entries are written: the threads themselves are never saved.
struct ThreadHome : Home {
    ThreadHome()
    {
        auto store = agent::ThreadStore::create();
        auto index = agent::ThreadIndex::load_or_create(store->threads_dir());
        auto now = std::chrono::system_clock::now();
        // Thread i is dated i seconds before now, so the entries run from newest to oldest, the
        // last one 9,999 seconds back. The flag passed with each summary is true for every
        // seventh, starting at 0: 1,429 of the 10,000.
        for (int i = 0; i < 10'000; ++i) {
            agent::Thread thread;
            thread.id = agent::generate_thread_id(now);
            thread.created_at = thread.updated_at = now - std::chrono::seconds(i);
            thread.title = fmt::format("Thread {}", i);
            thread.mode = "chat";
            thread.messages.push_back({ "user", { nlohmann::json { { "type", "text" }, { "text", fmt::format("question number {}", i) } } },
                thread.created_at, std::nullopt });
            // One save at the end: ThreadIndex::add would rewrite the file 10,000 times.
            const_cast<agent::ThreadIndexData&>(index->data()).threads.push_back(agent::ThreadSummary::from_thread(thread, i % 7 == 0));
        }
        (void)index->save();
        // Kept because the store is local to this constructor, while the index benchmark needs the
        // path later.
        threads_dir = store->threads_dir();
    }
    fs::path threads_dir;
};

// Compare with LoadThreadIndex10k, which loads the same size of index without the bridge; the
// difference approximates the cost of the wrapping.
void ListThreads10k(benchmark::State& state)
{
    ThreadHome home;
    bridge::PalavoThreads threads;
    for (auto _ : state)
        benchmark::DoNotOptimize(threads.list_threads(std::nullopt));
}
BENCHMARK(ListThreads10k)->Unit(benchmark::kMillisecond);

void LoadThreadIndex10k(benchmark::State& state)
{
    ThreadHome home;
    for (auto _ : state)
        benchmark::DoNotOptimize(agent::ThreadIndex::load_or_create(home.threads_dir));
}
BENCHMARK(LoadThreadIndex10k)->Unit(benchmark::kMillisecond);

// The admin object is built once, outside the loop, so only the listing is timed. RegisterAllTools
// gives the figure to set it against.
void ListToolCapabilities(benchmark::State& state)
{
    Home home;
    bridge::PalavoMcpAdmin admin;
    for (auto _ : state)
        benchmark::DoNotOptimize(admin.list_tool_capabilities());
}
BENCHMARK(ListToolCapabilities)->Unit(benchmark::kMillisecond);

void RegisterAllTools(benchmark::State& state)
{
    Home home;
    for (auto _ : state) {
        // A new registry each round, so every registration starts from empty; building and
        // destroying it are part of the time.
        agent::ToolRegistry registry;
        agent::tools::register_all_tools(registry);
        benchmark::DoNotOptimize(registry);
    }
}
BENCHMARK(RegisterAllTools)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
