/*
 * Runs a scripted HTTP, HTTPS or WebSocket server on the loopback address, so that a test can
 * choose what a request gets back and then look at what arrived. One io_context, driven by one
 * thread, runs an accept loop and a coroutine for each connection; a request is parsed, recorded
 * and matched to a Reply, whose steps are then played out on the stream. Test threads and the
 * server thread share the recorded requests, the queue, the handler and the fallback under one
 * mutex. Releasing and shutting down are posted to the io_context instead, so the released flag
 * needs no lock. A WebSocketScript has its own mutex and condition variable, because tests wait on
 * it directly.
 */
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include <palavo/net/byte_stream.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <random>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace palavo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The first match wins, so a header sent twice yields the earlier value. Names compare without
// regard to case, as HTTP field names require.
std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
        if (key.size() == name.size()
            && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    return std::nullopt;
}

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The value of `key="value"` (or unquoted) among `;`-separated parameters.
std::optional<std::string> parameter(std::string_view header, std::string_view key)
{
    std::size_t at = 0;
    while (at < header.size()) {
        auto end = header.find(';', at);
        auto item = header.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The position moves on before any continue below, so an item that does not match cannot
        // stall the loop.
        at = end == std::string_view::npos ? header.size() : end + 1;
        // In `form-data; name="a"` the second item begins with a space, which would otherwise
        // become part of its key.
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos || !iequals(item.substr(0, eq), key))
            continue;
        auto value = item.substr(eq + 1);
        // The size check keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace

// Returns no parts for another content type or a missing boundary. Malformed input ends the walk,
// and the parts completed before that point are kept.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body)
{
    std::vector<FormPart> parts;
    if (!content_type.starts_with("multipart/form-data"))
        return parts;
    auto boundary = parameter(content_type, "boundary");
    if (!boundary || boundary->empty())
        return parts;
    std::string const delimiter = "--" + *boundary;
    auto at = body.find(delimiter);
    while (at != std::string_view::npos) {
        at += delimiter.size();
        // For boundary `b`, `--b` followed by CRLF opens a part and `--b--` ends the body.
        // Anything else after the delimiter also ends the walk.
        if (body.substr(at, 2) == "--" || body.substr(at, 2) != "\r\n")
            break;
        at += 2;
        // A blank line separates the part's header lines from its value; without one the part has
        // no value to read.
        auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos)
            break;
        FormPart part;
        auto head = body.substr(at, head_end - at);
        std::size_t line_at = 0;
        // A position equal to head.size() still stands for a last, empty line, so the bound is
        // inclusive and size + 1 is what ends the loop.
        while (line_at <= head.size()) {
            auto line_end = head.find("\r\n", line_at);
            auto line = head.substr(line_at, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_at);
            line_at = line_end == std::string_view::npos ? head.size() + 1 : line_end + 2;
            auto colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            auto name = line.substr(0, colon);
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            if (iequals(name, "Content-Disposition")) {
                // A missing name becomes an empty string, while a missing filename leaves
                // file_name unset, so a plain field can be told from an uploaded file.
                part.name = parameter(value, "name").value_or("");
                part.file_name = parameter(value, "filename");
            } else if (iequals(name, "Content-Type")) {
                part.content_type = std::string(value);
            }
        }
        auto value_at = head_end + 4;
        // The CRLF before a delimiter belongs to the delimiter, so searching for both together
        // keeps it out of the value. An empty value gives next == value_at.
        auto next = body.find("\r\n" + delimiter, value_at);
        if (next == std::string_view::npos)
            break;
        part.value = std::string(body.substr(value_at, next - value_at));
        parts.push_back(std::move(part));
        // Skips the CRLF but not the delimiter, because the top of the loop expects to stand on
        // the delimiter and steps over it there.
        at = next + 2;
    }
    return parts;
}

std::vector<WebSocketScript::Message> WebSocketScript::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

