/*
 * Runs a client WebSocket over TCP or TLS, with Boost types kept behind an abstract Impl. The
 * factories plain and tls pick one of two instances of a template, and the public methods forward
 * to it or act on the TCP stream at the bottom, where deadline, socket options and connecting
 * live. A caller connects, does the TLS handshake, then the upgrade, and only then exchanges
 * messages. Network errors of these awaited steps come back as values, because each is awaited as
 * a tuple.
 */
#include <palavo/net/websocket_client.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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

// The two kinds of connection behind one set of calls.
struct WebSocketClient::Impl {
    // Has to be virtual, as the client deletes its connection through a pointer to Impl.
    virtual ~Impl() = default;
    virtual bool is_tls() const = 0;
    // The TCP stream under all layers; a deadline set there reaches TLS and WebSocket traffic
    // alike.
    virtual beast::tcp_stream& lowest() = 0;
    virtual void set_read_limit(std::size_t bytes) = 0;
    virtual void set_auto_fragment(bool on) = 0;
    virtual asio::awaitable<error_code> tls_handshake() = 0;
    virtual asio::awaitable<Upgrade> handshake(std::string const& host, std::string const& target, Header const& header) = 0;
    virtual asio::awaitable<error_code> write(std::string const& bytes, bool binary) = 0;
    virtual asio::awaitable<Message> read() = 0;
    virtual asio::awaitable<error_code> close() = 0;
};

namespace {

// Implements Impl once for both stream types; the few differences are settled at compile time by
// comparing Ws with the plain stream.
template<typename Ws>
struct Connection : WebSocketClient::Impl {
    using Upgrade = WebSocketClient::Upgrade;
    using Message = WebSocketClient::Message;
    using Header = WebSocketClient::Header;

    Ws ws;

    template<typename... Args>
    explicit Connection(Args&&... args)
        : ws(std::forward<Args>(args)...)
    {
    }

    bool is_tls() const override { return !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>; }
    beast::tcp_stream& lowest() override { return beast::get_lowest_layer(ws); }
    void set_read_limit(std::size_t bytes) override { ws.read_message_max(bytes); }
    void set_auto_fragment(bool on) override { ws.auto_fragment(on); }

    asio::awaitable<error_code> tls_handshake() override
    {
        // next_layer() of the plain stream is a TCP stream with no TLS handshake, so this has to
        // be "if constexpr": the other branch would not compile for it.
        if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
            co_return error_code {};
        } else {
            auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            co_return ec;
        }
    }

    asio::awaitable<Upgrade> handshake(std::string const& host, std::string const& target, Header const& header) override
    {
        // The decorator is stored in the stream and called while the request is built, so it
        // captures a copy of the header. It must be set before the handshake starts.
        ws.set_option(websocket::stream_base::decorator([header](websocket::request_type& request) {
            if (header)
                request.set(header->first, header->second);
        }));
        websocket::response_type response;
        auto [ec] = co_await ws.async_handshake(response, host, target, asio::as_tuple(asio::use_awaitable));
        Upgrade upgrade;
        upgrade.error = ec;
        upgrade.status = response.result_int();
        // The body is handed over only on failure, where it may hold the peer's explanation.
        if (ec)
            upgrade.body = std::move(response.body());
        co_return upgrade;
    }

