/*
 * Runs the WebSocket transport against a scripted server on loopback and checks both ends: the
 * signals it reports and the messages the server received. A test queues the server's reply,
 * builds a transport through GatewayWorld, calls start, sends audio, flush or end, and then drains
 * the signals with collect. Connecting goes on in the background, so sends may come before the
 * connection exists, and most failures show up as a polled signal rather than as the result of
 * start. After begin_end or abort, further audio is refused.
 */
#include <palavo/asr_session/cloud/gateway.h>

#include <gtest/gtest.h>

#include "gateway_world.h"
#include "upgrade_statuses.h"

namespace palavo::asr_session {
namespace {

using namespace test;
using namespace std::chrono_literals;

GatewaySessionConfig session_config(std::uint32_t rate = 16000)
{
    // The language and the default rate appear in the exact texts and URLs compared below, so
    // changing them here breaks those tests.
    return GatewaySessionConfig::from_input({ "s1", "pl", rate });
}

// Answers a flush with a fallback final for that commit and the end with the session's end.
std::shared_ptr<WebSocketScript> answering_gateway()
{
    // Runs for each message the server receives and returns what to send back.
    return std::make_shared<WebSocketScript>([](Message const& message, std::size_t) {
        auto type = type_of(message);
        // The commit id is copied from the flush, so the test can see that the final belongs to
        // that commit. The blanks around ala check the trimming once more over a real connection.
        if (type == "flush")
            return std::vector { Action::text(fmt::format(R"({{"type":"transcript.final","text":" ala ","commit_id":"{}"}})",
                field_of(message, "commit_id"))) };
        if (type == "end")
            return std::vector { Action::text(R"({"type":"end"})") };
        // The set message and the audio chunks get no answer.
        return std::vector<Action> {};
    });
}

TEST(GatewayTransport, GatewayDialectOverLoopbackWithoutCredential)
{
    GatewayWorld world;
    auto script = answering_gateway();
    // The reply must be queued before start, since the connection may arrive at any moment after
    // it.
    world.server.enqueue(Reply::websocket_scripted(script));
    auto transport = world.transport(world.ws_url());
    ASSERT_TRUE(transport->start(session_config()));
    // Sent before the connection exists: buffered, and still after the set message, in order.
    ASSERT_TRUE(transport->try_send_pcm({ std::string("\x01\x02\x03\x04", 4), 7 }));
    ASSERT_TRUE(transport->commit_flush("pl-commit-1"));
    ASSERT_TRUE(transport->begin_end("pl-commit-2"));
    // begin_end closes the way for audio at once, even if the end message has not left yet.
    EXPECT_EQ(transport->try_send_pcm({ "ab", 8 }).error(), AsrSessionError::protocol);

    auto got = collect(*transport);
    EXPECT_TRUE(got.closed);
    EXPECT_FALSE(got.failure);
    // One event answers the flush and one the end; set and chunk add none.
    ASSERT_EQ(got.events.size(), 2u);
    auto const& final = std::get<GatewayFinal>(got.events[0]);
    EXPECT_EQ(final.text, "ala");
    EXPECT_EQ(final.commit_id, "pl-commit-1");
    EXPECT_EQ(final.event_id, "tovasco-1");
    EXPECT_TRUE(std::holds_alternative<GatewaySessionEnded>(got.events[1]));

    auto messages = script->messages();
    // The order is the point here: set comes first although the other three were queued before
    // there was a connection.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].payload,
        R"({"encoding":"pcm16","include_timestamps":true,"language":"pl","sample_rate":16000,"type":"set","vad":false,"vocabulary":"programming"})");
    EXPECT_EQ(messages[1].payload, R"({"audio_base64":"AQIDBA==","encoding":"pcm16","sample_rate":16000,"type":"chunk"})");
    EXPECT_EQ(messages[2].payload, R"({"commit_id":"pl-commit-1","type":"flush"})");
    EXPECT_EQ(messages[3].payload, R"({"commit_id":"pl-commit-2","type":"end"})");
    auto request = world.server.requests().at(0);
    EXPECT_EQ(request.target, "/live");
    // Without a credential neither form of key header may be sent, not even an empty one.
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(request.header("x-api-key"));
}

TEST(GatewayTransport, RemoteGatewayOverTlsSendsTheKeyHeader)
{
    GatewayWorld world(true);
    auto script = answering_gateway();
    world.server.enqueue(Reply::websocket_scripted(script));
    // The name ends up at the local server through the resolver and port of the test options,
    // while the URL keeps the remote host and so the rules for one.
    auto transport = world.transport("wss://gateway.test/v1/live?x=1", "gw-SECRET-KEY-123");
    ASSERT_TRUE(transport->start(session_config()));
    ASSERT_TRUE(transport->begin_end(std::nullopt));
    auto got = collect(*transport);
    EXPECT_FALSE(got.failure);
    auto request = world.server.requests().at(0);
    // Path and query reach the gateway unchanged; the vendor URL has its query rebuilt instead.
    EXPECT_EQ(request.target, "/v1/live?x=1");
    EXPECT_EQ(request.header("x-api-key"), "gw-SECRET-KEY-123");
    // Message 0 is the set message. The end has no commit id because begin_end was given none.
    EXPECT_EQ(script->messages().at(1).payload, R"({"type":"end"})");
}

TEST(GatewayTransport, VendorDialectOnTheXaiHost)
{
    GatewayWorld world(true);
    // Plays the vendor: raw audio gets a partial, and audio.done gets the final followed by the
    // end. The ping and the greeting go out as soon as the connection opens.
    auto script = std::make_shared<WebSocketScript>(
        [](Message const& message, std::size_t) {
            if (message.kind == Message::Kind::binary)
                return std::vector { Action::text(R"({"type":"transcript.partial","text":"hej","is_final":false,"speech_final":false})") };
            if (type_of(message) == "audio.done")
                return std::vector {
                    Action::text(R"({"type":"transcript.partial","text":"hej tam","is_final":true,"speech_final":true,"start":0,"duration":0.5})"),
                    Action::text(R"({"type":"transcript.done"})"),
                };
            return std::vector<Action> {};
        },
        std::vector { Action::ping("hi"), Action::text(R"({"type":"transcript.created"})") });
    world.server.enqueue(Reply::websocket_scripted(script));
    auto transport = world.transport("wss://api.x.ai/v1/stt", "xai-SECRET-KEY-456");
    ASSERT_TRUE(transport->start(session_config()));
    ASSERT_TRUE(transport->try_send_pcm({ std::string("\x10\x00\x20\x00", 4), 1 }));
    ASSERT_TRUE(transport->commit_flush("pl-commit-1")); // nothing on the vendor's wire
    ASSERT_TRUE(transport->begin_end("pl-commit-1"));
    auto got = collect(*transport);
    EXPECT_TRUE(got.closed);
    EXPECT_FALSE(got.failure);
    // The greeting and the ping yield no event, which leaves the partial, the final and the end.
    ASSERT_EQ(got.events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<GatewayPartial>(got.events[0]));
    // Start 0 plus a duration of 0.5 s gives 500 ms.
    EXPECT_EQ(std::get<GatewayFinal>(got.events[1]).end_ms, 500u);
    EXPECT_TRUE(std::holds_alternative<GatewaySessionEnded>(got.events[2]));

    auto request = world.server.requests().at(0);
    EXPECT_EQ(request.target, "/v1/stt?encoding=pcm&sample_rate=16000&interim_results=true&language=pl");
    // The vendor takes the key as a bearer token, not in the x-api-key header of the gateway.
    EXPECT_EQ(request.header("Authorization"), "Bearer xai-SECRET-KEY-456");
    auto messages = script->messages();
    std::vector<Message> data;
    bool pong = false;
    // The pong can land anywhere between the audio and the done message, so it is taken out before
    // the positions are checked.
    for (auto const& m : messages) {
        if (m.kind == Message::Kind::pong)
            pong = pong || m.payload == "hi";
        else
            data.push_back(m);
    }
    EXPECT_TRUE(pong);
    // Two messages in all: this dialect has no set message, its settings being in the URL, and the
    // flush left nothing.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].kind, Message::Kind::binary);
    // The audio travels as the raw bytes in a binary frame, without base64 or JSON around it.
    EXPECT_EQ(data[0].payload, std::string("\x10\x00\x20\x00", 4));
    EXPECT_EQ(data[1].payload, R"({"type":"audio.done"})");
}

TEST(GatewayTransport, EndpointsOutsideTheProtocolEndWithUnsupported)
{
    // Both endpoints are valid wss URLs, so building the transport and start succeed; the failure
    // arrives through the signals.
    for (auto endpoint : { "wss://api.openai.com/v1/realtime", "wss://api.x.ai/v1/realtime" }) {
        GatewayWorld world(true);
        auto transport = world.transport(endpoint, "xai-SECRET-KEY-456");
        ASSERT_TRUE(transport->start(session_config()));
        auto got = collect(*transport);
        EXPECT_EQ(got.failure, AsrSessionError::unsupported) << endpoint;
        EXPECT_TRUE(got.closed);
        // The endpoint is judged before connecting, so the key never leaves for a service that
        // would not understand the protocol.
        EXPECT_EQ(world.server.request_count(), 0u);
        EXPECT_EQ(transport->try_send_pcm({ "ab", 1 }).error(), AsrSessionError::unsupported);
    }
}

TEST(GatewayTransport, RefusedUpgradeIsClassifiedAndItsReplyRedacted)
{
    for (auto [status, code] : upgrade_statuses) {
        GatewayWorld world(true);
        // The body repeats the key and adds a line break and a terminal escape, to see what of it
        // gets into the log.
        world.server.enqueue(Reply::text(int(status), "denied for key gw-SECRET-KEY-123\n\x1b[31mforged line"));
        auto transport = world.transport("wss://gateway.test/live", "gw-SECRET-KEY-123");
        ASSERT_TRUE(transport->start(session_config()));
        auto got = collect(*transport);
        EXPECT_EQ(got.failure, code) << status;
        EXPECT_TRUE(got.events.empty());
    }
    // The 401 reply stands for all rows here; its log line must still say that something was left
    // out.
    auto lines = palavo::testing::log_capture()->lines_containing("refused the connection: status=401");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("[redacted]"), std::string::npos);
    // A raw escape character could recolour or fake lines in a terminal that shows the log.
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

// Only a declined upgrade has a gateway status to report; the others say what went wrong.
TEST(GatewayTransport, AnUpgradeThatFailsWithoutAStatusSaysWhatHappened)
{
    struct Case {
        std::string_view name;
        Reply reply;
        std::chrono::milliseconds connect_timeout;
        std::string logged;
    };
    // The first row lets a short timeout run out. The second answers in time with 8'388'608 bytes
    // in one header, and its 10 s timeout leaves the size limit to stop it.
    Case const cases[] = {
        { "never answered", Reply::silent(), 300ms, "cloud live gateway upgrade failed: no complete reply to the upgrade within 300 ms" },
        { "8 MiB of headers", Reply::text(101, "").header("X-Pad", std::string(8u << 20, 'p')), 10s,
            "cloud live gateway upgrade failed: the reply's headers exceed the limit" },
    };
    for (auto const& c : cases) {
        // The log is shared between rows, so it is emptied to make the count of one below mean
        // this row.
        palavo::testing::log_capture()->clear();
        GatewayWorld world;
        world.server.enqueue(c.reply);
        CloudSessionLimits limits;
        limits.connect_timeout = c.connect_timeout;
        auto transport = world.transport(world.ws_url(), "", limits);
        ASSERT_TRUE(transport->start(session_config()));
        auto got = collect(*transport);
        EXPECT_EQ(got.failure, AsrSessionError::transport) << c.name;
        EXPECT_EQ(palavo::testing::log_capture()->lines_containing(c.logged).size(), 1u) << c.name;
        EXPECT_TRUE(palavo::testing::log_capture()->lines_containing("refused the connection").empty()) << c.name;
        world.server.release();
    }
}

TEST(GatewayTransport, PreconnectBufferHoldsTenSecondsOfAudio)
{
    GatewayWorld world;
    world.server.enqueue(Reply::silent()); // the upgrade never completes
    auto transport = world.transport(world.ws_url());
    ASSERT_TRUE(transport->start(session_config()));
    // 48 frames of 40'000 samples are 1'920'000, exactly the default preconnect capacity, so the
    // last one still fits and a single further sample does not. The bound counts samples and does
    // not depend on the session rate.
    for (int i = 0; i < 48; ++i)
        ASSERT_TRUE(transport->try_send_pcm({ pcm_bytes(40000), std::uint64_t(i) })) << i;
    EXPECT_EQ(transport->try_send_pcm({ pcm_bytes(1), 49 }).error(), AsrSessionError::transport);
    // Not a recorded failure: a smaller frame that fits is still refused only by room.
    EXPECT_TRUE(transport->commit_flush("pl-commit-1"));
    transport->abort();
    // After abort the code changes from transport, which meant no room, to protocol, which means
    // the session takes no audio any more.
    EXPECT_EQ(transport->try_send_pcm({ pcm_bytes(1), 50 }).error(), AsrSessionError::protocol);
}

TEST(GatewayTransport, StartOnceAndOnlyThenSend)
{
    GatewayWorld world;
    world.server.enqueue(Reply::silent());
    auto transport = world.transport(world.ws_url());
    // Audio before start is a misuse and is refused, not buffered; the preconnect buffer opens
    // with start.
    EXPECT_EQ(transport->try_send_pcm({ "ab", 1 }).error(), AsrSessionError::protocol);
    ASSERT_TRUE(transport->start(session_config()));
    // A transport serves one session. A second start fails even though the first is still
    // connecting.
    EXPECT_EQ(transport->start(session_config()).error(), AsrSessionError::protocol);
}

// A hostile or broken gateway ends the worker with the code, never a hang.
TEST(GatewayTransport, HostileGatewayTable)
{
    struct Case {
        std::string_view name;
        // Sent by the server as soon as the connection is open, without waiting for a message.
        std::vector<Action> on_open;
        bool tls;
        // Whether the transport is given the server's CA file; it matters for the TLS row.
        bool trust;
        AsrSessionError expected;
    };
    // The large message is a well-formed ack, so its size is what fails it. Broken content gives
    // protocol and a lost connection gives transport. An end that nobody asked for also counts as
    // a lost connection, because begin_end was not called.
    std::vector<Case> const cases = {
        { "ten megabyte message", { Action::text(R"({"type":"ack","pad":")" + std::string(10 << 20, 'x') + "\"}") }, false, true,
            AsrSessionError::protocol },
        { "binary frame", { Action::binary("\x01\x02") }, false, true, AsrSessionError::protocol },
        { "dropped mid-take", { Action::text(R"({"type":"transcript","text":"hej"})"), Action::drop() }, false, true,
            AsrSessionError::transport },
        { "closed mid-take", { Action::close() }, false, true, AsrSessionError::transport },
        { "ends outside the tail", { Action::text(R"({"type":"stream.closed"})") }, false, true, AsrSessionError::transport },
        { "self-signed without the CA", {}, true, false, AsrSessionError::transport },
    };
    for (auto const& c : cases) {
        GatewayWorld world(c.tls);
        auto script = std::make_shared<WebSocketScript>(WebSocketScript::Responder {}, c.on_open);
        world.server.enqueue(Reply::websocket_scripted(script));
        // The plain rows must use the loopback address, as a ws URL to a remote name would be
        // refused before any connection.
        auto endpoint = c.tls ? std::string("wss://gateway.test/live") : world.ws_url();
        auto transport = world.transport(endpoint, "gw-SECRET-KEY-123", {}, c.trust);
        ASSERT_TRUE(transport->start(session_config()));
        auto got = collect(*transport);
        EXPECT_EQ(got.failure, c.expected) << c.name;
        EXPECT_TRUE(got.closed) << c.name;
        // The recorded failure answers every later send.
        EXPECT_EQ(transport->try_send_pcm({ "ab", 1 }).error(), c.expected) << c.name;
    }
}

