// Costs of the exported frame and the application runtime, measured on the
// real objects: exported calls through dlsym as a shell makes them, the
// first poll of a future to its continuation, block_on of a ready task
// against a bare thread, lowering bytes against memcpy, and a start to
// "running".
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <palavo/ffi.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/build_paths.h>

#include "frame/frame.h"

namespace {

namespace asio = boost::asio;

// The static initialiser runs dlopen on the first call only, so the benchmarks share one handle,
// which stays open until the process ends.
void* library()
{
    static void* handle = [] {
        auto path = std::string(PALAVO_BINARY_DIR) + "/lib/libpalavo_ffi.so";
        // RTLD_NOW binds the library's functions here, which keeps lazy symbol lookup out of the
        // first timed call. RTLD_LOCAL keeps its symbols out of the global scope, so they are
        // reached through this handle and do not mix with the bridge code this binary calls
        // directly.
        void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!loaded)
            std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
        return loaded;
    }();
    return handle;
}

extern "C" __attribute__((noinline)) uint32_t empty_export() { return 30; }

void BM_EmptyCExport(benchmark::State& state)
{
    // The pointer is volatile and so is read again on each pass. The compiler cannot assume its
    // target and fold the call into the constant 30.
    uint32_t (*volatile call)() = empty_export;
    for (auto _ : state)
        benchmark::DoNotOptimize(call());
}
BENCHMARK(BM_EmptyCExport);

void BM_TrivialSyncExport(benchmark::State& state)
{
    // The symbol is looked up once before the loop, so the timing holds the indirect call and not
    // dlsym.
    auto call = reinterpret_cast<uint32_t (*)()>(dlsym(library(), "palavo_ffi_contract_version"));
    for (auto _ : state)
        benchmark::DoNotOptimize(call());
}
BENCHMARK(BM_TrivialSyncExport);

void BM_SnapshotExport(benchmark::State& state)
{
    using Call = PalavoBuffer (*)(PalavoCallStatus*);
    using Free = void (*)(PalavoBuffer, PalavoCallStatus*);
    auto call = reinterpret_cast<Call>(dlsym(library(), "palavo_application_runtime_snapshot"));
    auto release = reinterpret_cast<Free>(dlsym(library(), "palavo_buffer_free"));
    for (auto _ : state) {
        // One zeroed status serves both calls of a pass. The time therefore covers making the
        // snapshot buffer and handing it back through the library's own free.
        PalavoCallStatus status {};
        auto buffer = call(&status);
        release(buffer, &status);
    }
}
BENCHMARK(BM_SnapshotExport);

// Lives on the stack of the waiting thread, while the continuation reaches it by address. The
// mutex guards ready, which records a continuation that ran before the wait began.
struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready { false };
};

