/*
 * Runs ResponsesStreamingManager::stream against a loopback HTTP server and checks the final text,
 * the text callbacks, the requests sent and the wording of each failure. Replies are queued first
 * and served in order, one per request, so a stream that resumes takes two of them. The fixture's
 * stream builds a manager, runs it to its result and checks on the way that the default key shows
 * up in neither the error nor the log. Servers that stall until released are let go after the
 * stream has returned. The last test puts stream and stream_agent side by side on the same opening
 * failures.
 */
#include <palavo/llm_streaming/responses_streaming_manager.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include "stream_test_util.h"

#include <gtest/gtest.h>

#include <mutex>

namespace palavo::llm {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::Reply;
using testing::run_awaitable;

// The default key of the fixture's streams and the text that replies echo; every redaction check
// searches for it.
constexpr std::string_view secret = "sk-test-SECRET-0123456789";

std::string event(std::string_view json) { return fmt::format("data: {}\n\n", json); }
// A negative seq leaves out sequence_number, as in a stream that cannot be resumed by position.
// The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string delta(std::string_view text, int seq = -1)
{
    if (seq < 0)
        return event(fmt::format(R"({{"type":"response.output_text.delta","delta":"{}"}})", text));
    return event(fmt::format(R"({{"type":"response.output_text.delta","delta":"{}","sequence_number":{}}})", text, seq));
}

// Collects what the callbacks receive, one entry per call, so tests can see the fragments and not
// just the joined text. The callbacks hold a pointer to this object, which therefore must outlive
// each manager that uses them.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> text;
    std::vector<std::string> reasoning;

    StreamCallbacks callbacks()
    {
        StreamCallbacks out;
        out.on_text = std::make_shared<std::function<void(std::string_view)> const>([this](std::string_view f) {
            std::lock_guard lock(mutex);
            // Copied into a string, so the record does not depend on the buffer behind the view.
            text.emplace_back(f);
        });
        out.on_reasoning = std::make_shared<std::function<void(std::string_view)> const>([this](std::string_view f) {
            std::lock_guard lock(mutex);
            reasoning.emplace_back(f);
        });
        return out;
    }
};

// The server, client and recorder last for a whole test: fragments from several streams of one
// test pile up in the same recorder.
class ResponsesStream : public ::testing::Test {
protected:
    // Capturing starts before the first stream, so the key check in stream covers its log lines
    // from the beginning.
    void SetUp() override { logs = testing::stream_log_capture(); }

    Result<ResponsesStreamOutput> stream(std::string key = std::string(secret), std::chrono::milliseconds inter_chunk = 5s,
        StreamLimits limits = {}, bool bearer_only = false)
    {
        ResponsesStreamingManager manager(client, server.url("/v1/responses"), std::move(key), recorder.callbacks(), 5s, inter_chunk);
        manager.with_limits(limits);
        manager.bearer_only = bearer_only;
        auto result = run_awaitable(manager.stream(R"({"model":"m","stream":true})"));
        if (!result) {
            // Holds for each failing stream of every test built on this helper, not only for those
            // about redaction.
            EXPECT_EQ(result.error().to_string().find(secret), std::string::npos) << result.error().to_string();
        }
        EXPECT_FALSE(logs->mentions(secret));
        return result;
    }

    // A reply the peer gives and the error text its stream ends with.
    struct Case {
        Reply reply;
        std::string text;
    };
    // Serves the replies in order, one stream each, and checks each refusal's text.
    void expect_refusals(std::vector<Case>& cases)
    {
        // All replies are queued before the first stream runs, so the n-th stream meets the n-th
        // case only if each case makes exactly one request.
        for (auto& c : cases)
            server.enqueue(std::move(c.reply));
        for (auto const& c : cases) {
            auto out = stream();
            // A fatal failure leaves this helper but not the calling test, which is why callers
            // wrap it in ASSERT_NO_FATAL_FAILURE.
            ASSERT_FALSE(out) << c.text;
            EXPECT_EQ(out.error().to_string(), c.text);
        }
    }

    std::shared_ptr<testing::LogCapture> logs;
    LoopbackHttpServer server;
    std::shared_ptr<client::HttpClient> client = client::HttpClient::create({});
    Recorder recorder;
};

