#include <palavo/llm_client/http_client.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace palavo::llm::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::Reply;

template<typename T>
T run(asio::awaitable<T> task)
{
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

struct Body {
    std::uint16_t status { 0 };
    std::string text;
    std::optional<Error> error;
};

asio::awaitable<Body> fetch(std::shared_ptr<HttpClient> client, HttpRequest request, std::chrono::milliseconds idle = 5s)
{
    Body out;
    std::optional<std::chrono::milliseconds> const head = 5s;
    auto response = co_await client->send(request, head);
    if (!response) {
        out.error = response.error();
        co_return out;
    }
    out.status = (*response)->status();
    for (;;) {
        auto chunk = co_await (*response)->next_chunk(idle);
        if (!chunk) {
            out.error = chunk.error();
            co_return out;
        }
        if (!*chunk)
            co_return out;
        out.text += **chunk;
    }
}

TEST(HttpClient, StreamsChunksAndRecordsTheRequest)
{
    LoopbackHttpServer server;
    server.enqueue(Reply::sse({ "data: a\n\n", "data: b\n\n" }).stall(20ms).chunk("data: c\n\n"));
    auto client = HttpClient::create({});
    HttpRequest request;
    request.url = server.url("/v1/responses");
    request.headers = { { "Content-Type", "application/json" } };
    request.body = R"({"x":1})";
    auto body = run(fetch(client, request));
    ASSERT_FALSE(body.error) << body.error->to_string();
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.text, "data: a\n\ndata: b\n\ndata: c\n\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/responses");
    EXPECT_EQ(requests[0].body, R"({"x":1})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

// A loop stopped and destroyed while its transfer is still streaming (a
// superseded request's private loop): the transfer thread, still pushing
// chunks, must stay out of the channel that the loop's shutdown tears down.
TEST(HttpClient, ALoopDestroyedMidStreamLeavesTheTransferThreadOutOfItsChannel)
{
    for (int round = 0; round < 50; ++round) {
        LoopbackHttpServer server;
        auto client = HttpClient::create({});
        HttpRequest request;
        request.url = server.url("/stream");
        server.enqueue(Reply::sse({}).repeat(std::string(1024, 'x'), 10000));
        asio::io_context io;
        std::size_t chunks = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::optional<std::chrono::milliseconds> const head = 5s;
                auto response = co_await client->send(request, head);
                if (!response)
                    co_return;
                for (;;) {
                    auto const idle = std::chrono::milliseconds(5s);
                    auto chunk = co_await (*response)->next_chunk(idle);
                    if (!chunk || !*chunk)
                        co_return;
                    ++chunks;
                }
            },
            asio::detached);
        while (chunks < 3 && io.run_one() > 0) {
        }
        ASSERT_EQ(chunks, 3u) << "round " << round;
        io.stop();
    }
}

TEST(HttpClient, FailuresAreValuesWithKinds)
{
    LoopbackHttpServer server;
    server.enqueue(Reply::sse({ "partial" }).close());
    server.enqueue(Reply::sse({ "first" }).stall_until_released());
    server.enqueue(Reply::text(302, "moved").header("Location", "https://10.0.0.5/steal"));
    auto client = HttpClient::create({});
    HttpRequest request;
    request.url = server.url("/");

    auto cut = run(fetch(client, request));
    ASSERT_TRUE(cut.error);
    EXPECT_TRUE(is_http_client_error(*cut.error));
    EXPECT_EQ(cut.error->kind(), ErrorKind::io);

    auto stalled = run(fetch(client, request, 100ms));
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.text, "first");
    EXPECT_EQ(stalled.error->kind(), ErrorKind::timeout);
    server.release();

    auto redirect = run(fetch(client, request));
    ASSERT_FALSE(redirect.error);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.text, "moved");
    EXPECT_EQ(server.request_count(), 3u); // the redirect was not followed
}

