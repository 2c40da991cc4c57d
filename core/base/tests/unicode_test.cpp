#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>

#include <gtest/gtest.h>

using namespace palavo;

TEST(Unicode, GraphemeCount)
{
    struct Case {
        char const* name;
        std::string text;
        std::size_t count;
    };
    Case const cases[] = {
        { "empty", "", 0 },
        { "ascii", "abc", 3 },
        { "crlf is one", "a\r\nb", 3 },
        { "polish letters", "zażółć", 6 },
        { "combining acute", "e\xCC\x81" "a", 2 },
        { "two flags", "\xF0\x9F\x87\xB5\xF0\x9F\x87\xB1\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", 2 }, // PL US
        { "three regional indicators", "\xF0\x9F\x87\xB5\xF0\x9F\x87\xB1\xF0\x9F\x87\xBA", 2 },
        { "family with joiners", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1 },
        { "skin tone", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", 1 },
        // Conjoining jamo: L V T (한) and L V (글) are one syllable each.
        { "hangul jamo", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3", 2 },
        { "hangul syllables", "한글", 2 },
        { "ill-formed byte", "a\xFF" "b", 3 },
        { "truncated sequence", "a\xE2\x82", 2 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(grapheme_count(c.text), c.count) << c.name;
}

TEST(Unicode, CaseFoldLowerAndNfc)
{
    struct Case {
        std::string input;
        std::string folded;
        std::string lower;
    };
    Case const cases[] = {
        { "Straße", "strasse", "straße" },
        { "STRASSE", "strasse", "strasse" },
        { "ПРИВЕТ Мир", "привет мир", "привет мир" },
        { "ΣΊΣΥΦΟΣ", "σίσυφοσ", "σίσυφος" }, // final sigma only in lower case
        { "σίσυφος", "σίσυφοσ", "σίσυφος" },
        { "ŁÓDŹ", "łódź", "łódź" },
        { "İstanbul", "i\xCC\x87stanbul", "i\xCC\x87stanbul" },
        { "a\xFF", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(case_fold(c.input), c.folded) << c.input;
        EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    }

    EXPECT_EQ(to_nfc("e\xCC\x81"), "é");
    EXPECT_EQ(to_nfc("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"), "한");
    EXPECT_EQ(to_nfc("ok"), "ok");
    auto repaired = to_nfc("x\xC3");
    EXPECT_EQ(repaired, "x\xEF\xBF\xBD");
    EXPECT_TRUE(is_valid_utf8(repaired));
}
