#include <palavo/agent/tools/github_file.h>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/connectors/shared_client.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

namespace palavo::agent::tools {
namespace {

using nlohmann::json;
using palavo::testing::LoopbackHttpServer;
using palavo::testing::Reply;

// api.github.com answers with a public address; the connection still goes to the loopback server.
class GitHubResolver final : public llm::client::HostResolver {
public:
    Result<std::vector<llm::client::IpAddress>> resolve(std::string const& host, std::uint16_t) override
    {
        if (host != "api.github.com")
            return err("no such host {}", host);
        return std::vector<llm::client::IpAddress> { MUST(llm::client::IpAddress::parse("140.82.112.6")) };
    }
};

struct GitHub {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    palavo::testing::ScopedEnv token { "GITHUB_TOKEN", "" };
    LoopbackHttpServer server { LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.github.com" } } };
    GitHubFetchOptions options;

    explicit GitHub(std::chrono::milliseconds timeout = github_fetch_timeout)
    {
        options.client = MUST(connectors::ConnectorClient::create({ .resolver = std::make_shared<GitHubResolver>(),
            .test = { .connect_to_loopback_port = server.port(), .extra_ca_file = server.ca_file() } }));
        options.timeout = timeout;
    }
    ~GitHub() { server.release(); }

    Result<std::string> fetch_input(json input) { return palavo::testing::run_awaitable(fetch_github_file(std::move(input), options)); }
    Result<std::string> fetch(std::string spec) { return fetch_input(json { { "url_or_spec", std::move(spec) } }); }
    static std::string error_of(Result<std::string> const& result) { return result ? "no error" : result.error().message(); }
};

TEST(GitHubFile, ShortFormFetchesMainWithTheRawAcceptHeaderAndNoAuthorization)
{
    GitHub g;
    g.server.enqueue(Reply::text(200, "# Guide\n"));
    auto text = g.fetch("owner/repo:docs/guide.md");
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, "Fetched from GitHub: owner/repo/docs/guide.md@main (filename: guide.md, 8 bytes)\n\n# Guide\n");
    auto requests = g.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/repos/owner/repo/contents/docs/guide.md?ref=main");
    EXPECT_EQ(requests[0].header("Host"), "api.github.com");
    EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github.raw+json");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST(GitHubFile, TokenRefAndEncodedPathReachTheRequest)
{
    GitHub g;
    palavo::testing::ScopedEnv token("GITHUB_TOKEN", "t");
    g.server.enqueue(Reply::text(200, "v2"));
    g.server.enqueue(Reply::text(200, "x"));
    EXPECT_EQ(MUST(g.fetch("owner/repo@release-2:docs/guide.md")),
        "Fetched from GitHub: owner/repo/docs/guide.md@release-2 (filename: guide.md, 2 bytes)\n\nv2");
    EXPECT_TRUE(g.fetch("https://github.com/o/r/blob/main/a%20b/~x"));
    auto requests = g.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/repos/owner/repo/contents/docs/guide.md?ref=release-2");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");

