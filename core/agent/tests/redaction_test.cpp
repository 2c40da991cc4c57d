#include <palavo/agent/redaction.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/utf8.h>

namespace palavo::agent {
namespace {

using Json = nlohmann::json;

TEST(ContainsSensitiveKey, KeepsLettersAndDigitsOnly)
{
    EXPECT_TRUE(contains_sensitive_key("api_key"));
    EXPECT_TRUE(contains_sensitive_key("X-Access-Key"));
    EXPECT_TRUE(contains_sensitive_key("GITHUB_TOKEN"));
    EXPECT_TRUE(contains_sensitive_key("--pass-wd"));
    EXPECT_FALSE(contains_sensitive_key("keyboard"));
    EXPECT_FALSE(contains_sensitive_key("-p"));
}

TEST(OpeningQuote, OnlyAnUnclosedLeadingQuote)
{
    EXPECT_EQ(opening_quote("'abc"), '\'');
    EXPECT_EQ(opening_quote("\""), '"');
    EXPECT_EQ(opening_quote("'abc'"), std::nullopt);
    EXPECT_EQ(opening_quote("'abc\""), '\'');
    EXPECT_EQ(opening_quote("abc'"), std::nullopt);
    EXPECT_EQ(opening_quote(""), std::nullopt);
}

TEST(RedactCommandLine, Table)
{
    struct Case {
        char const* input;
        char const* expected;
    };
    Case const cases[] = {
        { "tool --password x", "tool --password [REDACTED]" },
        { "tool --password=v y", "tool --password=[REDACTED] y" },
        { "tool -p x", "tool -p x" },
        { "tool --token -v x", "tool --token -v x" },
        { "curl -H 'Authorization: Bearer abc' https://x", "curl -H 'Authorization: [REDACTED] [REDACTED]' https://x" },
        { "curl -H \"Authorization: Bearer abc\" next", "curl -H \"Authorization: [REDACTED] [REDACTED]\" next" },
        { "curl -H \"Authorization:\" Bearer abc next", "curl -H \"Authorization:\" [REDACTED] [REDACTED] next" },
        { "Authorization: Bearer abc def", "Authorization: [REDACTED] [REDACTED] def" },
        { "x-api-key:abc next", "x-api-key:[REDACTED] next" },
        { "Authorization:Bearer tok next", "Authorization:[REDACTED] [REDACTED] next" },
        { "--secret \"two words\" after", "--secret \"[REDACTED] [REDACTED]\" after" },
        { "TOKEN='a b' after", "TOKEN=[REDACTED] [REDACTED]' after" },
        { "user:alice host:x", "user:alice host:x" },
        { "  keep\tspacing  ", "  keep\tspacing  " },
        { "--password\u00a0hidden", "--password\u00a0[REDACTED]" },
        { "bearer abc", "bearer [REDACTED]" },
        // Secrets an approval card must not show.
        { "git clone https://bob:hunter2@example.com/r.git", "git clone https://example.com/r.git" },
        { "curl -u admin:hunter2 https://x", "curl -u admin:[REDACTED] https://x" },
        { "curl --user=admin:hunter2 x", "curl --user=admin:[REDACTED] x" },
        { "sort -u file", "sort -u file" },
        { "mysql -uroot -phunter2 db", "mysql -uroot -p[REDACTED] db" },
        { "cd x && /usr/bin/mysqldump -phunter2 db", "cd x && /usr/bin/mysqldump -p[REDACTED] db" },
        { "mkdir -pv dir", "mkdir -pv dir" },
        { "GH_PAT=ghp_abcdefghijklmnop0123 gh pr list", "GH_PAT=[REDACTED] gh pr list" },
        { "echo ghp_abcdefghijklmnop0123", "echo [REDACTED]" },
        { "x-key:glpat-abcdefghijklmnop", "x-key:[REDACTED]" },
        { "pip install sk-learn", "pip install sk-learn" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_command_line(c.input), c.expected) << c.input;
}

TEST(CommandRedactor, StateCarriesAcrossCalls)
{
    CommandRedactor redactor;
    EXPECT_EQ(redactor.redact("--api-key"), "--api-key");
    EXPECT_EQ(redactor.redact(" k"), " [REDACTED]");
    EXPECT_EQ(redactor.redact("'Authorization: Bearer"), "'Authorization: [REDACTED]");
    EXPECT_EQ(redactor.redact("abc' plain"), "[REDACTED]' plain");
}

TEST(RedactArgumentArray, FlagHidesNextElement)
{
    auto out = redact_argument_array({ Json("--api-key"), Json("k"), Json("after") });
    EXPECT_EQ(Json(out), Json::parse(R"(["--api-key","[REDACTED]","after"])"));

    // A header element: "Authorization:" alone hides the two words that follow.
    out = redact_argument_array({ Json("-H"), Json("Authorization:"), Json("Bearer"), Json("abc"), Json("x") });
    EXPECT_EQ(Json(out), Json::parse(R"(["-H","Authorization:","[REDACTED]","[REDACTED]","x"])"));

    // key=value in one element hides each word of the value.
    out = redact_argument_array({ Json(" TOKEN=a b"), Json("next") });
    EXPECT_EQ(Json(out), Json::parse(R"([" TOKEN=[REDACTED] [REDACTED]","next"])"));

    // A non-string element resets the pending count.
    out = redact_argument_array({ Json("--token"), Json(5), Json("visible") });
    EXPECT_EQ(Json(out), Json::parse(R"(["--token",5,"visible"])"));
}

TEST(RedactArgumentValue, HeaderLikeObjectsAndSensitiveKeys)
{
    auto value = Json::parse(R"({
        "headers": [{"name": "Authorization", "value": "s"}, {"name": "user", "value": "s"}],
        "api_key": {"nested": [1, 2]},
        "count": 3, "flag": true, "nothing": null,
        "command": "deploy --password hunter2"
    })");
    auto out = redact_argument_value(value, false);
    EXPECT_EQ(out["headers"][0]["value"], "[REDACTED]");
    EXPECT_EQ(out["headers"][0]["name"], "Authorization");
    EXPECT_EQ(out["headers"][1]["value"], "s");
    EXPECT_EQ(out["api_key"], "[REDACTED]");
    EXPECT_EQ(out["count"], 3);
    EXPECT_EQ(out["flag"], true);
    EXPECT_TRUE(out["nothing"].is_null());
    EXPECT_EQ(out["command"], "deploy --password [REDACTED]");
    EXPECT_EQ(redact_argument_value(Json(42), true), "[REDACTED]");
}

TEST(BoundString, CountsScalarValues)
{
    EXPECT_EQ(bound_string(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(bound_string(std::string(300, 'a')), std::string(200, 'a') + "\u2026 [100 more characters]");
    std::string wide;
    for (int i = 0; i < 201; ++i)
        wide += "\U0001F600";
    EXPECT_EQ(bound_string(wide), wide.substr(0, 800) + "\u2026 [1 more characters]");
    auto out = redact_argument_value(Json(std::string(300, 'a')), false);
    EXPECT_EQ(out, std::string(200, 'a') + "\u2026 [100 more characters]");
}

TEST(RedactedArguments, CutsOnACharacterBoundary)
{
    EXPECT_EQ(redacted_arguments(Json::object()), std::nullopt);
    EXPECT_EQ(redacted_arguments(Json()), std::nullopt);
    EXPECT_EQ(redacted_arguments(Json::parse(R"({"a":1})")), "{\n  \"a\": 1\n}");

    // Strings of 150 four-byte characters (600 bytes each, under the 200-character
    // bound), so the 4,096-byte cut falls inside a character for some offset.
    for (std::size_t pad = 0; pad < 4; ++pad) {
        Json arguments = Json::object();
        std::string face;
        for (int i = 0; i < 150; ++i)
            face += "\U0001F600";
        for (int i = 0; i < 9; ++i)
            arguments[fmt::format("k{}", i)] = face;
        arguments["a"] = std::string(pad, 'x');
        auto full = redact_argument_value(arguments, false).dump(2);
        ASSERT_GT(full.size(), 5000u);
        auto text = *redacted_arguments(arguments);
        auto marker = text.rfind("\n\u2026 [truncated, ");
        ASSERT_NE(marker, std::string::npos);
        EXPECT_LE(marker, 4096u);
        EXPECT_GT(marker, 4092u);
        EXPECT_TRUE(is_valid_utf8(text));
        EXPECT_EQ(text.substr(marker), fmt::format("\n\u2026 [truncated, {} more bytes]", full.size() - marker));
        EXPECT_EQ(text.substr(0, marker), full.substr(0, marker));
    }
}

TEST(RedactedArguments, SnapshotIsTheIndentedRedactedValue)
{
    auto value = Json::parse(R"({
        "a": [], "b": {}, "c": [[], {}, [1, 2.5, -3, 1e300, true, null]],
        "text": "tab\there \"quoted\" back\\slash \u0001\u001f\u007f caf\u00e9 \ud83d\ude00",
        "argv": ["--token", "t", {"k": "--password p"}, "--secret", "s"],
        "headers": {"header": "X-Api-Key", "values": ["a", "b"], "other": "kept"},
        "k\u0002ey": "--password=v"
    })");
    EXPECT_EQ(redacted_arguments(value), redact_argument_value(value, false).dump(2));
    EXPECT_EQ(redacted_arguments(Json::parse("[]")), "[]");
    EXPECT_EQ(redacted_arguments(Json(7)), "7");

    Json invalid = Json::object();
    invalid["k"] = std::string("\xff\xfe");
    EXPECT_EQ(redacted_arguments(invalid), "[REDACTED]");
}

TEST(RedactedArguments, DeepNestingIsHiddenNotRecursedInto)
{
    Json deep = Json("--password secret");
    for (int i = 0; i < 100000; ++i)
        deep = Json::array({ std::move(deep) });
    auto text = redacted_arguments(deep);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("secret"), std::string::npos);
}

} // namespace
} // namespace palavo::agent
