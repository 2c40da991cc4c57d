// Speed and memory of the accuracy measures: the two-row edit distance over
// 10,000 words and 60,000 characters a side, the teacher alignment at 10,000
// and 20,000 tokens a side with its peak resident memory against the size of
// its table, and the quality loop's word table at 5,000 tokens a side.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <palavo/quality/accuracy_metrics.h>
#include <palavo/quality/quality_loop.h>
#include <palavo/quality/teacher.h>
#include <palavo/testing/testing.h>

namespace {

using namespace palavo::quality;

std::vector<std::string> vocabulary(std::mt19937& rng)
{
    std::vector<std::string> words;
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(2, 9);
    for (int k = 0; k < 4000; ++k) {
        std::string word;
        for (int n = length(rng); n > 0; --n)
            word += char(letter(rng));
        words.push_back(word);
    }
    return words;
}

// Two texts of `count` words; the second has about a tenth of its words changed.
std::pair<std::string, std::string> texts(std::size_t count)
{
    std::mt19937 rng(7);
    auto words = vocabulary(rng);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string a, b;
    for (std::size_t k = 0; k < count; ++k) {
        auto const& word = words[pick(rng)];
        a += word + ' ';
        b += (percent(rng) < 10 ? words[pick(rng)] : word) + ' ';
    }
    return { a, b };
}

// Runs `align` once per iteration; the bytes the last run's peak resident
// memory rose by.
template<typename Align>
double peak_growth(benchmark::State& state, Align const& align)
{
    double extra = 0;
    for (auto _ : state) {
        palavo::testing::PeakMemory const memory;
        auto aligned = align();
        extra = double(memory.growth());
        benchmark::DoNotOptimize(aligned.data());
    }
    return extra;
}

void BM_EditDistanceWords(benchmark::State& state)
{
    auto [a, b] = texts(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(metrics::word_error_rate(a, b));
}
BENCHMARK(BM_EditDistanceWords)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EditDistanceCharacters(benchmark::State& state)
{
    auto [a, b] = texts(std::size_t(state.range(0)) / 4);
    auto x = metrics::normalized_characters(a);
    auto y = metrics::normalized_characters(b);
    x.resize(std::min(x.size(), std::size_t(state.range(0))));
    y.resize(std::min(y.size(), std::size_t(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(metrics::edit_distance<char32_t>(x, y));
    state.counters["chars"] = double(x.size());
}
BENCHMARK(BM_EditDistanceCharacters)->Arg(60000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AlignWords(benchmark::State& state)
{
    auto [a, b] = texts(std::size_t(state.range(0)));
    auto const left = teacher::tokenize(a);
    auto const right = teacher::tokenize(b);
    double const extra = peak_growth(state, [&] { return teacher::align_words(left, right); });
    double const table = double(left.size() + 1) * double(right.size() + 1) * sizeof(std::uint16_t);
    state.counters["table_MB"] = table / 1e6;
    state.counters["peak_over_table"] = extra / table;
}
BENCHMARK(BM_AlignWords)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The quality loop's word alignment (a full table, walked back for the
// substitutions) on two transcripts of 5,000 tokens.
void BM_QualityLoopWordTable(benchmark::State& state)
{
    auto [a, b] = texts(std::size_t(state.range(0)));
    auto const correct = loop::normalize_tokens(a);
    auto const heard = loop::normalize_tokens(b);
    double const extra = peak_growth(state, [&] { return loop::substitution_pairs(correct, heard); });
    state.counters["peak_MB"] = extra / 1e6;
}
BENCHMARK(BM_QualityLoopWordTable)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
