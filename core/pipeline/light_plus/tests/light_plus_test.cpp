/*
 * Pins the polishing stages with tables of input and expected output, first through the whole
 * chain and then through the brand, quoting and capitalisation functions on their own. Most
 * failures print the input text, so a broken row can be found without a debugger. A change to a
 * word table or a rule will usually show up in several of these tests.
 */
#include <palavo/light_plus/light_plus.h>

#include <gtest/gtest.h>

namespace palavo::light_plus {
namespace {

// `left` is the text already in place and only steers the result; `polished` holds the new part
// alone.
struct SpanCase {
    char const* left;
    char const* span;
    bool sentence_break;
    char const* polished;
};

TEST(LightPlus, PolishesLiveSpans)
{
    // The rows cover stages working together. "tak że" at the very start takes no comma, since
    // nothing precedes it, yet takes one after "wiem". In "i że kiedy" the "i" suppresses the
    // first comma but not the second. The span of two commas shrinks to one and still gets ". " in
    // front, because "x" ends no sentence.
    SpanCase const cases[] = {
        { "", "myślę że to działa", false, "Myślę, że to działa" },
        { "", "tak że", false, "Tak że" },
        { "", "wiem tak że", false, "Wiem, tak że" },
        { "", "wiem tak że to działa", false, "Wiem, tak że to działa" },
        { "", "albo że", false, "Albo że" },
        { "", "to jest ok , dobrze !!", false, "To jest ok, dobrze!" },
        { "abc", "dalej", true, ". Dalej" },
        { "abc.", "dalej", true, "Dalej" },
        { "", "dalej", true, "Dalej" },
        { "zdanie", "dalej idę", false, "dalej idę" },
        { "Koniec!  ", "nowe. zdanie? tak", false, "Nowe. Zdanie? Tak" },
        { "", "   \t ", false, "" },
        { "x", "  ,,  ", true, ". ," },
        { "", "po to żeby wiedzieć", false, "Po to żeby wiedzieć" },
        { "", "idę po to aby spać", false, "Idę, po to aby spać" },
        { "", "mówię, że", false, "Mówię, że" },
        { "", "i że kiedy", false, "I że, kiedy" },
        { "", "ŻE żeby", false, "ŻE, żeby" },
        { "", "pala vo mówi że", false, "Palavo mówi, że" },
        { "", "\"że\" że", false, "\"że\", że" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(apply_live_span(c.left, c.span, c.sentence_break), c.polished) << c.left << " | " << c.span;
}

TEST(LightPlus, RespellsBrandOnlyInPlainText)
{
    // Rows with equal columns matter as much as the others: they show text that has to survive
    // untouched, such as paths, handles, code and quotations. An unclosed backtick or quotation
    // mark protects nothing, so the names after it are respelled.
    struct Case {
        char const* text;
        char const* spelled;
    } const cases[] = {
        { "mówi pala vo", "mówi Palavo" },
        { "pala-vo i pallavo", "Palavo i Palavo" },
        { "PALAVO", "Palavo" },
        { "Pała wo oraz pa la wo", "Palavo oraz Palavo" },
        { "pala vow dziś", "Palavo dziś" },
        { "palavo", "palavo" },
        { "Palavo", "Palavo" },
        { "`pala vo` i pala vo", "`pala vo` i Palavo" },
        { "``a ` pala vo``", "``a ` pala vo``" },
        { "```\npala vo\n```\npala vo", "```\npala vo\n```\nPalavo" },
        { "  ~~~~\npala vo\n ~~~~~  \npala vo", "  ~~~~\npala vo\n ~~~~~  \nPalavo" },
        { "~~~\npala vo\n~~ \npala vo", "~~~\npala vo\n~~ \npala vo" },
        { "    ```\npala vo", "    ```\nPalavo" },
        { "\"pala vo\" pala vo", "\"pala vo\" Palavo" },
        { "'pala vo' pala vo", "'pala vo' Palavo" },
        { "don't pala vo", "don't Palavo" },
        { "/tmp/palavo/notes", "/tmp/palavo/notes" },
        { "/tmp/pallavo/notes", "/tmp/pallavo/notes" },
        { "@pallavo", "@pallavo" },
        { "user_pallavo", "user_pallavo" },
        { "pallavo.x", "pallavo.x" },
        { "pallavo. x", "Palavo. x" },
        { "pallavo:8080", "pallavo:8080" },
        { "pallavo-cli", "pallavo-cli" },
        { "pallavo_x", "pallavo_x" },
        { "`pala vo and pala vo", "`Palavo and Palavo" },
        { "\"pala vo", "\"Palavo" },
        { "\\\"pala vo x\\\"", "\\\"Palavo x\\\"" },
        { "\"a \\\" pala vo\" pallavo", "\"a \\\" pala vo\" Palavo" },
        { "napalavo", "napalavo" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(brand_spelling(c.text), c.spelled) << c.text;
}

TEST(LightPlus, QuoteAndFenceHelpers)
{
    using Quote = std::pair<std::string_view, std::optional<std::size_t>>;
    // The search starts at 2, just past the opening mark at index 1. In the first text the closer
    // is at 3, so the result is 4. One backslash hides the closer, and two leave it plain at 5,
    // giving 6.
    for (auto const& [text, closing] : { Quote { "a\"b\"c", 4u }, Quote { "a\"b\\\"c", std::nullopt }, Quote { "a\"b\\\\\"c", 6u } })
        EXPECT_EQ(closing_quote(text, 2, '"'), closing) << text;
    // A text, an index into it, and whether the helper holds there.
    struct At {
        std::string_view text;
        std::size_t index;
        bool holds;
    };
    // The index may equal the text's size, as in the last row, because only the bytes before it
    // are read.
    for (auto const& c : { At { "ab", 1, true }, At { "\\b", 1, false }, At { "\\\\b", 2, true } })
        EXPECT_EQ(unescaped(c.text, c.index), c.holds) << c.text;
    EXPECT_EQ(marker_run("```x", '`'), 3u);
    EXPECT_EQ(marker_run("x``", '`'), 0u);
    // Three spaces after the line break are accepted and four are not; a letter earlier on the
    // line rules it out too.
    for (auto const& c : { At { "a\n   ```", 5, true }, At { "a\n    ```", 6, false }, At { "a ```", 2, false }, At { "```", 0, true } })
        EXPECT_EQ(opens_line(c.text, c.index), c.holds) << c.text;
}

TEST(LightPlus, CapitalisesSentenceStarts)
{
    struct Span {
        std::string_view text;
        bool capitalize_first;
        std::string_view capitalised;
    };
    // The quotation mark uses up the pending capital, so "ala" stays lower case, whereas leading
    // spaces do not.
    for (auto const& c : { Span { "ala. ma kota… i psa", false, "ala. Ma kota… I psa" }, Span { "\"ala\" ma", true, "\"ala\" ma" },
             Span { "  żółw", true, "  Żółw" } })
        EXPECT_EQ(capitalize_span(c.text, c.capitalize_first), c.capitalised) << c.text;
    using Left = std::pair<std::string_view, bool>;
    for (auto const& [left, ends] : { Left { "", true }, Left { "ok?  \n", true }, Left { "tak…", true }, Left { "tak,", false } })
        EXPECT_EQ(left_ends_sentence(left), ends) << left;
}

// Stops inside file names and addresses or after listed abbreviations must not raise the next
// word. Ellipses do raise it, and longer runs are cut to three stops.
TEST(LightPlus, OnlyAStopBeforeWhiteSpaceStartsASentence)
{
    struct Case {
        std::string_view span;
        std::string_view polished;
    };
    Case const cases[] = {
        { "otwórz plik notes.txt", "Otwórz plik notes.txt" },
        { "wejdź na www.example.com teraz", "Wejdź na www.example.com teraz" },
        { "napisz do jan.kowalski@poczta.example.pl. potem wróć", "Napisz do jan.kowalski@poczta.example.pl. Potem wróć" },
        { "np. jutro", "Np. jutro" },
        { "zrobię to m.in. jutro", "Zrobię to m.in. jutro" },
        { "hmm... no", "Hmm... No" },
        { "hmm..... no", "Hmm... No" },
        { "ala.. ma kota. i psa", "Ala. Ma kota. I psa" },
    };
    // With an empty left text the break adds no ". ", but the first letter is still capitalised.
    for (auto const& c : cases)
        EXPECT_EQ(apply_live_span("", c.span, true), c.polished) << c.span;
}

TEST(LightPlus, IllFormedInputNeverCrashes)
{
    // A cut-off two-byte sequence, bytes that are never valid in UTF-8 and an unclosed backtick,
    // placed after a hearing so that the span scan runs over them as well.
    std::string const broken = "pala vo \xC3 że \xFF\xFE `";
    auto const polished = apply_live_span("\xE2\x80", broken, true);
    // Checks only that the respelling got through, without fixing how the broken bytes are written
    // out.
    EXPECT_NE(polished.find("Palavo"), std::string::npos);
    EXPECT_EQ(brand_spelling("\"\"\"\n```"), "\"\"\"\n```");
}

} // namespace
} // namespace palavo::light_plus
