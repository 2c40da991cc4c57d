// SSE framing throughput and allocations on a 10 MB stream of text deltas,
// fed in 16 KiB chunks as libcurl hands them over.
#include <palavo/llm_streaming/sse.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
// Relaxed order is enough, since only the total matters. The benchmark reads differences of it, so
// allocations made before an iteration do not count.
std::atomic<std::size_t> g_allocations { 0 };
}

// Replaces the global allocator for the whole program, so allocations inside the library are
// counted too. Both deletes below must stay paired with malloc through free.
void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // new must give a non-null pointer even for size 0, where malloc(0) may return null and would
    // end in bad_alloc.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string make_stream(std::size_t bytes)
{
    std::string out;
    int seq = 0;
    // Stops at the first whole event that reaches the size, so the stream ends on an event
    // boundary, slightly over the request.
    while (out.size() < bytes)
        out += fmt::format("event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"delta\":\"word {} \",\"sequence_number\":{}}}\n\n", seq, seq), ++seq;
    return out;
}

void BM_SseFraming10MB(benchmark::State& state)
{
    auto const stream = make_stream(10 * 1000 * 1000);
    std::size_t const chunk = 16 * 1024;
    std::size_t payloads = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto before = g_allocations.load();
        palavo::llm::SseFramer framer;
        // substr shortens the last piece by itself; 10 MB in 16 KiB steps makes 611 appends, and
        // most cut an event in two.
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.append(std::string_view(stream).substr(at, chunk));
            while (auto next = palavo::llm::next_sse_data(framer).value()) {
                benchmark::DoNotOptimize(next->data.data());
                ++payloads;
            }
        }
        // Includes the framer's buffer growth and the strings of each payload, not just the
        // framing itself.
        allocations += g_allocations.load() - before;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["payloads_per_iter"] = static_cast<double>(payloads) / static_cast<double>(state.iterations());
    state.counters["allocs_per_iter"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SseFraming10MB)->Unit(benchmark::kMillisecond);

// One chunk of blank lines: framing stays linear in the chunk's size.
void BM_SseBlankLinesOneChunk(benchmark::State& state)
{
    std::string const chunk(std::size_t(state.range(0)), '\n');
    for (auto _ : state) {
        palavo::llm::SseFramer framer;
        framer.append(chunk);
        // One call is enough: with no data line in the chunk, it has to go through all the blank
        // lines before it returns none.
        benchmark::DoNotOptimize(palavo::llm::next_sse_data(framer).value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_SseBlankLinesOneChunk)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
