/*
 * Exercises access_token, its refresh and the account route against a fake issuer on loopback and
 * an in-memory store. RefreshWorld starts with a token one second outside the refresh margin, so a
 * test makes it due by adding 1 to the injected clock. Tests about timing hold the issuer's reply,
 * act while the refresh is in flight, then release it. Results are checked in three places: the
 * returned token, the stored record and the number of requests the issuer saw.
 */
#include "account_fixture.h"

#include <palavo/account_auth/access_token.h>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace palavo::llm::account {
namespace {

namespace asio = boost::asio;
using palavo::testing::Reply;
using testing::AccountWorld;
using testing::make_jwt;
using testing::run;

constexpr auto token_xai = ProviderKind::XaiResponses;
constexpr auto token_openai = ProviderKind::OpenAiResponses;

// Joins the text without escaping, so the arguments must not contain quotes or backslashes. Given
// "a" and "r" it yields {"access_token":"a","expires_in":3600,"refresh_token":"r"}; without the
// second argument the refresh_token member is absent, not null.
std::string refresh_reply(std::string access, std::optional<std::string> refresh = std::nullopt)
{
    std::string out = R"({"access_token":")" + access + R"(","expires_in":3600)";
    if (refresh)
        out += R"(,"refresh_token":")" + *refresh + "\"";
    return out + "}";
}

// The hold goes in front of the other steps, so the issuer has received the request but answers
// nothing until release() is called. That gap is where a test signs out or drops the caller.
Reply held(Reply reply)
{
    reply.steps.insert(reply.steps.begin(), Reply::Step { Reply::Step::Kind::hold_until_released, {}, {} });
    return reply;
}

// The token expires 61 s after the injected now, and the refresh margin is 60 s. One added second
// therefore moves it from fresh to due.
struct RefreshWorld : AccountWorld {
    RefreshWorld()
    {
        set_issuer(token_xai);
        auto tokens = AccountTokens::make(token_xai, now.load(), "at-OLD-SECRET", "rt-OLD-SECRET", std::nullopt, std::nullopt, 61);
        EXPECT_TRUE(store_account_tokens(deps, token_xai, tokens));
    }
    // Dereferences without checking, so call it only while a valid record is known to be stored.
    AccountTokens stored_tokens() const { return *account_tokens_from_json(*stored("LLM_XAI_ACCOUNT_TOKENS")); }
};

TEST(AccessTokenTest, RefreshesOnlyWithinTheMargin)
{
    RefreshWorld world;
    // The handler would answer any request, so a count of 0 below shows that none was sent, not
    // that one failed.
    world.issuer.set_handler([](auto const&) { return Reply::json(200, refresh_reply("at-NEW-SECRET")); });
    EXPECT_EQ(*run(access_token(world.deps, token_xai)), "at-OLD-SECRET"); // due in 61 s
    EXPECT_EQ(world.issuer.request_count(), 0u);

    world.now += 1; // due in 60 s
    EXPECT_EQ(*run(access_token(world.deps, token_xai)), "at-NEW-SECRET");
    ASSERT_EQ(world.issuer.request_count(), 1u);
    auto request = world.issuer.requests().at(0);
    EXPECT_EQ(request.target, "/oauth2/token");
    EXPECT_EQ(request.body, "grant_type=refresh_token&client_id=palavo-desktop&refresh_token=rt-OLD-SECRET");
    // The reply had no refresh token: the old one stays.
    auto stored = world.stored_tokens();
    EXPECT_EQ(stored.access_token, "at-NEW-SECRET");
    EXPECT_EQ(stored.refresh_token, "rt-OLD-SECRET");
    EXPECT_EQ(stored.expires_at_unix, world.now.load() + 3600);
    // Old and new token values all contain "SECRET", so one search of the log covers each of them.
    EXPECT_FALSE(testing::log_lines().mentions("SECRET"));
}

TEST(AccessTokenTest, ConcurrentCallersShareOneRefreshAndANewRefreshTokenReplacesTheOld)
{
    RefreshWorld world;
    world.now += 1;
    // The 50 ms stall keeps the first refresh open long enough for the other nine callers to
    // arrive while it is still running.
    world.issuer.set_handler([](auto const&) { return Reply::json(200, refresh_reply("at-NEW", "rt-NEW")).stall(std::chrono::milliseconds(50)); });
    asio::io_context io;
    std::vector<std::future<AuthResult<std::string>>> results;
    // Spawning only queues the coroutines; none starts before io.run(), which then interleaves all
    // ten on this thread.
    for (int i = 0; i < 10; ++i)
        results.push_back(asio::co_spawn(io, access_token(world.deps, token_xai), asio::use_future));
    io.run();
    for (auto& result : results) {
        auto token = result.get();
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, "at-NEW");
    }
    EXPECT_EQ(world.issuer.request_count(), 1u);
    EXPECT_EQ(world.stored_tokens().refresh_token, "rt-NEW");
}

