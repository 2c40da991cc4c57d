#include <palavo/key_liveness/key_liveness.h>

#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/testing/memory_keychain.h>
#include <palavo/testing/http_server.h>

#include <gtest/gtest.h>

namespace palavo::llm {
namespace {

using palavo::testing::Reply;
using Status = ApiKeyLivenessStatus;

constexpr std::string_view secret = "sk-PROBE-SECRET-123";

struct ProbeWorld {
    ProbeWorld()
    {
        keychain = config::test_support::memory_keychain(store);
        deps.keychain = keychain.get();
        deps.stt_lane = [this](bool live) { return live ? live_lane : file_lane; };
        deps.env = [](std::string_view) { return std::optional<std::string>(); };
    }
    std::shared_ptr<config::MemoryCredentialStore> store = std::make_shared<config::MemoryCredentialStore>();
    std::unique_ptr<config::KeychainBundleService> keychain;
    std::optional<stt::ResolvedSttLane> file_lane;
    std::optional<stt::ResolvedSttLane> live_lane;
    palavo::testing::LoopbackHttpServer server;
    ProbeDeps deps;

    ResolvedProvider provider(ProviderKind kind, std::string path)
    {
        auto resolved = ProviderRegistry::resolve_vendor(kind);
        resolved.endpoint = server.url(path);
        return resolved;
    }
};

stt::ResolvedSttLane lane(std::string endpoint, std::string account, stt::SttLane kind)
{
    stt::ResolvedSttLane out;
    out.endpoint = endpoint;
    out.key_account = std::move(account);
    out.lane = kind;
    out.auth_mode = stt::stt_auth_mode(endpoint);
    return out;
}

TEST(KeyLivenessTest, Classification)
{
    struct Case {
        std::uint16_t status;
        std::string body;
        Status expected;
    } const cases[] = {
        { 200, "", Status::Ok },
        { 204, "", Status::Ok },
        { 429, "anything", Status::NoQuota },
        { 402, "", Status::NoQuota },
        { 400, R"({"error":{"code":"INSUFFICIENT_Quota"}})", Status::NoQuota },
        { 400, "Your credit balance is too low", Status::NoQuota },
        { 401, "", Status::Invalid },
        { 403, "", Status::Invalid },
        { 404, "", Status::Rejected },
        { 500, "", Status::Network },
        { 302, "", Status::Network },
    };
    for (auto const& c : cases)
        EXPECT_EQ(classify_probe_response(c.status, c.body), c.expected) << c.status << " " << c.body;

    auto detailed = response_result("A", "e", ProbeExchange { 403, R"({"error":{"code":"bad_key","message":" Nope. ","type":"x"}})" });
    EXPECT_EQ(detailed.status, Status::Invalid);
    EXPECT_EQ(detailed.message, "provider rejected this key (bad_key: Nope.)");
    auto typed = response_result("A", "e", ProbeExchange { 500, R"({"error":{"type":"overloaded"}})" });
    EXPECT_EQ(typed.message, "could not verify this key (overloaded)");
    auto ok = response_result("A", "e", ProbeExchange { 200, R"({"error":{"code":"c","message":"m"}})" });
    EXPECT_EQ(ok.message, "key accepted and quota available");
    auto transport = response_result("A", "e", std::unexpected(Error("connection refused")));
    EXPECT_EQ(transport.status, Status::Network);
    EXPECT_EQ(transport.message, "network error: connection refused");
}

TEST(KeyLivenessTest, LanguageModelProbes)
{
    ProbeWorld world;
    auto unknown = probe_api_key_liveness("LLM_ACCOUNT_TOKENS_OR_WHATEVER", std::nullopt, world.deps);
    EXPECT_EQ(unknown.status, Status::Unsupported);
    EXPECT_EQ(unknown.message, "unknown Keychain account");

    auto missing = probe_api_key_liveness("LLM_OPENAI_API_KEY", std::nullopt, world.deps);
    EXPECT_EQ(missing.status, Status::Missing);
    EXPECT_EQ(world.server.request_count(), 0u);

    ASSERT_TRUE(world.keychain->save_key("LLM_OPENAI_API_KEY", secret));
    ASSERT_TRUE(world.keychain->save_key("LLM_ANTHROPIC_API_KEY", secret));
    world.server.enqueue(Reply::json(403, R"({"error":{"code":"invalid_api_key","message":"Incorrect API key provided: sk-PROBE-SECRET-123"}})"));
    auto rejected = probe_api_key_liveness("LLM_OPENAI_API_KEY", world.provider(ProviderKind::OpenAiResponses, "/v1/responses"), world.deps);
    EXPECT_EQ(rejected.status, Status::Invalid);
    EXPECT_EQ(rejected.message, "provider rejected this key (invalid_api_key: Incorrect API key provided: [redacted])");
    EXPECT_EQ(rejected.probed_endpoint, world.server.url("/v1/responses"));
    auto request = world.server.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(secret));
    EXPECT_EQ(request.header("x-api-key"), secret);
    EXPECT_EQ(request.body,
        R"({"input":[{"content":[{"text":"ping","type":"input_text"}],"role":"user"}],"max_output_tokens":1,"model":"gpt-5.5","stream":false})");

