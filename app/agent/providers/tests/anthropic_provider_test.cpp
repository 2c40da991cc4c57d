/*
 * Drives the Anthropic provider against a scripted local server and checks both the request it
 * sends and the agent events it makes of the reply. Typically a test queues a reply, runs one turn
 * to its end and compares the whole event list, so a surplus or reordered event fails as surely as
 * a wrong one. Failures take two forms that callers must tell apart: a turn whose key or body
 * can't be prepared returns a failed result, while an HTTP error, a timeout or a passed limit
 * arrives as an Error event closing the list. Replies and limits are set before the turn starts.
 */
#include "provider_fixture.h"

#include <palavo/base/crypto.h>

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::agent;
using namespace palavo::agent::providers;
using namespace palavo::agent::providers::testing;
using nlohmann::json;
namespace ev = palavo::agent::agent_event;
namespace pt = palavo::testing;
using pt::Reply;

namespace {

json text_delta(std::string text, int index = 0)
{
    return { { "type", "content_block_delta" }, { "index", index }, { "delta", { { "type", "text_delta" }, { "text", text } } } };
}
json tool_start(int index, std::string id, std::string name)
{
    return { { "type", "content_block_start" }, { "index", index },
        { "content_block", { { "type", "tool_use" }, { "id", id }, { "name", name } } } };
}
// A piece need not be valid JSON by itself. The tests split one argument object over several
// deltas, and the pieces are joined and parsed only when the block with the same index stops.
json tool_delta(int index, std::string piece)
{
    return { { "type", "content_block_delta" }, { "index", index },
        { "delta", { { "type", "input_json_delta" }, { "partial_json", piece } } } };
}
json block_stop(int index) { return { { "type", "content_block_stop" }, { "index", index } }; }
json message_start(std::string id) { return { { "type", "message_start" }, { "message", { { "id", id } } } }; }
json stop_reason(std::string reason) { return { { "type", "message_delta" }, { "delta", { { "stop_reason", reason } } } }; }
// Decides the second member of ResponseDone: where that event is expected, a stream holding this
// chunk gives true and one that just stops after its deltas gives false.
json const message_stop = { { "type", "message_stop" } };

// Queues the reply before the turn, since the turn waits for the server's answer. Without a
// provider it builds one from the fixture and keeps it in a local, so it outlives the whole turn.
// A failed turn is recorded as a test failure and becomes an empty list, which leaves the caller
// something to compare.
std::vector<AgentEvent> stream_reply(ProviderFixture& f, Reply reply, AnthropicProvider* provider = nullptr)
{
    f.server.enqueue(std::move(reply));
    auto own = provider ? nullptr : f.anthropic();
    auto events = turn(provider ? *provider : *own, { user("hi") });
    // The message operand is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(events) << events.error().to_string();
    return events ? *events : std::vector<AgentEvent> {};
}

// Builds a body without sending anything, so the request count stays as it was. The plain json
// type sorts object members, which means checks on this result say nothing about member order on
// the wire.
json built_body(AnthropicProvider const& provider, std::vector<Message> const& history, StreamOptions const& options = {},
    std::vector<ToolDefinition> const& tools = {})
{
    auto body = provider.build_request_body(history, tools, options);
    EXPECT_TRUE(body) << body.error().to_string();
    return body ? json::parse(*body) : json();
}

class FixedResolver final : public llm::client::HostResolver {
public:
    Result<std::vector<llm::client::IpAddress>> resolve(std::string const&, std::uint16_t) override
    {
        return std::vector<llm::client::IpAddress> { llm::client::IpAddress::parse("10.0.0.1").value() };
    }
};

} // namespace