TEST(GatewayTransport, StalledReaderFailsTheSendAfterItsTimeout)
{
    GatewayWorld world;
    // Reads the set message, then nothing more.
    auto script = std::make_shared<WebSocketScript>([](Message const&, std::size_t) { return std::vector { Action::stall_reading() }; });
    world.server.enqueue(Reply::websocket_scripted(script));
    CloudSessionLimits limits;
    // Kept short so that the blocked write gives up soon.
    limits.send_timeout = 300ms;
    auto transport = world.transport(world.ws_url(), "", limits);
    ASSERT_TRUE(transport->start(session_config()));
    // Waits until the set message has arrived, so the connection is up and the audio below goes to
    // it.
    ASSERT_TRUE(script->wait_for_messages(1));
    std::optional<AsrSessionError> failure;
    // A guard against hanging. If it is reached, failure stays empty and the check below fails.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::uint64_t sequence = 0;
    while (!failure && std::chrono::steady_clock::now() < deadline) {
        // Each frame is 76'800 bytes, enough to fill the socket buffers quickly once the server
        // stops reading. The number rises on refused attempts too.
        auto sent = transport->try_send_pcm({ pcm_bytes(38400), ++sequence });
        // Backpressure means that the queue is full for now, so the loop tries again; any other
        // code is the failure being waited for.
        if (!sent && sent.error() != AsrSessionError::backpressure)
            failure = sent.error();
        if (!sent)
            std::this_thread::sleep_for(2ms);
        // The failure can show up first here or as the result of a send, so both are watched.
        if (auto signal = transport->poll(); signal && std::holds_alternative<AsrSessionError>(*signal))
            failure = std::get<AsrSessionError>(*signal);
    }
    EXPECT_EQ(failure, AsrSessionError::transport);
    EXPECT_GT(sequence, 8u); // the queue filled and drained into the socket before the send timed out
    world.server.release();
}