TEST_F(ResponsesStream, DeltasThenDoneGiveTheDoneTextAndHeaders)
{
    // The reply mixes the framings a stream may use: a comment event, CRLF line ends, and a data
    // field with no space after the colon.
    server.enqueue(Reply::sse({ ": ping\r\n\r\n", delta("Hel"), "data: {\"type\":\"response.output_text.delta\",\"delta\":\"lo\"}\r\n\r\n",
        event(R"({"type":"response.output_text.done","text":"Hello! "})"),
        event(R"({"type":"response.completed","response":{"id":"resp_9","output":[]}})"), "data:[DONE]\n\n" }));
    auto out = stream();
    ASSERT_TRUE(out) << out.error().to_string();
    // The done text wins over the joined deltas, which would give Hello, and it is trimmed.
    EXPECT_EQ(out->text, "Hello!");
    EXPECT_EQ(out->response_id, "resp_9");
    // The done text is not sent to the callback again once deltas have been delivered.
    EXPECT_EQ(recorder.text, (std::vector<std::string> { "Hel", "lo" }));
    auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"model":"m","stream":true})");
    EXPECT_EQ(request.header("Authorization"), fmt::format("Bearer {}", secret));
    EXPECT_EQ(request.header("x-api-key"), std::string(secret));
    EXPECT_EQ(request.header("Accept"), "text/event-stream");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(ResponsesStream, CredentialHeaderRules)
{
    // A function and not a value, because each enqueue needs a reply of its own.
    auto done = [] { return Reply::sse({ event(R"({"type":"response.output_text.done","text":"Hello"})"), "data: [DONE]\n\n" }); };
    server.enqueue(done());
    server.enqueue(done());
    // A key of blanks counts as no key, so neither credential header is sent.
    ASSERT_TRUE(stream("  "));
    // With bearer_only set, the key goes into Authorization alone and x-api-key is left out.
    ASSERT_TRUE(stream(std::string(secret), 5s, {}, true));
    auto requests = server.requests();
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_FALSE(requests[0].header("x-api-key"));
    EXPECT_TRUE(requests[1].header("Authorization"));
    EXPECT_FALSE(requests[1].header("x-api-key"));
    // These replies have no deltas, so the done text itself reaches the callback, once per stream.
    EXPECT_EQ(recorder.text, (std::vector<std::string> { "Hello", "Hello" }));
}

