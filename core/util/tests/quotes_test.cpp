/*
 * Table-driven checks of picking a quote style from a language code or a text, and of turning
 * straight double quotes into typographic pairs.
 */
#include <palavo/util/quotes.h>

#include <gtest/gtest.h>

using namespace palavo::util;

TEST(Quotes, StyleForLanguage)
{
    // Case, region suffix and surrounding spaces make no difference; an empty or absent code means
    // Auto, and "de" falls back to English.
    struct Case {
        std::optional<std::string_view> code;
        QuoteStyle style;
    } cases[] = { { "pl-PL", QuoteStyle::Polish }, { "PL", QuoteStyle::Polish }, { "pl_PL", QuoteStyle::Polish },
        { "  pl ", QuoteStyle::Polish }, { "en-US", QuoteStyle::English }, { "de", QuoteStyle::English },
        { "", QuoteStyle::Auto }, { "AuTo", QuoteStyle::Auto }, { std::nullopt, QuoteStyle::Auto } };
    for (auto const& c : cases)
        EXPECT_EQ(quote_style_for_language(c.code), c.style) << c.code.value_or("<none>");
    EXPECT_EQ(guess_quote_style("zażółć"), QuoteStyle::Polish);
    EXPECT_EQ(guess_quote_style("plain"), QuoteStyle::English);
}

TEST(Quotes, ConvertsPairsAndLeavesCodeAlone)
{
    // A quote without a partner stays straight, as does text in backticks or fences. In the last
    // row the backtick is never closed, and all three quotes after it stay straight.
    struct Case {
        char const* in;
        bool english;
        char const* out;
    } cases[] = {
        { R"(say "a" and "b")", true, "say \u201Ca\u201D and \u201Cb\u201D" },
        { R"(say "a" and "b")", false, "say \u201Ea\u201D and \u201Eb\u201D" },
        { R"("a" "b)", true, "\u201Ca\u201D \"b" },
        { R"(x `"code"` "y")", true, "x `\"code\"` \u201Cy\u201D" },
        { "```\n\"in fence\"\n```\n\"out\"", true, "```\n\"in fence\"\n```\n\u201Cout\u201D" },
        { "it's \"q\"\n\"next\"", true, "it's \u201Cq\u201D\n\u201Cnext\u201D" },
        { "open `\"unclosed \"x\"", true, "open `\"unclosed \"x\"" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(typographic_quotes(c.in, c.english), c.out) << c.in;
}
