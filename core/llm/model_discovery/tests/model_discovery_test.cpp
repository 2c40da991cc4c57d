/*
 * Runs discovery against a loopback HTTP server and a cache file in a temporary directory, so
 * requests, replies and the stored JSON can all be checked. Most tests queue replies on a
 * DiscoveryWorld, call discover_models and compare the outcome or error; the others call the URL,
 * list and error helpers directly. Order matters inside a test, because a list cached by one call
 * changes a later failure of the same provider into a fallback.
 */
#include <palavo/model_discovery/model_discovery.h>

#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace palavo::llm {
namespace {

using palavo::testing::Reply;

// Resolves a custom provider. These tests use it without a key, which a vendor provider here would
// refuse before sending.
ResolvedProvider custom(std::string const& name, WireFamily wire, std::string const& endpoint)
{
    auto provider = CustomProvider::create(name, wire, endpoint);
    EXPECT_TRUE(provider);
    auto resolved = ProviderRegistry::resolve_custom(*provider);
    resolved.endpoint = endpoint; // keep the exact text under test
    return resolved;
}

// A built-in provider pointed at another endpoint, so that its key rule and wire family apply to
// the test server.
ResolvedProvider vendor_at(ProviderKind kind, std::string endpoint)
{
    auto resolved = ProviderRegistry::resolve_vendor(kind);
    resolved.endpoint = std::move(endpoint);
    return resolved;
}

// One server and one cache file per instance. A test that needs an empty cache for the same
// provider makes a second one.
struct DiscoveryWorld {
    palavo::testing::TempDir temp;
    palavo::testing::LoopbackHttpServer server;
    DiscoveryOptions options;
    // Without this path discover_models would use cache_path() and write into the real
    // configuration directory.
    DiscoveryWorld() { options.cache_file = temp / "model_discovery_cache.json"; }
};

TEST(ModelDiscoveryTest, ModelsEndpointFromTheConfiguredEndpoint)
{
    // Covers an operation to strip, a two-segment one with a trailing slash, a query with a
    // fragment, a plain base, a path already ending in "models" and an endpoint with no path.
    struct Case {
        std::string endpoint;
        std::string expected;
    } const cases[] = {
        { "https://api.example.com/v1/responses", "https://api.example.com/v1/models" },
        { "https://api.example.com/v1/chat/completions/", "https://api.example.com/v1/models" },
        { "https://api.example.com/v1/messages?beta=1#x", "https://api.example.com/v1/models" },
        { "https://api.example.com/v1", "https://api.example.com/v1/models" },
        { "https://api.example.com/v1/models", "https://api.example.com/v1/models" },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080/models" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(*provider_models_endpoint(vendor_at(ProviderKind::OpenAiResponses, c.endpoint)), c.expected) << c.endpoint;
    auto bad = provider_models_endpoint(vendor_at(ProviderKind::OpenAiResponses, "not a url"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ModelDiscoveryError::Kind::Parse);
    EXPECT_TRUE(bad.error().message().starts_with("invalid openai-responses endpoint 'not a url': "));
    // Parses as a URL but has no host, so it takes the second error branch with its own message.
    auto base = provider_models_endpoint(vendor_at(ProviderKind::OpenAiResponses, "mailto:x@example.com"));
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().message(), "invalid openai-responses endpoint base 'mailto:x@example.com'");

    // The second entry equals the first after trimming, so "Other" is dropped with it; the third
    // has no id. A missing name becomes the id, and " B " becomes "B".
    auto normalized = normalize_models({ { "gpt-x", std::nullopt }, { "  gpt-x ", "Other" }, { "", std::nullopt }, { "b", " B " } });
    EXPECT_EQ(normalized, (std::vector<DiscoveredModel> { { "gpt-x", "gpt-x" }, { "b", "B" } }));
}

TEST(ModelDiscoveryTest, KeylessCustomProviderAndBuiltInWithoutKey)
{
    DiscoveryWorld world;
    world.server.enqueue(Reply::json(200, R"({"data":[{"id":"m1"},{"id":" m2 "},{"id":"m1"}]})"));
    auto provider = custom("Local", WireFamily::OpenAiResponses, world.server.url("/v1/chat/completions/"));
    // A key of blanks is trimmed to nothing, which a provider without a required key accepts. The
    // request must then carry no Authorization header.
    auto outcome = discover_models(provider, std::string("  "), world.options);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->models, (std::vector<DiscoveredModel> { { "m1", "m1" }, { "m2", "m2" } }));
    EXPECT_FALSE(outcome->fallback_reason);
    auto request = world.server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_FALSE(request.header("Authorization"));

    auto no_key = discover_models(vendor_at(ProviderKind::OpenAiResponses, world.server.url("/v1/responses")), std::nullopt, world.options);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().display(), "openai-responses: no_key: LLM_OPENAI_API_KEY is not configured");
    // Still the one request from above: the missing key is reported before anything is sent.
    EXPECT_EQ(world.server.request_count(), 1u);
}

