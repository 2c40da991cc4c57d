/*
 * Checks the step that turns decoded token ids into timed text segments, along with the helpers
 * for smoothing rows, joining words and trimming spaces. The segment tests build id sequences from
 * a shared generated tokenizer, mixing encoded text with timestamp ids, and compare both the full
 * text and the segments. The filter tests use hand-worked rows first, then random rows against a
 * slower reference.
 */
#include <palavo/whisper/segments.h>

#include "bundle_gen.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include <palavo/testing/white_space.h>

namespace palavo::whisper {
namespace {

// The tokenizer is built on the first call and lives until the program ends, so every Fixture can
// hold a reference to it.
Tokenizer const& timestamp_tokenizer()
{
    static Tokenizer tokenizer = [] {
        bundle_gen::Options options;
        options.arch = bundle_gen::tiny_test_architecture();
        // Steps of 0.02 from 0.00 to 30.00 need 1501 timestamp ids, so the vocabulary must be
        // larger than that.
        options.arch.n_vocab = 1800;
        options.timestamps = true;
        return MUST(Tokenizer::from_json(MUST(bundle_gen::tokenizer_json(options))));
    }();
    return tokenizer;
}

struct Fixture {
    Tokenizer const& tokenizer = timestamp_tokenizer();
    // Members initialise in declaration order, so tokenizer has to stay above range.
    TimestampRange range { *tokenizer.token_to_id("<|0.00|>"), *tokenizer.token_to_id("<|30.00|>") };
    // Adding 0.5 rounds to the nearest step, as 0.02 is inexact and plain truncation could land
    // one id low; ts(1.0) is begin + 50.
    std::uint32_t ts(double seconds) const { return range.begin + std::uint32_t(seconds / 0.02 + 0.5); }
    std::vector<std::uint32_t> text(std::string_view s) const { return MUST(tokenizer.encode(s)); }
};

// A braced part such as { f.ts(1.0), f.ts(1.0) } becomes a vector of those two ids, not a count
// and a value.
std::vector<std::uint32_t> concat(std::initializer_list<std::vector<std::uint32_t>> parts)
{
    std::vector<std::uint32_t> out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(ExtractSegments, ClosedPairsBecomeSegments)
{
    Fixture f;
    auto hello = f.text("Hello"), world = f.text(" world");
    // The doubled 1.0 stamp closes "Hello" and opens " world". The leading space survives in the
    // full text but is trimmed from the segment.
    auto [text, segments] = extract_segments(
        concat({ { f.ts(0) }, hello, { f.ts(1.0), f.ts(1.0) }, world, { f.ts(2.5) } }), f.tokenizer, f.range);
    EXPECT_EQ(text, MUST(f.tokenizer.decode(concat({ hello, world }), true)));
    EXPECT_EQ(text, "Hello world");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (TranscriptSegment { "Hello", 0.0f, 1.0f, std::nullopt }));
    EXPECT_EQ(segments[1], (TranscriptSegment { "world", 1.0f, 2.5f, std::nullopt }));
}

TEST(ExtractSegments, TextBeforeTheFirstTimestampBelongsToTheFirstSegment)
{
    Fixture f;
    // With text already pending, the 0 stamp acts as the start rather than closing an empty span,
    // and 0.4 ends it.
    auto [text, segments] = extract_segments(concat({ f.text("Hi"), { f.ts(0), f.ts(0.4) } }), f.tokenizer, f.range);
    EXPECT_EQ(text, "Hi");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, "Hi");
    EXPECT_EQ(segments[0].start_ts, 0.0f);
    EXPECT_FLOAT_EQ(segments[0].end_ts, 0.4f); // 20 steps of the 32-bit 0.02
    EXPECT_FALSE(segments[0].confidence);
}

TEST(ExtractSegments, WithoutTimestampsOrAfterTheLastOneThereIsNoSegment)
{
    Fixture f;
    auto [plain, none] = extract_segments(f.text("no stamps here"), f.tokenizer, f.range);
    EXPECT_EQ(plain, "no stamps here");
    EXPECT_TRUE(none.empty());
    // " two" has no closing stamp, so it reaches the full text but yields no segment.
    auto [tail_text, tail] = extract_segments(concat({ { f.ts(0) }, f.text("one"), { f.ts(1) }, f.text(" two") }),
        f.tokenizer, f.range);
    EXPECT_EQ(tail_text, "one two");
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].text, "one");
}

