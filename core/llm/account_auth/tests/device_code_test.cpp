#include "account_fixture.h"

#include <palavo/account_auth/device_code.h>

#include <gtest/gtest.h>

#include <deque>

namespace palavo::llm::account {
namespace {

namespace asio = boost::asio;
using palavo::testing::RecordedRequest;
using palavo::testing::Reply;
using std::chrono::milliseconds;
using testing::AccountWorld;
using testing::run;

constexpr auto device_xai = ProviderKind::XaiResponses;
constexpr auto device_openai = ProviderKind::OpenAiResponses;

// A device world with a fake clock that only the injected sleep moves.
struct DeviceWorld : AccountWorld {
    DeviceWorld()
    {
        deps.steady_now = [this] { return std::chrono::steady_clock::time_point(elapsed); };
        deps.sleep = [this](milliseconds duration) -> asio::awaitable<void> {
            sleeps.push_back(duration);
            elapsed += duration;
            co_return;
        };
    }
    milliseconds elapsed { 1'000'000 };
    std::vector<milliseconds> sleeps;
    // Token-endpoint replies in order; the last one repeats.
    std::deque<Reply> polls;

    void serve(std::string device_code_reply)
    {
        issuer.set_handler([this, device_code_reply](RecordedRequest const& request) {
            if (request.target == "/oauth2/device/code" || request.target == "/api/accounts/deviceauth/usercode")
                return Reply::json(200, device_code_reply);
            if (polls.size() > 1) {
                auto reply = polls.front();
                polls.pop_front();
                return reply;
            }
            return polls.front();
        });
    }
    DeviceAuthConfig config(ProviderKind kind, std::string client_id = "client-1")
    {
        set_issuer(kind);
        return DeviceAuthConfig::make(deps, kind, std::move(client_id));
    }
};

Reply xai_error(std::string code) { return Reply::json(400, R"({"error":")" + code + R"(","error_description":"described"})"); }
Reply tokens_reply() { return Reply::json(200, R"({"access_token":"at-SECRET","refresh_token":"rt-SECRET","expires_in":600})"); }

TEST(DeviceCodeTest, XaiPollIntervalFollowsTheVendorWithAFiveSecondFloor)
{
    struct Case {
        std::string interval_member;
        std::uint64_t interval_secs;
        milliseconds wait;
    } const cases[] = {
        { "", 5, milliseconds(5000) },
        { R"(,"interval":2)", 2, milliseconds(5000) },
        { R"(,"interval":10)", 10, milliseconds(10000) },
    };
    for (auto const& c : cases) {
        DeviceWorld world;
        world.serve(R"({"device_code":"dc-SECRET","user_code":"UC-1","verification_uri":"https://x/v","verification_uri_complete":"https://x/v?c=UC-1")"
            + c.interval_member + "}");
        world.polls = { xai_error("authorization_pending"), xai_error("authorization_pending"), tokens_reply() };
        auto config = world.config(device_xai);
        auto code = run(request_device_code(world.deps, config));
        ASSERT_TRUE(code) << code.error().message();
        EXPECT_EQ(code->verification_url, "https://x/v?c=UC-1");
        EXPECT_EQ(code->interval_secs, c.interval_secs);
        auto done = run(complete_device_code_login(world.deps, config, *code));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(world.sleeps, (std::vector<milliseconds> { c.wait, c.wait })) << c.interval_member;
        EXPECT_EQ(load_account_tokens(world.deps, device_xai)->access_token, "at-SECRET");
        auto requests = world.issuer.requests();
        EXPECT_EQ(requests.at(0).body,
            "client_id=client-1&scope=openid%20profile%20email%20offline_access%20grok-cli%3Aaccess%20api%3Aaccess&referrer=palavo");
        EXPECT_EQ(requests.at(1).body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=client-1&device_code=dc-SECRET");
    }
    EXPECT_FALSE(testing::log_lines().mentions("SECRET"));
}

TEST(DeviceCodeTest, XaiSlowDownAndTheDeadline)
{
    DeviceWorld world;
    world.serve(R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v"})");
    world.polls = { xai_error("slow_down"), xai_error("slow_down"), tokens_reply() };
    auto config = world.config(device_xai);
    auto code = *run(request_device_code(world.deps, config));
    ASSERT_TRUE(run(complete_device_code_login(world.deps, config, code)));
    EXPECT_EQ(world.sleeps, (std::vector<milliseconds> { milliseconds(10000), milliseconds(15000) }));

    DeviceWorld late;
    late.serve(R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v","interval":400})");
    late.polls = { xai_error("authorization_pending") };
    auto late_config = late.config(device_xai);
    auto late_code = *run(request_device_code(late.deps, late_config));
    auto timed_out = run(complete_device_code_login(late.deps, late_config, late_code));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "account auth failed: xAI device authorization timed out");
    EXPECT_EQ(late.sleeps, (std::vector<milliseconds> { milliseconds(400000), milliseconds(400000), milliseconds(100000) }));
}

TEST(DeviceCodeTest, XaiTerminalAnswers)
{
    struct Case {
        Reply reply;
        std::string message;
    } const cases[] = {
        { xai_error("access_denied"), "account auth failed: xAI device authorization was denied" },
        { xai_error("authorization_denied"), "account auth failed: xAI device authorization was denied" },
        { xai_error("expired_token"), "account auth failed: xAI device code expired - please re-run login" },
        { xai_error("server_error"), "account auth failed: xAI device token exchange failed: described" },
        { Reply::json(400, R"({"error":"weird"})"), "account auth failed: xAI device token exchange failed: weird" },
        { Reply::text(502, "<html>gateway</html>"), "account auth failed: xAI device token exchange failed" },
        { Reply::json(200, R"({"access_token":""})"), "account auth failed: xAI device token response missing access_token" },
    };
    for (auto const& c : cases) {
        DeviceWorld world;
        world.serve(R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v"})");
        world.polls = { c.reply };
        auto config = world.config(device_xai);
        auto code = *run(request_device_code(world.deps, config));
        auto done = run(complete_device_code_login(world.deps, config, code));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message);
    }

