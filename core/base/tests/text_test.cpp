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
