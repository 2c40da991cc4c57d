/*
 * Drives the MCP client against a loopback HTTP server in the test process and checks both what
 * the client reports and what it puts on the wire. Typically a test installs a handler or queues
 * replies, runs a probe or a request to its end, then reads the recorded requests. `answer` plays
 * the correct server, and the case tables replace just its tools/list reply, so those failures
 * come after a good handshake. `client_of` swaps the wait between attempts for a recorder, so
 * retries cost no time and their pauses can be asserted. The blocking probe at the end is called
 * without any coroutine, for remote and child-process servers alike.
 */
#include <palavo/mcp/mcp_client.h>
#include <palavo/mcp/probe.h>
#include <palavo/mcp/remote_connection.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "mcp_test_support.h"

namespace palavo::mcp {
namespace {

using palavo::testing::LoopbackHttpServer;
using palavo::testing::RecordedRequest;
using palavo::testing::Reply;

McpServerConfig remote_server(std::string endpoint)
{
    McpServerConfig server;
    server.endpoint = std::move(endpoint);
    return server;
}

// Builds a compact JSON-RPC response without a line end, so the same text can serve as a whole
// HTTP body or be wrapped in `data:` lines. The id is a parameter because some tests answer with a
// wrong one on purpose.
std::string result_line(nlohmann::json const& id, nlohmann::json const& result)
{
    return nlohmann::json { { "jsonrpc", "2.0" }, { "id", id }, { "result", result } }.dump();
}

// A well-behaved server: JSON bodies, a session id from "initialize" on.
Reply answer(RecordedRequest const& request)
{
    auto message = nlohmann::json::parse(request.body);
    auto method = message.value("method", "");
    // A message without an id is a notification: it gets 202 and an empty body, and must not reach
    // the `message["id"]` lookup below.
    if (!message.contains("id"))
        return Reply::text(202, "", "application/json");
    // A request with any other method still gets a valid response, with an empty object as its
    // result.
    nlohmann::json result = nlohmann::json::object();
    if (method == "initialize")
        result = { { "protocolVersion", "2025-06-18" }, { "serverInfo", { { "name", "remote" }, { "version", "9" } } } };
    else if (method == "tools/list")
        result = { { "tools", { { { "name", "echo" } } } } };
    else if (method == "tools/call")
        result = { { "content", { { { "type", "text" }, { "text", "echo: " + message["params"]["arguments"].value("message", "") } } } } };
    // The session header goes out with each answered request, so the client has it from the
    // initialize response on.
    return Reply::json(200, result_line(message["id"], result)).header("Mcp-Session-Id", "session-1");
}

// `pauses` is kept as a bare pointer inside the client, so the vector must outlive the client's
// runs. With null the pauses are skipped without being recorded.
McpClient client_of(McpServerConfig server, std::vector<std::chrono::milliseconds>* pauses = nullptr)
{
    McpClient client(std::move(server), McpLimits { 10s, 10s });
    client.set_pause([pauses](std::chrono::milliseconds pause) -> asio::awaitable<void> {
        if (pauses)
            pauses->push_back(pause);
        co_return;
    });
    return client;
}

TEST(McpRemote, ProbeAndCallOverJsonBodiesWithASession)
{
    LoopbackHttpServer server;
    server.set_handler(answer);
    // The blanks around the URL must be trimmed before connecting; the recorded target below is
    // still exactly "/mcp".
    auto client = client_of(remote_server("  " + server.url("/mcp") + "  "));
    auto probe = run_awaitable(client.probe());
    ASSERT_TRUE(probe) << probe.error().to_string();
    EXPECT_EQ(probe->handshake.server_name(), "remote");
    ASSERT_EQ(probe->tools.size(), 1u);

    auto requests = server.requests();
    // The three requests are initialize, the initialized notification and tools/list. The first
    // cannot carry a session id, as the server has not issued one yet.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/mcp");
    EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Mcp-Session-Id"));
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "session-1");
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["method"], "notifications/initialized");
    EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "session-1");
    // The list is the third message but has id 2, because the notification between the two
    // requests takes no number.
    EXPECT_EQ(nlohmann::json::parse(requests[2].body)["id"], 2);

    auto items = run_awaitable(client.call_tool("echo", nlohmann::json { { "message", "hi" } }));
    ASSERT_TRUE(items) << items.error().to_string();
    EXPECT_EQ(std::get<agent::tool_result::Text>(items->at(0)).text, "echo: hi");
}

