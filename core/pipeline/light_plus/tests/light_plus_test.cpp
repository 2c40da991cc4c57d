#include <palavo/light_plus/light_plus.h>

#include <gtest/gtest.h>

namespace palavo::light_plus {
namespace {

struct SpanCase {
    char const* left;
    char const* span;
    bool sentence_break;
    char const* polished;
};

TEST(LightPlus, PolishesLiveSpans)
{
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
    EXPECT_EQ(closing_quote("a\"b\"c", 2, '"'), 4u);
    EXPECT_EQ(closing_quote("a\"b\\\"c", 2, '"'), std::nullopt);
    EXPECT_EQ(closing_quote("a\"b\\\\\"c", 2, '"'), 6u);
    EXPECT_TRUE(unescaped("ab", 1));
    EXPECT_FALSE(unescaped("\\b", 1));
    EXPECT_TRUE(unescaped("\\\\b", 2));
    EXPECT_EQ(marker_run("```x", '`'), 3u);
    EXPECT_EQ(marker_run("x``", '`'), 0u);
    EXPECT_TRUE(opens_line("a\n   ```", 5));
    EXPECT_FALSE(opens_line("a\n    ```", 6));
    EXPECT_FALSE(opens_line("a ```", 2));
    EXPECT_TRUE(opens_line("```", 0));
}

TEST(LightPlus, CapitalisesSentenceStarts)
{
    EXPECT_EQ(capitalize_span("ala. ma kota… i psa", false), "ala. Ma kota… I psa");
    EXPECT_EQ(capitalize_span("\"ala\" ma", true), "\"ala\" ma");
    EXPECT_EQ(capitalize_span("  żółw", true), "  Żółw");
    EXPECT_TRUE(left_ends_sentence(""));
    EXPECT_TRUE(left_ends_sentence("ok?  \n"));
    EXPECT_TRUE(left_ends_sentence("tak…"));
    EXPECT_FALSE(left_ends_sentence("tak,"));
}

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
    for (auto const& c : cases)
        EXPECT_EQ(apply_live_span("", c.span, true), c.polished) << c.span;
}

TEST(LightPlus, IllFormedInputNeverCrashes)
{
    std::string const broken = "pala vo \xC3 że \xFF\xFE `";
    auto const polished = apply_live_span("\xE2\x80", broken, true);
    EXPECT_NE(polished.find("Palavo"), std::string::npos);
    EXPECT_EQ(brand_spelling("\"\"\"\n```"), "\"\"\"\n```");
}

} // namespace
} // namespace palavo::light_plus
