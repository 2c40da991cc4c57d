#include <palavo/acoustic_ledger/normalize_word.h>

#include <gtest/gtest.h>

#include <string>

namespace palavo::acoustic_ledger {
namespace {

TEST(NormalizeWord, StripsOuterPunctuationAndLowerCases)
{
    struct Case {
        std::string_view word;
        std::string_view key;
    };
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

TEST(NormalizeWord, PlainAsciiNormalisesAsItDoesBesideAnyOtherByte)
{
    // A stray byte sends the word through the Unicode tables; plain ASCII must come out the same without it.
    for (int code = 0; code < 0x80; ++code) {
        char const c = static_cast<char>(code);
        for (std::string const& word : { std::string(1, c), std::string("Q") + c + "z", std::string(1, c) + "Ab", std::string("9") + c }) {
            EXPECT_EQ(normalize_word(word), normalize_word(word + "\xff")) << "code " << code;
            EXPECT_EQ(normalize_word(word), normalize_word("\xfe" + word)) << "code " << code;
        }
    }
}

} // namespace
} // namespace palavo::acoustic_ledger