    asio::awaitable<error_code> write(std::string const& bytes, bool binary) override
    {
        // The frame type is a setting of the stream, not of one write, so it is set anew each
        // time.
        ws.binary(binary);
        // asio::buffer only refers to the string: the caller must keep it alive and unchanged
        // until the write completes.
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<Message> read() override
    {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        Message message;
        message.error = ec;
        // On an error the message carries only the code; bytes already received go away with the
        // local buffer.
        if (!ec) {
            message.data = beast::buffers_to_string(buffer.data());
            message.text = ws.got_text();
        }
        co_return message;
    }

    asio::awaitable<error_code> close() override
    {
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
};

using PlainConnection = Connection<websocket::stream<beast::tcp_stream>>;

// The TLS context is the connection's own and outlives its stream. It is set
// up before the stream is made from it: a stream takes the context's verify
// mode when it is made.
struct TlsContext {
    // Held in a base class of its own so that it can be built before the stream that needs it.
    asio::ssl::context context { asio::ssl::context::tls_client };

    explicit TlsContext(TlsClientSettings const& settings)
    {
        context.set_default_verify_paths();
        if (settings.extra_ca_file) {
            error_code ignored;
            // A file that fails to load is not reported; the default paths set above still apply.
            context.load_verify_file(settings.extra_ca_file->string(), ignored);
        }
        context.set_verify_mode(asio::ssl::verify_peer);
    }
};

// The order of the bases matters: they are built left to right and destroyed in reverse, so the
// context is ready before the stream and is still there when the stream goes.
struct TlsConnection : TlsContext, Connection<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> {
    TlsConnection(asio::any_io_executor executor, TlsClientSettings const& settings)
        : TlsContext(settings)
        , Connection(std::move(executor), TlsContext::context)
    {
    }
};

} // namespace

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

// Defaulted here because destroying the unique_ptr needs the complete Impl.
WebSocketClient::~WebSocketClient() = default;

std::unique_ptr<WebSocketClient> WebSocketClient::plain(asio::any_io_executor executor)
{
    // Uses new directly, as make_unique cannot reach a constructor that is not public.
    return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::make_unique<PlainConnection>(std::move(executor))));
}

std::unique_ptr<WebSocketClient> WebSocketClient::tls(asio::any_io_executor executor, TlsClientSettings settings)
{
    auto connection = std::make_unique<TlsConnection>(std::move(executor), settings);
    auto& stream = connection->ws.next_layer();
    // The server name travels in the first TLS message, so it has to be set before the handshake.
    if (settings.send_server_name && !SSL_set_tlsext_host_name(stream.native_handle(), settings.host.c_str()))
        return nullptr;
    // Verifying the chain alone would accept a valid certificate for another host; this callback
    // ties it to the expected name.
    stream.set_verify_callback(asio::ssl::host_name_verification(settings.host));
    return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(connection)));
}

bool WebSocketClient::is_tls() const { return m_impl->is_tls(); }

void WebSocketClient::expires_after(std::chrono::steady_clock::duration timeout) { m_impl->lowest().expires_after(timeout); }

void WebSocketClient::expires_never() { m_impl->lowest().expires_never(); }

// Drops the TCP connection without a close frame or a TLS shutdown; close() is the orderly way.
void WebSocketClient::close_socket()
{
    error_code ignored;
    m_impl->lowest().socket().close(ignored);
}

void WebSocketClient::set_no_delay()
{
    error_code ignored;
    m_impl->lowest().socket().set_option(tcp::no_delay(true), ignored);
}

void WebSocketClient::set_read_limit(std::size_t bytes) { m_impl->set_read_limit(bytes); }

void WebSocketClient::set_auto_fragment(bool on) { m_impl->set_auto_fragment(on); }

asio::awaitable<error_code> WebSocketClient::connect(tcp::endpoint const& endpoint)
{
    auto [ec] = co_await m_impl->lowest().async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> WebSocketClient::connect(std::vector<tcp::endpoint> const& endpoints)
{
    // Tries the endpoints in turn until one accepts; which one it was is not passed on.
    auto [ec, connected] = co_await m_impl->lowest().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<error_code> WebSocketClient::tls_handshake() { return m_impl->tls_handshake(); }

// The arguments are taken by reference and the coroutine starts only when awaited, so they must
// live until it has finished.
asio::awaitable<WebSocketClient::Upgrade> WebSocketClient::handshake(std::string const& host, std::string const& target, Header const& header)
{
    return m_impl->handshake(host, target, header);
}

asio::awaitable<error_code> WebSocketClient::write(std::string const& bytes, bool binary) { return m_impl->write(bytes, binary); }

asio::awaitable<WebSocketClient::Message> WebSocketClient::read() { return m_impl->read(); }

asio::awaitable<error_code> WebSocketClient::close() { return m_impl->close(); }

} // namespace palavo::net
