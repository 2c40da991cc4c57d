/*
 * Drives the connector client end to end against a local TLS server, with a table in place of DNS.
 * The fixture joins the two: host names resolve to made-up public or internal addresses that the
 * client checks, while the connections themselves land on the loopback port. Tests queue replies
 * first, run a request to completion, and then read back what the server recorded, so a refused
 * hop shows up as a request that did not arrive.
 */
#include <palavo/connectors/shared_client.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

namespace palavo::connectors {
namespace {

namespace asio = boost::asio;
using llm::client::IpAddress;
using palavo::testing::LoopbackHttpServer;
using palavo::testing::RecordedRequest;
using palavo::testing::Reply;
using ::testing::HasSubstr;

// Answers from a table; every connection still goes to the loopback server.
class TableResolver final : public llm::client::HostResolver {
public:
    explicit TableResolver(std::map<std::string, std::string> table)
        : m_table(std::move(table))
    {
    }
    Result<std::vector<IpAddress>> resolve(std::string const& host, std::uint16_t) override
    {
        // A name outside the table is an error, so a test cannot fall through to real DNS.
        auto found = m_table.find(host);
        if (found == m_table.end())
            return err("no such host {}", host);
        return std::vector<IpAddress> { MUST(IpAddress::parse(found->second)) };
    }

private:
    std::map<std::string, std::string> m_table;
};

struct Fixture {
    // Must exist before the client is built, since the constructor body takes the port and CA file
    // from it.
    LoopbackHttpServer server { LoopbackHttpServer::Options { .tls = true, .extra_names = { "good.test", "other.test" } } };
    std::shared_ptr<ConnectorClient> client;

    Fixture()
    {
        auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::string> {
            { "good.test", "93.184.216.34" },
            { "other.test", "93.184.216.35" },
            { "mapped.test", "::ffff:10.0.0.1" },
            { "shared.test", "100.64.0.1" },
            { "nat64.test", "64:ff9b::7f00:1" },
        });
        client = MUST(ConnectorClient::create({ .resolver = resolver,
            .test = { .connect_to_loopback_port = server.port(), .extra_ca_file = server.ca_file() } }));
    }

    Result<std::uint16_t> get(std::string url, std::optional<std::string> token = std::nullopt)
    {
        // A fresh context per call makes the coroutine synchronous for the test: run() returns
        // once no work is left, by which time the result is set and the captured locals are no
        // longer used.
        asio::io_context context(1);
        std::optional<Result<std::uint16_t>> out;
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            ConnectorRequest request;
            request.url = url;
            request.bearer_token = token;
            auto response = co_await client->send(std::move(request));
            if (!response)
                out = std::unexpected(std::move(response).error());
            else
                out = (*response)->status();
        }, asio::detached);
        context.run();
        return std::move(*out);
    }
};

Reply redirect(std::string location) { return Reply::text(302, "").header("Location", std::move(location)); }

TEST(ConnectorClient, FollowsUpToThreeRedirectsAndSendsTheUserAgent)
{
    Fixture f;
    // Covers three forms of Location in turn: absolute, absolute path, and relative, where "d?x=1"
    // seen from "/c" becomes "/d?x=1".
    f.server.enqueue(redirect("https://good.test/b"));
    f.server.enqueue(redirect("/c"));
    f.server.enqueue(redirect("d?x=1"));
    f.server.enqueue(Reply::text(200, "done"));
    auto status = f.get("https://good.test/a/start");
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(*status, 200);
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].target, "/c");
    EXPECT_EQ(requests[3].target, "/d?x=1");
    for (auto const& request : requests)
        EXPECT_EQ(request.header("User-Agent"), "Palavo/1.0 (speech-to-text assistant)");

    // A second fixture has its own server, so its queue and request count start afresh.
    Fixture g;
    for (int i = 0; i < 4; ++i)
        g.server.enqueue(redirect("https://good.test/again"));
    auto too_many = g.get("https://good.test/");
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "Too many redirects (more than 3)");
    // The first request plus three followed redirects; the fourth redirect is received but not
    // followed.
    EXPECT_EQ(g.server.request_count(), 4u);
}

TEST(ConnectorClient, EveryHopMustBeHttpsToAPublicAddress)
{
    struct Case {
        std::string location;
        std::string error;
    };
    std::vector<Case> cases {
        { "http://good.test/plain", "Connector requests must use https" },
        { "https://[::ffff:10.0.0.1]/", "private or internal" },
        { "https://mapped.test/", "resolves to a private or internal address" },
        { "https://shared.test/", "resolves to a private or internal address" },
        { "https://nat64.test/", "resolves to a private or internal address" },
        { "https://100.64.0.1/", "private or internal" },
        { "https://user:pw@good.test/", "must not carry credentials" },
    };
    for (auto const& c : cases) {
        Fixture f;
        f.server.enqueue(redirect(c.location));
        // If a refused hop were sent after all, it would get this 200 and the call would succeed,
        // failing the test.
        f.server.set_fallback(Reply::text(200, "reached"));
        auto status = f.get("https://good.test/");
        ASSERT_FALSE(status) << c.location;
        EXPECT_THAT(status.error().to_string(), HasSubstr(c.error)) << c.location;
        // Only the first hop reached the server, so the refusal came before any request went to
        // the second.
        EXPECT_EQ(f.server.request_count(), 1u) << c.location;
    }
    Fixture f;
    // The first URL is held to the same rule as a redirect target.
    EXPECT_THAT(f.get("http://good.test/").error().to_string(), HasSubstr("must use https"));
    EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(ConnectorClient, TheTokenGoesOnlyToTheFirstOrigin)
{
    Fixture f;
    f.server.enqueue(redirect("/same-origin"));
    // A different host name makes a different origin, although both names reach the same server.
    f.server.enqueue(redirect("https://other.test/elsewhere"));
    f.server.enqueue(Reply::text(200, "ok"));
    ASSERT_TRUE(f.get("https://good.test/", "ghp_secret"));
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer ghp_secret");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer ghp_secret");
    EXPECT_FALSE(requests[2].header("Authorization"));
    EXPECT_EQ(requests[2].header("Host"), "other.test");
}

TEST(ConnectorClient, LocationsResolveAgainstTheCurrentUrl)
{
    // The base's query is dropped and its last segment "y" replaced.
    EXPECT_EQ(resolve_location("https://a.test/x/y?q", "z"), "https://a.test/x/z");
    EXPECT_EQ(resolve_location("https://a.test/x/y", "/z"), "https://a.test/z");
    EXPECT_EQ(resolve_location("https://a.test/x/y", "//b.test/z"), "https://b.test/z");
    EXPECT_EQ(resolve_location("https://a.test/x/y", "https://c.test/"), "https://c.test/");
    // A base without a path counts as having the path "/".
    EXPECT_EQ(resolve_location("https://a.test", "z"), "https://a.test/z");
}

TEST(ConnectorClient, SharedClientAndGitHubToken)
{
    EXPECT_EQ(&shared_client(), &shared_client());
    {
        palavo::testing::ScopedEnv token("GITHUB_TOKEN", "ghp_from_env");
        EXPECT_EQ(load_github_token(), "ghp_from_env");
    }
    // The earlier override ended with its block, so only the empty value is in force here, and it
    // counts as missing.
    palavo::testing::ScopedEnv empty("GITHUB_TOKEN", "");
    EXPECT_EQ(load_github_token(), std::nullopt);
}

} // namespace
} // namespace palavo::connectors
