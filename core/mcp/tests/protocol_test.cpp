#include <palavo/mcp/protocol.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/crypto.h>
#include <palavo/testing/log_capture.h>

namespace palavo::mcp {
namespace {

using ::testing::HasSubstr;
namespace tool_result = agent::tool_result;

JsonValue parse(std::string_view text) { return JsonValue::parse(text); }

TEST(McpProtocol, ResponseMatching)
{
    struct Case {
        std::string message;
        enum { skip, result, failure } outcome;
        std::string expected;
    };
    std::vector<Case> cases {
        { R"({"jsonrpc":"2.0","id":"1","result":{}})", Case::skip, "" },
        { R"({"jsonrpc":"2.0","id":2,"result":{}})", Case::skip, "" },
        { R"({"jsonrpc":"2.0","id":-1,"result":{}})", Case::skip, "" },
        { R"({"jsonrpc":"2.0","id":1.0,"result":{}})", Case::skip, "" },
        { R"({"jsonrpc":"2.0","method":"notifications/message"})", Case::skip, "" },
        { R"([1])", Case::skip, "" },
        { R"({"id":1,"result":{"a":1}})", Case::result, R"({"a":1})" },
        { R"({"id":1})", Case::result, "null" },
        { R"({"id":1,"result":{"a":1},"error":{"code":-1,"message":"bad"}})", Case::failure,
            R"(MCP request 'tools/list' failed: {"code":-1,"message":"bad"})" },
    };
    for (auto const& c : cases) {
        auto outcome = matching_mcp_result(parse(c.message), 1, "tools/list");
        switch (c.outcome) {
        case Case::skip:
            EXPECT_FALSE(outcome) << c.message;
            break;
        case Case::result:
            ASSERT_TRUE(outcome && *outcome) << c.message;
            EXPECT_EQ((*outcome)->dump(), c.expected);
            break;
        case Case::failure:
            ASSERT_TRUE(outcome && !*outcome) << c.message;
            EXPECT_EQ((*outcome).error().message(), c.expected);
            break;
        }
    }
}

TEST(McpProtocol, HandshakeOfAnyShape)
{
    EXPECT_EQ(parse_handshake(parse(R"({"serverInfo": 5, "protocolVersion": "2025-06-18"})")), McpHandshake {});
    EXPECT_EQ(parse_handshake(parse(R"("text")")), McpHandshake {});
    auto bare = parse_handshake(parse(R"({"protocolVersion": "2025-03-26"})"));
    EXPECT_EQ(bare.protocol_version, "2025-03-26");
    EXPECT_FALSE(bare.server_name());
    auto full = parse_handshake(parse(R"({"serverInfo": {"name": "n", "version": "1", "extra": 1}})"));
    EXPECT_EQ(full.server_name(), "n");
    EXPECT_EQ(full.server_version(), "1");
}

TEST(McpProtocol, ToolCatalogIsBoundedBeforeItIsRead)
{
    auto catalog = [](std::size_t count) {
        JsonValue tools = JsonValue::array();
        for (std::size_t i = 0; i < count; ++i)
            tools.push_back(i == 0 ? JsonValue { { "name", "t0" }, { "inputSchema", { { "type", "object" }, { "required", { "x" } } } } }
                                   : JsonValue { { "name", fmt::format("t{}", i) } });
        return JsonValue { { "tools", tools } };
    };
    auto read = parse_tools_list(catalog(1024));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1024u);
    EXPECT_EQ((*read)[0].input_schema, R"({"type":"object","required":["x"]})");
    EXPECT_EQ((*read)[1].input_schema, R"({"type":"object"})");
    EXPECT_FALSE((*read)[1].description);