TEST(GatewayTransport, TailThatNeverEndsFailsAtTheCloseDeadline)
{
    GatewayWorld world;
    auto script = std::make_shared<WebSocketScript>();
    world.server.enqueue(Reply::websocket_scripted(script));
    CloudSessionLimits limits;
    // Limits the wait for the server's last messages after the end was sent.
    limits.close_deadline = 200ms;
    auto transport = world.transport(world.ws_url(), "", limits);
    ASSERT_TRUE(transport->start(session_config()));
    ASSERT_TRUE(transport->begin_end(std::nullopt));
    auto got = collect(*transport);
    EXPECT_EQ(got.failure, AsrSessionError::transport);
    // Set and end both arrived, so the failure comes from the missing answer and not from
    // connecting or sending.
    EXPECT_TRUE(script->wait_for_messages(2));
}

TEST(GatewayTransport, AbortWhileConnectedEndsCleanly)
{
    GatewayWorld world;
    auto script = std::make_shared<WebSocketScript>();
    world.server.enqueue(Reply::websocket_scripted(script));
    auto transport = world.transport(world.ws_url());
    ASSERT_TRUE(transport->start(session_config()));
    // Without this wait the abort could hit a transport that is still connecting, which is a
    // different path.
    ASSERT_TRUE(script->wait_for_messages(1));
    transport->abort();
    auto got = collect(*transport);
    EXPECT_TRUE(got.closed);
    // An abort is the caller's own wish: the worker closes without reporting a failure.
    EXPECT_FALSE(got.failure);
    // The server has to see the connection go as well, so no socket is left open behind the abort.
    EXPECT_TRUE(script->wait_until_closed());
}

} // namespace
} // namespace palavo::asr_session