TEST(AnthropicProvider, RequestHeadersAndBody)
{
    ProviderFixture f;
    f.server.enqueue(Reply::sse({ sse({ message_stop }) }));
    auto provider = f.anthropic();
    StreamOptions options;
    // A blank model counts as no model: the body below carries the configured "claude-test".
    options.model = "  ";
    options.instructions = "Prompt.";
    // The model in use isn't a Sonnet one, so this value must not show up in the expected body.
    options.temperature = 0.2f;
    // The system message leaves the conversation: its text is joined to the instructions with an
    // empty line between, its blank block is dropped, and three messages remain of four. The tool
    // result's text keeps its outer spaces, and with the error flag false no is_error member is
    // written.
    std::vector<Message> history = { Message::create(Role::System, { ContentBlock::text("Be brief."), ContentBlock::text(" ") }),
        user("hello"), Message::create(Role::Assistant, { ContentBlock::text("hi"), ContentBlock::tool_use("t1", "lookup", R"({"q":1})") }),
        user_tool_result("t1", { ContentBlock::text(" 3 notes ") }, false) };
    std::vector<ToolDefinition> tools = { { "lookup", "Looks up.", R"j({"type":"object","properties":{"q":{"pattern":"(?=a)"}}})j" } };
    ASSERT_TRUE(turn(*provider, history, tools, options));
    ASSERT_EQ(f.server.request_count(), 1u);
    auto const request = f.server.requests()[0];
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), std::string(test_key));
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "text/event-stream");
    EXPECT_FALSE(request.header("Authorization"));
    // Parsed as ordered_json because its objects compare member by member in sequence. With the
    // sorting json type a body with reshuffled members, or a tool schema rewritten in another
    // order, would still pass.
    auto const expected = nlohmann::ordered_json::parse(R"j({
        "model": "claude-test", "max_tokens": 128000, "stream": true, "thinking": {"type": "adaptive"},
        "system": "Prompt.\n\nBe brief.",
        "messages": [
          {"role": "user", "content": [{"type": "text", "text": "hello"}]},
          {"role": "assistant", "content": [{"type": "text", "text": "hi"}, {"type": "tool_use", "id": "t1", "name": "lookup", "input": {"q": 1}}]},
          {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": [{"type": "text", "text": " 3 notes "}]}]}
        ],
        "tools": [{"name": "lookup", "description": "Looks up.", "input_schema": {"type":"object","properties":{"q":{"pattern":"(?=a)"}}}}]
    })j");
    EXPECT_EQ(nlohmann::ordered_json::parse(request.body), expected) << "member order and the registry's schema unchanged";
    EXPECT_FALSE(log_lines().mentions(test_key));
}

TEST(AnthropicProvider, TemperatureOnlyForSonnetAndEffortTable)
{
    // One options object serves all three models; only the model name changes per row. The first
    // row is in mixed case to show that the search for "sonnet" ignores case.
    ProviderFixture f;
    StreamOptions warm;
    warm.temperature = 0.2f;
    warm.max_output_tokens = 0;
    struct Row {
        char const* model;
        bool temperature;
    };
    auto provider = f.anthropic();
    for (auto row : { Row { "Claude-SONNET-4", true }, Row { "claude-opus-4", false }, Row { "claude-haiku", false } }) {
        warm.model = row.model;
        auto body = built_body(*provider, { user("x") }, warm);
        EXPECT_EQ(body.contains("temperature"), row.temperature) << row.model;
        if (row.temperature) {
            // 0.2f widened to double prints as 0.20000000298023224, so the provider has to write
            // the float's own shortest digits to get 0.2 here.
            EXPECT_EQ(body["temperature"].dump(), "0.2") << "the float's shortest form";
        }
        EXPECT_EQ(body["max_tokens"], 128000) << "a limit of 0 counts as none";
    }
    // The model name alone adds nothing: a Sonnet request without a temperature in its options has
    // no such member either.
    EXPECT_FALSE(built_body(*provider, { user("x") }, { .model = "claude-sonnet" }).contains("temperature"));

    // An unset effort and E::None differ. Unset keeps the thinking member and leaves the effort
    // out, while None removes thinking as well. Minimal has no name of its own in the request and
    // is sent as "low".
    struct EffortRow {
        std::optional<llm::ReasoningEffort> effort;
        bool thinking;
        std::optional<std::string> output_effort;
    };
    using E = llm::ReasoningEffort;
    for (auto const& row : std::vector<EffortRow> { { std::nullopt, true, std::nullopt }, { E::None, false, std::nullopt },
             { E::Minimal, true, "low" }, { E::Medium, true, "medium" }, { E::XHigh, true, "xhigh" } }) {
        // The effort comes from the lane's settings and not from the stream options, so each row
        // needs its own snapshot and a provider built from it.
        auto snapshot = f.snapshot({ .effort = row.effort });
        auto lane_provider = AnthropicProvider::from_lane(snapshot->assistive_lane, provider_timeouts(*snapshot), f.services()).value();
        auto body = built_body(*lane_provider, { user("x") }, { .max_output_tokens = 512 });
        EXPECT_EQ(body["max_tokens"], 512);
        EXPECT_EQ(body.contains("thinking"), row.thinking);
        if (row.output_effort) {
            EXPECT_EQ(body["output_config"], (json { { "effort", *row.output_effort } }));
        } else {
            EXPECT_FALSE(body.contains("output_config"));
        }
    }
}

