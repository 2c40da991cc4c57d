// Overhead of the formatting lane up to the first streamed fragment, against
// a loopback provider that answers at once (snapshot, credential lookup on
// the blocking pool, endpoint check, request, SSE framing, callback).
#include "../tests/lane_fixture.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

namespace {

using namespace palavo::llm;
using palavo::testing::Reply;

void BM_LaneFirstFragment(benchmark::State& state)
{
    testing::LaneFixture fixture;
    fixture.server.set_fallback(Reply::sse({ testing::sse_text_reply("Formatted text of the benchmark.") }));
    auto snapshot = fixture.snapshot({ .max_retries = 0 });
    std::string const text = "benchmark dictated text that is long enough";
    for (auto _ : state) {
        std::chrono::steady_clock::time_point first {};
        auto const start = std::chrono::steady_clock::now();
        auto sink = std::make_shared<std::function<void(std::string_view)> const>([&](std::string_view) {
            if (first == std::chrono::steady_clock::time_point {})
                first = std::chrono::steady_clock::now();
        });
        FormatRequest request { text, snapshot, std::nullopt, sink, nullptr, nullptr, {}, false, nullptr, fixture.services };
        auto result = testing::run(format_text_with_status_channels_for_policy(request));
        if (result.status != FormattingStatus::Applied)
            state.SkipWithError("the pass did not apply");
        state.SetIterationTime(std::chrono::duration<double>(first - start).count());
    }
}
BENCHMARK(BM_LaneFirstFragment)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
