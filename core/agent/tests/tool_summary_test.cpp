#include <palavo/agent/tool_summary.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace palavo::agent {
namespace {

namespace tr = tool_result;

template<typename... Items>
std::vector<ToolResultContent> items_of(Items... items)
{
    std::vector<ToolResultContent> out;
    (out.push_back(ToolResultContent(std::move(items))), ...);
    return out;
}

TEST(ToolSummary, Precedence)
{
    tr::Image image { { 1 }, "image/png" };
    tr::Asset asset { { "a", "/a.png", "image/png", 1 } };
    struct Case {
        std::vector<ToolResultContent> items;
        std::string expected;
    };
    Case const cases[] = {
        { items_of(tr::Text { "  found 3 files \n" }, image, tr::ErrorText { "bad" }), "found 3 files" },
        { items_of(tr::ErrorText { "bad" }, tr::Text { " \t" }), "Empty tool output" },
        { items_of(image, asset, tr::ErrorText { "bad" }), "2 image result(s)" },
        { items_of(tr::ErrorText { "  " }), "1 error result(s)" },
        { items_of(tr::ErrorText { "" }, tr::ErrorText { "second" }), "2 error result(s)" },
        { items_of(tr::ErrorText { " permission denied " }), "permission denied" },
        { items_of(tr::Text { std::string(130, 'x') }), std::string(117, 'x') + "..." },
        { items_of(tr::Text { "curl -H Authorization: Bearer abc" }), "[redacted sensitive tool output]" },
        { items_of(tr::Text { R"({"user":"ana","api_key":"k","nested":[{"password":"p","n":1}]})" }),
            R"({"api_key":"[REDACTED]","nested":[{"n":1,"password":"[REDACTED]"}],"user":"ana"})" },
        { {}, "No tool output" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(summarize_tool_result(c.items), c.expected);
}

TEST(ToolSummary, FirstErrorLine)
{
    EXPECT_EQ(first_error_line(items_of(tr::Text { "ok" })), "");
    EXPECT_EQ(first_error_line(items_of(tr::Text { "ok" }, tr::ErrorText { "  disk full\r\nat line 2" })), "disk full");
    EXPECT_EQ(first_error_line(items_of(tr::ErrorText { "token=abc failed" })), "[redacted sensitive tool output]");
    EXPECT_EQ(first_error_line(items_of(tr::ErrorText { std::string(250, 'e') })), std::string(197, 'e') + "...");
}

TEST(ToolSummary, RedactionWords)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    Case const cases[] = {
        { "plain words, nothing else", "plain words, nothing else" },
        { "see (Authorization:) header", "[redacted sensitive tool output]" },
        { "GITHUB_TOKEN=x set", "[redacted sensitive tool output]" },
        { "'password'", "[redacted sensitive tool output]" },
        { "keyboard=qwerty", "keyboard=qwerty" },
        { "value=token", "value=token" },
        { "42", "42" },
        // JSON strings are judged as the same text is as prose.
        { R"({"log":"Authorization: Bearer sk-live-123"})", R"({"log":"[REDACTED]"})" },
        { R"("TOKEN=sk-live-123")", R"("[REDACTED]")" },
        { R"({"a":[1,"ok",{"b":"GH_PAT=ghp_abcdefghijklmnop0123"}]})", R"({"a":[1,"ok",{"b":"[REDACTED]"}]})" },
        { R"({"url":"https://bob:hunter2@example.com/"})", R"({"url":"[REDACTED]"})" },
        { R"({"n":"sk-learn"})", R"({"n":"sk-learn"})" },
        { "pushed with GH_PAT=ghp_abcdefghijklmnop0123", "[redacted sensitive tool output]" },
        { "cloned https://bob:hunter 2@example.com/r", "[redacted sensitive tool output]" },
        { "see https://example.com:8443/x", "see https://example.com:8443/x" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redact_tool_summary(c.text), c.expected) << c.text;

    // A hostile nesting depth is replaced, never walked to the end.
    std::string deep(100'000, '[');
    deep += std::string(100'000, ']');
    EXPECT_LT(redact_tool_summary(deep).size(), 1000u);
}

TEST(ToolSummary, TruncationCountsCharacters)
{
    EXPECT_EQ(truncate_summary("short", 120), "short");
    EXPECT_EQ(truncate_summary(std::string(120, 'a'), 120), std::string(120, 'a'));
    std::string accents;
    for (int i = 0; i < 10; ++i)
        accents += "é";
    EXPECT_EQ(truncate_summary(accents, 10), accents);
    EXPECT_EQ(truncate_summary(accents, 5), "éé...");
}

TEST(ToolSummary, ServerNamesAndTransientErrors)
{
    EXPECT_EQ(mcp_server_name("mcp__github__search"), "github");
    EXPECT_EQ(mcp_server_name("mcp__github"), std::nullopt);
    EXPECT_EQ(mcp_server_name("mcp____x"), "");
    EXPECT_EQ(mcp_server_name("read_file"), std::nullopt);

    for (std::string_view message : { "HTTP 503 Service Unavailable", "Connection Reset by peer", "Rate limit reached",
             "unexpected EOF", "previous_response_not_found", "transport: refused", "request Timed Out" })
        EXPECT_TRUE(is_transient_stream_start_error(Error(std::string(message)))) << message;
    for (std::string_view message : { "bad request", "HTTP 400", "invalid model" })
        EXPECT_FALSE(is_transient_stream_start_error(Error(std::string(message)))) << message;
    // Only the outermost message counts.
    EXPECT_FALSE(is_transient_stream_start_error(Error("timeout").context("bad request")));
}

} // namespace
} // namespace palavo::agent