TEST_F(ResponsesStream, FailureTexts)
{
    std::vector<Case> cases;
    cases.push_back({ Reply::sse({ "event: error\ndata: {\"error\":{\"type\":\"server_error\",\"message\":\"boom\"}}\n\n" }), "SSE error server_error: boom" });
    cases.push_back({ Reply::text(429, "x"), "HTTP 429 Too Many Requests - x" });
    cases.push_back({ Reply::text(401, fmt::format("bad key {}", secret)), "HTTP 401 Unauthorized - bad key [redacted]" });
    // The redirect is reported as a plain HTTP failure. Its body is empty, so the text stops after
    // the dash.
    cases.push_back({ Reply::text(302, "").header("Location", "https://10.0.0.5/"), "HTTP 302 Found - " });
    // Reasoning alone is not a result: a stream with a proper end but no text still fails.
    cases.push_back({ Reply::sse({ event(R"({"type":"response.reasoning_summary_text.delta","delta":"thinking"})"), "data: [DONE]\n\n" }),
        "No text content in SSE stream" });
    // The body ends with neither a terminal event nor a [DONE] line. The partial size counts
    // bytes: Hel is 3B.
    cases.push_back({ Reply::sse({ delta("Hel") }), "SSE stream ended before completion with 3B partial text" });
    cases.push_back({ Reply::sse({ delta("Hel"), event(R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"), "data: [DONE]\n\n" }),
        "SSE response incomplete: max_output_tokens (3B partial text)" });
    ASSERT_NO_FATAL_FAILURE(expect_refusals(cases));
    EXPECT_EQ(server.request_count(), cases.size()); // the redirect was not followed
}

// A peer that echoes the key back, in every place a peer's text can travel
// from: error events, failed responses, chunks that are not events.
TEST_F(ResponsesStream, EchoedKeyIsRedactedInErrorsAndLogs)
{
    auto const echo = fmt::format("Incorrect API key provided: {}", secret);
    std::vector<Case> cases;
    cases.push_back({ Reply::sse({ fmt::format("event: error\ndata: {{\"error\":{{\"code\":\"{}\",\"message\":\"{}\"}}}}\n\n", secret, echo) }),
        "SSE error [redacted]: Incorrect API key provided: [redacted]" });
    // Error data that is not JSON is quoted as it came, apart from the key.
    cases.push_back({ Reply::sse({ fmt::format("event: error\ndata: not json {}\n\n", secret) }), "SSE error: not json [redacted]" });
    cases.push_back({ Reply::sse({ delta("Hel"),
                          event(fmt::format(R"({{"type":"response.failed","response":{{"status":"failed","error":{{"code":"invalid_api_key","message":"{}"}}}}}})", echo)),
                          "data: [DONE]\n\n" }),
        "SSE response failed: invalid_api_key: Incorrect API key provided: [redacted] (3B partial text)" });
    // A completed event with an incomplete status is a failure too; no delta came before it, hence
    // 0B.
    cases.push_back({ Reply::sse({ event(fmt::format(R"({{"type":"response.completed","response":{{"status":"incomplete","incomplete_details":{{"reason":"{}"}}}}}})", secret)),
                          "data: [DONE]\n\n" }),
        "SSE response incomplete: [redacted] (0B partial text)" });
    ASSERT_NO_FATAL_FAILURE(expect_refusals(cases));

    // Malformed chunks: the warning shows the chunk without the key, and a
    // flood of them gives a few warnings and one count.
    std::vector<std::string> flood;
    // The doubled brace gives one literal brace that is never closed, so each payload fails to
    // parse. The number makes the payloads differ, so the cap cannot rest on equal text.
    for (int i = 0; i < 5000; ++i)
        flood.push_back(fmt::format("data: {{broken {} {}\n\n", i, secret));
    flood.push_back(event(R"({"type":"response.output_text.done","text":"Hello"})"));
    flood.push_back("data: [DONE]\n\n");
    server.enqueue(Reply::sse(std::move(flood)));
    // Drops the lines of the refusals above, so the counts below belong to the flood alone.
    logs->clear();
    auto out = stream();
    // Even 5000 unreadable payloads do not fail the stream; the text behind them is still
    // returned.
    ASSERT_TRUE(out) << out.error().to_string();
    auto warnings = logs->lines_containing("Skipping malformed SSE chunk");
    ASSERT_EQ(warnings.size(), 8u);
    EXPECT_NE(warnings[0].find("{broken 0 [redacted]"), std::string::npos) << warnings[0];
    // 5000 payloads less the 8 warnings shown leave 4992, told in a single line when the stream is
    // over.
    EXPECT_EQ(logs->count("SSE skipped 4992 more malformed SSE chunks"), 1u) << logs->text();
}

// The chunk wait of the tests whose server stalls on purpose: long enough that
// a busy machine's delay between two events of one reply never reaches it.
constexpr auto stall_wait = 1s;

TEST_F(ResponsesStream, StallResumesFromTheLastSequence)
{
    // The created event supplies the response id and the delta the highest sequence number; a
    // resume needs both.
    server.enqueue(Reply::sse({ event(R"({"type":"response.created","response":{"id":"resp_1"},"sequence_number":1})"), delta("Hel", 41) })
                       .stall_until_released());
    // The second reply carries only what follows number 41. Its completed event ends the stream
    // without a [DONE] line.
    server.enqueue(Reply::sse({ delta("lo", 42), event(R"({"type":"response.completed","response":{"id":"resp_1"}})") }));
    auto out = stream(std::string(secret), stall_wait);
    server.release();
    ASSERT_TRUE(out) << out.error().to_string();
    // The text of both connections is joined: Hel from the first and lo from the second.
    EXPECT_EQ(out->text, "Hello");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    // The resume asks for events after 41, the last number seen, so no fragment is delivered
    // twice.
    EXPECT_EQ(requests[1].target, "/v1/responses/resp_1?stream=true&starting_after=41");
    EXPECT_EQ(requests[1].header("Authorization"), fmt::format("Bearer {}", secret));
    EXPECT_EQ(recorder.text, (std::vector<std::string> { "Hel", "lo" }));
}

TEST_F(ResponsesStream, StallsThatCannotResume)
{
    // Hides the fixture's Case: these replies must stall, and the events are kept to build them
    // from. The first case has a sequence number but an id unfit for a URL path, the second has
    // neither, and the third sends only a comment, which does not count as data.
    struct Case {
        std::vector<std::string> events;
        std::string text;
    };
    std::vector<Case> cases {
        { { event(R"({"type":"response.created","response":{"id":"../x"}})"), delta("Hel", 41) },
            "SSE inter-chunk timeout after 1s with 3B partial text (resume unavailable)" },
        { { delta("twelve bytes") }, "SSE inter-chunk timeout after 1s with 12B partial text (resume unavailable)" },
        { { ": nothing yet\n\n" }, "SSE stream inter-chunk timeout after 1s (no data received)" },
    };
    for (auto const& c : cases)
        server.enqueue(Reply::sse(c.events).stall_until_released());
    for (auto const& c : cases) {
        auto out = stream(std::string(secret), stall_wait);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.text);
        // Callers can tell a stall by its kind without reading the text.
        EXPECT_EQ(out.error().kind(), ErrorKind::timeout);
    }
    EXPECT_EQ(server.request_count(), cases.size()); // no resume request
    server.release();
}

TEST_F(ResponsesStream, StalledResumeFails)
{
    server.enqueue(Reply::sse({ event(R"({"type":"response.created","response":{"id":"resp_1"}})"), delta("Hel", 7) }).stall_until_released());
    server.enqueue(Reply::sse({ delta("lo", 8) }).stall_until_released());
    auto out = stream(std::string(secret), stall_wait);
    server.release();
    ASSERT_FALSE(out);
    // The two sizes are separate: 3B is Hel from the first connection, and 2B is lo from the
    // resumed one. A second stall is not resumed again.
    EXPECT_EQ(out.error().to_string(),
        "SSE inter-chunk timeout after 1s with 3B partial text; resume failed: Resume stream inter-chunk timeout after 1s (2B gathered)");
}

// The resumed stream passes over what is no event and fails on its error event.
TEST_F(ResponsesStream, AResumeEndsAtItsErrorEvent)
{
    server.enqueue(Reply::sse({ event(R"({"type":"response.created","response":{"id":"resp_1"}})"), delta("Hel", 7) }).stall_until_released());
    // One reply shows three rules in turn: the broken payload is passed over, the next delta is
    // delivered, and the error event ends the stream before the last delta.
    server.enqueue(Reply::sse({ "data: {resumed-broken\n\n", delta("lo", 8),
        "event: error\ndata: {\"error\":{\"type\":\"server_error\",\"message\":\"boom\"}}\n\n", delta("late", 9) }));
    auto out = stream(std::string(secret), stall_wait);
    server.release();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(),
        "SSE inter-chunk timeout after 1s with 3B partial text; resume failed: Resume SSE error server_error: boom");
    EXPECT_EQ(logs->count("Skipping malformed SSE chunk: {resumed-broken"), 1u) << logs->text();
    // Fragments that came before the failure have already reached the callback, although stream
    // returns an error.
    EXPECT_EQ(recorder.text, (std::vector<std::string> { "Hel", "lo" }));
}

TEST_F(ResponsesStream, ReasoningStretchesTheChunkWait)
{
    // The silence of 400ms is four times the chunk wait of 100ms, so the stream survives only if
    // the reasoning delta switches it to the longer reasoning_wait.
    server.enqueue(Reply::sse({ event(R"({"type":"response.reasoning_summary_text.delta","delta":"plan"})") })
                       .stall(400ms)
                       .chunk(delta("Done"))
                       .chunk("data: [DONE]\n\n"));
    StreamLimits limits;
    limits.reasoning_wait = 20s;
    auto out = stream(std::string(secret), 100ms, limits);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->text, "Done");
    EXPECT_EQ(out->reasoning, "plan");
}