// The error cases must run before the first good list. Failures are not cached, so until then
// there is nothing to fall back on and each error comes through.
TEST(ModelDiscoveryTest, StatusErrorsAndTheCacheFallback)
{
    DiscoveryWorld world;
    auto provider = vendor_at(ProviderKind::OpenAiResponses, world.server.url("/v1/responses"));
    std::string const key = "sk-DISCOVERY-SECRET";

    struct Case {
        int status;
        std::string body;
        bool rejects;
        std::string message;
    } const cases[] = {
        { 401, "nope", true, "nope" },
        { 403, "", true, "Forbidden" },
        { 400, "Incorrect API Key provided: sk-DISCOVERY-SECRET", true, "Incorrect API Key provided: [redacted]" },
        { 400, "bad model", false, "bad model" },
        { 500, "line one\nline two", false, "line one line two" },
        { 500, std::string(300, 'x'), false, std::string(240, 'x') + "..." },
        { 418, "", false, "provider returned an error" },
    };
    for (auto const& c : cases) {
        world.server.enqueue(Reply::text(c.status, c.body));
        auto outcome = discover_models(provider, key, world.options);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), ModelDiscoveryError::Kind::HttpStatus);
        EXPECT_EQ(outcome.error().rejects_credential(), c.rejects) << c.status << " " << c.body;
        EXPECT_EQ(outcome.error().message(), c.message);
    }
    EXPECT_EQ(world.server.requests().at(0).header("Authorization"), "Bearer " + key);

    // A good list is cached and later serves as the fallback.
    world.server.enqueue(Reply::json(200, R"({"data":[{"id":"gpt-a"}]})"));
    ASSERT_TRUE(discover_models(provider, key, world.options));
    world.server.enqueue(Reply::text(500, "down"));
    auto fallback = discover_models(provider, key, world.options);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->models, (std::vector<DiscoveredModel> { { "gpt-a", "gpt-a" } }));
    // The outcome is a value although the request failed; fallback_reason is what sets it apart
    // from a fresh list.
    EXPECT_EQ(fallback->fallback_reason, "down");

    // An empty cached list is no fallback.
    world.server.enqueue(Reply::json(200, R"({"data":[]})"));
    // An empty list is a success and overwrites the cached "gpt-a", so the next failure finds an
    // entry without models.
    ASSERT_TRUE(discover_models(provider, key, world.options));
    // Status 200 with a broken body: the failure comes from parsing and not from the status.
    world.server.enqueue(Reply::json(200, "not json"));
    auto parse = discover_models(provider, key, world.options);
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error().kind(), ModelDiscoveryError::Kind::Parse);
    EXPECT_TRUE(parse.error().message().starts_with("failed to parse models response: "));

    auto cache = palavo::testing::read_file(*world.options.cache_file);
    EXPECT_EQ(cache.find(key), std::string::npos);
    // Pins the layout: two blanks per level, and "fetched_at" as the first member of a provider's
    // entry.
    EXPECT_NE(cache.find("\"providers\": {\n    \"openai-responses\": {\n      \"fetched_at\""), std::string::npos) << cache;

    // A key never goes to a plain-http host that is not loopback.
    auto remote = vendor_at(ProviderKind::OpenAiResponses, "http://203.0.113.7/v1/responses");
    // The same provider's cached list is empty at this point, so the refusal is returned and not
    // hidden behind a fallback.
    auto refused = discover_models(remote, key, world.options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ModelDiscoveryError::Kind::Network);
    EXPECT_NE(refused.error().message().find("Plain HTTP is only allowed"), std::string::npos);
}

// Two calls for one provider overlap. The older one has to end as cancelled while its reply is
// still being held back.
TEST(ModelDiscoveryTest, ANewerDiscoverySupersedesTheOlder)
{
    DiscoveryWorld world;
    auto provider = custom("Racing", WireFamily::OpenAiResponses, world.server.url("/v1/responses"));
    auto held = Reply::json(200, R"({"data":[{"id":"old"}]})");
    // Put in front of the reply's own steps, so the server takes the request but sends nothing
    // until release().
    held.steps.insert(held.steps.begin(), Reply::Step { Reply::Step::Kind::hold_until_released, {}, {} });
    world.server.enqueue(held);
    world.server.enqueue(Reply::json(200, R"({"data":[{"id":"new"}]})"));
    auto first = std::async(std::launch::async, [&] { return discover_models(provider, std::nullopt, world.options); });
    // Makes sure that the first call has claimed its slot and taken the held reply. Otherwise the
    // second call could be the older one.
    ASSERT_TRUE(world.server.wait_for_requests(1));
    auto second = discover_models(provider, std::nullopt, world.options);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->models.at(0).id, "new");
    // Awaited before release(), so the call can end through the cancellation but not through its
    // reply.
    auto older = first.get();
    world.server.release();
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().display(), "custom:racing: cancelled: superseded by a newer discovery request");
}