TEST(AnthropicProvider, ConversationBlocks)
{
    ProviderFixture f;
    auto provider = f.anthropic();
    auto asset = f.assets->save_inline_image(std::vector<std::uint8_t> { 7, 7, 7 }, "image/webp").value();
    // Five messages go in and four come out. The first holds only an image without bytes and
    // vanishes, so history[1] becomes messages[0]. There the empty text is dropped, the blank
    // media type turns into image/png and the stored asset is read back from its file. Results "a"
    // and "b" have no usable content and get a stock sentence chosen by the error flag. Result "c"
    // loses its byte-less image but keeps the other one.
    std::vector<Message> history = {
        Message::create(Role::User, { ContentBlock::image({}, "image/png") }),
        Message::create(Role::User, { ContentBlock::text(""), ContentBlock::image({ 1, 2, 3 }, " "), ContentBlock::image_asset(asset) }),
        user_tool_result("a", { ContentBlock::text("  ") }, false),
        user_tool_result("b", {}, true),
        user_tool_result("c", { ContentBlock::image({}, "image/png"), ContentBlock::image({ 4 }, "image/gif") }, false),
    };
    auto messages = built_body(*provider, history)["messages"];
    auto const b64 = [](std::vector<std::uint8_t> bytes) { return base64_encode(std::string(bytes.begin(), bytes.end())); };
    auto image = [](std::string media, std::string data) {
        return json { { "type", "image" }, { "source", { { "type", "base64" }, { "media_type", media }, { "data", data } } } };
    };
    ASSERT_EQ(messages.size(), 4u) << "the message of a byte-less image is left out: " << messages.dump();
    EXPECT_EQ(messages[0]["content"], json::array({ image("image/png", b64({ 1, 2, 3 })), image("image/webp", b64({ 7, 7, 7 })) }));
    EXPECT_EQ(messages[1]["content"][0],
        (json { { "type", "tool_result" }, { "tool_use_id", "a" }, { "content", json::array({ { { "type", "text" }, { "text", "Tool executed successfully" } } }) } }));
    // The is_error member is present only for a failed tool; the comparison for "a" above would
    // fail if it were written as false.
    EXPECT_EQ(messages[2]["content"][0],
        (json { { "type", "tool_result" }, { "tool_use_id", "b" },
            { "content", json::array({ { { "type", "text" }, { "text", "Tool execution failed" } } }) }, { "is_error", true } }));
    EXPECT_EQ(messages[3]["content"][0]["content"], json::array({ image("image/gif", b64({ 4 })) }));
    // Images in a message and images inside a tool result are skipped with different warnings, and
    // this history holds one byte-less image of each kind.
    EXPECT_EQ(log_lines().count("Skipping image content block with no bytes (likely restored from history)"), 1u);
    EXPECT_EQ(log_lines().count("Skipping tool-result image block with no bytes (likely restored from history)"), 1u);

    // A stored image that cannot be read fails the preparation; nothing is sent.
    auto missing = asset;
    // Only the path is changed, so the asset's other data stays valid and the failure comes from
    // reading the file.
    missing.path = f.temp.path() / "assets" / "inline_gone.png";
    auto failed = turn(*provider, { Message::create(Role::User, { ContentBlock::image_asset(missing) }) });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to build Anthropic Messages request");
    EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(AnthropicProvider, StreamEventsFromSplitAndCommentedLines)
{
    ProviderFixture f;
    // Mixes forms the SSE format permits: a comment line, an event line ahead of the data, and
    // "data:" with no space after the colon. The type is repeated inside the JSON.
    auto body = sse({ message_start("msg_1") }) + ": keep-alive\n\nevent: content_block_delta\n"
        + "data:" + text_delta(" Hel").dump() + "\n\n" + sse({ text_delta("lo "), tool_start(1, "tu_1", "lookup"), tool_delta(1, "{\"q\":"),
            tool_delta(1, "2}"), block_stop(1), tool_start(2, "tu_2", ""), block_stop(2),
            { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "thinking_delta" }, { "thinking", "hmm" } } } },
            { { "type", "ping" } }, stop_reason("tool_use"), message_stop });
    // Cut in the middle of a line and of a multi-byte character.
    auto cut = body.find("Hel") + 1;
    // Text deltas pass through untouched, while TextDone carries the joined and trimmed text: "
    // Hel" and "lo " give "Hello". It waits for the end of the message, after the reasoning. Tool
    // pieces are matched to their call by block index, so index 1 yields tu_1 with {"q":2}. A tool
    // with an empty name becomes "unknown_tool", and one without any argument pieces is ready with
    // "{}".
    std::vector<AgentEvent> const expected = { ev::TextDelta { " Hel" }, ev::TextDelta { "lo " }, ev::ToolCallStarted { "tu_1", "lookup" },
        ev::ToolCallArgumentsDelta { "tu_1", "{\"q\":" }, ev::ToolCallArgumentsDelta { "tu_1", "2}" },
        ev::ToolCallReady { "tu_1", "lookup", R"({"q":2})" }, ev::ToolCallStarted { "tu_2", "unknown_tool" },
        ev::ToolCallReady { "tu_2", "unknown_tool", "{}" }, ev::ReasoningDelta { "hmm" }, ev::TextDone { "Hello" },
        ev::ResponseDone { "msg_1", true } };
    // The first chunk ends right after the "H" of "Hel", so the reader must hold back the
    // unfinished line until the second chunk completes it.
    EXPECT_EQ(stream_reply(f, Reply::sse({ body.substr(0, cut), body.substr(cut) })), expected);
    EXPECT_EQ(log_lines().count("Anthropic SSE ignoring event type=ping"), 1u);
}