    DeviceWorld world;
    world.issuer.set_handler([](auto const&) { return Reply::json(400, "bad client"); });
    auto refused = run(request_device_code(world.deps, world.config(device_xai, "a b&c")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "account auth failed: xAI device code request failed: bad client");
    EXPECT_TRUE(world.issuer.requests().at(0).body.starts_with("client_id=a%20b%26c&"));

    world.issuer.set_handler([](auto const&) { return Reply::json(200, R"({"device_code":"","user_code":"u","verification_uri":"v"})"); });
    auto empty = run(request_device_code(world.deps, world.config(device_xai)));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "account auth failed: xAI device code response is missing device_code / user_code / verification_uri");
}

// Each reply that is not an object is refused naming what it should have been.
TEST(DeviceCodeTest, RepliesThatAreNotObjectsAreRefusedByName)
{
    struct Case {
        ProviderKind provider;
        std::string code_reply;
        std::string poll_reply;
        std::string message;
    } const cases[] = {
        { device_xai, "[]", "{}", "account auth failed: invalid type: expected a device code object" },
        { device_openai, "[]", "{}", "account auth failed: invalid type: expected a user code object" },
        { device_xai, R"({"device_code":"d","user_code":"u","verification_uri":"https://x/v"})", "[]",
            "account auth failed: invalid type: expected a token response object" },
        { device_openai, R"({"device_auth_id":"da-1","user_code":"UC-2"})", "[]",
            "account auth failed: invalid type: expected an authorization code object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        DeviceWorld world;
        world.serve(c.code_reply);
        world.polls = { Reply::json(200, c.poll_reply) };
        auto config = world.config(c.provider);
        auto code = run(request_device_code(world.deps, config));
        auto done = code ? run(complete_device_code_login(world.deps, config, *code)) : std::unexpected(code.error());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message);
    }
    EXPECT_EQ(deserialize_interval("[]").error().to_string(), "invalid type: expected an object");
}

TEST(DeviceCodeTest, OpenAiVariant)
{
    EXPECT_EQ(*deserialize_interval(R"({"interval":" 7 "})"), 7u);
    EXPECT_EQ(*deserialize_interval(R"({"interval":9})"), 9u);
    EXPECT_EQ(*deserialize_interval(R"({})"), 0u);
    EXPECT_EQ(deserialize_interval(R"({"interval":"x"})").error().to_string(), "invalid u64 string: invalid digit found in string");
    EXPECT_EQ(deserialize_interval(R"({"interval":true})").error().to_string(),
        "data did not match any variant of untagged enum StringOrU64");

    DeviceWorld world;
    world.serve(R"({"device_auth_id":"da-1","user_code":"UC-2"})");
    std::string challenge;
    world.polls = { Reply::json(403, "{}"), Reply::json(404, "{}"),
        Reply::json(200, R"({"authorization_code":"ac-SECRET","code_challenge":"ch","code_verifier":"cv-SECRET"})"), tokens_reply() };
    auto config = world.config(device_openai);
    auto code = run(request_device_code(world.deps, config));
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(code->verification_url, world.issuer.url("/codex/device"));
    EXPECT_EQ(code->device_code, "da-1");
    EXPECT_EQ(code->interval_secs, 0u);
    auto done = run(complete_device_code_login(world.deps, config, *code));
    ASSERT_TRUE(done) << done.error().message();
    // No interval from the vendor: still five seconds apart.
    EXPECT_EQ(world.sleeps, (std::vector<milliseconds> { milliseconds(5000), milliseconds(5000) }));
    auto requests = world.issuer.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests.at(1).target, "/api/accounts/deviceauth/token");
    EXPECT_EQ(requests.at(1).body, R"({"device_auth_id":"da-1","user_code":"UC-2"})");
    EXPECT_EQ(requests.at(4).target, "/oauth/token");
    EXPECT_EQ(requests.at(4).body, "grant_type=authorization_code&code=ac-SECRET&redirect_uri="
        + fmt::format("http%3A%2F%2F127.0.0.1%3A{}%2Fdeviceauth%2Fcallback", world.issuer.port())
        + "&client_id=client-1&code_verifier=cv-SECRET");
    EXPECT_EQ(load_account_tokens(world.deps, device_openai)->access_token, "at-SECRET");

