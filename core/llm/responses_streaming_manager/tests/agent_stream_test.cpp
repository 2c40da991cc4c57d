/*
 * Opens agent streams through ResponsesStreamingManager::stream_agent against a loopback HTTP
 * server and compares the agent events that the receiver hands out. A test queues the server's
 * reply first, then opens a stream and drains its receiver into a vector, which the fixture's
 * collect does in one call. Failures of a started stream are expected as an Error event in that
 * vector, while a request that cannot be started fails stream_agent itself. Tests whose server
 * stalls release it once their events are in.
 */
#include <palavo/llm_streaming/responses_streaming_manager.h>
#include <palavo/testing/http_server.h>

#include "stream_test_util.h"

#include <gtest/gtest.h>

namespace palavo::llm {
namespace {

using namespace std::chrono_literals;
namespace ev = agent::agent_event;
using agent::AgentEvent;
using testing::LoopbackHttpServer;
using testing::Reply;
using testing::run_awaitable;

// The blank line ends the SSE event. The payload must stay on one line, because a second line
// would lack the data prefix.
std::string agent_event(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// Built element by element: GCC 12 miscompiles a braced list of these variants.
template<typename... Events>
std::vector<AgentEvent> events_of(Events... events)
{
    // The comma fold pushes left to right, so the vector keeps the argument order that the
    // comparisons rely on.
    std::vector<AgentEvent> out;
    (out.push_back(AgentEvent(std::move(events))), ...);
    return out;
}

// Every event of one agent stream that `manager` opens with `body`.
std::vector<AgentEvent> events_from(ResponsesStreamingManager& manager, std::string const& body)
{
    // Capturing by reference is sound here because run_awaitable returns only after the coroutine
    // has ended.
    return run_awaitable([&]() -> boost::asio::awaitable<std::vector<AgentEvent>> {
        std::vector<AgentEvent> out;
        auto receiver = co_await manager.stream_agent(body);
        // EXPECT and not ASSERT: a fatal assertion expands to a plain return, which a coroutine
        // may not contain.
        EXPECT_TRUE(receiver);
        // An empty value from receive marks the end of the stream, so the count of events need not
        // be known beforehand.
        while (auto next = co_await receiver->receive())
            out.push_back(std::move(*next));
        co_return out;
    }());
}

// Each collect call builds its own manager, so a test can run several streams in a row on the same
// server and client without one stream's state reaching the next.
class AgentStream : public ::testing::Test {
protected:
    std::vector<AgentEvent> collect(std::vector<std::string> events, std::chrono::milliseconds inter_chunk = 5s,
        StreamLimits limits = {})
    {
        server.enqueue(Reply::sse(std::move(events)));
        // This key is the text that the redaction test makes the server echo. Of the two
        // durations, the first bounds the wait for the response head and the second the wait
        // between chunks.
        ResponsesStreamingManager manager(client, server.url("/v1/responses"), "sk-agent", {}, 5s, inter_chunk);
        manager.with_limits(limits);
        return events_from(manager, R"({"model":"m","stream":true})");
    }

    LoopbackHttpServer server;
    std::shared_ptr<client::HttpClient> client = client::HttpClient::create({});
};

TEST_F(AgentStream, DeltasThenCompletedAndDone)
{
    // The delta keeps its trailing space, while the done text arrives trimmed. The completed event
    // and the [DONE] line together give one ResponseDone, not two.
    auto events = collect({ agent_event(R"({"type":"response.created","response":{"id":"resp_7"}})"),
        agent_event(R"({"type":"response.output_text.delta","delta":"Hi "})"), agent_event(R"({"type":"response.output_text.done","text":" Hi there "})"),
        agent_event(R"({"type":"response.completed","response":{"id":"resp_7","status":"completed"}})"), "data: [DONE]\n\n" });
    auto expected = events_of(ev::TextDelta { "Hi " }, ev::TextDone { "Hi there" }, ev::ResponseDone { "resp_7", true });
    EXPECT_EQ(events, expected);
}

TEST_F(AgentStream, EndWithoutTerminalEvent)
{
    // The second field of ResponseDone tells a clean end from a broken one. Without a terminal
    // event, a [DONE] line makes it true and a body that just ends makes it false; the id comes
    // from response.created in both cases.
    auto unclean = collect({ agent_event(R"({"type":"response.created","response":{"id":"resp_2"}})") });
    EXPECT_EQ(unclean, events_of(ev::ResponseDone { "resp_2", false }));
    auto clean = collect({ agent_event(R"({"type":"response.created","response":{"id":"resp_3"}})"), "data: [DONE]\n\n" });
    EXPECT_EQ(clean, events_of(ev::ResponseDone { "resp_3", true }));
}

TEST_F(AgentStream, DirtyTerminalsSendDoneBeforeTheError)
{
    auto failed = collect({ agent_event(R"({"type":"response.failed","response":{"id":"resp_f","status":"failed","error":{"code":"server_error","message":"overloaded"}}})"),
        "data: [DONE]\n\n" });
    EXPECT_EQ(failed, events_of(ev::ResponseDone { "resp_f", false }, ev::Error { "Agent response failed: server_error: overloaded" }));
    // The status inside the response decides, not the event's name: a response.completed that says
    // incomplete is reported as incomplete.
    auto incomplete = collect({ agent_event(R"({"type":"response.completed","response":{"id":"resp_i","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})") });
    EXPECT_EQ(incomplete,
        events_of(ev::ResponseDone { "resp_i", false }, ev::Error { "Agent response incomplete: max_output_tokens" }));
}

TEST_F(AgentStream, ToolCallBookkeeping)
{
    // The script mixes good and bad calls on one stream. The item without an id and the unparsable
    // arguments each give an Error, yet the stream goes on and still ends with a clean
    // ResponseDone.
    auto events = collect({
        agent_event(R"({"type":"response.output_item.added","item":{"type":"function_call","id":"item_1","call_id":"call_1","name":"search"}})"),
        agent_event(R"({"type":"response.function_call_arguments.delta","item_id":"item_1","delta":"{\"a\""})"),
        agent_event(R"({"type":"response.function_call_arguments.delta","item_id":"item_1","delta":":1}"})"),
        agent_event(R"({"type":"response.function_call_arguments.done","item_id":"item_1","arguments":""})"),
        agent_event(R"({"type":"response.function_call_arguments.done","call_id":"call_2","name":"noop"})"),
        agent_event(R"({"type":"response.output_item.added","item":{"type":"function_call","name":"x"}})"),
        agent_event(R"({"type":"response.function_call_arguments.done","call_id":"call_3","name":"bad","arguments":"{nope"})"),
        "data: [DONE]\n\n",
    });
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0], AgentEvent(ev::ToolCallStarted { "call_1", "search" }));
    // The delta names only item_1; the event carries call_1, the call id learned when the item was
    // added.
    EXPECT_EQ(events[1], AgentEvent(ev::ToolCallArgumentsDelta { "call_1", "{\"a\"" }));
    // The done event's arguments are empty, so the gathered deltas are used: {"a" and :1} join to
    // {"a":1}.
    EXPECT_EQ(events[3], AgentEvent(ev::ToolCallReady { "call_1", "search", R"({"a":1})" }));
    // This call was not announced and has no arguments at all, which yields an empty JSON object.
    EXPECT_EQ(events[4], AgentEvent(ev::ToolCallReady { "call_2", "noop", "{}" }));
    EXPECT_EQ(events[5], AgentEvent(ev::Error { "Received function_call item without an id" }));
    auto const* bad = std::get_if<ev::Error>(&events[6]);
    ASSERT_TRUE(bad);
    // Only the prefix is compared, since the rest of the message is the parser's own wording.
    EXPECT_TRUE(bad->message.starts_with("Failed to parse arguments for tool 'bad': ")) << bad->message;
    // No event of this stream carried a response id, hence the empty optional.
    EXPECT_EQ(events[7], AgentEvent(ev::ResponseDone { std::nullopt, true }));
}

TEST_F(AgentStream, ToolCallsAreCountedAsTheyStart)
{
    StreamLimits limits;
    limits.max_tool_calls = 2;
    // Announced calls, and calls only an arguments delta names.
    auto added = [](int i) {
        // The doubled braces are literal braces to fmt, and {0} puts the same number into both
        // ids.
        return agent_event(fmt::format(R"({{"type":"response.output_item.added","item":{{"type":"function_call","id":"item_{0}","call_id":"call_{0}","name":"t"}}}})", i));
    };
    auto delta = [](int i) { return agent_event(fmt::format(R"({{"type":"response.function_call_arguments.delta","call_id":"c{}","delta":"x"}})", i)); };
    auto announced = collect({ added(1), added(2), added(3), "data: [DONE]\n\n" }, 5s, limits);
    // The third call is refused before its ToolCallStarted, and the error is the last event: the
    // [DONE] line behind it adds no ResponseDone.
    EXPECT_EQ(announced, events_of(ev::ToolCallStarted { "call_1", "t" }, ev::ToolCallStarted { "call_2", "t" },
                             ev::Error { "Agent SSE stream exceeds 2 tool calls" }));
    // Three deltas with three new call ids count as three calls although no item was added, so the
    // third one passes the limit of 2.
    auto unannounced = collect({ delta(1), delta(2), delta(3), "data: [DONE]\n\n" }, 5s, limits);
    ASSERT_FALSE(unannounced.empty());
    EXPECT_EQ(unannounced.back(), AgentEvent(ev::Error { "Agent SSE stream exceeds 2 tool calls" }));
    EXPECT_EQ(StreamLimits {}.max_tool_calls, 1024u);
}

TEST_F(AgentStream, DeeplyNestedArgumentsAreRefusedNotWrittenOut)
{
    // Balanced brackets, so the text is valid JSON and only its depth of 100000 can be the reason
    // for refusal. Inside the event they are plain string content, which leaves the event itself
    // shallow.
    std::string nested = std::string(100000, '[') + std::string(100000, ']');
    auto events = collect({
        agent_event(R"({"type":"response.function_call_arguments.done","call_id":"call_d","name":"deep","arguments":")" + nested + "\"}"),
        "data: [DONE]\n\n",
    });
    // The refusal costs only that tool call: one more event follows the error.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], AgentEvent(ev::Error { "Failed to parse arguments for tool 'deep': nesting deeper than 256 levels" }));
}

TEST_F(AgentStream, FailuresArriveAsOneErrorEvent)
{
    // The HTTP failure comes after stream_agent has returned a receiver, so it travels as an
    // event. The message and type are taken out of the JSON body.
    server.enqueue(Reply::text(400, R"({"error":{"message":"bad effort","type":"invalid_request_error"}})"));
    ResponsesStreamingManager manager(client, server.url("/v1/responses"), "sk-agent", {}, 5s, 5s);
    auto events = events_from(manager, "{}");
    EXPECT_EQ(events, events_of(ev::Error { "Agent SSE HTTP 400 Bad Request: bad effort (invalid_request_error)" }));

    auto stalled = collect({ agent_event(R"({"type":"response.output_text.delta","delta":"a"})") }, 100ms);
    (void)stalled;
    // Both the endpoint and the body are unacceptable here. The expected text is the body's, which
    // shows that the body is checked first.
    ResponsesStreamingManager bad(client, "ftp://x/", "k", {}, 5s, 5s);
    auto invalid = run_awaitable([&]() -> boost::asio::awaitable<std::string> {
        auto receiver = co_await bad.stream_agent("not json");
        co_return receiver ? std::string("started") : receiver.error().to_string();
    }());
    EXPECT_EQ(invalid, "Failed to serialize agent stream request");
}

TEST_F(AgentStream, EchoedKeyIsRedactedInFailureEvents)
{
    auto logs = testing::stream_log_capture();
    struct Case {
        std::vector<std::string> events;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({ { "event: error\ndata: {\"error\":{\"message\":\"Incorrect API key provided: sk-agent\"}}\n\n" },
        "Agent SSE error: Incorrect API key provided: [redacted]" });
    // The key stands in the code as well as in the message, and both must be replaced.
    cases.push_back({ { agent_event(R"({"type":"response.failed","response":{"id":"r1","status":"failed","error":{"code":"sk-agent","message":"bad sk-agent"}}})") },
        "Agent response failed: [redacted]: bad [redacted]" });
    cases.push_back({ { agent_event(R"({"type":"response.incomplete","response":{"id":"r1","incomplete_details":{"reason":"key sk-agent"}}})") },
        "Agent response incomplete: key [redacted]" });
    for (auto& c : cases) {
        auto events = collect(std::move(c.events));
        ASSERT_FALSE(events.empty()) << c.text;
        // Only the last event is compared, because a ResponseDone comes before the error of a
        // failed or incomplete response.
        auto const* failure = std::get_if<ev::Error>(&events.back());
        ASSERT_TRUE(failure) << c.text;
        EXPECT_EQ(failure->message, c.text);
    }
    // The broken payload is skipped with a warning, so the key could get out through the log and
    // not through an event.
    collect({ "data: {broken sk-agent\n\n", agent_event(R"({"type":"response.completed","response":{"id":"r2"}})") });
    EXPECT_EQ(logs->count("Skipping malformed SSE chunk: {broken [redacted]"), 1u) << logs->text();
    EXPECT_FALSE(logs->mentions("sk-agent"));
}

TEST_F(AgentStream, ATricklingErrorBodyEndsAtTheDeadline)
{
    server.enqueue(testing::trickling_error_reply(200));
    ResponsesStreamingManager manager(client, server.url("/v1/responses"), "sk-agent", {}, 5s, 5s);
    StreamLimits limits;
    // Long enough for a loaded machine to read the first chunk, well short of the six-second trickle.
    limits.global_deadline = 2s;
    manager.with_limits(limits);
    auto events = events_from(manager, "{}");
    ASSERT_EQ(events.size(), 1u);
    auto const* error = std::get_if<ev::Error>(&events[0]);
    ASSERT_TRUE(error);
    // What arrived before the deadline stays in the error. How much that is depends on timing, so
    // only the start is compared.
    EXPECT_TRUE(error->message.starts_with("Agent SSE HTTP 500 Internal Server Error: upstream broke")) << error->message;
    EXPECT_EQ(error->message.find("never read"), std::string::npos) << error->message;
}

TEST_F(AgentStream, StallIsAnErrorAfterTheText)
{
    // The connection stays open after the delta, so the stream sees silence and not an end of the
    // body.
    server.enqueue(Reply::sse({ agent_event(R"({"type":"response.output_text.delta","delta":"a"})") }).stall_until_released());
    ResponsesStreamingManager manager(client, server.url("/v1/responses"), "k", {}, 5s, 100ms);
    auto events = events_from(manager, "{}");
    server.release();
    // A timeout gives no ResponseDone, only the error after the text already received.
    EXPECT_EQ(events, events_of(ev::TextDelta { "a" }, ev::Error { "Agent SSE inter-chunk timeout after 100ms" }));
}

TEST_F(AgentStream, ClosingTheReceiverEndsTheTask)
{
    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i)
        many.push_back(agent_event(R"({"type":"response.output_text.delta","delta":"x"})"));
    server.enqueue(Reply::sse(std::move(many)).stall_until_released());
    // The long chunk wait makes sure that closing the receiver, not a timeout, is what ends the
    // task.
    ResponsesStreamingManager manager(client, server.url("/v1/responses"), "k", {}, 5s, 30s);
    // run_awaitable returns only when no work is left: the task must have ended.
    auto first = run_awaitable([&]() -> boost::asio::awaitable<std::optional<AgentEvent>> {
        auto receiver = co_await manager.stream_agent("{}");
        auto agent_event = co_await receiver->receive();
        receiver->close();
        co_return agent_event;
    }());
    server.release();
    EXPECT_EQ(first, std::optional<AgentEvent>(ev::TextDelta { "x" }));
}

} // namespace
} // namespace palavo::llm
