#include <palavo/net/websocket_connection.h>

#include <palavo/testing/http_server.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

namespace palavo::net {
namespace {

namespace asio = boost::asio;
using testing::LoopbackHttpServer;
using testing::Reply;
using testing::WebSocketScript;

// What one client saw of one exchange.
struct Seen {
    boost::system::error_code tls;
    boost::system::error_code upgrade;
    WebSocketConnection::Message reply;
    bool made { false };
};

struct Case {
    char const* name;
    char const* host;
    bool send_server_name;
    bool trust_server;
    bool accepted;
};

// Connects to the server, upgrades with an extra header, sends "hello" and
// reads one message.
Seen exchange(LoopbackHttpServer& server, std::optional<TlsClientSettings> tls, std::size_t read_limit = 1 << 20)
{
    asio::io_context io;
    Seen seen;
    auto task = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto ws = tls ? WebSocketConnection::tls(executor, *tls) : WebSocketConnection::plain(executor);
        if (!ws)
            co_return;
        seen.made = true;
        std::vector<asio::ip::tcp::endpoint> const endpoints { { asio::ip::make_address("127.0.0.1"), server.port() } };
        ws->expires_after(std::chrono::seconds(20));
        auto connected = co_await ws->connect(endpoints);
        EXPECT_FALSE(connected) << connected.message();
        seen.tls = co_await ws->tls_handshake();
        if (seen.tls)
            co_return;
        std::string const host = "127.0.0.1";
        std::string const target = "/live";
        WebSocketConnection::Header const header = std::pair<std::string, std::string>("x-probe", "yes");
        auto upgrade = co_await ws->handshake(host, target, header);
        seen.upgrade = upgrade.error;
        if (seen.upgrade)
            co_return;
        ws->set_read_limit(read_limit);
        std::string const hello = "hello";
        bool const binary = false;
        co_await ws->write(hello, binary);
        seen.reply = co_await ws->read();
        co_await ws->close();
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run();
    return seen;
}

TEST(WebSocketConnection, TlsChecksThePeersCertificateAndName)
{
    Case const cases[] = {
        { "address literal, trusted", "127.0.0.1", false, true, true },
        { "host name, trusted", "localhost", true, true, true },
        { "not trusted", "127.0.0.1", false, false, false },
        { "other name", "other.example", true, true, false },
    };
    LoopbackHttpServer server(LoopbackHttpServer::Options { .tls = true });
    server.set_handler([](auto const&) { return Reply::websocket_accept(); });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClientSettings tls { c.host, c.send_server_name, std::nullopt };
        if (c.trust_server)
            tls.extra_ca_file = server.ca_file();
        auto seen = exchange(server, tls);
        ASSERT_TRUE(seen.made);
        EXPECT_EQ(!seen.tls, c.accepted) << seen.tls.message();
        if (!c.accepted)
            continue;
        EXPECT_FALSE(seen.upgrade) << seen.upgrade.message();
        EXPECT_FALSE(seen.reply.error) << seen.reply.error.message();
        EXPECT_EQ(seen.reply.data, "hello");
        EXPECT_TRUE(seen.reply.text);
        EXPECT_EQ(server.requests().back().header("x-probe"), "yes");
    }
}

TEST(WebSocketConnection, AMessageOverTheReadLimitFails)
{
    LoopbackHttpServer server;
    auto script = std::make_shared<WebSocketScript>(
        [](WebSocketScript::Message const&, std::size_t) { return std::vector { WebSocketScript::Action::binary(std::string(65, 'x')) }; });
    server.enqueue(Reply::websocket_scripted(script));
    auto seen = exchange(server, std::nullopt, 64);
    EXPECT_EQ(seen.reply.error, boost::beast::websocket::error::message_too_big) << seen.reply.error.message();

    server.enqueue(Reply::websocket_scripted(script));
    seen = exchange(server, std::nullopt, 65);
    EXPECT_FALSE(seen.reply.error) << seen.reply.error.message();
    EXPECT_EQ(seen.reply.data, std::string(65, 'x'));
    EXPECT_FALSE(seen.reply.text);
}

TEST(WebSocketConnection, AServerNameThatCannotBeSentMakesNoClient)
{
    asio::io_context io;
    // An SNI host name longer than 255 bytes is refused by OpenSSL.
    TlsClientSettings tls { std::string(300, 'a'), true, std::nullopt };
    EXPECT_EQ(WebSocketConnection::tls(io.get_executor(), tls), nullptr);
    tls.send_server_name = false;
    EXPECT_NE(WebSocketConnection::tls(io.get_executor(), tls), nullptr);
}

} // namespace
} // namespace palavo::net