TEST(ModelDiscoveryTest, AnthropicPagesAndTheirLimits)
{
    DiscoveryWorld world;
    auto provider = vendor_at(ProviderKind::AnthropicMessages, world.server.url("/v1/messages"));
    // Page one names its cursor in last_id; page two ends the walk and has no display name, so
    // "c2" is shown by its id.
    world.server.enqueue(Reply::json(200, R"({"data":[{"id":"c1","display_name":"Claude 1"}],"has_more":true,"last_id":"c1"})"));
    world.server.enqueue(Reply::json(200, R"({"data":[{"id":"c2"}],"has_more":false})"));
    auto outcome = discover_models(provider, std::string("ak-SECRET"), world.options);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->models, (std::vector<DiscoveredModel> { { "c1", "Claude 1" }, { "c2", "c2" } }));
    auto requests = world.server.requests();
    EXPECT_EQ(requests.at(0).target, "/v1/models");
    EXPECT_EQ(requests.at(1).target, "/v1/models?after_id=c1");
    EXPECT_EQ(requests.at(1).header("x-api-key"), "ak-SECRET");
    EXPECT_EQ(requests.at(1).header("anthropic-version"), "2023-06-01");

    // A fresh world, because the list cached above for this provider would turn the errors below
    // into fallbacks.
    DiscoveryWorld looping;
    auto loop_provider = vendor_at(ProviderKind::AnthropicMessages, looping.server.url("/v1/messages"));
    // No last_id, so the cursor is the last model's id, "same". The second page gives it again,
    // and the walk stops after two requests.
    looping.server.set_handler([](auto const&) { return Reply::json(200, R"({"data":[{"id":"same"}],"has_more":true})"); });
    auto repeated = discover_models(loop_provider, std::string("k"), looping.options);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().kind(), ModelDiscoveryError::Kind::Parse);
    EXPECT_EQ(looping.server.request_count(), 2u);

    // With neither last_id nor a model, there is nothing to continue from although more is
    // promised.
    looping.server.set_handler([](auto const&) { return Reply::json(200, R"({"data":[],"has_more":true})"); });
    auto no_cursor = discover_models(loop_provider, std::string("k"), looping.options);
    ASSERT_FALSE(no_cursor);
    EXPECT_EQ(no_cursor.error().message(), "Anthropic models response has has_more=true without last_id or data");

    // A new id on every page keeps the repeated-cursor check quiet, so p1 to p100 are read and the
    // page limit ends the walk.
    int page = 0;
    looping.server.set_handler([&](auto const&) {
        ++page;
        return Reply::json(200, R"({"data":[{"id":"p)" + std::to_string(page) + R"("}],"has_more":true})");
    });
    auto endless = discover_models(loop_provider, std::string("k"), looping.options);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(), "Anthropic models response did not end after 100 pages");
}

// Six providers write one cache file at the same time. An update that missed another's entry would
// leave fewer than six.
TEST(ModelDiscoveryTest, ProvidersDiscoveredTogetherAllStayCached)
{
    DiscoveryWorld world;
    world.server.set_handler([](auto const& request) {
        // The model id echoes the request path, so each cached entry can be matched to the
        // provider that asked for it.
        return Reply::json(200, R"({"data":[{"id":")" + request.target + R"("}]})");
    });
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            auto provider = custom("p" + std::to_string(i), WireFamily::OpenAiResponses, world.server.url("/p" + std::to_string(i) + "/v1"));
            return discover_models(provider, std::nullopt, world.options).has_value();
        }));
    // Each call must succeed: the names differ, so no call supersedes another.
    for (auto& run : runs)
        EXPECT_TRUE(run.get());
    auto file = read_cache_file(ProviderRef::custom("p0"), *world.options.cache_file);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->providers.size(), 6u);
    EXPECT_EQ(file->providers.at("custom:p3").models.at(0).id, "/p3/v1/models");
}

TEST(ModelDiscoveryTest, ErrorKindTokens)
{
    using Kind = ModelDiscoveryError::Kind;
    std::string_view const tokens[] = { "no_key", "network", "http_status", "parse", "cache", "cancelled" };
    // Goes one past the last token on purpose. The enum has a fixed underlying type, so the value
    // 6 is valid to hold, and it must give "network".
    for (std::size_t i = 0; i <= std::size(tokens); ++i) {
        ModelDiscoveryError error(static_cast<Kind>(i), ProviderRef::custom("p"));
        EXPECT_EQ(error.kind_token(), i < std::size(tokens) ? tokens[i] : "network") << i;
    }
}

} // namespace
} // namespace palavo::llm
