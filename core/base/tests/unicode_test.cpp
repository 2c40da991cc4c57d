/*
 * Pins down text handling at two levels: user-visible clusters, case and normalisation above,
 * single UTF-8 sequences below. The tests are mostly tables of byte strings with expected results,
 * walked by a loop that prints the failing row and goes on to the next. Ill-formed input appears
 * throughout, because the functions differ in what they do with it: counting and trimming keep the
 * bytes, case mapping and NFC put U+FFFD in their place, and the strict decode reports length 0.
 * The tests share no state and can run in any order.
 */
#include <palavo/base/text.h>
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
    // Literals are split, as in "\x81" "a", because a hex escape takes as many hex digits as
    // follow and would swallow the letter. Regional indicators pair up from the left, so three of
    // them give one flag and one leftover, 2 clusters. The truncated E2 82 counts as a single
    // cluster after the "a".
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

TEST(Unicode, GraphemeFloorCutsOnlyWhereAClusterEnds)
{
    struct Case {
        char const* name;
        std::string text;
        std::size_t max_bytes;
        std::size_t cut;
    };
    // The cut is the last cluster end at or below max_bytes, not merely a code point boundary. In
    // the joined family "a" takes byte 0, the man bytes 1 to 4 and the joiner 5 to 7, so a limit
    // of 8 falls between code points yet still cuts back to 1. The result is 0 when the first
    // cluster alone exceeds the limit, so a caller that splits text in a loop must handle a cut
    // that makes no progress.
    Case const cases[] = {
        { "fits whole", "abc", 3, 3 },
        { "ascii", "abcdef", 4, 4 },
        { "inside a two-byte letter", "zażółć", 3, 2 },
        { "inside a combining mark", "ae\xCC\x81" "b", 2, 1 },
        { "after the mark", "ae\xCC\x81" "b", 4, 4 },
        { "inside a joined family", "a\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 8, 1 },
        { "between two flags", "\xF0\x9F\x87\xB5\xF0\x9F\x87\xB1\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", 12, 8 },
        { "not even the first", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", 4, 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(grapheme_floor(c.text, c.max_bytes), c.cut) << c.name;
}

TEST(Unicode, CaseFoldLowerAndNfc)
{
    struct Case {
        std::string input;
        std::string folded;
        std::string lower;
    };
    // Folding is for comparison: ß becomes ss and both sigmas become σ, so differently written
    // forms of a word meet. Lower case is for display and keeps ß and the final ς. Results can
    // outgrow the input: İ is 2 bytes, but i with a combining dot is 3.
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

    // NFC joins a base letter with its mark, and conjoining jamo with each other, into one
    // precomposed code point; text already composed comes back unchanged.
    EXPECT_EQ(to_nfc("e\xCC\x81"), "é");
    EXPECT_EQ(to_nfc("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"), "한");
    EXPECT_EQ(to_nfc("ok"), "ok");
    // C3 opens a two-byte sequence that never finishes. It is replaced rather than copied, so the
    // output is valid UTF-8 even when the input is not.
    auto repaired = to_nfc("x\xC3");
    EXPECT_EQ(repaired, "x\xEF\xBF\xBD");
    EXPECT_TRUE(is_valid_utf8(repaired));
}

TEST(Unicode, TrimUnicodeTakesWhiteSpaceOfEveryScriptAndKeepsIllFormedBytes)
{
    struct Case {
        char const* name;
        std::string text;
        std::string trimmed;
    };
    // Only the two ends are trimmed, so the ideographic space between "a" and "b" survives. E3 80
    // is the start of U+3000 (E3 80 80) but does not count as white space while incomplete, and it
    // also shields the plain space before it.
    Case const cases[] = {
        { "empty", "", "" },
        { "only white space", " \t\xC2\xA0\xE3\x80\x80\n", "" },
        { "ascii", "  a b\t", "a b" },
        { "no-break and ideographic spaces", "\xC2\xA0" "a\xE3\x80\x80" "b\xE2\x80\x83", "a\xE3\x80\x80" "b" },
        { "zero width space is no white space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a" },
        { "lone continuation byte stays", " a\x80 ", "a\x80" },
        { "truncated sequence at the end stays", "a \xE3\x80", "a \xE3\x80" },
        { "ill-formed before white space", "\xFF\xC2\xA0", "\xFF" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.name;
    }
    // The ASCII form leaves the Unicode white space where it is.
    EXPECT_EQ(trim("\xC2\xA0" "a "), "\xC2\xA0" "a");
}

TEST(Utf8, ValidPrefixEndsWhereTheFirstIllFormedSequenceStarts)
{
    // The prefix is a byte count, not a character count: sixteen ASCII bytes and a two-byte ł give
    // 18. Runs longer than eight bytes place the bad byte beyond a long ASCII stretch; E9 at
    // offset 10 must give exactly 10, not a rounded-down offset.
    struct Case {
        std::string_view bytes;
        std::size_t prefix;
    } cases[] = {
        { "", 0 },
        { "plain ascii text, longer than eight bytes", 41 },
        { "0123456789abcdef\xC5\x82", 18 },
        { "0123456789\xE9 caf", 10 },             // Latin-1 after a run of ASCII
        { "ab\xE2\x82", 2 },                        // truncated at the end
        { "abcdefgh\xC0\xAF", 8 },                  // overlong
        { "\xED\xA0\x80", 0 },                      // surrogate
        { "ok\xF4\x90\x80\x80", 2 },                // past U+10FFFF
        { "\xF0\x9F\x98\x80 smile", 10 },
    };
    for (auto const& [bytes, prefix] : cases) {
        EXPECT_EQ(valid_utf8_prefix(bytes), prefix) << bytes;
        // Validity and prefix must agree: a text is valid exactly when its prefix covers it all,
        // which includes the empty text.
        EXPECT_EQ(is_valid_utf8(bytes), prefix == bytes.size()) << bytes;
    }
}

// The strict decode takes one well-formed sequence or nothing; the step reads
// the same code point, or one U+FFFD over the ill-formed bytes it passes.
TEST(Utf8, DecodeAndStepReadOneSequence)
{
    // The ill-formed rows fix how far one U+FFFD reaches. Bytes that could still begin a valid
    // sequence are passed together, so E2 82 moves on by 2. A byte that cannot continue the
    // sequence ends it, so E0 80 AF moves on by 1 and 80 is read afresh. The "nul" row gives its
    // length explicitly because a view made from the bare literal would stop at the zero byte.
    struct Case {
        char const* name;
        std::string_view bytes;
        std::size_t at;
        std::size_t length; // of the strict decode: 0 when ill-formed
        char32_t code;      // U+FFFD when ill-formed
        std::size_t next;   // of the step
    } cases[] = {
        { "ascii", "ab", 1, 1, U'b', 2 },
        { "nul", std::string_view("\0", 1), 0, 1, 0, 1 },
        { "two bytes", "\xC5\x82" "a", 0, 2, 0x142, 2 },
        { "smallest two", "\xC2\x80", 0, 2, 0x80, 2 },
        { "three bytes", "x\xE2\x82\xAC", 1, 3, 0x20AC, 4 },
        { "smallest three", "\xE0\xA0\x80", 0, 3, 0x800, 3 },
        { "four bytes", "\xF0\x9F\x98\x80", 0, 4, 0x1F600, 4 },
        { "largest", "\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF, 4 },
        { "well-formed U+FFFD", "\xEF\xBF\xBD", 0, 3, 0xFFFD, 3 },
        { "lone continuation", "\x80\x80", 0, 0, 0xFFFD, 1 },
        { "truncated two", "\xC5", 0, 0, 0xFFFD, 1 },
        { "truncated three at the end", "\xE2\x82", 0, 0, 0xFFFD, 2 },
        { "truncated three before ascii", "\xE2\x82" "a", 0, 0, 0xFFFD, 2 },
        { "truncated four", "a\xF0\x9F\x98", 1, 0, 0xFFFD, 4 },
        { "overlong two", "\xC0\xAF", 0, 0, 0xFFFD, 1 },
        { "overlong three", "\xE0\x80\xAF", 0, 0, 0xFFFD, 1 },
        { "overlong four", "\xF0\x80\x80\xAF", 0, 0, 0xFFFD, 1 },
        { "surrogate", "\xED\xA0\x80", 0, 0, 0xFFFD, 1 },
        { "past U+10FFFF", "\xF4\x90\x80\x80", 0, 0, 0xFFFD, 1 },
        { "five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0, 0xFFFD, 1 },
        { "byte FF", "\xFF" "a", 0, 0, 0xFFFD, 1 },
    };
    for (auto const& c : cases) {
        char32_t code = 0;
        EXPECT_EQ(decode_utf8(c.bytes, c.at, code), c.length) << c.name;
        // The length function sees only the lead byte and cannot tell whether the rest is well
        // formed, so it is compared only where the decode succeeded.
        if (c.length > 0) {
            EXPECT_EQ(std::uint32_t(code), std::uint32_t(c.code)) << c.name;
            EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(c.bytes[c.at])), c.length) << c.name;
        }
        auto const step = utf8_step(c.bytes, c.at);
        EXPECT_EQ(std::uint32_t(step.code), std::uint32_t(c.code)) << c.name;
        EXPECT_EQ(step.next, c.next) << c.name;
        // The flag is what separates a real U+FFFD in the text, which decodes with length 3, from
        // one that stands for bad bytes.
        EXPECT_EQ(step.well_formed, c.length > 0) << c.name;
    }
}

TEST(Utf8, AStepBackReadsTheCodePointEndingThere)
{
    // Going backwards, `next` holds the offset where the sequence starts. From the end of "a\x80"
    // the step covers the stray byte alone and stops at 1, leaving the "a" for the following step.
    struct Case {
        std::string_view bytes;
        std::size_t at;
        char32_t code;
        std::size_t start;
    } cases[] = {
        { "ab", 2, U'b', 1 }, { "a\xC5\x82", 3, 0x142, 1 }, { "\xF0\x9F\x98\x80", 4, 0x1F600, 0 },
        { "12345\xF0\x9F\x98\x80", 9, 0x1F600, 5 }, { "a\x80", 2, 0xFFFD, 1 }, { "\xFF", 1, 0xFFFD, 0 },
    };
    for (auto const& [bytes, at, code, start] : cases) {
        auto const step = utf8_step_back(bytes, at);
        EXPECT_EQ(std::uint32_t(step.code), std::uint32_t(code)) << bytes;
        EXPECT_EQ(step.next, start) << bytes;
        // The expected flag is derived from the code, so a row with a genuine U+FFFD would need a
        // column of its own.
        EXPECT_EQ(step.well_formed, code != 0xFFFD) << bytes;
    }
}

TEST(Utf8, AppendWritesEachCodePointsShortestForm)
{
    // The values sit on the edges where the length changes: 0x7F takes one byte and 0x80 two,
    // 0x7FF two and 0x800 three, 0x10000 four.
    struct Case {
        char32_t code;
        std::string_view bytes;
    } cases[] = {
        { U'a', "a" }, { 0x7F, "\x7F" }, { 0x80, "\xC2\x80" }, { 0x142, "\xC5\x82" }, { 0x7FF, "\xDF\xBF" },
        { 0x800, "\xE0\xA0\x80" }, { 0x20AC, "\xE2\x82\xAC" }, { 0xFFFD, "\xEF\xBF\xBD" }, { 0x10000, "\xF0\x90\x80\x80" },
        { 0x1F600, "\xF0\x9F\x98\x80" }, { 0x10FFFF, "\xF4\x8F\xBF\xBF" },
    };
    for (auto const& [code, bytes] : cases) {
        // The existing "x" shows that the function appends and does not overwrite.
        std::string out = "x";
        append_utf8(out, code);
        // The cast is needed because a narrow stream does not accept char32_t.
        EXPECT_EQ(out, "x" + std::string(bytes)) << std::uint32_t(code);
    }
}
