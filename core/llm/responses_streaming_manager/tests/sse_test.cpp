/*
 * Pins the server-sent-event parsing, the error and duration texts, and the reading of finished
 * responses by feeding literal input and comparing exact results. The framing tests share one
 * protocol: bytes are appended to a framer, then `next_sse_data` is pulled until it yields an
 * empty optional, which means more bytes are needed. A failed result is distinct from that empty
 * optional and stands for a line over the limit. The later tests need no framer and call the
 * parsers directly.
 */
#include <palavo/llm_streaming/responses_output.h>
#include <palavo/llm_streaming/sse.h>

#include <gtest/gtest.h>

namespace palavo::llm {
namespace {

// Drains the framer after each chunk, so a line cut between two chunks must survive an empty pull
// in between. `.value()` is called on the result unchecked, so this suits only input that frames
// without error.
std::vector<SseData> frame_all(std::vector<std::string> const& chunks)
{
    SseFramer framer;
    std::vector<SseData> out;
    for (auto const& chunk : chunks) {
        framer.append(chunk);
        while (auto next = next_sse_data(framer).value())
            out.push_back(*next);
    }
    return out;
}

TEST(SseFraming, LinesEventsCommentsAndSplits)
{
    // The JSON is cut after `{"a"` and completed by the next chunk. The comment, `event:` and
    // `retry:` lines yield no item of their own, so five chunks give three items.
    auto out = frame_all({ ": keep-alive\r\n", "event: error\r\n\r\ndata:  {\"a\"", ":1}\r\n", "data:[DONE]\n", "retry: 5\ndata: x\n" });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].data, R"({"a":1})");
    EXPECT_EQ(out[0].event, "error"); // a blank line does not clear the pending name
    EXPECT_EQ(out[1].data, "[DONE]");
    // The name went out with the first data line, so the second one carries none.
    EXPECT_FALSE(out[1].event);
    EXPECT_EQ(out[2].data, "x");
}

TEST(SseFraming, CharacterSplitAcrossChunksSurvives)
{
    std::string word = "data: Łódź\n";
    // "data: " takes six bytes and "Ł" two, so seven bytes end between its halves.
    auto out = frame_all({ word.substr(0, 7), word.substr(7) }); // cuts inside "Ł"
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "Łódź");
    // The literal is split because `\xffb` would be read as one longer hex escape. The lone 0xFF
    // byte must come out as U+FFFD, which is EF BF BD.
    auto bad = frame_all({ "data: a\xff" "b\n" });
    EXPECT_EQ(bad.at(0).data, "a\xEF\xBF\xBD" "b");
}

TEST(SseFraming, OverlongLineFails)
{
    SseFramer framer;
    framer.line_limit = 1000;
    framer.append(std::string(600, 'x'));
    EXPECT_TRUE(next_sse_data(framer).has_value());
    // 1200 bytes are now pending without a newline, so the limit must act before the line is
    // complete.
    framer.append(std::string(600, 'x'));
    auto result = next_sse_data(framer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::too_large);

    // A line that arrives complete in a single chunk is held to the same limit.
    SseFramer whole;
    whole.line_limit = 1000;
    whole.append("data: " + std::string(2000, 'y') + "\n");
    EXPECT_FALSE(next_sse_data(whole));
}

TEST(SseFraming, FramedLinesLeaveTheBufferTogetherAndTheLimitIsPerLine)
{
    SseFramer framer;
    framer.line_limit = 12;
    // Many short lines in one chunk: far more bytes than the limit, no line over it.
    std::string chunk;
    // Each round adds ten bytes, 1000 in all, while the longest line has seven, under the limit of
    // 12.
    for (int i = 0; i < 100; ++i)
        chunk += "\n\ndata: " + std::to_string(i % 10) + "\n";
    framer.append(chunk + "data: x");
    std::vector<std::string> got;
    // Stops after two items, with 98 complete lines and the unfinished "data: x" still buffered.
    while (got.size() < 2)
        got.push_back(next_sse_data(framer).value().value().data);
    // A pull that stops half way, then more bytes: nothing is lost or repeated.
    framer.append("y\n");
    for (;;) {
        auto next = next_sse_data(framer).value();
        if (!next)
            break;
        got.push_back(next->data);
    }
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[99], "9");
    EXPECT_EQ(got[100], "xy");
    EXPECT_TRUE(framer.buffer.empty());
}