TEST(AnthropicProvider, StreamEndings)
{
    struct Case {
        char const* name;
        std::vector<json> events;
        std::vector<AgentEvent> expected;
    };
    // Two kinds of trouble are kept apart. A refusal or an error chunk ends the stream: nothing
    // follows its Error, neither a ResponseDone nor the later "late" delta. Arguments that don't
    // parse cost only that tool call, and the text after them still arrives. There the parser
    // takes the "n" of "{nope" as the start of null and stops at the "o", the third character,
    // hence column 3. Chunks with members of the wrong type are dropped without an event, and text
    // made only of blanks gives no TextDone.
    std::vector<Case> const cases = {
        { "end after deltas", { message_start("m"), text_delta("a") }, { ev::TextDelta { "a" }, ev::ResponseDone { "m", false } } },
        { "bad arguments, stream goes on",
            { tool_start(0, "t", "x"), tool_delta(0, "{nope"), block_stop(0), text_delta(" ok "), message_stop },
            { ev::ToolCallStarted { "t", "x" }, ev::ToolCallArgumentsDelta { "t", "{nope" },
                ev::Error { "Failed to parse arguments for tool 'x': [json.exception.parse_error.101] parse error at line 1, column 3: "
                            "syntax error while parsing object key - invalid literal; last read: '{no'; expected string literal" },
                ev::TextDelta { " ok " }, ev::TextDone { "ok" }, ev::ResponseDone { std::nullopt, true } } },
        { "refusal", { text_delta("no"), stop_reason("refusal"), message_stop },
            { ev::TextDelta { "no" }, ev::Error { "Anthropic declined the request (stop_reason: refusal)" } } },
        { "error chunk", { text_delta("a"), { { "type", "error" }, { "error", { { "type", "overloaded_error" }, { "message", "Overloaded" } } } }, text_delta("late") },
            { ev::TextDelta { "a" }, ev::Error { "Anthropic SSE error: overloaded_error: Overloaded" } } },
        { "error chunk without details", { { { "type", "error" } } }, { ev::Error { "Anthropic SSE error: unknown error" } } },
        { "malformed chunks skipped",
            { { { "no_type", 1 } }, { { "type", "content_block_delta" }, { "index", -1 } }, { { "type", 7 } }, json::array({ 1 }),
                { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", 5 } } } },
                { { "type", "content_block_delta" }, { "index", 0 }, { "delta", "text" } },
                { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", { { "a", 1 } } } } } },
                { { "type", "content_block_delta" }, { "index", 1.5 }, { "delta", { { "type", "text_delta" }, { "text", "x" } } } },
                { { "type", "message_start" }, { "message", { { "id", json::array({ "m" }) } } } }, message_stop },
            { ev::ResponseDone { std::nullopt, true } } },
        { "unknown members and nested values are skipped",
            { { { "type", "content_block_delta" }, { "extra", { { "a", json::array({ 1, { { "b", { { "text", 2 } } } } }) } } }, { "index", 0 },
                  { "delta", { { "type", "text_delta" }, { "nested", { { "text", 9 } } }, { "text", "ok" } } } },
                { { "type", "message_start" }, { "message", { { "id", nullptr }, { "model", "m" } } } }, message_stop },
            { ev::TextDelta { "ok" }, ev::TextDone { "ok" }, ev::ResponseDone { std::nullopt, true } } },
        { "whitespace answer", { text_delta("  "), message_stop }, { ev::TextDelta { "  " }, ev::ResponseDone { std::nullopt, true } } },
    };
    for (auto const& c : cases) {
        // A new fixture per case gives each stream its own server queue, so a reply left over by a
        // failing case can't be served to the next one.
        ProviderFixture f;
        EXPECT_EQ(stream_reply(f, Reply::sse({ sse(c.events) })), c.expected) << c.name;
    }
    ProviderFixture f;
    // Lines logged by the cases above would otherwise be able to add to the count below.
    log_lines().clear();
    // This chunk isn't JSON at all, so it is written as raw text instead of going through sse().
    // It costs one warning, and the next chunk still completes the response.
    EXPECT_EQ(stream_reply(f, Reply::sse({ "data: {not json\n\n", sse({ message_stop }) })),
        (std::vector<AgentEvent> { ev::ResponseDone { std::nullopt, true } }));
    EXPECT_EQ(log_lines().count("Skipping malformed Anthropic SSE chunk: "), 1u);
}

TEST(AnthropicProvider, HttpErrorsAreOneErrorEventWithoutTheKey)
{
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    std::string const key(test_key);
    // The text after the status is chosen by what the body offers: type and message, the message
    // alone, or the raw body when it isn't JSON. Status 529 has no reason phrase, so none is
    // printed. In the last row the server echoes the key, and it must be masked before the text
    // reaches the event.
    std::vector<Case> const cases = {
        { 401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
            "Anthropic HTTP 401 Unauthorized - authentication_error: invalid x-api-key" },
        { 529, R"({"error":{"message":"busy"}})", "Anthropic HTTP 529 - busy" },
        { 502, "<html>bad gateway</html>", "Anthropic HTTP 502 Bad Gateway - <html>bad gateway</html>" },
        { 400, "key " + key + " is wrong", "Anthropic HTTP 400 Bad Request - key [redacted] is wrong" },
    };
    for (auto const& c : cases) {
        ProviderFixture f;
        auto events = stream_reply(f, Reply::text(c.status, c.body));
        EXPECT_EQ(events, (std::vector<AgentEvent> { ev::Error { c.expected } })) << c.status;
    }
}

TEST(AnthropicProvider, Stalls)
{
    using std::chrono::milliseconds;
    {
        ProviderFixture f;
        f.server.enqueue(Reply::silent());
        auto provider = f.anthropic(std::string(test_key), std::chrono::seconds(1));
        auto events = turn(*provider, { user("x") });
        // The server is let go only after the turn has returned; released earlier, it would end
        // the very silence being timed.
        f.server.release();
        EXPECT_EQ(events.value(), (std::vector<AgentEvent> { ev::Error { "Anthropic SSE initial response timeout after 1s" } }));
    }
    {
        ProviderFixture f;
        f.server.enqueue(Reply::sse({ sse({ text_delta("a") }) }).stall_until_released());
        // The first limit is far longer than the second, so the 200 ms between chunks must be what
        // ends the turn. The delta received before the stall is still delivered.
        auto provider = f.anthropic(std::string(test_key), std::chrono::seconds(10), milliseconds(200));
        auto events = turn(*provider, { user("x") });
        f.server.release();
        EXPECT_EQ(events.value(),
            (std::vector<AgentEvent> { ev::TextDelta { "a" }, ev::Error { "Anthropic SSE inter-chunk timeout after 200ms" } }));
    }
    {
        ProviderFixture f;
        // Set before anthropic() is called below, so the provider is built with the short
        // deadline.
        f.limits.global_deadline = milliseconds(300);
        auto reply = Reply::sse({});
        // 400 pings with 25 ms after each make about 10 seconds of steady traffic, far past the
        // 300 ms deadline. Data keeps coming, so a timer that restarts with each chunk would not
        // end this stream. Pings give no events, which leaves the Error alone in the list.
        for (int i = 0; i < 400; ++i)
            reply.chunk(sse({ { { "type", "ping" } } })).stall(milliseconds(25));
        f.server.enqueue(std::move(reply));
        auto events = turn(*f.anthropic(), { user("x") });
        EXPECT_EQ(events.value(), (std::vector<AgentEvent> { ev::Error { "Anthropic SSE global safety timeout after 300ms" } }));
    }
}

TEST(AnthropicProvider, BoundsOnLinesAndContent)
{
    {
        ProviderFixture f;
        // 2 << 20 is 2097152 characters, twice the line limit of 1048576 bytes. The oversized line
        // ends the stream, so the message_stop behind it has no effect.
        auto events = stream_reply(f, Reply::sse({ "data: \"" + std::string(2 << 20, 'a') + "\"\n\n", sse({ message_stop }) }));
        ASSERT_EQ(events.size(), 1u);
        auto const* failure = std::get_if<ev::Error>(&events[0]);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "Anthropic SSE stream read error: SSE line exceeds 1048576 bytes");
    }
    {
        ProviderFixture f;
        f.limits.max_content_bytes = 10;
        // Text and tool arguments count against one shared limit: 5 bytes of text plus 6 of
        // arguments pass 10. The piece that crosses the limit is not delivered, only the error.
        auto events = stream_reply(f, Reply::sse({ sse({ text_delta("12345"), tool_start(0, "t", "x"), tool_delta(0, "678901"), message_stop }) }));
        EXPECT_EQ(events, (std::vector<AgentEvent> { ev::TextDelta { "12345" }, ev::ToolCallStarted { "t", "x" },
                              ev::Error { "Anthropic SSE stream exceeds 10 bytes of content" } }));
    }
    {
        // Blocks that never close are counted as they start.
        ProviderFixture f;
        f.limits.max_tool_calls = 2;
        // Two calls are allowed, so the third start is answered with the error and no
        // ToolCallStarted for "c".
        auto events = stream_reply(f, Reply::sse({ sse({ tool_start(0, "a", "x"), tool_start(1, "b", "x"), tool_start(2, "c", "x"), message_stop }) }));
        EXPECT_EQ(events, (std::vector<AgentEvent> { ev::ToolCallStarted { "a", "x" }, ev::ToolCallStarted { "b", "x" },
                              ev::Error { "Anthropic SSE stream exceeds 2 tool calls" } }));
    }
    // Pins the defaults, 32 MiB of content and 1024 calls, since the tests above replace them with
    // tiny values.
    EXPECT_EQ(llm::StreamLimits {}.max_content_bytes, 33554432u);
    EXPECT_EQ(llm::StreamLimits {}.max_tool_calls, 1024u);
}

TEST(AnthropicProvider, DroppingTheReceiverEndsTheStream)
{
    ProviderFixture f;
    // The repeat count is so high that the stream has no end in practice. message_start gives no
    // event of its own, so the first one received is the text delta.
    f.server.enqueue(Reply::sse({ sse({ message_start("m") }) }).repeat(sse({ text_delta("x") }), 100'000'000));
    auto provider = f.anthropic();
    // The io_context runs until every task has ended: an endless body read on
    // after the receiver is gone would never let this return.
    std::vector<Message> const history = { user("x") };
    std::vector<ToolDefinition> const tools;
    StreamOptions const options;
    // The lambda is called inside the argument of run(), so the closure holding the captured
    // references lives until run() returns. Storing the awaitable and running it in a later
    // statement would leave the coroutine with a destroyed closure.
    auto first = run([&]() -> boost::asio::awaitable<std::optional<AgentEvent>> {
        // The receiver is local to this coroutine and is destroyed when it returns, which is the
        // drop that the test is about.
        auto receiver = co_await provider->stream(history, tools, options);
        auto event = co_await receiver->receive();
        co_return event;
    }());
    EXPECT_EQ(first, AgentEvent(ev::TextDelta { "x" }));
}

TEST(AnthropicProvider, KeysAreReadPerRequestAndCheckedBeforeAnyRequest)
{
    ProviderFixture f;
    {
        auto failed = turn(*f.anthropic(" "), { user("x") });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), "Anthropic API key (assistive) is required. Set LLM_ANTHROPIC_API_KEY.");
        // A line break in the key would end its header and turn the rest into a header of its own,
        // so such a key must be refused before a request is written.
        auto broken = turn(*f.anthropic("sk-a\r\nX-Evil: 1"), { user("x") });
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().to_string(), "Anthropic API key contains control characters");
        EXPECT_EQ(f.server.request_count(), 0u);
    }
    auto snapshot = f.snapshot();
    // This one provider serves the three turns that follow. Only the environment changes between
    // them, so a key kept from the first turn would show up in the second request.
    auto provider = AnthropicProvider::from_lane(snapshot->assistive_lane, provider_timeouts(*snapshot), f.services()).value();
    f.server.set_fallback(Reply::sse({ sse({ message_stop }) }));
    ASSERT_TRUE(turn(*provider, { user("x") }));
    {
        // The override lasts until the closing brace, so the turn has to run inside this block.
        pt::ScopedEnv rotated(key_account, "sk-rotated-key-0001");
        ASSERT_TRUE(turn(*provider, { user("x") }));
    }
    {
        pt::ScopedEnv gone(key_account, std::nullopt);
        auto failed = turn(*provider, { user("x") });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), "Anthropic API key (assistive) is required. Set LLM_ANTHROPIC_API_KEY.");
    }
    auto requests = f.server.requests();
    // Three turns but two requests: the one without a key failed before anything was sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-api-key"), std::string(test_key));
    EXPECT_EQ(requests[1].header("x-api-key"), "sk-rotated-key-0001");
    EXPECT_FALSE(log_lines().mentions(test_key));
}