    GitHub h;
    h.server.enqueue(Reply::text(200, "x"));
    auto text = h.fetch("o/r@f/x:a b/~x");
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(h.server.requests().at(0).target, "/repos/o/r/contents/a%20b/%7Ex?ref=f%2Fx");
    EXPECT_TRUE(text->starts_with("Fetched from GitHub: o/r/a b/~x@f/x (filename: ~x, 1 bytes)"));
}

TEST(GitHubFile, InputThatNamesNoFileIsRefusedBeforeAnyRequest)
{
    GitHub g;
    EXPECT_EQ(GitHub::error_of(g.fetch("   ")), "url_or_spec is required");
    EXPECT_EQ(GitHub::error_of(g.fetch_input(json::object())), "url_or_spec is required");
    EXPECT_EQ(GitHub::error_of(g.fetch_input(json { { "url_or_spec", 5 } })), "url_or_spec is required");
    EXPECT_EQ(GitHub::error_of(g.fetch(" junk ")), "Could not parse GitHub reference:  junk ");
    EXPECT_EQ(g.server.request_count(), 0u);
}

TEST(GitHubFile, ErrorStatusNamesTheReferenceNeverTheBody)
{
    GitHub g;
    g.server.enqueue(Reply::text(404, "{\"message\":\"secret detail\"}"));
    EXPECT_EQ(GitHub::error_of(g.fetch("o/r:p")),
        "Failed to fetch from GitHub (o/r@main:p): GitHub API error 404 Not Found for o/r@main:p");

    // A redirect is not followed: the token would otherwise travel to wherever it points.
    palavo::testing::ScopedEnv token("GITHUB_TOKEN", "t");
    g.server.enqueue(Reply::text(302, "").header("Location", "https://api.github.com/elsewhere"));
    EXPECT_EQ(GitHub::error_of(g.fetch("o/r:p")),
        "Failed to fetch from GitHub (o/r@main:p): GitHub API error 302 Found for o/r@main:p");
    EXPECT_EQ(g.server.request_count(), 2u);
}

TEST(GitHubFile, BodiesOverTenMebibytesAreAbandoned)
{
    GitHub g;
    Reply declared;
    declared.content_length = github_blob_limit + 1;
    declared.stall_until_released();
    g.server.enqueue(std::move(declared));
    EXPECT_EQ(GitHub::error_of(g.fetch("o/r:big")),
        "Failed to fetch from GitHub (o/r@main:big): GitHub blob too large (10485761 bytes, max 10485760)");

    Reply chunked;
    chunked.repeat(std::string(1024 * 1024, 'a'), 10).chunk("b");
    g.server.enqueue(std::move(chunked));
    auto message = GitHub::error_of(g.fetch("o/r:big"));
    EXPECT_TRUE(message.starts_with("Failed to fetch from GitHub (o/r@main:big): GitHub blob too large (>")) << message;
    EXPECT_TRUE(message.ends_with(" bytes, max 10485760)")) << message;

    Reply exact;
    exact.repeat(std::string(1024 * 1024, 'a'), 10);
    g.server.enqueue(std::move(exact));
    auto text = g.fetch("o/r:exact.bin");
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_TRUE(text->starts_with("Fetched from GitHub: o/r/exact.bin@main (filename: exact.bin, 10485760 bytes)\n\n"));
    EXPECT_EQ(text->size(), text->find("\n\n") + 2 + github_blob_limit);
}

TEST(GitHubFile, InvalidUtf8IsReplacedAndTheRawBytesCounted)
{
    GitHub g;
    g.server.enqueue(Reply::text(200, std::string("a\xff\xfe" "b", 4), "application/octet-stream"));
    EXPECT_EQ(MUST(g.fetch("o/r:bin/x.dat")),
        "Fetched from GitHub: o/r/bin/x.dat@main (filename: x.dat, 4 bytes)\n\na\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(GitHubFile, ABodyCutOffMidwayIsAChunkFailure)
{
    GitHub g;
    Reply cut;
    cut.content_length = 100;
    cut.chunk("only part").close();
    g.server.enqueue(std::move(cut));
    EXPECT_EQ(GitHub::error_of(g.fetch("o/r:p")), "Failed to fetch from GitHub (o/r@main:p): Failed to read GitHub response chunk");
}

TEST(GitHubFile, AStalledServerFailsTheRequest)
{
    GitHub g(std::chrono::milliseconds(300));
    g.server.enqueue(Reply::silent());
    EXPECT_EQ(GitHub::error_of(g.fetch("o/r:p")), "Failed to fetch from GitHub (o/r@main:p): GitHub API request failed");
}

TEST(GitHubFile, RegistersAsTheNetworkTool)
{
    ToolRegistry registry;
    ASSERT_TRUE(register_github_tools(registry));
    EXPECT_EQ(registry.policy("fetch_github_file")->risk, ToolRisk::Network);
    auto definitions = registry.definitions();
    ASSERT_EQ(definitions.size(), 1u);
    auto schema = json::parse(definitions[0].input_schema);
    EXPECT_EQ(schema["required"], json::array({ "url_or_spec" }));
    EXPECT_FALSE(register_github_tools(registry));
}

} // namespace
} // namespace palavo::agent::tools