TEST_F(ResponsesStream, GlobalDeadlineIsATimeout)
{
    Reply reply = Reply::sse({ delta("ab") });
    // The comments go on for about 3s at 30ms intervals, far below the chunk wait of 5s, so just
    // the global deadline of 200ms can end this stream.
    for (int i = 0; i < 100; ++i)
        reply.stall(30ms).chunk(": still here\n\n");
    server.enqueue(std::move(reply));
    StreamLimits limits;
    limits.global_deadline = 200ms;
    auto out = stream(std::string(secret), 5s, limits);
    ASSERT_FALSE(out);
    // The error names the limit that was set, not the time that passed, and counts the ab
    // received.
    EXPECT_EQ(out.error().to_string(), "SSE stream deadline after 200ms with 2B partial text");
    EXPECT_EQ(out.error().kind(), ErrorKind::timeout);
}

TEST_F(ResponsesStream, ATricklingErrorBodyEndsAtTheDeadline)
{
    server.enqueue(testing::trickling_error_reply(100));
    StreamLimits limits;
    limits.global_deadline = 200ms;
    // The chunk wait is left at 5s so that the read of the failure body is bound by the global
    // deadline.
    auto out = stream(std::string(secret), 5s, limits);
    ASSERT_FALSE(out);
    auto text = out.error().to_string();
    // The part of the body that came in time is kept. The reply goes on beyond the deadline, so
    // the exact length is not compared.
    EXPECT_TRUE(text.starts_with("HTTP 500 Internal Server Error - upstream broke")) << text;
    EXPECT_EQ(text.find("never read"), std::string::npos) << text;
}