// Pongs are left out here although messages() returns them, so the two can differ in size.
std::size_t WebSocketScript::message_count() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_messages.begin(), m_messages.end(),
        [](Message const& m) { return m.kind != Message::Kind::pong; }));
}

// Returns true at once if enough messages are already there, and false if the timeout passes
// first. Pongs do not count, as in message_count().
bool WebSocketScript::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_messages.begin(), m_messages.end(),
                   [](Message const& m) { return m.kind != Message::Kind::pong; }))
            >= count;
    });
}

// Counts connections ever opened and does not go down when one ends; the number still open is this
// minus closed_connections().
std::size_t WebSocketScript::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

std::size_t WebSocketScript::closed_connections() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

// The count is a total since the script was made, not a number of closings from this call on.
bool WebSocketScript::wait_until_closed(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_closed >= count; });
}

void WebSocketScript::opened()
{
    std::lock_guard lock(m_mutex);
    ++m_connections;
    m_changed.notify_all();
}

void WebSocketScript::closed()
{
    std::lock_guard lock(m_mutex);
    ++m_closed;
    m_changed.notify_all();
}

// Affects messages recorded from now on; payloads already stored stay as they are.
void WebSocketScript::set_keep_payloads(bool keep)
{
    std::lock_guard lock(m_mutex);
    m_keep_payloads = keep;
}

void WebSocketScript::record(Message message)
{
    std::lock_guard lock(m_mutex);
    // The message is still stored with its kind, so counts and waits work the same when payloads
    // are dropped.
    if (!m_keep_payloads)
        std::string().swap(message.payload); // frees the buffer (assigning an empty string keeps it)
    m_messages.push_back(std::move(message));
    m_changed.notify_all();
}

// Runs the responder without holding m_mutex, so the responder may itself call messages() or
// message_count(). With no responder set, a message gets no actions.
std::vector<WebSocketScript::Action> WebSocketScript::respond(Message const& message, std::size_t index) const
{
    return m_responder ? m_responder(message, index) : std::vector<Action> {};
}

// Sets content_length, which makes serve() send the body plainly under a Content-Length header
// instead of in chunks.
Reply Reply::text(int status, std::string body, std::string content_type)
{
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    // The size has to be read before the next line moves the body away.
    reply.content_length = body.size();
    reply.steps.push_back({ Step::Kind::send, std::move(body), {} });
    return reply;
}

// Leaves content_length unset, so serve() uses chunked encoding and each element goes out as an
// HTTP chunk of its own.
Reply Reply::sse(std::vector<std::string> chunks)
{
    Reply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    for (auto& chunk : chunks)
        reply.chunk(std::move(chunk));
    return reply;
}

