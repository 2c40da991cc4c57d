#include <palavo/base/edit_distance.h>
#include <palavo/base/lines.h>
#include <palavo/base/text.h>

#include <gtest/gtest.h>

using namespace palavo;

TEST(Text, UrlUserInformationIsRemovedForLogs)
{
    struct Case {
        std::string_view text;
        std::string_view shown;
    } cases[] = {
        { "https://user:pass@api.example.com/v1", "https://api.example.com/v1" },
        { "legacy endpoint \"http://a:b@c@host:8080?q=1\" is not usable", "legacy endpoint \"http://host:8080?q=1\" is not usable" },
        { "endpoint 'http://k:s@h/x' and https://u@h2#f", "endpoint 'http://h/x' and https://h2#f" },
        { "https://api.example.com/v1/a@b", "https://api.example.com/v1/a@b" },
        { "mail me at someone@example.com", "mail me at someone@example.com" },
        { "http://", "http://" },
        // A password holding "/", "?" or "#" ends the RFC 3986 authority early.
        { "https://user:p/ss@host/x", "https://host/x" },
        { "failed: \"https://user:p?s#s@api.example.com:8443/v1?a=b\" (401)", "failed: \"https://api.example.com:8443/v1?a=b\" (401)" },
        { "https://u:p/s@s@host/x and http://h/y", "https://host/x and http://h/y" },
        { "http://[::1]:8080/models/a@b", "http://[::1]:8080/models/a@b" },
        // A password holding white space or a quote runs to the "@" of its line.
        { "https://user:pa ss@host/x", "https://host/x" },
        { "url \"https://user:p\"s s@host/x\"", "url \"https://host/x\"" },
        { "http://host:8080 mail a@b", "http://host:8080 mail a@b" },
        { "https://user:pa ss\nmail a@b", "https://user:pa ss\nmail a@b" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(without_url_userinfo(c.text), c.shown) << c.text;
}

TEST(Text, ReplaceAllReplacesEveryOccurrenceOnce)
{
    EXPECT_EQ(replace_all("models--openai--whisper", "--", "/"), "models/openai/whisper");
    EXPECT_EQ(replace_all("a/b", "/", "//"), "a//b"); // the replacement is not searched again
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(replace_all("", "a", "b"), "");
}

TEST(Text, SplitLinesEndsTheLastLineAtAFinalLineFeed)
{
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), Lines {});
    EXPECT_EQ(split_lines("\n"), Lines { "" });
    EXPECT_EQ(split_lines("a"), Lines { "a" });
    EXPECT_EQ(split_lines("a\n"), Lines { "a" });
    EXPECT_EQ(split_lines("a\n\nb\n"), (Lines { "a", "", "b" }));
    EXPECT_EQ(split_lines("a\r\nb"), (Lines { "a\r", "b" }));
    EXPECT_EQ(split_lines("a\n\n"), (Lines { "a", "" }));
}

TEST(Text, TrimmedNonEmptyIsNoneForNoTextAndBlankText)
{
    EXPECT_EQ(trimmed_non_empty(std::nullopt), std::nullopt);
    EXPECT_EQ(trimmed_non_empty(""), std::nullopt);
    EXPECT_EQ(trimmed_non_empty(" \t\r\n"), std::nullopt);
    EXPECT_EQ(trimmed_non_empty("  a b \n"), "a b");
    EXPECT_EQ(trimmed_non_empty("\xC2\xA0x"), "\xC2\xA0x"); // ASCII white space only
}

TEST(Text, CollapseWhitespaceFoldsRunsAndTrimsEnds)
{
    struct Case {
        std::string_view text;
        std::string_view collapsed;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "", "" },
             { " \t\n", "" },
             { "a", "a" },
             { "  a \r\n\t b\f\vc  ", "a b c" },
             { "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87  g\xc4\x99\xc5\x9bl\xc4\x85", "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85" },
         })
        EXPECT_EQ(collapse_whitespace(c.text), c.collapsed) << c.text;
}

TEST(Text, RedactSecretReplacesEveryOccurrenceAndEnds)
{
    struct Case {
        std::string_view text;
        std::string_view secret;
        std::string_view shown;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "Incorrect API key provided: sk-abc123. Use sk-abc123!", "sk-abc123", "Incorrect API key provided: [redacted]. Use [redacted]!" },
             { "key sk-abc123", "  sk-abc123\n", "key [redacted]" },
             { "nothing to hide", "", "nothing to hide" },
             { "nothing to hide", " \t", "nothing to hide" },
             // Keys that are pieces of the replacement itself.
             { "redacted redacted", "redacted", "[redacted] [redacted]" },
             { "[redacted] key", "redacted] k", "[[redacted]ey" },
             { "[redacted]", "[red", "[redacted]acted]" },
             { "[redacted]", "edac", "[r[redacted]ted]" },
             { "aaaaaaaaa", "aaaa", "[redacted][redacted]a" },
             // Three characters are no credential, and would mangle ordinary words.
             { "inter-chunk timeout", "k", "inter-chunk timeout" },
             { "abc abc", "abc", "abc abc" },
         })
        EXPECT_EQ(redact_secret(c.text, c.secret), c.shown) << c.text << " / " << c.secret;
}

TEST(Text, ControlCharactersAreFound)
{
    struct Case {
        std::string text;
        bool found;
    } const cases[] = {
        { "plain/path.txt", false },
        { "caf\xC3\xA9", false },
        { std::string("a\0b", 3), true },
        { "a\nb", true },
        { "a\x7F", true },
        { "a\xC2\x85", true },
        { "a\xC2\xA0", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(has_control_character(c.text), c.found) << debug_quoted(c.text);
}

TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutionsOverAnyElement)
{
    struct Case {
        std::u32string_view a;
        std::u32string_view b;
        std::size_t distance;
    } cases[] = {
        { U"", U"", 0 }, { U"", U"żółć", 4 }, { U"abc", U"", 3 }, { U"kitten", U"sitting", 3 }, { U"żółć", U"zolc", 4 },
        { U"flaw", U"lawn", 2 }, { U"same", U"same", 0 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(edit_distance<char32_t>(c.a, c.b), c.distance);
        EXPECT_EQ(edit_distance<char32_t>(c.b, c.a), c.distance);
    }
    std::vector<std::string> const said { "ala", "ma", "kota" };
    std::vector<std::string> const heard { "ala", "ma", "psa", "dziś" };
    EXPECT_EQ(edit_distance<std::string>(said, heard), 2u);
    EXPECT_EQ(edit_distance<std::string>(said, said), 0u);
}