TEST_F(ResponsesStream, HugeLineFailsWithoutBufferingIt)
{
    // 256 MiB without a line end, which the server sends without holding it:
    // the stream stops at the 1 MiB line budget, so its memory never nears it.
    Reply reply = Reply::sse({ "data: " });
    reply.repeat(std::string(1 << 20, 'x'), 256);
    server.enqueue(std::move(reply));
    // Created after the reply is built, so the growth measured is that of the stream and the
    // sending.
    palavo::testing::PeakMemory peak;
    auto out = stream();
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().to_string().find("SSE line exceeds 1048576 bytes"), std::string::npos) << out.error().to_string();
    // Where the peak cannot be measured, the test still checks the error text.
    if (peak.available()) {
        // The bound of 64 MiB leaves room for ordinary buffers yet is a quarter of the 256 MiB
        // line, so holding the line would break it.
        EXPECT_LT(peak.growth(), std::size_t(64) << 20) << "resident memory rose by " << (peak.growth() >> 20) << " MiB";
    }
}

TEST_F(ResponsesStream, InvalidEndpointIsRefusedBeforeSending)
{
    // Plain HTTP to a host that is not loopback. The check fails on the URL alone, so the test
    // needs no server reply.
    ResponsesStreamingManager manager(client, "http://203.0.113.7/v1/responses", std::string(secret), {}, 5s, 5s);
    auto out = run_awaitable(manager.stream("{}"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Invalid Responses API endpoint URL: Plain HTTP is only allowed for localhost loopback endpoints");
}

// Both stream forms refuse an endpoint, give up on a peer that never answers
// and report a refused connection, each in its own words.
TEST(StreamOpening, EachFormNamesItsOwnFailures)
{
    auto client = client::HttpClient::create({});
    LoopbackHttpServer silent;
    // A fallback and not a queued reply, because both stream forms send a request to this server.
    silent.set_fallback(Reply::silent());
    std::string refused;
    {
        // The server is destroyed at the end of this block, which leaves a URL with a port that
        // nobody listens on.
        LoopbackHttpServer gone;
        refused = gone.url("/v1/responses");
    }
    struct Case {
        std::string endpoint;
        std::string responses_text;
        std::string agent_text;
        // The transport's own words (port, milliseconds) follow the form's.
        bool transport_follows { false };
    };
    std::vector<Case> const cases {
        { "http://203.0.113.7/v1/responses", "Invalid Responses API endpoint URL: Plain HTTP is only allowed for localhost loopback endpoints",
            "Invalid agent streaming endpoint URL: Plain HTTP is only allowed for localhost loopback endpoints" },
        { silent.url("/v1/responses"), "SSE initial response timeout after 100ms", "Agent SSE initial response timeout after 100ms" },
        { refused, "SSE request failed: transport: Failed to connect to 127.0.0.1 port ", "Agent SSE request failed", true },
    };
    for (auto const& c : cases) {
        // The short first duration bounds the wait for the response head, so the silent server
        // costs about 100ms per form. The chunk wait does not come into play, as no stream gets
        // that far.
        ResponsesStreamingManager manager(client, c.endpoint, "k", {}, 100ms, 5s);
        auto out = run_awaitable(manager.stream("{}"));
        ASSERT_FALSE(out) << c.endpoint;
        auto const text = out.error().to_string();
        // For the refused connection only the known prefix is compared, since the port differs
        // from run to run.
        EXPECT_EQ(c.transport_follows ? text.substr(0, c.responses_text.size()) : text, c.responses_text) << text;
        auto events = run_awaitable([&]() -> boost::asio::awaitable<std::vector<agent::AgentEvent>> {
            std::vector<agent::AgentEvent> all;
            auto receiver = co_await manager.stream_agent("{}");
            // A failed opening still yields a receiver; the failure comes through it as an event.
            EXPECT_TRUE(receiver);
            while (auto next = co_await receiver->receive())
                all.push_back(std::move(*next));
            co_return all;
        }());
        // A stream that did not open gives the error alone, with no ResponseDone before it.
        ASSERT_EQ(events.size(), 1u) << c.endpoint;
        auto const* error = std::get_if<agent::agent_event::Error>(&events[0]);
        ASSERT_TRUE(error) << c.endpoint;
        // Compared in full even for the refused connection: the agent event says only that the
        // request failed and leaves out the transport's words.
        EXPECT_EQ(error->message, c.agent_text);
    }
    // Lets go of the requests the server is still holding unanswered.
    silent.release();
}

} // namespace
} // namespace palavo::llm
