/*
 * Checks that normalize_word strips marks from a word's ends and lower-cases the rest, beyond
 * ASCII too.
 */
#include <palavo/acoustic_ledger/normalize_word.h>

#include <gtest/gtest.h>

namespace palavo::acoustic_ledger {
namespace {

TEST(NormalizeWord, StripsOuterPunctuationAndLowerCases)
{
    struct Case {
        std::string_view word;
        std::string_view key;
    };
    // Marks inside a word stay, as in "don't" and "x-ray"; a word of punctuation alone becomes
    // empty.
    Case const cases[] = {
        { "«Słowo»,", "słowo" },
        { "...!?", "" },
        { "", "" },
        { "ŁÓDŹ", "łódź" },
        { "Don't", "don't" },
        { "(x-ray)", "x-ray" },
        { "\"42.\"", "42" },
        { "\xff" "Abc" "\xfe", "abc" }, // stray bytes are punctuation
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_word(c.word), c.key) << c.word;
}

} // namespace
} // namespace palavo::acoustic_ledger
