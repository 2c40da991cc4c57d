/*
 * Covers the stored token record from its JSON form to what the user is shown. The first tests
 * need no world: they check parsing and expiry arithmetic on fixed numbers. The middle ones build
 * an AccountWorld and follow a record through load, status and sign-out, including damaged records
 * and a failing store. The last ones check which JWT claim supplies the workspace id, and the
 * debug names.
 */
#include "account_fixture.h"

#include <palavo/base/crypto.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace palavo::llm::account {
namespace {

using testing::AccountWorld;
using testing::make_jwt;

constexpr auto xai = ProviderKind::XaiResponses;
constexpr auto openai = ProviderKind::OpenAiResponses;
constexpr auto anthropic = ProviderKind::AnthropicMessages;

// Issued at 1000 for 3600 s, so the record expires at 4600. The token type is left out, and make
// fills in "Bearer".
AccountTokens sample_tokens(ProviderKind kind, std::optional<std::string> id_token = std::nullopt)
{
    return AccountTokens::make(kind, 1000, "at-SECRET-1", "rt-SECRET-1", std::move(id_token), std::nullopt, 3600);
}

TEST(AccountTokensTest, JsonFormKeepsMemberOrderAndRefusesRepeatsAndMissingTokenType)
{
    auto tokens = sample_tokens(xai);
    // Compares the exact text, so member order counts, and an absent ID token is written as null
    // instead of being dropped.
    EXPECT_EQ(to_json_text(tokens),
        R"({"provider":"xai-responses","access_token":"at-SECRET-1","refresh_token":"rt-SECRET-1","id_token":null,"token_type":"Bearer","expires_at_unix":4600})");
    EXPECT_EQ(*account_tokens_from_json(to_json_text(tokens)), tokens);

    // Reading is more lenient than writing: the unknown member is ignored, and the missing
    // optional members read as empty.
    auto minimal = account_tokens_from_json(R"({"provider":"xai-responses","access_token":"a","token_type":"Bearer","extra":1})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->refresh_token);
    EXPECT_FALSE(minimal->expires_at_unix);

    // Many JSON readers silently keep the last of two equal members; here the record is refused,
    // so it is never unclear which access token counts.
    auto repeated = account_tokens_from_json(R"({"provider":"x","access_token":"a","access_token":"b","token_type":"Bearer"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().to_string(), "duplicate field `access_token`");

    auto no_type = account_tokens_from_json(R"({"provider":"x","access_token":"SECRETVALUE"})");
    ASSERT_FALSE(no_type);
    EXPECT_EQ(no_type.error().to_string(), "missing field `token_type`");

    // A parse error never quotes the stored text.
    EXPECT_EQ(account_tokens_from_json("[]").error().to_string(), "invalid type: expected an account token object");
    // The text breaks off inside the secret string, where an error that quoted the last input read
    // would leak it.
    auto broken = account_tokens_from_json(R"({"provider":"x","access_token":"SECRETVALUE)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string().find("SECRETVALUE"), std::string::npos);
}

TEST(AccountTokensTest, ExpiryPastTheI64RangeIsRefusedNotWrapped)
{
    // 2^63 once read back as a negative expiry, a token that never looked expired or always did.
    auto past = account_tokens_from_json(R"({"provider":"x","access_token":"a","token_type":"Bearer","expires_at_unix":9223372036854775808})");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().to_string(), "invalid value: integer `9223372036854775808` out of range for `expires_at_unix`");
    EXPECT_TRUE(past.error().is(ErrorKind::corrupt));
    // 2^63 - 1 is the largest value that fits and must still be accepted, so the limit is exact.
    auto last = account_tokens_from_json(R"({"provider":"x","access_token":"a","token_type":"Bearer","expires_at_unix":9223372036854775807})");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->expires_at_unix, INT64_MAX);
}