TEST(McpRemote, EventStreams)
{
    // One streamed tools/list reply: the chunks are written in order, and their borders need not
    // match lines or events.
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::string error; // empty: the tools list arrives
    };
    auto tools = nlohmann::json { { "tools", { { { "name", "s" } } } } };
    // The id must be 2, the number the client gives tools/list after initialize; any other id
    // would make the good cases fail.
    auto response = result_line(2, tools);
    auto notification = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
    std::string many;
    // These 129 frames come ahead of a valid response, so that case fails on the frame count alone
    // and not for want of an answer.
    for (int i = 0; i < 129; ++i)
        many += fmt::format("data: {}\n\n", notification);
    // Several data lines of one event are joined with a newline, which JSON allows only between
    // tokens. Cutting just before the "tools" key keeps the joined text valid; a cut inside a
    // string would not.
    auto split = response.find("\"tools\"");
    // The good cases vary the framing: a skipped notification, `data:` with and without a blank,
    // CRLF ends, a blank line made of a lone CR, a last event ended by the end of the stream, and
    // chunks that cut the word "data" in two. The bad ones have intact framing but a wrong id, too
    // many frames or broken JSON.
    std::vector<Case> cases {
        { "notification first", { fmt::format("event: message\ndata: {}\n\n", notification), fmt::format("id: 1\ndata: {}\n\n", response) }, "" },
        { "two data lines", { fmt::format("data: {}\ndata:{}\n\n", response.substr(0, split), response.substr(split)) }, "" },
        { "crlf", { fmt::format(": comment\r\ndata: {}\r\n\r\n", response) }, "" },
        { "lone cr terminator", { fmt::format("data: {}\n\r\n", response) }, "" },
        { "no final blank line", { fmt::format("data: {}", response) }, "" },
        { "bytes split anywhere", { "da", "ta: " + response.substr(0, 5), response.substr(5) + "\n", "\n" }, "" },
        { "another id", { fmt::format("data: {}\n\n", result_line(7, tools)) }, "Remote MCP response to 'tools/list' omitted request id 2" },
        { "129 frames", { many, fmt::format("data: {}\n\n", response) }, "mcp_sse_frames_exceeded" },
        { "bad json", { "data: {nope\n\n" }, "mcp_invalid_sse_json" },
    };
    for (auto const& c : cases) {
        LoopbackHttpServer server;
        server.set_handler([&](RecordedRequest const& request) {
            auto message = nlohmann::json::parse(request.body);
            // Only tools/list is streamed; the handshake still uses plain JSON bodies.
            if (message.value("method", "") == "tools/list")
                return Reply::sse(c.chunks);
            return answer(request);
        });
        auto probe = run_awaitable(client_of(remote_server(server.url("/mcp"))).probe());
        if (c.error.empty()) {
            ASSERT_TRUE(probe) << c.name << ": " << probe.error().to_string();
            // The name "s" exists only in the streamed list, while `answer` would give "echo", so
            // this also proves where the tool came from.
            EXPECT_EQ(probe->tools.at(0).name, "s") << c.name;
        } else {
            ASSERT_FALSE(probe) << c.name;
            EXPECT_THAT(probe.error().to_string(), HasSubstr(c.error)) << c.name;
        }
    }
}

