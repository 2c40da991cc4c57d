// A scripted HTTP server on 127.0.0.1 for tests of network clients. Each
// request is recorded and answered with the next scripted reply: a status,
// headers and a body sent as chunks with stalls between them, optionally
// cut off mid-body or never answered. The HTTPS variant presents a
// self-signed certificate made when the server starts; only a client that
// trusts `ca_file()` accepts it.
//
//   LoopbackHttpServer server;
//   server.enqueue(Reply::sse({ "data: {\"type\":\"x\"}\n\n" }));
//   ... request server.url("/v1/responses") ...
//   EXPECT_EQ(server.requests().at(0).method, "POST");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palavo::testing {

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string value;

    bool operator==(FormPart const&) const = default;
};

struct RecordedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The parts in body order when the body is multipart/form-data; a part
    // that does not parse ends the list.
    std::vector<FormPart> form_parts;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// The parts of a multipart/form-data body given its Content-Type value.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body);

// A scripted WebSocket peer for an accepted upgrade: every inbound message
// (and every pong) is recorded, and the responder's actions for it are carried
// out in order; `on_open` runs right after the upgrade. Shared by every
// connection that the reply accepts.
//
//   auto script = std::make_shared<WebSocketScript>([](auto const& message, std::size_t index) {
//       return index == 0 ? std::vector { WebSocketScript::Action::text("{\"type\":\"ack\"}") } : {};
//   });
//   server.enqueue(Reply::websocket_scripted(script));
class WebSocketScript {
public:
    struct Message {
        enum class Kind : std::uint8_t { text, binary, pong };
        Kind kind { Kind::text };
        std::string payload;
    };
    struct Action {
        enum class Kind : std::uint8_t {
            send_text,
            send_binary,
            ping,
            // Sends the payload as text messages until the peer goes away.
            send_forever,
            // Stops reading (the peer's sends back up) until the server is released; then closes.
            stall_reading,
            // A close frame, then the connection ends.
            close,
            // The connection is cut without a close frame.
            drop,
        };
        Kind kind { Kind::send_text };
        std::string payload;

        static Action text(std::string payload) { return { Kind::send_text, std::move(payload) }; }
        static Action binary(std::string payload) { return { Kind::send_binary, std::move(payload) }; }
        static Action ping(std::string payload) { return { Kind::ping, std::move(payload) }; }
        static Action forever(std::string payload) { return { Kind::send_forever, std::move(payload) }; }
        static Action stall_reading() { return { Kind::stall_reading, {} }; }
        static Action close() { return { Kind::close, {} }; }
        static Action drop() { return { Kind::drop, {} }; }
    };
    // Called on the server's thread for each inbound text or binary message,
    // with its index on the connection (0 first).
    using Responder = std::function<std::vector<Action>(Message const& message, std::size_t index)>;

    WebSocketScript() = default;
    explicit WebSocketScript(Responder responder, std::vector<Action> on_open = {})
        : m_responder(std::move(responder))
        , m_on_open(std::move(on_open))
    {
    }

    std::vector<Message> messages() const;
    // Keeps the kinds but not the payloads of later messages (long streams in benchmarks).
    void set_keep_payloads(bool keep);
    // Text and binary messages only.
    std::size_t message_count() const;
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::size_t connections() const;
    std::size_t closed_connections() const;
    bool wait_until_closed(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // The server's side.
    void opened();
    void closed();
    void record(Message message);
    std::vector<Action> respond(Message const& message, std::size_t index) const;
    std::vector<Action> const& on_open() const { return m_on_open; }

private:
    Responder m_responder;
    std::vector<Action> m_on_open;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Message> m_messages;
    std::size_t m_connections { 0 };
    std::size_t m_closed { 0 };
    bool m_keep_payloads { true };
};

// One scripted answer.
struct Reply {
    struct Step {
        enum class Kind : std::uint8_t { send, stall, stall_until_released, hold_until_released, close };
        Kind kind { Kind::send };
        std::string bytes;
        std::chrono::milliseconds delay { 0 };
        // send: how many times the bytes go out (one chunk each).
        std::uint64_t times { 1 };
    };

    int status { 200 };
    std::vector<std::pair<std::string, std::string>> headers;
    // Body steps in order. Sent with chunked transfer encoding unless
    // `content_length` is set (then the header announces it, whatever the
    // steps send).
    std::vector<Step> steps;
    std::optional<std::size_t> content_length;
    // Never answer: keep the connection open until the server is released or stopped.
    bool mute { false };
    // Accept a WebSocket upgrade and echo messages until the peer closes
    // (status, headers and steps are not used).
    bool websocket { false };
    // With `websocket`: this script instead of the echo.
    std::shared_ptr<WebSocketScript> websocket_script;

    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply json(int status, std::string body) { return text(status, std::move(body), "application/json"); }
    // An event stream: each entry is sent as one chunk.
    static Reply sse(std::vector<std::string> chunks);
    static Reply silent() { Reply r; r.mute = true; return r; }
    static Reply websocket_accept() { Reply r; r.websocket = true; return r; }
    static Reply websocket_scripted(std::shared_ptr<WebSocketScript> script)
    {
        Reply r;
        r.websocket = true;
        r.websocket_script = std::move(script);
        return r;
    }

    Reply& header(std::string name, std::string value);
    Reply& chunk(std::string bytes);
    // The same bytes `times` times, as separate chunks, without holding the
    // whole body: large or endless bodies (the client's hang-up ends them).
    Reply& repeat(std::string bytes, std::uint64_t times);
    Reply& stall(std::chrono::milliseconds delay);
    // Holds the body until `release()` (or the server stops), then closes.
    Reply& stall_until_released();
    // Waits for `release()`, then goes on with the next steps.
    Reply& hold_until_released();
    // Closes the connection at this point, mid-body.
    Reply& close();
};

class LoopbackHttpServer {
public:
    struct Options {
        bool tls { false };
        // Host names the certificate names besides "localhost" and 127.0.0.1.
        std::vector<std::string> extra_names;
        // Listens (so the port and URL are known) but serves only from
        // `start()`: a test that forks a child first starts the server's
        // thread after the fork, and the child inherits no running thread.
        bool deferred { false };
    };

    LoopbackHttpServer();
    explicit LoopbackHttpServer(Options options);
    ~LoopbackHttpServer();
    LoopbackHttpServer(LoopbackHttpServer const&) = delete;
    LoopbackHttpServer& operator=(LoopbackHttpServer const&) = delete;

    // Starts the serving thread of a deferred server (the constructor starts
    // any other); once only.
    void start();

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}{path}" (https for the TLS variant).
    std::string url(std::string_view path = "/") const;
    // The PEM certificate the TLS variant presents; empty for plain HTTP.
    std::filesystem::path const& ca_file() const;

    // Replies are used in order; when none is left, `fallback` answers
    // (by default 500 "no scripted reply").
    void enqueue(Reply reply);
    // Decides the reply from the request; replaces the queue.
    void set_handler(std::function<Reply(RecordedRequest const&)> handler);
    void set_fallback(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits (up to `timeout`) until at least `count` requests arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Ends every `stall_until_released` and mute reply (they then close).
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace palavo::testing