    DeviceWorld failing;
    failing.serve(R"({"device_auth_id":"da-1","user_code":"UC-2","interval":"x"})");
    auto bad = run(request_device_code(failing.deps, failing.config(device_openai)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "account auth failed: invalid u64 string: invalid digit found in string");

    DeviceWorld gone;
    gone.serve(R"({"device_auth_id":"da-1","user_code":"UC-2","interval":1})");
    gone.polls = { Reply::json(500, "{}") };
    auto gone_config = gone.config(device_openai);
    auto status = run(complete_device_code_login(gone.deps, gone_config, *run(request_device_code(gone.deps, gone_config))));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "account auth failed: device auth failed with status 500 Internal Server Error");
}

// The code is redeemed but the token endpoint refuses it, or answers without
// a token: the sign-in fails with the endpoint's word and stores nothing.
TEST(DeviceCodeTest, ARefusedCodeExchangeStoresNothing)
{
    struct Case {
        Reply tokens;
        std::string text;
    };
    Case const cases[] = {
        { Reply::json(400, R"({"error":"invalid_grant"})"), "account auth failed: token endpoint returned status 400 Bad Request" },
        { Reply::json(200, R"({"refresh_token":"rt"})"), "account auth failed: missing field `access_token`" },
    };
    for (auto const& c : cases) {
        DeviceWorld world;
        world.serve(R"({"device_auth_id":"da-1","user_code":"UC-2"})");
        world.polls = { Reply::json(200, R"({"authorization_code":"ac","code_challenge":"ch","code_verifier":"cv"})"), c.tokens };
        auto config = world.config(device_openai);
        auto code = run(request_device_code(world.deps, config));
        ASSERT_TRUE(code) << code.error().message();
        auto done = run(complete_device_code_login(world.deps, config, *code));
        ASSERT_FALSE(done) << c.text;
        EXPECT_EQ(done.error().message(), c.text);
        EXPECT_FALSE(load_account_tokens(world.deps, device_openai)) << c.text;
    }
}

} // namespace
} // namespace palavo::llm::account