TEST(McpRemote, JsonBodies)
{
    struct Case {
        std::string name;
        Reply reply;
        std::string error;
        std::size_t requests; // tools/list requests seen: attempts made
    };
    // The body is two bytes long but declares 20,000,000, so the limit has to act on the declared
    // length.
    auto big = Reply::json(200, "{}");
    big.content_length = 20'000'000;
    // Sends 17 blocks of 1 MiB, 17,825,792 bytes, with no declared length, so the client must
    // count while it reads. Blanks are legal JSON whitespace, which keeps the content itself from
    // being the first thing to fail.
    auto endless = Reply::json(200, "").repeat(std::string(1 << 20, ' '), 17);
    endless.content_length.reset();
    // Exceeding the byte limit ends the probe after one attempt, while a wrong id, an error
    // member, malformed JSON and an unexpected status are tried three times. The redirect must be
    // reported as a status and not followed: all three requests still arrive at this server.
    std::vector<Case> cases {
        { "another id", Reply::json(200, result_line(9, nlohmann::json::object())), "Remote MCP response to 'tools/list' omitted request id 2", 3 },
        { "error member", Reply::json(200, R"({"id":2,"error":{"code":1}})"), R"(MCP request 'tools/list' failed: {"code":1})", 3 },
        { "malformed", Reply::json(200, "{"), "Malformed remote MCP JSON response to 'tools/list'", 3 },
        { "declared too long", big, "mcp_response_bytes_exceeded", 1 },
        { "too long", endless, "mcp_response_bytes_exceeded", 1 },
        { "redirect", Reply::text(302, "").header("Location", "http://127.0.0.1:1/"), "returned HTTP 302", 3 },
    };
    for (auto const& c : cases) {
        LoopbackHttpServer server;
        // Atomic because the handler runs on the server's side while the test thread is busy with
        // the probe.
        std::atomic<std::size_t> lists { 0 };
        server.set_handler([&](RecordedRequest const& request) {
            if (nlohmann::json::parse(request.body).value("method", "") == "tools/list") {
                ++lists;
                return c.reply;
            }
            return answer(request);
        });
        std::vector<std::chrono::milliseconds> pauses;
        auto probe = run_awaitable(client_of(remote_server(server.url("/mcp")), &pauses).probe());
        ASSERT_FALSE(probe) << c.name;
        EXPECT_THAT(probe.error().to_string(), HasSubstr(c.error)) << c.name;
        EXPECT_EQ(lists.load(), c.requests) << c.name;
    }
}

// Uses the connection directly, below the client's retries, so each call makes exactly one request
// and the two queued replies are consumed in order.
TEST(McpRemote, AnUnauthorisedAnswerStillSetsTheSession)
{
    LoopbackHttpServer server;
    server.enqueue(Reply::json(401, "{}").header("Mcp-Session-Id", "after-401"));
    // This reply has no id or result; the second call serves only to record which headers the
    // client sends, so its outcome is dropped.
    server.enqueue(Reply::json(200, "{}"));
    auto connection = RemoteConnection::connect(remote_server(server.url("/mcp")), { 5s, 5s });
    ASSERT_TRUE(connection);
    auto first = run_awaitable((*connection)->request("tools/list", nlohmann::json::object()));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), fmt::format("Remote MCP connector '{}' returned HTTP 401", server.url("/mcp")));
    EXPECT_EQ((*connection)->session_id(), "after-401");
    (void)run_awaitable((*connection)->request("tools/list", nlohmann::json::object()));
    EXPECT_EQ(server.requests().at(1).header("Mcp-Session-Id"), "after-401");
}

// Bad configuration goes through the same three attempts as a refused connection, so the empty and
// ftp endpoints expect the same pauses and warnings.
TEST(McpRemote, FailedAttemptsAreRetriedTwiceWithPauses)
{
    auto log = palavo::testing::log_capture("warn");
    struct Case {
        std::optional<std::string> endpoint;
        std::string cause;
    };
    // A port nothing listens on: a server bound and closed at once.
    std::string refused;
    {
        LoopbackHttpServer gone;
        refused = gone.url("/mcp");
    }
    // The refused port has no fixed cause text, so an empty cause selects the looser "is
    // unreachable" check.
    std::vector<Case> cases {
        { refused, "" },
        { "", "Remote MCP endpoint is empty" },
        { "   ", "Remote MCP endpoint is empty" },
        { "ftp://example.com/", "Remote MCP endpoint must use http or https" },
    };
    for (auto const& c : cases) {
        // The capture is shared by all cases; without clearing it the counts of 3 and 1 below
        // would add up from case to case.
        log->clear();
        std::vector<std::chrono::milliseconds> pauses;
        auto server = remote_server(*c.endpoint);
        auto probe = run_awaitable(client_of(server, &pauses).probe());
        ASSERT_FALSE(probe) << *c.endpoint;
        // Two pauses for three attempts: the wait doubles from 250 to 500 ms, and none follows the
        // last failure.
        EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds> { 250ms, 500ms })) << *c.endpoint;
        // The warning quotes the endpoint as configured, so the case of three blanks is looked up
        // with its blanks.
        EXPECT_EQ(log->count("Remote MCP connector '" + *c.endpoint + "' attempt "), 3u) << *c.endpoint;
        EXPECT_EQ(log->count("attempt 3/3 failed: "), 1u);
        if (!c.cause.empty()) {
            EXPECT_EQ(probe.error().message(), c.cause);
            EXPECT_EQ(log->count(c.cause), 3u);
        } else {
            EXPECT_THAT(probe.error().to_string(), HasSubstr("is unreachable"));
        }
    }
}

