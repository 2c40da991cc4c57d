/*
 * Checks how pairs of misheard and corrected wording are drawn from a raw text and its edited
 * version. Tables feed whole sentences to the extractor and single pairs to the filter that judges
 * them, and a generated text probes the size limit of the alignment. The last test covers the
 * tokens, keys and case folding used in comparing words.
 */
#include <palavo/quality/candidates.h>

#include <gtest/gtest.h>

#include <string>

namespace palavo::quality {
namespace {

struct ExtractCase {
    char const* name;
    std::string raw;
    std::string edited;
    std::vector<LexiconPair> expected;
};

TEST(ExtractLexiconCandidates, Cases)
{
    // A pair needs a replaced run with text on both sides, so an insertion alone gives nothing.
    // Neighbouring replaced words form one pair, while an unchanged word between them splits the
    // run in two. With four of six words replaced, the edit counts as a rewrite and gives no
    // pairs.
    std::vector<ExtractCase> cases {
        { "replaced name", "Pan Kowalski przyszedł", "Pan Kowalsky przyszedł", { { "Kowalski", "Kowalsky" } } },
        { "last word", "to jest kot", "to jest pies", { { "kot", "pies" } } },
        { "capital and full stop only", "kot", "Kot.", {} },
        { "pure insertion", "Ala ma kota", "Ala ma kota Mruczka", {} },
        { "two runs", "jeden kotek dwa piesek trzy", "jeden kocur dwa psiak trzy", { { "kotek", "kocur" }, { "piesek", "psiak" } } },
        { "adjacent words", "jeden kotek piesek trzy", "jeden kocur psiak trzy", { { "kotek piesek", "kocur psiak" } } },
        { "mostly rewritten", "raz dwa trzy cztery pięć sześć", "raz dwa siedem osiem dziewięć dziesięć", {} },
        { "apostrophes are word letters", "don't stop", "dont stop", { { "don't", "dont" } } },
        { "stop word variant dropped", "to nie działa", "to nia działa", {} },
        { "blank side", "  ", "coś", {} },
        { "case-insensitive equal", "ŻÓŁĆ", "żółć", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(extract_lexicon_candidates(c.raw, c.edited), c.expected) << c.name;
}

TEST(ExtractLexiconCandidates, AlignsUpToFourMillionTokenPairs)
{
    // Builds count - 1 numbered words followed by last. The numbered words are the same on both
    // sides, so only the final token can differ.
    auto words = [](std::size_t count, std::string const& last) {
        std::string text;
        for (std::size_t i = 0; i + 1 < count; ++i)
            text += "słowo" + std::to_string(i) + " ";
        return text + last;
    };
    // 2,000 x 2,000 is the largest alignment; one more raw token refuses it.
    EXPECT_EQ(extract_lexicon_candidates(words(2000, "kotek"), words(2000, "kocur")), (std::vector<LexiconPair> { { "kotek", "kocur" } }));
    // The two words in "extra kotek" make 2,001 raw tokens, so 2,001 x 2,000 is 4,002,000 pairs
    // and the result is empty.
    EXPECT_TRUE(extract_lexicon_candidates(words(2000, "extra kotek"), words(2000, "kocur")).empty());
}

TEST(IsSensibleLexiconCandidate, Bounds)
{
    // The strings sit on either side of the 80-character limit. The 81-character variant is one
    // edit from its canonical, so its length alone refuses it.
    std::string eighty(80, 'a');
    std::string eighty_one(81, 'a');
    struct Case {
        std::string variant;
        std::string canonical;
        bool sensible;
    };
    // Both sides of a limit are listed: one character is too short and two are enough, 20 edits
    // pass and 21 fail. In the mixed-case row, 19 letters differ in case and the last is another
    // letter, which makes 20.
    std::vector<Case> cases {
        { "k", "ko", false },
        { "ko", "ka", true },
        { eighty, eighty.substr(0, 79) + "b", true },
        { eighty_one, eighty, false },
        { "abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRSu", true },  // the distance is case-sensitive: 20 edits
        { std::string(20, 'a'), std::string(20, 'b'), true },       // 20 edits
        { std::string(21, 'a'), std::string(21, 'b'), false },      // 21 edits
        { "nie", "nia", false },                                    // stop word
        { "Nie", "nia", false },
        { "12", "34", false },                                      // no letter
        { "kot", "KOT", false },                                    // equal under case folding
        { " żółw ", "żółty", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_sensible_lexicon_candidate(c.variant, c.canonical), c.sensible) << c.variant << " -> " << c.canonical;
}

TEST(Tokens, SplitAndKeys)
{
    // The comma and the dash split words even without spaces, while the curly apostrophe and the
    // fraction stay inside a token.
    EXPECT_EQ(tokenize_for_alignment("Ala, ma—kota! it’s 3½ XIV"), (std::vector<std::string> { "Ala", "ma", "kota", "it’s", "3½", "XIV" }));
    EXPECT_EQ(token_key("ŻÓŁW"), "żółw");
    EXPECT_TRUE(unicode_casefold_eq("ΣΟΦΟΣ", "σοφοσ"));
    // Runs of white space, the no-break space included, shrink to one space, and the ends are
    // trimmed.
    EXPECT_EQ(normalized_correction_text("  a \t b\u00a0 c\n"), "a b c");
}

} // namespace
} // namespace palavo::quality