TEST(SseErrors, EnvelopeForms)
{
    struct Case {
        std::string_view data;
        std::string_view text;
    };
    // `code` wins over `type`, the fields may also stand at the top level, and the raw data serves
    // as the message when none is found.
    Case const cases[] = {
        { R"({"error":{"type":"server_error","message":"boom"}})", "SSE error server_error: boom" },
        { R"({"error":{"code":"rate_limit_exceeded","type":"x","message":"Rate limit reached"}})", "SSE error rate_limit_exceeded: Rate limit reached" },
        { R"({"code":"c1","message":"top"})", "SSE error c1: top" },
        { "oops", "SSE error: oops" },
        { R"({"error":{"code":"e"}})", R"(SSE error e: {"error":{"code":"e"}})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_sse_error("SSE", parse_sse_error_event(c.data)), c.text) << c.data;
}

TEST(FormatDuration, Units)
{
    using namespace std::chrono_literals;
    EXPECT_EQ(format_duration(30s), "30s");
    EXPECT_EQ(format_duration(1500ms), "1.5s");
    EXPECT_EQ(format_duration(250ms), "250ms");
    // Whole minutes stay in seconds.
    EXPECT_EQ(format_duration(600s), "600s");
}

ResponsesOutputItem item(std::string type, std::vector<ResponsesContentPart> parts)
{
    return ResponsesOutputItem { std::move(type), std::move(parts) };
}

TEST(ExtractOutputChannels, Table)
{
    auto part = [](std::string type, std::optional<std::string> text, std::optional<std::string> summary = std::nullopt) {
        return ResponsesContentPart { std::move(type), std::move(text), std::move(summary) };
    };
    // Parts join as delivered and the whole is trimmed once.
    auto glued = extract_output_channels({ item("message", { part("output_text", "Hello "), part("output_text", "world") }) });
    EXPECT_EQ(glued.text, "Hello world");
    EXPECT_FALSE(glued.reasoning);

    // Inside a reasoning item an `output_text` part reaches neither channel.
    auto reasoning_item = extract_output_channels({ item("reasoning", { part("output_text", "hidden"), part("reasoning_summary_text", " think ") }) });
    EXPECT_EQ(reasoning_item.text, "");
    EXPECT_EQ(reasoning_item.reasoning, "think");

    // With no text, the part's summary is used instead.
    auto summary = extract_output_channels({ item("message", { part("output_text", std::nullopt, "x") }) });
    EXPECT_EQ(summary.text, "x");

    // An item without content is passed over, and reasoning of blanks alone gives no value rather
    // than an empty string.
    auto skipped = extract_output_channels({ ResponsesOutputItem { "function_call", std::nullopt }, item("message", { part("text", " a ") }),
        item("message", { part("reasoning_summary_text", "   ") }) });
    EXPECT_EQ(skipped.text, "a");
    EXPECT_FALSE(skipped.reasoning);
}

TEST(ParseResponsesResponse, RequiresOutput)
{
    // The extra member "x" must not make parsing fail.
    auto ok = parse_responses_response(R"({"id":"r1","output":[{"type":"message","content":[{"type":"output_text","text":"Hi"}]}],"x":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, "r1");
    EXPECT_EQ(extract_output_channels(ok->output).text, "Hi");
    EXPECT_FALSE(parse_responses_response(R"({"id":"r1"})"));
    EXPECT_FALSE(parse_responses_response("not json"));
}

} // namespace
} // namespace palavo::llm
