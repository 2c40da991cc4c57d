// The queued-message withdrawal against a scripted WebSocket server on a
// Unix socket: the messages it sends, what it skips, and each way the
// exchange fails.
#include <palavo/cli/withdraw.h>

#include <palavo/testing/testing.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = asio::local::stream_protocol::socket;
using Ws = websocket::stream<Socket>;
using palavo::testing::TempDir;

// Runs the withdrawal coroutine to completion on the test's thread while FakeServer plays the
// other side on a second thread. A test hands the server a script of reads and replies, points
// args_for at its socket path, calls withdraw and checks the result. The server's record of
// messages is shared without a lock, so it is looked at only after finish() has joined the thread.
// The last test needs no server, because its arguments are refused before a connection is tried.
constexpr std::string_view thread_id = "{0b4a4a9e-4f8c-4bd2-9a49-5d2b8f2f9d01}";
constexpr std::string_view submission_id = "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2";

// One connection served by `script` on a thread of its own; what it read is
// kept for the test once the server is finished.
class FakeServer {
public:
    using Script = std::function<void(Ws&, FakeServer&)>;

    explicit FakeServer(Script script)
    {
        m_thread = std::thread([this, script = std::move(script)] {
            try {
                Socket socket(m_io);
                m_acceptor.accept(socket);
                beast::flat_buffer buffer;
                http::request<http::string_body> upgrade;
                // The upgrade request is read by hand so that its headers can be kept for the
                // test. The client sends no frames before the handshake is answered, so nothing
                // meant for ws is left behind in buffer.
                http::read(socket, buffer, upgrade);
                m_upgrade = upgrade;
                Ws ws(std::move(socket));
                ws.accept(upgrade);
                script(ws, *this);
                // Until the client goes away.
                for (;;)
                    read(ws);
            } catch (std::exception const&) {
            }
        });
    }
    ~FakeServer() { finish(); }

    // Blocks until a client has connected and gone: its departure makes the pending read throw,
    // which ends the drain loop and the thread. A second call does nothing, so the destructor may
    // follow an explicit one.
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    std::string read(Ws& ws)
    {
        // ws.read returns for a whole message and handles control frames itself, so pongs never
        // land in m_seen; a closed connection throws before anything is appended.
        beast::flat_buffer buffer;
        ws.read(buffer);
        auto text = beast::buffers_to_string(buffer.data());
        m_seen.push_back(text);
        return text;
    }
    static void send(Ws& ws, std::string const& text)
    {
        ws.text(true);
        ws.write(asio::buffer(text));
    }

    std::filesystem::path const& path() const { return m_path; }
    std::vector<std::string> const& seen() const { return m_seen; }
    http::request<http::string_body> const& upgrade() const { return m_upgrade; }

private:
    TempDir m_dir;
    std::filesystem::path m_path { m_dir / "app-server.sock" };
    asio::io_context m_io;
    // Bound and listening once constructed, so a client may connect before the thread reaches
    // accept. It needs m_dir, m_path and m_io declared above it.
    asio::local::stream_protocol::acceptor m_acceptor { m_io, asio::local::stream_protocol::endpoint(m_path.string()) };
    std::thread m_thread;
    std::vector<std::string> m_seen;
    http::request<http::string_body> m_upgrade;
};

Result<bool> withdraw(WithdrawQueuedMessage args, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    asio::io_context io;
    std::optional<Result<bool>> out;
    // The handler runs inside io.run(), which returns when the coroutine has no work left, so out
    // is filled by the time it is dereferenced.
    asio::co_spawn(io, withdraw_queued_message(std::move(args), limit), [&](std::exception_ptr, Result<bool> result) { out = std::move(result); });
    io.run();
    return std::move(*out);
}

WithdrawQueuedMessage args_for(FakeServer const& server)
{
    return { .socket = server.path(), .thread = std::string(thread_id), .submission = std::string(submission_id) };
}

TEST(Withdraw, InitializesThenDeletesSkippingEverythingElse)
{
    FakeServer server([](Ws& ws, FakeServer& self) {
        self.read(ws);
        // No id at all, then a binary frame, a ping and an id nobody asked for: the client must
        // pass over these and still take the reply with id 1.
        FakeServer::send(ws, R"({"method":"thread/started"})");
        ws.binary(true);
        ws.write(asio::buffer(std::string("\x01\x02")));
        ws.ping({});
        FakeServer::send(ws, R"({"id":7,"result":{}})");
        FakeServer::send(ws, R"({"id":1,"result":{"serverInfo":{}}})");
        self.read(ws);
        self.read(ws);
        // The id is the text "2", not the number. A client that matched it loosely would return
        // false here and fail the check on *deleted.
        FakeServer::send(ws, R"({"id":"2","result":{"deleted":false}})");
        FakeServer::send(ws, R"({"id":2,"result":{"deleted":true}})");
    });
    auto deleted = withdraw(args_for(server));
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_TRUE(*deleted);
    server.finish();
    ASSERT_GE(server.seen().size(), 3u);
    // Compared as exact text, so key order counts: the keys are in alphabetical order, as
    // nlohmann's default object type writes them.
    EXPECT_EQ(server.seen()[0],
        R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"palavo_queue_receipt","version":"0.18.0"}}})");
    EXPECT_EQ(server.seen()[1], R"({"method":"initialized"})");
    // The braces and the urn prefix of the two ids must arrive as they were given, not normalised.
    // Doubled braces are fmt's escape for a single one.
    EXPECT_EQ(server.seen()[2], fmt::format(R"({{"id":2,"method":"thread/queue/delete","params":{{"queuedSubmissionId":"{}","threadId":"{}"}}}})",
                                    submission_id, thread_id));
    EXPECT_EQ(server.upgrade()[http::field::host], "localhost");
    EXPECT_EQ(server.upgrade().target(), "/");
    EXPECT_EQ(server.upgrade().count(http::field::user_agent), 0u);
}

