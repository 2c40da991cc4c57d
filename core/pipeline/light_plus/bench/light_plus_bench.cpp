// apply_live_span on a live span of about 300 characters.
#include <benchmark/benchmark.h>

#include <string>

#include <palavo/light_plus/light_plus.h>

namespace {

void apply_live_span_300(benchmark::State& state)
{
    std::string const left = "Wczoraj rozmawiałem z zespołem o nowej wersji aplikacji";
    std::string span = "myślę że pala vo działa dobrze , tylko że trzeba jeszcze sprawdzić czy "
                       "wszystkie ustawienia które zmieniliśmy są zapisane !! kiedy skończymy "
                       "to wyślę raport więc proszę o cierpliwość bo to potrwa chwilę albo dwie "
                       "a potem zobaczymy co dalej mimo że mamy mało czasu";
    // resize counts bytes, and Polish letters such as `ś` take two in UTF-8, so the span holds
    // fewer than 300 characters.
    span.resize(300, ' ');
    // Both strings are built before the loop, so their setup is not timed; DoNotOptimize keeps the
    // unused result from being optimised away.
    for (auto _ : state)
        benchmark::DoNotOptimize(palavo::light_plus::apply_live_span(left, span, false));
}
BENCHMARK(apply_live_span_300);

} // namespace

BENCHMARK_MAIN();