TEST(AnthropicProvider, EndpointValidation)
{
    struct Row {
        std::string endpoint;
        std::optional<std::string> error;
    };
    ProviderFixture f;
    // No value in the second member means the endpoint is accepted. Plain http passes for loopback
    // hosts, written as a name or as [::1], and blanks around the URL are ignored.
    std::vector<Row> const rows = {
        { "   ", "Endpoint URL is empty" },
        { "not a url", "Endpoint is not a valid URL" },
        { "ftp://h/x", "Unsupported endpoint URL scheme: ftp" },
        { "http://example.com/v1/messages", "Plain HTTP is only allowed for localhost loopback endpoints" },
        { "https:///x", "Endpoint URL is missing a host" },
        { fmt::format("http://[::1]:{}/v1/messages", f.server.port()), std::nullopt },
        { " http://localhost:8080/v1/messages ", std::nullopt },
        { "https://api.anthropic.com/v1/messages", std::nullopt },
    };
    for (auto const& row : rows) {
        auto result = validate_anthropic_endpoint(row.endpoint);
        if (row.error) {
            ASSERT_FALSE(result) << row.endpoint;
            EXPECT_EQ(result.error().message(), *row.error) << row.endpoint;
        } else {
            EXPECT_TRUE(result) << row.endpoint << ": " << result.error().to_string();
        }
    }

    // Refused endpoints end the stream with one error and send nothing.
    auto services = f.services();
    llm::client::HttpClientOptions options;
    options.resolver = std::make_shared<FixedResolver>();
    services.client = llm::client::HttpClient::create(options);
    // The two are refused at different stages. The first fails on its text, being plain http to a
    // host that isn't loopback. The second is well-formed https and fails only once its name
    // resolves to 10.0.0.1.
    for (auto const& endpoint : { std::string("http://example.com/v1/messages"), std::string("https://internal.example/v1/messages") }) {
        // Building the provider succeeds even with a bad endpoint; the refusal shows only when a
        // turn is run, as an event and not as a failed result.
        auto provider = AnthropicProvider::from_configuration(endpoint, "claude-test", std::string(test_key), {}, services).value();
        auto events = turn(*provider, { user("x") }).value();
        ASSERT_EQ(events.size(), 1u) << endpoint;
        auto const* failure = std::get_if<ev::Error>(&events[0]);
        ASSERT_TRUE(failure) << endpoint;
        EXPECT_TRUE(failure->message.starts_with("Invalid Anthropic endpoint URL: ")) << failure->message;
    }
    EXPECT_EQ(f.server.request_count(), 0u);
}
