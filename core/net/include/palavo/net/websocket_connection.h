// A WebSocket connection over TCP: a client's, plain or TLS (the cloud live
// gateway, the live key probe, the sidecar's client), or a server's over a
// socket accepted elsewhere (the sidecar). The Beast and OpenSSL types stay in
// one source file: each user includes this header only, so those templates are
// compiled once.
//
// Every operation runs on the executor the connection was made with. One read and
// one write may be outstanding at a time, as with any WebSocket stream; the
// deadline set with `expires_after` covers the operations started after it
// and, when it passes, closes the socket (the operation fails with
// `boost::beast::error::timeout`).
//
//   auto ws = net::WebSocketConnection::plain(executor);
//   ws->expires_after(timeout);
//   auto ec = co_await ws->connect(endpoints);
//   auto reply = co_await ws->handshake(host, target, header);
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace palavo::net {

// How a TLS client checks its peer: the system's roots (plus one more file of
// them, for tests) and the peer's name.
struct TlsClientSettings {
    // The name the certificate must carry: a host name or an address literal,
    // without brackets or port.
    std::string host;
    // Whether `host` goes out as the TLS server name (not for an address literal).
    bool send_server_name { true };
    std::optional<std::filesystem::path> extra_ca_file;
};

class WebSocketConnection {
public:
    // An extra header sent with the upgrade request.
    using Header = std::optional<std::pair<std::string, std::string>>;

    // The answer to the upgrade request: on failure the peer's status (Beast
    // presets 500 when there was none) and body.
    struct Upgrade {
        boost::system::error_code error;
        unsigned status { 0 };
        std::string body;
    };

    struct Message {
        boost::system::error_code error;
        std::string data;
        bool text { false };
    };

    static std::unique_ptr<WebSocketConnection> plain(boost::asio::any_io_executor executor);
    // None when the server name cannot be set.
    static std::unique_ptr<WebSocketConnection> tls(boost::asio::any_io_executor executor, TlsClientSettings settings);
    // The server's end: `fd`, a connected socket of `protocol`, becomes the
    // connection's own. None, with the reason, when it cannot be taken (the
    // descriptor is then still the caller's).
    static std::unique_ptr<WebSocketConnection> adopt(boost::asio::any_io_executor executor, boost::asio::ip::tcp protocol,
        int fd, boost::system::error_code& error);

    ~WebSocketConnection();
    WebSocketConnection(WebSocketConnection const&) = delete;
    WebSocketConnection& operator=(WebSocketConnection const&) = delete;

    bool is_tls() const;

    void expires_after(std::chrono::steady_clock::duration timeout);
    void expires_never();
    // Closes the socket at once; outstanding operations fail.
    void close_socket();
    void set_no_delay();
    void set_read_limit(std::size_t bytes);
    void set_auto_fragment(bool on);
    void set_write_buffer_bytes(std::size_t bytes);

    boost::asio::awaitable<boost::system::error_code> connect(boost::asio::ip::tcp::endpoint const& endpoint);
    boost::asio::awaitable<boost::system::error_code> connect(std::vector<boost::asio::ip::tcp::endpoint> const& endpoints);
    // The TLS handshake; nothing to do (success) on a plain connection.
    boost::asio::awaitable<boost::system::error_code> tls_handshake();
    boost::asio::awaitable<Upgrade> handshake(std::string const& host, std::string const& target, Header const& header);
    // The server's side of the upgrade.
    boost::asio::awaitable<boost::system::error_code> accept();
    boost::asio::awaitable<boost::system::error_code> write(std::string const& bytes, bool binary);
    boost::asio::awaitable<Message> read();
    // A normal close frame, then the peer's.
    boost::asio::awaitable<boost::system::error_code> close();

private:
    struct Impl;
    explicit WebSocketConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace palavo::net