TEST(MedianFilterRows, ReflectsWithoutTheEdgeAndTakesTheMedianOfSeven)
{
    std::vector<std::vector<float>> rows = { { 5, 1, 9, 2 }, { 3, 1, 2 }, {} };
    // For index 0 of the first row the reflected window is 2, 9, 1, 5, 1, 9, 2, whose median is 2.
    // Three values are too few to reflect by three, so that row stays unchanged.
    median_filter_rows(rows);
    EXPECT_EQ(rows[0], (std::vector<float> { 2, 5, 2, 5 }));
    EXPECT_EQ(rows[1], (std::vector<float> { 3, 1, 2 }));
    EXPECT_TRUE(rows[2].empty());
    // A step keeps its edge: the filter removes spikes, not transitions.
    std::vector<std::vector<float>> shapes = { { 0, 0, 0, 0, 0, 1, 1, 1, 1, 1 }, { 0, 0, 9, 0, 0, 0 } };
    median_filter_rows(shapes);
    EXPECT_EQ(shapes[0], (std::vector<float> { 0, 0, 0, 0, 0, 1, 1, 1, 1, 1 }));
    EXPECT_EQ(shapes[1], (std::vector<float> { 0, 0, 0, 0, 0, 0 }));
}

// Against a plain selection of the middle of each reflected window, on
// random rows with ties, of lengths around the edge cases.
TEST(MedianFilterRows, MatchesASelectionOfTheMiddleValue)
{
    std::mt19937 rng(4);
    // Halves of small integers are exact in float, so results can be compared for equality, and 13
    // possible values make ties common.
    std::uniform_int_distribution<int> value(-6, 6);
    for (std::size_t n : { 4u, 5u, 7u, 8u, 31u, 1500u }) {
        std::vector<float> row(n);
        for (auto& v : row)
            v = float(value(rng)) * 0.5f;
        std::vector<float> expected(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<float> window;
            for (long k = long(i) - 3; k <= long(i) + 3; ++k) {
                // Mirrors around the end elements without repeating them: for n = 4, k = -1 reads
                // index 1 and k = 4 reads index 2. Lengths below 4 would index outside the row.
                long const at = k < 0 ? -k : k >= long(n) ? 2 * long(n) - 2 - k : k;
                window.push_back(row[std::size_t(at)]);
            }
            // Only position 3 is guaranteed to hold its sorted value afterwards, which is all the
            // median of seven needs.
            std::nth_element(window.begin(), window.begin() + 3, window.end());
            expected[i] = window[3];
        }
        std::vector<std::vector<float>> rows = { row };
        median_filter_rows(rows);
        EXPECT_EQ(rows[0], expected) << n;
    }
}

TEST(JoinWordText, Table)
{
    struct Case {
        char const *text, *word, *expected;
    };
    for (auto [text, word, expected] : {
             // Opening marks suppress the space only when they make up the whole text, so "a("
             // still gets one. Likewise a lone closing mark attaches directly, while ".." does
             // not.
             Case { "(", "hello", "(hello" },
             Case { "Hello", ",", "Hello," },
             Case { "Hello", "world", "Hello world" },
             Case { "", "x", "x" },
             Case { "“¿", "Qué", "“¿Qué" },
             Case { "word", "、", "word、" },
             Case { "a(", "b", "a( b" },
             Case { "end", "..", "end .." },
         })
        EXPECT_EQ(join_word_text(text, word), expected) << text << " + " << word;
}

TEST(TrimWhitespace, TrimsAsciiAndUnicodeSpaces)
{
    // The last two spaces take several bytes each in UTF-8, so trimming has to remove whole
    // characters.
    EXPECT_EQ(trim_whitespace(" \n\t word\u00a0\u3000"), "word");
    EXPECT_EQ(trim_whitespace("\u2003"), "");
    EXPECT_EQ(trim_whitespace("in side"), "in side");
    palavo::testing::expect_trims_white_space([](std::string_view text) { return trim_whitespace(text); });
}

} // namespace
} // namespace palavo::whisper