Reply& Reply::header(std::string name, std::string value)
{
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Steps are played in the order they were added, and returning the reply lets calls be chained.
Reply& Reply::chunk(std::string bytes)
{
    steps.push_back({ Step::Kind::send, std::move(bytes), {} });
    return *this;
}

// Stores the bytes once and writes them `times` times, so a 1 MiB block repeated 1000 times sends
// 1000 MiB while holding 1 MiB in the reply.
Reply& Reply::repeat(std::string bytes, std::uint64_t times)
{
    steps.push_back({ Step::Kind::send, std::move(bytes), {}, times });
    return *this;
}

Reply& Reply::stall(std::chrono::milliseconds delay)
{
    steps.push_back({ Step::Kind::stall, {}, delay });
    return *this;
}

// After the release the connection ends, so steps added after this one are not played. Use
// hold_until_released() to carry on with the reply.
Reply& Reply::stall_until_released()
{
    steps.push_back({ Step::Kind::stall_until_released, {}, {} });
    return *this;
}

// Pauses the reply until release() and then goes on with the next step.
Reply& Reply::hold_until_released()
{
    steps.push_back({ Step::Kind::hold_until_released, {}, {} });
    return *this;
}

// Ends the connection at this point without the final chunk, so the client of a chunked reply sees
// a body that was cut off.
Reply& Reply::close()
{
    steps.push_back({ Step::Kind::close, {}, {} });
    return *this;
}

namespace {

// A self-signed certificate for the loopback names, made fresh for each server.
struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};

// The certificate is its own issuer and is marked as a CA, so the same PEM serves as the server's
// chain and as the file a client is told to trust.
Certificate make_certificate(std::vector<std::string> const& extra_names)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    // The mask keeps 31 bits, so the random serial number is never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device {}() & 0x7fffffff));
    // Valid from one hour ago until one day ahead, which tolerates a clock that is slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // An extra name `a.test` appends `,DNS:a.test` to the list that clients match host names
    // against.
    for (auto const& extra : extra_names)
        san += ",DNS:" + extra;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both this certificate. The `hash` key identifier is computed from its
    // public key, so the key must already be set.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::pair<int, std::string> const extensions[] = {
        { NID_subject_alt_name, san },
        { NID_basic_constraints, "critical,CA:TRUE" },
        { NID_key_usage, "critical,digitalSignature,keyCertSign" },
        { NID_ext_key_usage, "serverAuth" },
        { NID_subject_key_identifier, "hash" },
    };
    for (auto const& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields and extensions set before it.
    X509_sign(cert, key, EVP_sha256());

    auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        // `data` points into the BIO's own memory, so the bytes are copied out before the BIO is
        // freed.
        std::string out(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    };
    Certificate out;
    out.cert_pem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    out.key_pem = to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

using PlainStream = net::ByteStreamOver<tcp::socket>;
using TlsStream = net::ByteStreamOver<asio::ssl::stream<tcp::socket>>;

} // namespace

// Holds what the server thread and the test threads share. `io` is declared first because the
// acceptor and the timer are built on it, and members are destroyed in reverse order, so it
// outlives them.
struct LoopbackHttpServer::Impl {
    asio::io_context io;
    Options options;
    tcp::acceptor acceptor { io };
    std::optional<asio::ssl::context> ssl;
    std::optional<TempDir> cert_dir;
    std::filesystem::path ca_path;
    // Never expires by itself. Cancelling it wakes every coroutine waiting in wait_released() at
    // once, which makes it a broadcast signal.
    asio::steady_timer release_signal { io, asio::steady_timer::time_point::max() };
    bool released { false }; // io thread only
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<RecordedRequest> recorded;
    std::deque<Reply> queue;
    std::function<Reply(RecordedRequest const&)> handler;
    // Answers a request when there is neither a handler nor a queued reply, so an unplanned
    // request shows up as status 500 and does not hang.
    Reply fallback = Reply::text(500, "no scripted reply");

    // Picks the reply in a fixed order: the handler if one is set, else the next queued reply,
    // else the fallback. The handler runs with the mutex held, so it must not call server methods
    // that lock it, such as enqueue() or request_count().
    Reply take(RecordedRequest request)
    {
        std::lock_guard lock(mutex);
        Reply reply = fallback;
        if (handler) {
            reply = handler(request);
        } else if (!queue.empty()) {
            reply = std::move(queue.front());
            queue.pop_front();
        }
        // Recorded after the handler has read it and before a byte of the reply is sent, so a
        // client that holds its answer can count on the request being listed.
        recorded.push_back(std::move(request));
        arrived.notify_all();
        return reply;
    }