TEST(HttpClient, HeadTimeoutAndRefusedConnection)
{
    LoopbackHttpServer server;
    server.enqueue(Reply::silent());
    auto client = HttpClient::create({});
    HttpRequest request;
    request.url = server.url("/");
    auto result = run([&]() -> asio::awaitable<Result<std::unique_ptr<HttpResponse>>> {
        std::optional<std::chrono::milliseconds> const head = 100ms;
        co_return co_await client->send(request, head);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::timeout);
    server.release();

    std::uint16_t closed_port = 0;
    {
        LoopbackHttpServer gone;
        closed_port = gone.port();
    }
    request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    auto refused = run(fetch(client, request));
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(is_http_client_error(*refused.error));
}

TEST(HttpClient, TlsWithTestTrustAndConnectTo)
{
    LoopbackHttpServer server(LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.vendor.test" } });
    server.set_fallback(Reply::json(200, R"({"ok":true})"));

    // Without the test trust the self-signed certificate is refused.
    auto plain = HttpClient::create({});
    HttpRequest request;
    request.url = server.url("/v1");
    auto untrusted = run(fetch(plain, request));
    ASSERT_TRUE(untrusted.error);

    HttpClientOptions options;
    options.test.extra_ca_file = server.ca_file();
    options.test.connect_to_loopback_port = server.port();
    auto trusted = HttpClient::create(options);
    request.url = "https://api.vendor.test/v1/responses";
    request.pinned_addresses = { *IpAddress::parse("203.0.113.9") };
    auto body = run(fetch(trusted, request));
    ASSERT_FALSE(body.error) << body.error->to_string();
    EXPECT_EQ(body.text, R"({"ok":true})");
    EXPECT_EQ(server.requests().back().header("Host"), "api.vendor.test");
}

TEST(HttpClient, ReadBodyBudget)
{
    LoopbackHttpServer server;
    server.set_fallback(Reply::text(200, std::string(100000, 'x')));
    auto client = HttpClient::create({});
    HttpRequest request;
    request.url = server.url("/");
    auto read = [&](OverBudget mode) {
        return run([&]() -> asio::awaitable<Result<std::string>> {
            std::optional<std::chrono::milliseconds> const head = 5s;
            auto response = co_await client->send(request, head);
            if (!response)
                co_return std::unexpected(response.error());
            auto const idle = std::chrono::milliseconds(5s);
            std::optional<std::chrono::steady_clock::time_point> const no_deadline;
            co_return co_await (*response)->read_body(1000, idle, mode, no_deadline);
        }());
    };
    auto truncated = read(OverBudget::truncate);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->size(), 1000u);
    auto failed = read(OverBudget::fail);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::too_large);
}

// The process ends while one transfer waits for the rest of its body (a
// stalled server) and a timed-out one winds down: both threads are cut off
// and joined before OpenSSL's exit handler frees the state their last steps
// (the client's share and its TLS sessions) lock.
TEST(HttpClient, AProcessEndingWhileTransfersWaitJoinsTheirThreads)
{
    auto const port_variable = std::string("PALAVO_TEST_TRANSFER_PORT");
    auto const ca_variable = std::string("PALAVO_TEST_TRANSFER_CA");
    // The server runs in the test's own process; the fresh one is a client only.
    std::optional<LoopbackHttpServer> server;
    std::vector<std::string> env;
    if (std::getenv(port_variable.c_str()) == nullptr) {
        server.emplace(LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.vendor.test" } });
        server->set_handler([](testing::RecordedRequest const& request) {
            return request.target == "/silent" ? Reply::silent() : Reply::sse({ "first" }).stall_until_released();
        });
        env = { port_variable + "=" + std::to_string(server->port()), ca_variable + "=" + server->ca_file().string() };
    }
    auto clients = [&] {
        HttpClientOptions options;
        options.test.connect_to_loopback_port = static_cast<std::uint16_t>(std::stoi(std::getenv(port_variable.c_str())));
        options.test.extra_ca_file = std::getenv(ca_variable.c_str());
        auto client = HttpClient::create(options);
        HttpRequest silent;
        silent.url = "https://api.vendor.test/silent";
        silent.pinned_addresses = { *IpAddress::parse("203.0.113.9") };
        HttpRequest stream = silent;
        stream.url = "https://api.vendor.test/stream";
        // Never destroyed, like its loop: the transfer still waits at exit.
        static auto* waiting = new std::unique_ptr<HttpResponse>;
        static auto* io = new asio::io_context;
        auto transfers = [&]() -> asio::awaitable<void> {
            std::optional<std::chrono::milliseconds> const head = 20s;
            auto response = co_await client->send(stream, head);
            if (!response) {
                ADD_FAILURE() << response.error().to_string();
                co_return;
            }
            auto const idle = std::chrono::milliseconds(20s);
            auto chunk = co_await (*response)->next_chunk(idle);
            EXPECT_TRUE(chunk && *chunk && **chunk == "first");
            *waiting = std::move(*response);
            // The exit follows this one's time-out at once, while its thread
            // still winds down.
            std::optional<std::chrono::milliseconds> const short_head = 200ms;
            auto timed_out = co_await client->send(silent, short_head);
            EXPECT_FALSE(timed_out);
        };
        auto done = asio::co_spawn(*io, transfers, asio::use_future);
        io->run();
        done.get();
        EXPECT_TRUE(*waiting);
    };
    EXPECT_EQ(testing::exit_status_in_fresh_process("palavo-http-transfer", clients, env), 0);
    server->release();
}

} // namespace
} // namespace palavo::llm::client

namespace palavo::llm::client {
namespace {

// Work handed to the blocking pool keeps what it owns until it ran, and its
// owning result comes back whole.
TEST(BlockingPool, OwningWorkAndResultsSurviveTheHop)
{
    for (int i = 0; i < 50; ++i) {
        std::string owned(1000, 'a' + i % 26);
        auto text = run(on_blocking_pool([owned]() -> std::optional<std::string> { return owned + "!"; }));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, owned + "!");
        auto samples = run(on_blocking_pool([n = i]() { return std::optional<std::vector<float>>(std::vector<float>(1000, float(n))); }));
        ASSERT_TRUE(samples && samples->size() == 1000u);
        EXPECT_EQ(samples->back(), float(i));
    }
}

} // namespace
} // namespace palavo::llm::client