void BM_FirstPollToContinuation(benchmark::State& state)
{
    using Async = uint64_t (*)();
    using Poll = void (*)(uint64_t, PalavoFutureContinuation, uint64_t);
    using Complete = int8_t (*)(uint64_t, PalavoCallStatus*);
    using Free = void (*)(uint64_t);
    // The library's runtime is started before the loop, so its startup does not land in the first
    // sample. The snapshot it returns is not needed and is freed at once.
    auto start = reinterpret_cast<PalavoBuffer (*)(PalavoCallStatus*)>(dlsym(library(), "palavo_start_application_runtime"));
    auto make = reinterpret_cast<Async>(dlsym(library(), "palavo_prepare_transcript_storage"));
    auto poll = reinterpret_cast<Poll>(dlsym(library(), "palavo_future_poll_i8"));
    auto complete = reinterpret_cast<Complete>(dlsym(library(), "palavo_future_complete_i8"));
    auto release = reinterpret_cast<Free>(dlsym(library(), "palavo_future_free_i8"));
    PalavoCallStatus status {};
    auto snapshot = start(&status);
    reinterpret_cast<void (*)(PalavoBuffer, PalavoCallStatus*)>(dlsym(library(), "palavo_buffer_free"))(snapshot, &status);
    // The goal is on the median: a mean is pulled up by the few polls whose
    // threads the scheduler happened to wake late.
    std::vector<double> micros;
    for (auto _ : state) {
        auto const begun = std::chrono::steady_clock::now();
        auto future = make();
        Signal signal;
        // Without captures the lambda converts to a plain function pointer. Its only context is
        // the address of signal, passed as the 64-bit data word.
        poll(future,
            [](uint64_t data, int8_t) {
                auto* s = reinterpret_cast<Signal*>(data);
                // Notifying under the lock matters: the waiter cannot see ready and move on to
                // destroy signal until the lock is released, so notify_one still has a live
                // condition variable.
                std::lock_guard lock(s->mutex);
                s->ready = true;
                s->cv.notify_one();
            },
            reinterpret_cast<uint64_t>(&signal));
        // The lock is taken after poll has returned, so a continuation run inside poll itself
        // would not deadlock. The predicate covers that early case and spurious wakeups.
        std::unique_lock lock(signal.mutex);
        signal.cv.wait(lock, [&] { return signal.ready; });
        lock.unlock();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
        state.PauseTiming();
        complete(future, &status);
        if (status.code != 0)
            palavo::bridge::buffer_release(status.error_buf);
        release(future);
        state.ResumeTiming();
    }
    if (!micros.empty()) {
        // Only the middle element has to be in its sorted place. With 5 samples index 2 is the
        // third smallest; with 4 it is the upper of the two middle ones.
        std::ranges::nth_element(micros, micros.begin() + micros.size() / 2);
        state.counters["p50_us"] = micros[micros.size() / 2];
    }
}
BENCHMARK(BM_FirstPollToContinuation)->UseRealTime();

asio::awaitable<int> ready() { co_return 1; }

palavo::runtime::ApplicationRuntime& bench_runtime()
{
    // Never deleted, so no runtime destructor runs at exit. The lock path callback holds dir by
    // value because it outlives this initialiser.
    static auto* runtime = [] {
        auto dir = std::filesystem::temp_directory_path() / "palavo-bench-runtime";
        std::filesystem::create_directories(dir);
        return new palavo::runtime::ApplicationRuntime({ .worker_count = 4, .install_lock_path = [dir] { return dir / "install-runtime.lock"; } });
    }();
    return *runtime;
}

void BM_BlockOnReadyTask(benchmark::State& state)
{
    auto& runtime = bench_runtime();
    (void)runtime.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(runtime.block_on(ready()));
}
BENCHMARK(BM_BlockOnReadyTask)->UseRealTime();

void BM_BareThreadCreateJoin(benchmark::State& state)
{
    for (auto _ : state) {
        std::thread thread([] { benchmark::ClobberMemory(); });
        thread.join();
    }
}
BENCHMARK(BM_BareThreadCreateJoin)->UseRealTime();

void BM_Lower16MiBBytes(benchmark::State& state)
{
    std::vector<std::uint8_t> bytes(16u << 20, 0x5A);
    for (auto _ : state) {
        auto buffer = palavo::bridge::lower(bytes);
        benchmark::DoNotOptimize(buffer.data);
        palavo::bridge::buffer_release(buffer);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Lower16MiBBytes);

void BM_Memcpy16MiB(benchmark::State& state)
{
    std::vector<std::uint8_t> bytes(16u << 20, 0x5A);
    for (auto _ : state) {
        // Allocating and deleting on each pass matches the lowering benchmark, which also gets and
        // releases a buffer every time.
        auto* copy = new std::uint8_t[bytes.size()];
        std::memcpy(copy, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy);
        delete[] copy;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Memcpy16MiB);

void BM_StartToRunning(benchmark::State& state)
{
    auto dir = std::filesystem::temp_directory_path() / "palavo-bench-start";
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        state.PauseTiming();
        auto runtime = std::make_unique<palavo::runtime::ApplicationRuntime>(palavo::runtime::ApplicationRuntime::Options {
            .worker_count = 4, .install_lock_path = [dir] { return dir / "install-runtime.lock"; } });
        state.ResumeTiming();
        benchmark::DoNotOptimize(runtime->start());
        state.PauseTiming();
        // Shutdown and destruction finish while the timer is paused and before the next runtime is
        // built, because all of them use the same lock path.
        runtime->shutdown();
        runtime.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToRunning)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