    asio::awaitable<void> wait_released()
    {
        // Cancelling wakes those already waiting and nobody later, so the flag is what lets a
        // coroutine that arrives after release() pass straight through.
        if (!released)
            co_await release_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Serves one connection, request after request. Returning ends it, because session() then
    // destroys the stream.
    asio::awaitable<void> serve(net::ByteStream& stream)
    {
        // Lives outside the loop because a read may take in bytes of the next request, which the
        // next round must still find.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request needs a new one.
            http::request_parser<http::string_body> parser;
            // Allows request bodies up to 64 MiB, above the default limit of the library.
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            // A client closing the connection between requests also ends up here, as an
            // end-of-stream error.
            if (ec)
                co_return;
            auto message = parser.release();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (auto const& field : message)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            // The body is copied and not moved out, leaving `message` whole for the WebSocket
            // handshake below.
            request.body = message.body();
            if (auto type = request.header("Content-Type"))
                request.form_parts = parse_multipart(*type, request.body);
            bool keep_alive = message.keep_alive();
            Reply reply = take(std::move(request));
            if (reply.websocket) {
                boost::beast::websocket::stream<net::ByteStream&> socket(stream);
                // The upgrade request has already been read from the stream, so it is handed over
                // here; the handshake cannot read it a second time.
                auto [accept_ec] = co_await socket.async_accept(message, asio::as_tuple(asio::use_awaitable));
                if (accept_ec)
                    co_return;
                if (reply.websocket_script) {
                    auto& script = *reply.websocket_script;
                    // Counted after the handshake has succeeded, so a refused upgrade adds to
                    // neither the opened nor the closed connections.
                    script.opened();
                    co_await run_script(socket, script);
                    script.closed();
                    co_return;
                }
                // Without a script the connection echoes: each message goes back with the same
                // text or binary type.
                boost::beast::flat_buffer frames;
                for (;;) {
                    auto [read_ec, n] = co_await socket.async_read(frames, asio::as_tuple(asio::use_awaitable));
                    if (read_ec)
                        co_return;
                    socket.text(socket.got_text());
                    auto [write_ec, m] = co_await socket.async_write(frames.data(), asio::as_tuple(asio::use_awaitable));
                    frames.consume(frames.size());
                    if (write_ec)
                        co_return;
                }
            }
            // The client gets no bytes at all, not even a status line, and the connection closes
            // after the release.
            if (reply.mute) {
                co_await wait_released();
                co_return;
            }
            bool chunked = !reply.content_length.has_value();
            std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
            for (auto const& [name, value] : reply.headers)
                head += fmt::format("{}: {}\r\n", name, value);
            // The length is the one the reply states and is not summed from its steps, so a reply
            // can announce more bytes than it sends.
            head += chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", *reply.content_length);
            head += "\r\n";
            if (!co_await write(stream, head))
                co_return;
            for (auto const& step : reply.steps) {
                switch (step.kind) {
                case Reply::Step::Kind::send: {
                    // An empty chunk would be encoded as `0` and a blank line, which is the mark
                    // that ends a chunked body.
                    if (step.bytes.empty())
                        break;
                    // The size is in hexadecimal: `hello` becomes `5`, CRLF, `hello`, CRLF, and a
                    // chunk of 26 bytes starts with `1a`.
                    auto bytes_out = chunked ? fmt::format("{:x}\r\n{}\r\n", step.bytes.size(), step.bytes) : step.bytes;
                    for (std::uint64_t i = 0; i < step.times; ++i)
                        if (!co_await write(stream, bytes_out))
                            co_return;
                    break;
                }
                case Reply::Step::Kind::stall: {
                    asio::steady_timer timer(io, step.delay);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                    break;
                }
                case Reply::Step::Kind::stall_until_released:
                    co_await wait_released();
                    co_return;
                case Reply::Step::Kind::hold_until_released:
                    co_await wait_released();
                    break;
                case Reply::Step::Kind::close:
                    co_return;
                }
            }
            // Ends a chunked body. Steps that return early never get here, which is how a reply is
            // left unfinished on purpose.
            std::string const last_chunk = "0\r\n\r\n";
            if (chunked && !co_await write(stream, last_chunk))
                co_return;
            if (!keep_alive)
                co_return;
        }
    }