TEST(AccountTokensTest, ExpiryWindowAndOverflow)
{
    auto tokens = AccountTokens::make(xai, 1000, "a", std::nullopt, std::nullopt, std::nullopt, 100);
    EXPECT_EQ(tokens.expires_at_unix, 1100);
    // The token expires at 1100. 1039 + 60 = 1099 falls just short, while 1040 + 60 = 1100 is
    // already due, so the boundary is inclusive. The last case reaches far past the expiry with
    // the largest possible margin.
    struct Case {
        std::int64_t now;
        std::int64_t margin;
        bool due;
    } const cases[] = { { 1039, 60, false }, { 1040, 60, true }, { 1100, 0, true }, { 0, INT64_MAX, true } };
    for (auto const& c : cases)
        EXPECT_EQ(tokens.expires_within(c.now, c.margin), c.due) << c.now << " " << c.margin;

    // 1000 + INT64_MAX does not fit in 64 bits, so the token gets no expiry rather than a wrapped
    // negative one. A token without expiry is never due, even for arguments whose own sum would
    // overflow.
    auto huge = AccountTokens::make(xai, 1000, "a", std::nullopt, std::nullopt, std::nullopt, INT64_MAX);
    EXPECT_FALSE(huge.expires_at_unix);
    EXPECT_FALSE(huge.expires_within(INT64_MAX, INT64_MAX));
}

TEST(AccountTokensTest, EnvironmentMirrorSignsInWithoutTheStoreAndSignOutRemovesIt)
{
    AccountWorld world;
    auto json = to_json_text(sample_tokens(xai));
    // Sets the variable in the real process environment, not in world.env, and nothing is saved to
    // the store. The zero read counts below show that the mirror alone answers both the load and
    // the status.
    palavo::testing::ScopedEnv mirror("LLM_XAI_ACCOUNT_TOKENS", json);

    auto tokens = load_account_tokens(world.deps, xai);
    ASSERT_TRUE(tokens) << tokens.error().message();
    EXPECT_EQ(tokens->access_token, "at-SECRET-1");
    EXPECT_EQ(world.store_reads(), 0u);
    EXPECT_TRUE(account_status(world.deps, xai).signed_in);
    EXPECT_EQ(world.store_reads(), 0u);

    // Sign-out has to unset the variable too; otherwise the next load would sign the user straight
    // back in.
    ASSERT_TRUE(clear_account_tokens(world.deps, xai));
    EXPECT_EQ(std::getenv("LLM_XAI_ACCOUNT_TOKENS"), nullptr);
    auto after = load_account_tokens(world.deps, xai);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "no provider account tokens stored for xai-responses");
    EXPECT_EQ(cached_account_status(world.deps, xai).message, "not signed in");
}

TEST(AccountTokensTest, StoredRecordProblemsAndSignOut)
{
    AccountWorld world;
    // Saves through the keychain service directly, since store_account_tokens takes a finished
    // AccountTokens and could not produce a record that lacks its token type.
    ASSERT_TRUE(world.keychain->save_key("LLM_XAI_ACCOUNT_TOKENS", R"({"provider":"xai-responses","access_token":"SECRET-AT"})"));
    auto missing_type = load_account_tokens(world.deps, xai);
    ASSERT_FALSE(missing_type);
    EXPECT_EQ(missing_type.error().message(), "account token storage failed: missing field `token_type`");

    ASSERT_TRUE(world.keychain->save_key("LLM_XAI_ACCOUNT_TOKENS", "{not json SECRET-AT"));
    // The status shows a fixed message instead of the parse error, so the record's text does not
    // reach the user. client_id_configured stays true because it does not depend on the record.
    auto status = cached_account_status(world.deps, xai);
    EXPECT_EQ(status.message, "Account access unavailable. Remove the stored account and sign in again.");
    EXPECT_FALSE(status.signed_in);
    EXPECT_TRUE(status.client_id_configured);
    EXPECT_FALSE(account_status_snapshot(world.deps, xai));

    // Sign-out must work on a record that cannot be parsed, as removing it is the way out that the
    // message offers.
    ASSERT_TRUE(clear_account_tokens(world.deps, xai));
    EXPECT_FALSE(world.stored("LLM_XAI_ACCOUNT_TOKENS"));
    EXPECT_EQ(cached_account_status(world.deps, xai).message, "not signed in");

    // A store that refuses the delete leaves the record and reports it.
    ASSERT_TRUE(store_account_tokens(world.deps, xai, sample_tokens(xai)));
    // Both operations fail, so the sign-out is refused whether it would rewrite the bundle or
    // remove the item.
    world.store->fail(config::MemoryCredentialStore::Operation::AddOrReplace, Error("disk full"));
    world.store->fail(config::MemoryCredentialStore::Operation::Remove, Error("disk full"));
    auto refused = clear_account_tokens(world.deps, xai);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AccountAuthError::Kind::Storage);
    EXPECT_TRUE(world.stored("LLM_XAI_ACCOUNT_TOKENS"));
}