TEST(Withdraw, FailuresOfTheExchange)
{
    struct Case {
        std::string name;
        FakeServer::Script script;
        std::string error;
    };
    auto answer_init = [](std::string reply) {
        return [reply](Ws& ws, FakeServer& self) {
            self.read(ws);
            FakeServer::send(ws, reply);
        };
    };
    // Two reads sit between the replies: the initialized notification, then the delete request
    // that the second reply answers.
    auto answer_delete = [](std::string reply) {
        return [reply](Ws& ws, FakeServer& self) {
            self.read(ws);
            FakeServer::send(ws, R"({"id":1,"result":{}})");
            self.read(ws);
            self.read(ws);
            FakeServer::send(ws, reply);
        };
    };
    std::vector<Case> const cases {
        { "refused initialization", answer_init(R"({"id":1,"error":{"code":-32600}})"), "native queue request refused" },
        { "initialization without a result object", answer_init(R"({"id":1,"result":[]})"), "invalid native initialization receipt" },
        { "deleted as text", answer_delete(R"({"id":2,"result":{"deleted":"yes"}})"), "invalid native queue deletion receipt" },
        { "deletion without deleted", answer_delete(R"({"id":2,"result":{}})"), "invalid native queue deletion receipt" },
        { "refused deletion", answer_delete(R"({"id":2,"error":{"message":"no such submission"}})"), "native queue request refused" },
        { "closed by the server",
            [](Ws& ws, FakeServer& self) {
                self.read(ws);
                ws.close(websocket::close_code::normal);
            },
            "native queue connection closed" },
        { "not JSON", answer_init("{"), "invalid JSON" },
    };
    for (auto const& c : cases) {
        FakeServer server(c.script);
        auto result = withdraw(args_for(server));
        ASSERT_FALSE(result) << c.name;
        EXPECT_THAT(result.error().to_string(), ::testing::StartsWith(c.error)) << c.name;
    }
}

TEST(Withdraw, ASilentServerTimesOut)
{
    // After one read the script returns and the drain loop keeps the connection open without a
    // word, so only the 300 ms limit can end the call.
    FakeServer server([](Ws& ws, FakeServer& self) { self.read(ws); });
    auto result = withdraw(args_for(server), std::chrono::milliseconds(300));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "native queue withdrawal timed out");
}

TEST(Withdraw, ArgumentsAreCheckedBeforeConnecting)
{
    auto const good = std::string(thread_id);
    struct Case {
        WithdrawQueuedMessage args;
        std::string error;
    };
    // The first row has a bad thread as well, so it also fixes that the socket is checked first.
    // The second row's last group has 11 digits instead of 12, and the third opens a brace without
    // closing it.
    std::vector<Case> const cases {
        { { .socket = "relative.sock", .thread = "nonsense", .submission = good }, "native socket must be absolute" },
        { { .socket = "/nowhere.sock", .thread = "0b4a4a9e-4f8c-4bd2-9a49-5d2b8f2f9d0", .submission = good }, "invalid native queue identity" },
        { { .socket = "/nowhere.sock", .thread = good, .submission = "{0b4a4a9e-4f8c-4bd2-9a49-5d2b8f2f9d01" }, "invalid native queue identity" },
    };
    for (auto const& c : cases) {
        auto result = withdraw(c.args);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.error);
    }
    for (auto text : { "0b4a4a9e4f8c4bd29a495d2b8f2f9d01", "0B4A4A9E-4F8C-4BD2-9A49-5D2B8F2F9D01", "{0b4a4a9e-4f8c-4bd2-9a49-5d2b8f2f9d01}",
             "urn:uuid:0b4a4a9e-4f8c-4bd2-9a49-5d2b8f2f9d01" })
        EXPECT_TRUE(valid_uuid_text(text)) << text;
    for (auto text : { "", "0b4a4a9e-4f8c-4bd2-9a49-5d2b8f2f9d0g", "urn:uuid:{0b4a4a9e-4f8c-4bd2-9a49-5d2b8f2f9d01}", "0b4a4a9e_4f8c_4bd2_9a49_5d2b8f2f9d01" })
        EXPECT_FALSE(valid_uuid_text(text)) << text;
}

} // namespace
} // namespace palavo::cli