    // One action; false when the connection is done.
    template<typename Socket>
    asio::awaitable<bool> act(Socket& socket, WebSocketScript::Action const& action)
    {
        using Kind = WebSocketScript::Action::Kind;
        switch (action.kind) {
        case Kind::send_text:
        case Kind::send_binary: {
            // The text flag stays set on the stream, so it is chosen anew for every message sent.
            socket.text(action.kind == Kind::send_text);
            // The buffer refers to the action's payload without copying it, so the action must
            // stay alive until the write completes.
            auto [ec, n] = co_await socket.async_write(asio::buffer(action.payload), asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        }
        case Kind::ping: {
            // The WebSocket protocol limits the payload of a ping to 125 bytes.
            boost::beast::websocket::ping_data const payload(action.payload);
            auto [ec] = co_await socket.async_ping(payload, asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        }
        // Ends when a write fails, normally because the client has gone, so actions listed after
        // this one do not run.
        case Kind::send_forever:
            socket.text(true);
            for (;;) {
                auto [ec, n] = co_await socket.async_write(asio::buffer(action.payload), asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return false;
            }
        // While this waits nothing is read from the socket, so a client that keeps sending
        // eventually fills the buffers and blocks.
        case Kind::stall_reading:
            co_await wait_released();
            co_return false;
        case Kind::close: {
            co_await socket.async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            co_return false;
        }
        // Ends the connection without a close frame, unlike `close`, which performs the closing
        // handshake.
        case Kind::drop:
            co_return false;
        }
        co_return false;
    }

    // Plays the opening actions and then takes one message at a time: read it, ask the script for
    // actions, record it, carry the actions out. The first action that returns false ends the
    // connection.
    template<typename Socket>
    asio::awaitable<void> run_script(Socket& socket, WebSocketScript& script)
    {
        using Message = WebSocketScript::Message;
        socket.read_message_max(64 * 1024 * 1024);
        // Beast calls this from inside read operations, so a pong is recorded while the loop below
        // is reading and not during a long run of writes.
        socket.control_callback([&script](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind == boost::beast::websocket::frame_type::pong)
                script.record({ Message::Kind::pong, std::string(payload) });
        });
        for (auto const& action : script.on_open())
            if (!co_await act(socket, action))
                co_return;
        boost::beast::flat_buffer frames;
        // The index counts text and binary messages from 0 on this connection; pongs do not
        // advance it.
        for (std::size_t index = 0;; ++index) {
            auto [ec, n] = co_await socket.async_read(frames, asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            Message message { socket.got_text() ? Message::Kind::text : Message::Kind::binary,
                boost::beast::buffers_to_string(frames.data()) };
            frames.consume(frames.size());
            // The responder is asked first because recording moves the message away. Recording
            // then comes before the actions, so a waiting test may wake before the answer has been
            // sent.
            auto actions = script.respond(message, index);
            script.record(std::move(message));
            for (auto const& action : actions)
                if (!co_await act(socket, action))
                    co_return;
        }
    }

    // Returns false when the connection failed. The bytes are passed by reference and must live
    // until the write has finished.
    asio::awaitable<bool> write(net::ByteStream& stream, std::string const& bytes)
    {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> session(tcp::socket socket)
    {
        // Scripted replies go out in several writes; without this, Nagle's
        // rule holds the second one for the client's delayed ACK (~40 ms).
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (!ssl) {
            PlainStream stream(std::move(socket));
            co_await serve(stream);
            co_return;
        }
        TlsStream stream(std::move(socket), *ssl);
        auto [ec] = co_await stream.stream().async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A failed handshake drops the connection before any request is read, so nothing is
        // recorded for it.
        if (ec)
            co_return;
        co_await serve(stream);
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            // Each connection gets its own coroutine, so a stalled reply on one does not keep
            // others from being accepted or served.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

LoopbackHttpServer::LoopbackHttpServer()
    : LoopbackHttpServer(Options {})
{
}

// The socket is bound and listening when this returns, even with `deferred` set, so port() and
// url() work before start(). Clients that connect early wait in the kernel's backlog.
LoopbackHttpServer::LoopbackHttpServer(Options options)
    : m_impl(std::make_unique<Impl>())
{
    auto& impl = *m_impl;
    impl.options = std::move(options);
    if (impl.options.tls) {
        auto certificate = make_certificate(impl.options.extra_names);
        // The folder belongs to the server, so the file that ca_file() names disappears with it.
        impl.cert_dir.emplace();
        impl.ca_path = impl.cert_dir->path() / "loopback-ca.pem";
        write_file(impl.ca_path, certificate.cert_pem);
        impl.ssl.emplace(asio::ssl::context::tls_server);
        impl.ssl->use_certificate_chain(asio::buffer(certificate.cert_pem));
        impl.ssl->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    // This just queues the loop; it begins to run once start() has a thread driving the
    // io_context.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    if (!impl.options.deferred)
        start();
}

void LoopbackHttpServer::start()
{
    auto& impl = *m_impl;
    // A second call finds the thread running and does nothing.
    if (impl.thread.joinable())
        return;
    impl.thread = std::thread([&impl] { impl.io.run(); });
    // Returns only once the server's thread has started and gone idle: a test
    // that forks right after must not catch that thread inside the allocator
    // (the child would wait on its lock forever under the address sanitizer).
    std::promise<void> idle;
    asio::post(impl.io, [&idle] { idle.set_value(); });
    idle.get_future().wait();
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    auto& impl = *m_impl;
    // A deferred server that was never started has no thread to stop or join.
    if (!impl.thread.joinable())
        return;
    // The flag and the acceptor are used on the io thread, so they are changed there and not from
    // here.
    asio::post(impl.io, [&impl] {
        impl.released = true;
        impl.release_signal.cancel();
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
        // Makes run() return without waiting for open connections; their coroutines are destroyed
        // along with the io_context.
        impl.io.stop();
    });
    impl.thread.join();
}

std::uint16_t LoopbackHttpServer::port() const { return m_impl->acceptor.local_endpoint().port(); }

// The path is appended as it is, so it should begin with a slash.
std::string LoopbackHttpServer::url(std::string_view path) const
{
    return fmt::format("{}://127.0.0.1:{}{}", m_impl->options.tls ? "https" : "http", port(), path);
}

// An empty path when the server was made without TLS.
std::filesystem::path const& LoopbackHttpServer::ca_file() const { return m_impl->ca_path; }

// Each queued reply answers one request, in order of arrival across all connections. The queue is
// not consulted while a handler is set.
void LoopbackHttpServer::enqueue(Reply reply)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->queue.push_back(std::move(reply));
}

void LoopbackHttpServer::set_handler(std::function<Reply(RecordedRequest const&)> handler)
{
    std::lock_guard lock(m_impl->mutex);
    // Replies queued for earlier requests are dropped, so they cannot reappear if an empty handler
    // later switches back to the queue.
    m_impl->queue.clear();
    m_impl->handler = std::move(handler);
}

// The fallback is copied for each request and not used up, so it can answer any number of them.
void LoopbackHttpServer::set_fallback(Reply reply)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->fallback = std::move(reply);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded;
}

std::size_t LoopbackHttpServer::request_count() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded.size();
}

// The count is a total since the server was made, as the list of recorded requests is never
// cleared.
bool LoopbackHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->arrived.wait_for(lock, timeout, [&] { return m_impl->recorded.size() >= count; });
}

// Works once for good: nothing sets the flag back, so waits that begin later pass at once. On a
// deferred server the posted work runs after start().
void LoopbackHttpServer::release()
{
    auto& impl = *m_impl;
    asio::post(impl.io, [&impl] {
        impl.released = true;
        impl.release_signal.cancel();
    });
}

} // namespace palavo::testing