TEST(AccountTokensTest, StatusProjection)
{
    AccountWorld world;
    // No client id anywhere for Anthropic: awaiting registration, even signed in.
    ASSERT_TRUE(store_account_tokens(world.deps, anthropic, sample_tokens(anthropic)));
    auto waiting = account_status(world.deps, anthropic);
    EXPECT_EQ(waiting.message, "awaiting app registration");
    EXPECT_TRUE(waiting.signed_in);
    EXPECT_FALSE(waiting.client_id_configured);
    auto awaiting = client_id_for_provider(world.deps, anthropic);
    ASSERT_FALSE(awaiting);
    EXPECT_EQ(awaiting.error().message(),
        "awaiting app registration; paste the registered client id in Settings → Keys (LLM_ANTHROPIC_OAUTH_CLIENT_ID) or set "
        "PALAVO_ANTHROPIC_OAUTH_CLIENT_ID");

    // The surrounding spaces are trimmed. Once a settings id exists as well, it wins over the
    // environment.
    world.env["PALAVO_ANTHROPIC_OAUTH_CLIENT_ID"] = " env-id ";
    EXPECT_EQ(*client_id_for_provider(world.deps, anthropic), "env-id");
    world.settings_ids["LLM_ANTHROPIC_OAUTH_CLIENT_ID"] = "settings-id";
    EXPECT_EQ(*client_id_for_provider(world.deps, anthropic), "settings-id");
    EXPECT_EQ(account_status(world.deps, anthropic).message, "signed in");

    // A blank email falls through to the subject.
    auto id_token = make_jwt(R"({"email":"  ","sub":" user-42 "})");
    ASSERT_TRUE(store_account_tokens(world.deps, openai, sample_tokens(openai, id_token)));
    auto status = account_status(world.deps, openai);
    EXPECT_EQ(status.message, "signed in as user-42");
    EXPECT_EQ(status.identity, "user-42");

    EXPECT_EQ(account_status(world.deps, xai).message, "not signed in");
    // This provider has no OAuth row, so its config lookup fails, yet issuer_for still returns a
    // default issuer.
    auto corvane = provider_oauth_config(ProviderKind::CorvaneResponses);
    ASSERT_FALSE(corvane);
    EXPECT_EQ(corvane.error().message(), "provider account auth is not available for corvane-responses");
    EXPECT_EQ(issuer_for(world.deps, ProviderKind::CorvaneResponses), "https://auth.openai.com");
}

TEST(AccountTokensTest, WorkspaceIdFromClaims)
{
    // The cases follow the order of preference: the nested claim, then the top-level one when the
    // nested one is blank, then the first organization. In the last case the list is empty and the
    // id is a number, not a string, so no id results.
    struct Case {
        std::string payload;
        std::optional<std::string> id;
    } const cases[] = {
        { R"({"https://api.openai.com/auth":{"chatgpt_account_id":" ws-1 "},"chatgpt_account_id":"ws-2"})", "ws-1" },
        { R"({"https://api.openai.com/auth":{"chatgpt_account_id":" "},"chatgpt_account_id":"ws-2"})", "ws-2" },
        { R"({"organizations":[{"id":"org-3"},{"id":"org-4"}]})", "org-3" },
        { R"({"organizations":[],"chatgpt_account_id":7})", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(account_id_from_jwt(make_jwt(c.payload)), c.id) << c.payload;

    // A padded payload is refused, so the access token's claim is used.
    auto padded = std::string("e30.") + base64_encode(R"({"chatgpt_account_id":"from-id"})") + ".s";
    ASSERT_NE(padded.find('='), std::string::npos);
    AccountTokens tokens = sample_tokens(openai, padded);
    tokens.access_token = make_jwt(R"({"chatgpt_account_id":"from-access"})");
    EXPECT_EQ(account_id_from_tokens(tokens), "from-access");
    EXPECT_FALSE(jwt_claims_json(padded));
}

TEST(AccountTokensTest, LoginFlowDebugNames)
{
    EXPECT_EQ(debug_name(LoginFlow::Loopback), "Loopback");
    EXPECT_EQ(debug_name(LoginFlow::PasteCode), "PasteCode");
    EXPECT_EQ(debug_name(LoginFlow::DeviceCode), "DeviceCode");
    // A value outside the named flows falls back to "Loopback".
    EXPECT_EQ(debug_name(static_cast<LoginFlow>(3)), "Loopback");
}

} // namespace
} // namespace palavo::llm::account
