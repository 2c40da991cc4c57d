// Transcript accuracy: the two normalisations, the edit distance and the
// rates, parity, teacher similarity and the f32 mean at their edges.
#include <palavo/quality/accuracy_metrics.h>

#include <gtest/gtest.h>

#include <cmath>

namespace palavo::quality::metrics {
namespace {

TEST(AccuracyNormalisation, WordsAndCharacters)
{
    // The apostrophe and the hyphen separate words just as spaces do, so "Don't" gives two words.
    EXPECT_EQ(normalized_words("Don't stop — re-use 2026, ZAŻÓŁĆ!"),
        (std::vector<std::string> { "don", "t", "stop", "re", "use", "2026", "zażółć" }));
    EXPECT_EQ(normalized_words("ΟΔΟΣ"), std::vector<std::string> { "οδος" }) << "whole-word lower-casing sees the final sigma";
    EXPECT_EQ(normalized_words("x²½Ⅻ"), std::vector<std::string> { "x²½ⅻ" }) << "No and Nl digits are numeric";
    // White space goes, the no-break space included, but the comma stays: punctuation counts in
    // the character rate and not in the word rate.
    EXPECT_EQ(normalized_characters("A b,\u00a0C"), U"ab,c");
    EXPECT_EQ(normalized_characters("İ"), U"i\u0307") << "one character may lower-case to two";
    EXPECT_EQ(normalized_characters("ΟΣ"), U"οσ") << "characters lower-case alone, without context";
}

TEST(AccuracyMetrics, EdgeCases)
{
    // Expected rates are written as fractions of edits over reference length. With an empty
    // reference the number of edits itself is expected: two words give 2.0 and the eight
    // characters of "twowords" give 8.0, so a rate can exceed 1.
    struct Case {
        std::string_view reference, hypothesis;
        double wer, cer;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "", "", 0.0, 0.0 },
             { "", "two words", 2.0, 8.0 },
             { "one two three four", "", 1.0, 1.0 },
             { "Hello, World", "hello world!!", 0.0, 3.0 / 11.0 },
             { "abc", "abd", 1.0, 1.0 / 3.0 },
             { "don't", "dont", 1.0, 1.0 / 5.0 },
             { "a b c", "a x c d", 2.0 / 3.0, 2.0 / 3.0 },
         }) {
        // "don't" against "dont" shows the two rates apart: the words don, t against dont need two
        // edits over two words, 1.0, while the characters need one deletion over five, 0.2.
        EXPECT_DOUBLE_EQ(word_error_rate(c.reference, c.hypothesis), c.wer) << c.reference << " | " << c.hypothesis;
        // For "Hello, World" the characters are "hello,world" against "helloworld!!": one comma
        // deleted and two marks inserted, 3 edits over 11.
        EXPECT_DOUBLE_EQ(character_error_rate(c.reference, c.hypothesis), c.cer) << c.reference << " | " << c.hypothesis;
    }
    EXPECT_DOUBLE_EQ(character_parity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(character_parity("abc", "abd"), 1.0 - 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(character_parity("abd", "abc"), character_parity("abc", "abd"));
    // The distance here is 4, twice the length of "ab", yet the parity is 0 and not negative.
    EXPECT_DOUBLE_EQ(character_parity("ab", "xyzw"), 0.0);
    // Two empty texts count as no similarity here, while character_parity gives 1.0 for them.
    EXPECT_DOUBLE_EQ(teacher_similarity("", ""), 0.0);
    // Case, punctuation and spacing drop out, but "śpi" and "spi" still differ: one word of three
    // matches.
    EXPECT_DOUBLE_EQ(teacher_similarity("  Kot,  śpi.\n", "kot spi tu"), 1.0 / 3.0);
}

TEST(AccuracyMetrics, EditDistanceTable)
{
    struct Case {
        std::u32string_view a, b;
        std::size_t distance;
    };
    // A swap of neighbours has no cost of its own, so "ab" to "ba" takes 2 edits. Each pair runs
    // in both directions because the distance must be symmetric.
    for (auto const& c : std::initializer_list<Case> {
             { U"", U"", 0 }, { U"", U"abc", 3 }, { U"abc", U"", 3 }, { U"kitten", U"sitting", 3 }, { U"flaw", U"lawn", 2 },
             { U"ab", U"ba", 2 } }) {
        EXPECT_EQ(edit_distance<char32_t>(c.a, c.b), c.distance);
        EXPECT_EQ(edit_distance<char32_t>(c.b, c.a), c.distance);
    }
}

TEST(AccuracyMetrics, MeanF32)
{
    // An empty input has no mean, so the result is empty rather than zero or NaN.
    EXPECT_FALSE(mean_f32({}));
    std::vector<float> values { 0.1f, 0.2f };
    auto mean = mean_f32(values);
    ASSERT_TRUE(mean);
    // Compared exactly, with no tolerance, against the same sum in float arithmetic.
    EXPECT_EQ(*mean, (0.1f + 0.2f) / 2.0f);
    std::vector<float> with_nan { 1.0f, NAN };
    // A NaN among the values is passed on to the mean, not skipped.
    EXPECT_TRUE(std::isnan(*mean_f32(with_nan)));
}

} // namespace
} // namespace palavo::quality::metrics