    world.server.enqueue(Reply::json(200, "{}"));
    auto anthropic = probe_api_key_liveness("LLM_ANTHROPIC_API_KEY", world.provider(ProviderKind::AnthropicMessages, "/v1/messages"), world.deps);
    EXPECT_EQ(anthropic.status, Status::Ok);
    request = world.server.requests().at(1);
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(request.header("Authorization"));

    // A plain-http endpoint off loopback never receives the key.
    auto remote = ProviderRegistry::resolve_vendor(ProviderKind::OpenAiResponses);
    remote.endpoint = "http://203.0.113.7/v1/responses";
    auto refused = probe_api_key_liveness("LLM_OPENAI_API_KEY", remote, world.deps);
    EXPECT_EQ(refused.status, Status::Network);
    EXPECT_EQ(world.server.request_count(), 2u);
    EXPECT_EQ(refused.message.find(secret), std::string::npos);
}

TEST(KeyLivenessTest, SpeechProbes)
{
    ProbeWorld world;
    auto none = probe_api_key_liveness("STT_LIVE_API_KEY", std::nullopt, world.deps);
    EXPECT_EQ(none.status, Status::Unsupported);
    EXPECT_EQ(none.message, "no live transcription endpoint configured");

    world.file_lane = lane(world.server.url("/v1/audio/transcriptions"), "STT_FILE_API_KEY", stt::SttLane::File);
    world.server.enqueue(Reply::json(200, R"({"text":""})"));
    auto local = probe_api_key_liveness("STT_FILE_API_KEY", std::nullopt, world.deps);
    EXPECT_EQ(local.status, Status::Ok);
    EXPECT_EQ(local.message, "local STT endpoint accepts unauthenticated requests");
    auto upload = world.server.requests().at(0);
    EXPECT_NE(upload.header("Content-Type")->find("multipart/form-data"), std::string::npos);
    EXPECT_NE(upload.body.find(R"(name="file"; filename="palavo-key-probe.wav")"), std::string::npos);
    EXPECT_NE(upload.body.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_NE(upload.body.find("name=\"vocabulary\"\r\n\r\nprogramming"), std::string::npos);
    EXPECT_NE(upload.body.find("name=\"language\"\r\n\r\npl"), std::string::npos);

    world.live_lane = lane("ws://127.0.0.1:" + std::to_string(world.server.port()) + "/v1/live", "STT_LIVE_API_KEY", stt::SttLane::Live);
    world.server.enqueue(Reply::text(401, "no"));
    auto refused = probe_api_key_liveness("STT_LIVE_API_KEY", std::nullopt, world.deps);
    EXPECT_EQ(refused.status, Status::Invalid);
    EXPECT_EQ(refused.message, "socket rejected the credential");
    EXPECT_EQ(refused.probed_endpoint, world.live_lane->endpoint);

    world.server.enqueue(Reply::websocket_accept());
    auto accepted = probe_api_key_liveness("STT_LIVE_API_KEY", std::nullopt, world.deps);
    EXPECT_EQ(accepted.status, Status::Ok);
    EXPECT_EQ(accepted.message, "socket accepted the credential");
    EXPECT_EQ(world.server.requests().back().header("Upgrade"), "websocket");

    world.server.enqueue(Reply::text(500, "x"));
    EXPECT_EQ(probe_api_key_liveness("STT_LIVE_API_KEY", std::nullopt, world.deps).message, "socket handshake could not be verified");

    world.live_lane = lane("https://stt.example.com/live", "STT_LIVE_API_KEY", stt::SttLane::Live);
    EXPECT_EQ(probe_api_key_liveness("STT_LIVE_API_KEY", std::nullopt, world.deps).message,
        "configured live STT endpoint is invalid or insecure");
}

TEST(KeyLivenessTest, GithubProbe)
{
    ProbeWorld world;
    ASSERT_TRUE(world.keychain->save_key("GITHUB_TOKEN", "ghp-SECRET"));
    world.deps.env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "PALAVO_GITHUB_PROBE_ENDPOINT")
            return " " + world.server.url("/user") + " ";
        return std::nullopt;
    };
    world.server.enqueue(Reply::json(200, R"({"login":"x"})"));
    auto result = probe_api_key_liveness("GITHUB_TOKEN", std::nullopt, world.deps);
    EXPECT_EQ(result.status, Status::Ok);
    auto request = world.server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/user");
    EXPECT_EQ(request.header("User-Agent"), "Palavo API key liveness probe");
    EXPECT_EQ(request.header("Authorization"), "Bearer ghp-SECRET");
}

TEST(KeyLivenessTest, BaseMessages)
{
    std::string_view const messages[] = { "key accepted and quota available", "provider rejected this key",
        "provider reported a usage, quota or billing limit", "could not verify this key", "key is not configured",
        "probe is not supported for this key", "provider rejected the probe; credential not verified" };
    for (std::size_t i = 0; i <= std::size(messages); ++i)
        EXPECT_EQ(base_message(static_cast<Status>(i)), i < std::size(messages) ? messages[i] : "could not verify this key") << i;
}

} // namespace
} // namespace palavo::llm