TEST(AccessTokenTest, SignOutDuringARefreshWins)
{
    RefreshWorld world;
    world.now += 1;
    world.issuer.enqueue(held(Reply::json(200, refresh_reply("at-NEW", "rt-NEW"))));
    auto pending = std::async(std::launch::async, [&] { return run(access_token(world.deps, token_xai)); });
    // Waiting for the request proves that the refresh has already picked up the old tokens.
    // Signing out earlier would only test a call that finds nothing stored.
    ASSERT_TRUE(world.issuer.wait_for_requests(1));
    ASSERT_TRUE(clear_account_tokens(world.deps, token_xai));
    world.issuer.release();
    // The issuer did grant new tokens, yet the caller gets the signed-out error and the record is
    // not written back.
    auto token = pending.get();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "no provider account tokens stored for xai-responses");
    EXPECT_FALSE(world.stored("LLM_XAI_ACCOUNT_TOKENS"));
}

TEST(AccessTokenTest, ACancelledCallersRefreshIsStillStored)
{
    RefreshWorld world;
    world.now += 1;
    world.issuer.enqueue(held(Reply::json(200, refresh_reply("at-NEW", "rt-NEW"))));
    {
        // The inner scope ends the caller early: stop() makes run() return, join() waits for the
        // thread, and destroying io then drops the suspended coroutine. The reply is released only
        // after that, so whoever stores it cannot be the caller.
        asio::io_context io;
        asio::co_spawn(io, access_token(world.deps, token_xai), asio::detached);
        std::thread caller([&] { io.run(); });
        ASSERT_TRUE(world.issuer.wait_for_requests(1));
        io.stop();
        caller.join();
    } // the caller and its loop are gone
    world.issuer.release();
    // Read under the provider's state lock: the detached refresh holds it until
    // it has written both the store and the bundle's cache, and the world (its
    // keychain service) must outlive those writes.
    auto committed = [&] {
        auto tokens = provider_auth_state(token_xai)->snapshot_with([&] { return load_account_tokens(world.deps, token_xai); }).first;
        return tokens && tokens->access_token == "at-NEW";
    };
    // The write happens on another thread with no signal to wait for, hence the polling every 10
    // ms. The 20 s limit only keeps a broken refresh from hanging the test; the expectations below
    // then report it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!committed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(world.stored_tokens().access_token, "at-NEW");
    EXPECT_EQ(world.stored_tokens().refresh_token, "rt-NEW");
}

TEST(AccessTokenTest, RefreshFailuresLeaveTheTokensAndNeverReachAPublicHttpIssuer)
{
    RefreshWorld world;
    world.now += 1;
    world.issuer.set_handler([](auto const&) { return Reply::json(400, R"({"error":"invalid_grant"})"); });
    auto refused = run(access_token(world.deps, token_xai));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "account auth failed: refresh endpoint returned status 400 Bad Request");
    EXPECT_EQ(world.stored_tokens().access_token, "at-OLD-SECRET");

    // Overrides the issuer that set_issuer put there with a plain HTTP address from a range
    // reserved for documentation. The refusal comes from endpoint validation, before anything is
    // sent, so the issuer's count stays at 1.
    world.env["PALAVO_XAI_OAUTH_ISSUER"] = "http://203.0.113.7";
    auto unsent = run(access_token(world.deps, token_xai));
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().kind(), AccountAuthError::Kind::Http);
    EXPECT_NE(unsent.error().message().find("Plain HTTP is only allowed for localhost loopback endpoints"), std::string::npos);
    EXPECT_EQ(world.issuer.request_count(), 1u);

    // Only this local copy loses its refresh token. The stored record still has one, so the
    // refresh function is called directly with the copy.
    auto tokens = world.stored_tokens();
    tokens.refresh_token.reset();
    auto none = run(refresh_provider_tokens(world.deps, token_xai, tokens));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "account auth failed: stored account has no refresh token");
}

TEST(AccessTokenTest, AccountRoute)
{
    AccountWorld world;
    EXPECT_FALSE(account_responses_route(world.deps, token_xai));

    auto id_token = make_jwt(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"ws-77"}})");
    ASSERT_TRUE(store_account_tokens(world.deps, token_openai, AccountTokens::make(token_openai, 0, "a", std::nullopt, id_token, std::nullopt, std::nullopt)));
    auto route = account_responses_route(world.deps, token_openai);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->endpoint, default_codex_backend_endpoint);
    EXPECT_EQ(route->headers, (client::Headers { { "originator", "palavo" }, { "ChatGPT-Account-ID", "ws-77" } }));

    // This replaces the first record. With no ID token, and an access token "a" that is not a JWT,
    // no workspace id can be found: the route still works, but without that header.
    ASSERT_TRUE(store_account_tokens(world.deps, token_openai, AccountTokens::make(token_openai, 0, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
    world.env["PALAVO_CODEX_BACKEND_ENDPOINT"] = " http://127.0.0.1:9/backend ";
    // The log capture is shared by the whole test program, so the test compares the count before
    // and after instead of expecting exactly 1.
    auto before = testing::log_lines().count("without a ChatGPT-Account-ID");
    route = account_responses_route(world.deps, token_openai);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->endpoint, "http://127.0.0.1:9/backend");
    EXPECT_EQ(route->headers, (client::Headers { { "originator", "palavo" } }));
    EXPECT_EQ(testing::log_lines().count("without a ChatGPT-Account-ID"), before + 1);
}

} // namespace
} // namespace palavo::llm::account
