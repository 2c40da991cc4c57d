/*
 * Runs a WebSocket, as client or server, over a byte stream that may be plain TCP or TLS. Each
 * factory builds the lower layers, records raw pointers to the TCP and, if present, TLS stream,
 * and passes them to the constructor, which puts the WebSocket on top. Messages then go through
 * the WebSocket, while connecting, deadlines and socket options go straight to the TCP stream. A
 * client connects, does the TLS handshake and upgrades; an adopted socket is already connected and
 * goes on to accept.
 */
#include <palavo/net/websocket_connection.h>

#include <palavo/net/byte_stream.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace palavo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The connection's layers: the TLS context (the connection's own, outliving
// its stream), the byte stream, plain or TLS, and the WebSocket over it, which
// is compiled once for both kinds.
struct WebSocketConnection::Impl {
    // Members are destroyed in reverse order, so the WebSocket goes before the byte stream it
    // refers to, and that before its context. Keep this order when adding fields.
    std::optional<asio::ssl::context> context;
    std::unique_ptr<ByteStream> bytes;
    // This and the next pointer look into the object owned by "bytes"; they stay valid when the
    // unique_ptr moves, since the stream itself stays in place on the heap.
    beast::tcp_stream* lowest { nullptr };
    beast::ssl_stream<beast::tcp_stream>* tls { nullptr };
    // Optional because it needs a reference to a finished byte stream; it is filled in the
    // constructor and set from then on.
    std::optional<websocket::stream<ByteStream&>> ws;
};

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
    // Dereferences "bytes", so a factory must have stored the byte stream before it calls the
    // constructor.
    m_impl->ws.emplace(*m_impl->bytes);
}

WebSocketConnection::~WebSocketConnection() = default;

std::unique_ptr<WebSocketConnection> WebSocketConnection::plain(asio::any_io_executor executor)
{
    auto impl = std::make_unique<Impl>();
    auto bytes = std::make_unique<ByteStreamOver<beast::tcp_stream>>(std::move(executor));
    // Taken before the move below, while the concrete type, and with it stream(), is still at
    // hand.
    impl->lowest = &bytes->stream();
    impl->bytes = std::move(bytes);
    return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

std::unique_ptr<WebSocketConnection> WebSocketConnection::tls(asio::any_io_executor executor, TlsClientSettings settings)
{
    auto impl = std::make_unique<Impl>();
    // Set up before the stream is made from it: a stream takes the context's
    // verify mode when it is made.
    auto& context = impl->context.emplace(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    if (settings.extra_ca_file) {
        error_code ignored;
        // A failure to load the extra roots is dropped, and the default paths stay in force.
        context.load_verify_file(settings.extra_ca_file->string(), ignored);
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    auto bytes = std::make_unique<ByteStreamOver<beast::ssl_stream<beast::tcp_stream>>>(std::move(executor), context);
    auto& stream = bytes->stream();
    // Must precede the handshake, whose first message carries the name; a refusal ends the set-up
    // with null.
    if (settings.send_server_name && !SSL_set_tlsext_host_name(stream.native_handle(), settings.host.c_str()))
        return nullptr;
    // Adds the check of the certificate's name to the chain verification switched on above.
    stream.set_verify_callback(asio::ssl::host_name_verification(settings.host));
    impl->lowest = &beast::get_lowest_layer(stream);
    impl->tls = &stream;
    impl->bytes = std::move(bytes);
    return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

std::unique_ptr<WebSocketConnection> WebSocketConnection::adopt(asio::any_io_executor executor, tcp protocol, int fd,
    error_code& error)
{
    auto impl = std::make_unique<Impl>();
    auto bytes = std::make_unique<ByteStreamOver<beast::tcp_stream>>(std::move(executor));
    // From here on a successful call owns the descriptor: destroying the connection closes it, so
    // the caller must not.
    bytes->stream().socket().assign(protocol, fd, error);
    if (error)
        return nullptr;
    impl->lowest = &bytes->stream();
    impl->bytes = std::move(bytes);
    return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

// Only the tls factory sets this pointer, so adopted connections count as plain.
bool WebSocketConnection::is_tls() const { return m_impl->tls != nullptr; }

void WebSocketConnection::expires_after(std::chrono::steady_clock::duration timeout) { m_impl->lowest->expires_after(timeout); }

void WebSocketConnection::expires_never() { m_impl->lowest->expires_never(); }

void WebSocketConnection::close_socket()
{
    error_code ignored;
    m_impl->lowest->socket().close(ignored);
}

void WebSocketConnection::set_no_delay()
{
    error_code ignored;
    // The error is dropped, so a call on a socket that is not open yet has no effect; call it
    // after connecting or adopting.
    m_impl->lowest->socket().set_option(tcp::no_delay(true), ignored);
}

void WebSocketConnection::set_read_limit(std::size_t bytes) { m_impl->ws->read_message_max(bytes); }

void WebSocketConnection::set_auto_fragment(bool on) { m_impl->ws->auto_fragment(on); }

void WebSocketConnection::set_write_buffer_bytes(std::size_t bytes) { m_impl->ws->write_buffer_bytes(bytes); }

asio::awaitable<error_code> WebSocketConnection::connect(tcp::endpoint const& endpoint)
{
    auto [ec] = co_await m_impl->lowest->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> WebSocketConnection::connect(std::vector<tcp::endpoint> const& endpoints)
{
    auto [ec, connected] = co_await m_impl->lowest->async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> WebSocketConnection::tls_handshake()
{
    // Lets a caller run the same sequence of steps for both kinds of connection.
    if (!m_impl->tls)
        co_return error_code {};
    auto [ec] = co_await m_impl->tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<WebSocketConnection::Upgrade> WebSocketConnection::handshake(std::string const& host, std::string const& target, Header const& header)
{
    auto& ws = *m_impl->ws;
    // The stream keeps this function beyond the current statement, hence the header captured by
    // value.
    ws.set_option(websocket::stream_base::decorator([header](websocket::request_type& request) {
        if (header)
            request.set(header->first, header->second);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, host, target, asio::as_tuple(asio::use_awaitable));
    Upgrade upgrade;
    upgrade.error = ec;
    upgrade.status = response.result_int();
    // After a successful upgrade the body is left empty; error and status are filled in either
    // way.
    if (ec)
        upgrade.body = std::move(response.body());
    co_return upgrade;
}

asio::awaitable<error_code> WebSocketConnection::accept()
{
    // Reads the client's upgrade request and answers it, so it comes before any read or write on
    // an adopted socket.
    auto [ec] = co_await m_impl->ws->async_accept(asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> WebSocketConnection::write(std::string const& bytes, bool binary)
{
    auto& ws = *m_impl->ws;
    // Sticks to the stream until changed, so each write states its own kind before it starts.
    ws.binary(binary);
    // The bytes are not copied into the coroutine; the caller's string has to outlast the await.
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<WebSocketConnection::Message> WebSocketConnection::read()
{
    auto& ws = *m_impl->ws;
    // Read straight into the message's string: a message may be tens of MiB.
    Message message;
    // The buffer appends to the string inside "message", so that object must stay where it is
    // until the read is done.
    auto buffer = asio::dynamic_buffer(message.data);
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    message.error = ec;
    if (ec)
        std::string().swap(message.data);
    else
        message.text = ws.got_text();
    co_return message;
}

asio::awaitable<error_code> WebSocketConnection::close()
{
    // Leaves the TCP socket to close_socket or the destructor where the peer does not answer; a
    // deadline set beforehand bounds the wait.
    auto [ec] = co_await m_impl->ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

} // namespace palavo::net