TEST(McpRemote, TheBearerTokenGoesOnlyOverTls)
{
    // The account named by `auth_ref` is found in the environment here, so the test needs no real
    // key store.
    ScopedEnv token("MCP_TEST_BEARER_ACCOUNT", "bearer-secret-1");
    LoopbackHttpServer plain;
    plain.set_handler(answer);
    auto server = remote_server(plain.url("/mcp"));
    server.auth_ref = "MCP_TEST_BEARER_ACCOUNT";
    auto refused = run_awaitable(client_of(server).probe());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        "Remote MCP endpoint with auth_ref must use https — refusing to send the Keychain bearer token over plaintext http");
    // The refusal comes before any traffic: not even an initialize without the token may arrive.
    EXPECT_EQ(plain.request_count(), 0u);

    LoopbackHttpServer tls(LoopbackHttpServer::Options { .tls = true });
    tls.set_handler(answer);
    server.endpoint = tls.url("/mcp");
    auto client = client_of(server);
    // The client has to be given the loopback server's own CA file for the handshake to succeed.
    client.set_http_test_options({ .extra_ca_file = tls.ca_file() });
    auto probe = run_awaitable(client.probe());
    ASSERT_TRUE(probe) << probe.error().to_string();
    for (auto const& request : tls.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer bearer-secret-1");

    // The endpoint is still the https one, so the failure can only come from the absent token and
    // not from the scheme check.
    server.auth_ref = "MCP_TEST_ABSENT_BEARER";
    auto missing = run_awaitable(client_of(server).probe());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing Keychain token for auth ref 'MCP_TEST_ABSENT_BEARER'");
}

TEST(McpRemote, SseReaderBounds)
{
    McpSseReader reader(1, "m");
    // The payload is one byte over the limit and has no line end yet. The reader reports nothing
    // while the line is open and gives the error once the newline completes it.
    std::string line = "data: " + std::string(mcp_response_byte_limit + 1, 'x');
    EXPECT_FALSE(reader.push_bytes(line));
    auto outcome = reader.push('\n');
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().to_string(), "mcp_response_bytes_exceeded");
}

TEST(McpProbeBlocking, ProbesFromAPlainThread)
{
    SKIP_WITHOUT_PYTHON();
    auto summary = probe_server_config_blocking(test::fake_server({ "--no-server-info", "--tools", "0" }), 10s);
    ASSERT_TRUE(summary) << summary.error().to_string();
    // The summary holds server name, server version, protocol version and tool count. A server
    // that sends no server info gives two empty optionals, not empty strings.
    EXPECT_EQ(*summary, (McpProbeSummary { std::nullopt, std::nullopt, "2025-06-18", 0 }));

    LoopbackHttpServer server;
    server.set_handler(answer);
    auto remote = probe_server_config_blocking(remote_server(server.url("/mcp")), 10s);
    ASSERT_TRUE(remote) << remote.error().to_string();
    EXPECT_EQ(*remote, (McpProbeSummary { "remote", "9", "2025-06-18", 1 }));
}

TEST(McpProbeBlocking, TheCallersLimitReplacesTheEntrysOwn)
{
    SKIP_WITHOUT_PYTHON();
    auto server = test::fake_server({ "--silent" });
    // The entry's own 60 s must lose to the 2 s passed to the call.
    server.timeout_seconds = 60;
    auto start = std::chrono::steady_clock::now();
    auto summary = probe_server_config_blocking(server, 2s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(summary);
    EXPECT_THAT(summary.error().to_string(), HasSubstr("Timed out waiting for MCP response to 'initialize'"));
    // The lower bound shows that the full 2 s were waited. The upper one leaves a slow machine
    // plenty of room yet stays below 60 s, so using the entry's limit would fail.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 50s);
}

} // namespace
} // namespace palavo::mcp