    // Entry 1,025 would not even parse: the bound comes first.
    auto over = catalog(1025);
    over["tools"][1024] = 7;
    auto refused = parse_tools_list(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(mcp_client_error_of(refused.error()), McpClientError::ToolCatalog);
    EXPECT_EQ(refused.error().to_string(), "mcp_tool_catalog_exceeded");

    auto bad = parse_tools_list(parse(R"({"tools": [{"description": "no name"}]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to parse MCP tools/list result");
    EXPECT_FALSE(mcp_client_error_of(bad.error()));
    EXPECT_TRUE(parse_tools_list(parse("{}"))->empty());
}

TEST(McpProtocol, ToolResults)
{
    using Items = std::vector<agent::ToolResultContent>;
    auto items = [](std::string_view text) { return parse_tool_call_result(parse(text)); };
    EXPECT_EQ(*items(R"({"isError": true})"), (Items { tool_result::ErrorText { "MCP tool failed" } }));
    EXPECT_EQ(*items(R"({"isError": true, "content": [{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
        (Items { tool_result::ErrorText { "a" }, tool_result::ErrorText { "b" } }));
    EXPECT_EQ(*items(R"({"content": [{"type":"audio","data":"AAAA"},{"type":"text","text":"hi"}]})"),
        (Items { tool_result::Text { "hi" } }));
    EXPECT_EQ(*items(R"({"content": [{"type":"image","data":"aGk=","mimeType":"image/png"}]})"),
        (Items { tool_result::Image { { 'h', 'i' }, "image/png" } }));
    EXPECT_TRUE(items("{}")->empty());

    for (auto const* shape : { R"({"content": [{"type":"text"}]})", R"({"content": [{"type":"image","data":"aGk="}]})",
             R"({"content": [{"text":"no type"}]})", R"({"content": {}})", R"({"isError": "yes"})" }) {
        auto result = items(shape);
        ASSERT_FALSE(result) << shape;
        EXPECT_EQ(result.error().message(), "Failed to parse MCP tools/call result") << shape;
    }
    auto bad = items(R"({"content": [{"type":"image","data":"not*base64","mimeType":"image/png"}]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to decode MCP image content");
}

TEST(McpProtocol, ImagesAreBoundedBeforeDecoding)
{
    auto image = base64_encode(std::string(5'000'000, '\x7f'));
    JsonValue result { { "content", JsonValue::array() } };
    result["content"].push_back({ { "type", "image" }, { "data", image }, { "mimeType", "image/png" } });
    // An invalid character in the second image: had it been decoded, the error would be a decode failure.
    auto second = image;
    second[10] = '*';
    result["content"].push_back({ { "type", "image" }, { "data", second }, { "mimeType", "image/png" } });
    auto refused = parse_tool_call_result(result);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "mcp_encoded_image_bytes_exceeded");

    // Within the base64 bound, yet the decoded estimate of unpadded text passes the decoded bound.
    auto unpadded = base64_encode(std::string(mcp_decoded_image_byte_limit, 'a'));
    while (unpadded.ends_with('='))
        unpadded.pop_back();
    ASSERT_LE(unpadded.size(), mcp_encoded_image_byte_limit);
    JsonValue decoded { { "content", JsonValue::array() } };
    decoded["content"].push_back({ { "type", "image" }, { "data", unpadded }, { "mimeType", "image/png" } });
    auto over = parse_tool_call_result(decoded);
    ASSERT_FALSE(over);
    EXPECT_EQ(mcp_client_error_of(over.error()), McpClientError::DecodedImageBytes);
}

TEST(McpProtocol, StderrTextIsCleanedAndCut)
{
    EXPECT_EQ(truncate_stderr("  a\n\tb   c \r\n"), "a b c");
    std::string long_text;
    for (int i = 0; i < 50; ++i)
        long_text += "word ";
    auto cut = truncate_stderr(long_text);
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_EQ(cut.substr(197), "...");
    EXPECT_EQ(truncate_stderr(std::string(200, 'x')), std::string(200, 'x'));
    // Characters, not bytes: 201 two-byte letters keep 197 of them.
    std::string letters;
    for (int i = 0; i < 201; ++i)
        letters += "\xc3\xb3";
    EXPECT_EQ(truncate_stderr(letters), letters.substr(0, 394) + "...");
    EXPECT_EQ(truncate_stderr("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(McpProtocol, WireMessagesHaveSortedKeys)
{
    EXPECT_EQ(*mcp_request_text(1, "initialize", mcp_initialize_params()),
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"palavo","version":"0.18.0"},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(*mcp_notification_text("notifications/initialized", nlohmann::json::object()),
        R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    auto bad = mcp_request_text(2, "tools/call", nlohmann::json { { "text", "\xff" } });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to serialize MCP message");
}

} // namespace
} // namespace palavo::mcp
