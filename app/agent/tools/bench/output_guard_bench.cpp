// Speed of the output guard on large outputs, from memory and from a file, spill included.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <palavo/agent/tools/output_guard.h>
#include <palavo/testing/testing.h>

namespace {

using namespace palavo::agent::tools;
namespace fs = std::filesystem;

// Lines of mixed ASCII and two-byte text, as compiler or test output tends to be.
std::string output_of(std::size_t bytes)
{
    std::string text;
    text.reserve(bytes + 64);
    while (text.size() < bytes)
        text += "src/main.rs:12:5: warning: unused variable `łódź` in this scope\n";
    return text;
}

void BM_GuardFromMemory(benchmark::State& state)
{
    palavo::testing::TempDir scratch;
    OutputGuard guard(scratch.path() / "spill", [] { return std::int64_t(1); });
    auto text = output_of(std::size_t(state.range(0)) << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(guard.guard(text, "process `cargo build`"));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_GuardFromMemory)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_GuardFromFile(benchmark::State& state)
{
    palavo::testing::TempDir scratch;
    OutputGuard guard(scratch.path() / "spill", [] { return std::int64_t(1); });
    auto text = output_of(std::size_t(state.range(0)) << 20);
    auto path = scratch.path() / "output";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(guard.guard_file(fd, "process `cargo build`"));
    ::close(fd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_GuardFromFile)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
