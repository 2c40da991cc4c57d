// Group content preservation at its bound of 256 tokens a label: time per call
// and the most heap the call holds at once (counted by this program's own
// allocator hooks, so the figure is the call's, not the process's).
//
// Cases: identical labels (one long common subsequence); every other word
// respelled (256 one-word gaps); and no word in common but every word similar
// to one content word (one gap of 256 against 256, split pair by pair).
#include <palavo/acoustic_ledger/group_content.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <malloc.h>

#include <benchmark/benchmark.h>

namespace {

std::atomic<std::size_t> live_bytes { 0 };
std::atomic<std::size_t> peak_bytes { 0 };

void note_allocation(void* pointer)
{
    auto const now = live_bytes.fetch_add(::malloc_usable_size(pointer)) + ::malloc_usable_size(pointer);
    auto peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) { }
}

} // namespace

void* operator new(std::size_t size)
{
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer)
        throw std::bad_alloc();
    note_allocation(pointer);
    return pointer;
}

// This program's operator new allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept
{
    if (!pointer)
        return;
    live_bytes.fetch_sub(::malloc_usable_size(pointer));
    std::free(pointer);
}
#pragma GCC diagnostic pop

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

constexpr std::size_t tokens = 256;

// Eight letters from a fixed generator: any two differ in most places.
std::string made_up_word(std::size_t index)
{
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (index + 1);
    std::string word;
    for (int k = 0; k < 8; ++k) {
        state ^= state >> 29;
        state *= 0xBF58476D1CE4E5B9ull;
        word += char('a' + (state >> 59) % 26);
    }
    return word;
}

std::string label(bool respell_even, bool respell_odd)
{
    std::string text;
    for (std::size_t k = 0; k < tokens; ++k) {
        auto word = made_up_word(k);
        if ((k % 2 == 0 && respell_even) || (k % 2 == 1 && respell_odd))
            word.back() = word.back() == 'z' ? 'y' : 'z';
        text += (k ? " " : "") + word;
    }
    return text;
}

void run(benchmark::State& state, std::string const& group, std::string const& content)
{
    std::size_t peak = 0;
    for (auto _ : state) {
        auto const before = live_bytes.load();
        peak_bytes.store(before);
        auto result = palavo::ledger::preserve_group_content(group, content);
        benchmark::DoNotOptimize(result);
        peak = std::max(peak, peak_bytes.load() - before);
        if (!result)
            state.SkipWithError("alignment failed");
    }
    state.counters["peak_heap_kib"] = double(peak) / 1024.0;
}

void BM_PreserveIdentical(benchmark::State& state) { run(state, label(false, false), label(false, false)); }
void BM_PreserveEveryOtherRespelled(benchmark::State& state) { run(state, label(false, false), label(true, false)); }
void BM_PreserveNothingInCommon(benchmark::State& state) { run(state, label(false, false), label(true, true)); }

} // namespace

BENCHMARK(BM_PreserveIdentical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreserveEveryOtherRespelled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreserveNothingInCommon)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
