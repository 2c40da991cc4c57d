/*
 * Checks single provider calls: the headers and bodies the loopback server records, the results
 * and error texts, and the state left behind. Each call goes through call_once, which runs it to
 * its end and searches the error and the log for the test secret. Queued replies are used up in
 * order, so the order of the calls in a test has to match the order of its queue. Stored response
 * ids live outside the fixture, so the tests that set one reset the conversation when they finish.
 */
#include "lane_fixture.h"

#include <palavo/ai_formatting/provider_call.h>
#include <palavo/state/conversation_state.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::llm {
namespace {

using palavo::testing::ScopedEnv;

// Uses EXPECT and not ASSERT for the secret checks, so the caller still gets the result and can
// judge it. run() returns only when the coroutine has ended, so the locals given to the call live
// long enough even if it keeps references to them.
Result<ProviderOutput> call_once(LaneFixture& fixture, config::RuntimeLlmLane const& lane, bool assistive, bool stream,
    std::string const& user = "some dictated words")
{
    std::string const instructions = "Fix it.";
    StreamRequestContext const context {};
    // The Messages flag follows the lane's wire, so a test switches the wire family through
    // LaneOptions alone.
    ProviderCall const call { user, instructions, lane, context, lane.provider.wire == WireFamily::AnthropicMessages, assistive, stream,
        nullptr, fixture.services };
    auto result = run(call_provider_once(call));
    if (!result) {
        EXPECT_EQ(result.error().to_string().find(test_secret), std::string::npos) << result.error().to_string();
    }
    EXPECT_FALSE(log_lines().mentions(test_secret));
    return result;
}

nlohmann::json body_of(palavo::testing::RecordedRequest const& request) { return nlohmann::json::parse(request.body); }

// An effort the provider refuses is raised step by step and finally left out: none, then low, then
// no reasoning field.
TEST(ProviderCall, RefusedEffortClimbsTheLadderAndIsRemembered)
{
    LaneFixture fixture;
    fixture.server.set_handler([](palavo::testing::RecordedRequest const& request) {
        auto body = nlohmann::json::parse(request.body);
        // The handler keeps no count and refuses any effort at all, so only a request without the
        // field can succeed; the number of tries is decided by the caller's ladder.
        if (body.contains("reasoning"))
            return Reply::json(400, fmt::format(R"({{"error":{{"message":"Unsupported value: 'reasoning.effort' does not support '{}'"}}}})",
                                        body["reasoning"]["effort"].get<std::string>()));
        return Reply::sse({ sse_text_reply("Fixed.") });
    });
    auto snapshot = fixture.snapshot({ .effort = ReasoningEffort::None });
    auto first = call_once(fixture, snapshot->formatting_lane, false, true);
    ASSERT_TRUE(first) << first.error().to_string();
    auto requests = fixture.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(body_of(requests[0])["reasoning"]["effort"], "none");
    EXPECT_EQ(body_of(requests[1])["reasoning"]["effort"], "low");
    EXPECT_FALSE(body_of(requests[2]).contains("reasoning"));
    // Rungs count from zero: none is 0, low is 1 and the missing field is 2.
    EXPECT_EQ(reasoning_rung(snapshot->formatting_lane), 2u);

    // With the rung remembered this adds one request, 3 + 1 = 4. Starting again from none would
    // add three and make 6.
    ASSERT_TRUE(call_once(fixture, snapshot->formatting_lane, false, true));
    ASSERT_EQ(fixture.server.request_count(), 4u); // starts at the accepted rung
    EXPECT_FALSE(body_of(fixture.server.requests()[3]).contains("reasoning"));
}

TEST(ProviderCall, AssistiveNeverSendsReasoning)
{
    LaneFixture fixture;
    fixture.server.set_fallback(Reply::sse({ sse_text_reply("Answer.") }));
    // Both lanes are given High, so the missing field in the first request comes from the call
    // being assistive and not from the lane's settings.
    auto snapshot = fixture.snapshot({ .effort = ReasoningEffort::High });
    ASSERT_TRUE(call_once(fixture, snapshot->assistive_lane, true, true));
    ASSERT_TRUE(call_once(fixture, snapshot->formatting_lane, false, true));
    auto requests = fixture.server.requests();
    EXPECT_FALSE(body_of(requests[0]).contains("reasoning"));
    EXPECT_EQ(body_of(requests[1])["reasoning"]["effort"], "high");
    // On the Responses wire a key lane sends the same key in both headers; the Messages test below
    // expects x-api-key alone.
    EXPECT_EQ(requests[0].header("Authorization"), fmt::format("Bearer {}", test_secret));
    EXPECT_EQ(requests[0].header("x-api-key"), std::string(test_secret));
}

TEST(ProviderCall, TemperatureFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> formatting;
        std::optional<std::string> general;
        std::optional<float> expected;
    };
    // The formatting variable is looked at first. Text that is no number, such as "warm", falls
    // through to the general 0.3, but a blank value ends the search with no temperature. An unset
    // variable also falls through, and a general value that is no number gives none.
    Case const cases[] = {
        { "warm", "0.3", 0.3f },
        { "   ", "0.3", std::nullopt },
        { "0.7", "0.3", 0.7f },
        { std::nullopt, "0.1", 0.1f },
        { std::nullopt, std::nullopt, std::nullopt },
        { std::nullopt, "x", std::nullopt },
    };
    for (auto const& c : cases) {
        // The guards live for one pass of the loop, so each case starts without the values of the
        // one before. The unset cases need a guard too, or a value from the outer environment
        // would decide them.
        ScopedEnv formatting("LLM_FORMATTING_TEMPERATURE", c.formatting);
        ScopedEnv general("LLM_TEMPERATURE", c.general);
        ScopedEnv assistive("LLM_ASSISTIVE_TEMPERATURE", std::nullopt);
        EXPECT_EQ(get_temperature(false), c.expected) << c.formatting.value_or("-") << " / " << c.general.value_or("-");
    }
}

TEST(ProviderCall, AnthropicHeadersBodyAndErrors)
{
    LaneFixture fixture;
    // A temperature is set for the whole test, so its absence from the opus request can only come
    // from the model.
    ScopedEnv temperature("LLM_FORMATTING_TEMPERATURE", "0.2");
    ScopedEnv max_tokens("PALAVO_ANTHROPIC_MAX_TOKENS", std::nullopt);
    // Seven replies serve seven calls: two that succeed, then one for each entry of errors, in the
    // same order.
    fixture.server.enqueue(Reply::json(200, anthropic_reply(" Done. ")));
    fixture.server.enqueue(Reply::json(200, anthropic_reply(" Done. ")));
    fixture.server.enqueue(Reply::json(500, fmt::format("overloaded {}", test_secret)));
    fixture.server.enqueue(Reply::json(200, anthropic_reply("cut", "max_tokens")));
    fixture.server.enqueue(Reply::json(200, R"({"id":"msg_2","content":[]})"));
    fixture.server.enqueue(Reply::json(200, R"({"id":"msg_3","content":[],"stop_reason":"refusal","stop_details":{"type":"refusal"}})"));
    fixture.server.enqueue(Reply::json(200, "not json"));

    auto sonnet = fixture.snapshot({ .wire = WireFamily::AnthropicMessages, .model = "claude-sonnet-4" });
    auto opus = fixture.snapshot({ .wire = WireFamily::AnthropicMessages, .model = "claude-opus-4" });
    auto ok = call_once(fixture, sonnet->formatting_lane, false, false);
    ASSERT_TRUE(ok) << ok.error().to_string();
    // The reply text was " Done. ", so the surrounding blanks are trimmed from the result.
    EXPECT_EQ(ok->text, "Done.");
    EXPECT_FALSE(ok->reasoning);
    ASSERT_TRUE(call_once(fixture, opus->formatting_lane, false, false));
    auto requests = fixture.server.requests();
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("x-api-key"), std::string(test_secret));
    EXPECT_FALSE(requests[0].header("Authorization"));
    // The raw text is compared, which fixes the order of the keys as well as their values. The
    // 8192 is what the call sends while PALAVO_ANTHROPIC_MAX_TOKENS is unset.
    EXPECT_EQ(requests[0].body,
        R"({"model":"claude-sonnet-4","system":"Fix it.","messages":[{"role":"user","content":[{"type":"text","text":"some dictated words"}]}],"max_tokens":8192,"temperature":0.2})");
    EXPECT_FALSE(body_of(requests[1]).contains("temperature")); // the model takes no temperature

    // A reply cut off by max_tokens is an error although it holds the text "cut", and a reply
    // without a stop_reason is described in words. The 500 must use up one reply only: a retry
    // inside the call would take the next one and shift every later expectation.
    std::string const errors[] = {
        "Anthropic HTTP 500 Internal Server Error - overloaded [redacted]",
        "Anthropic response truncated by max_tokens (id: msg_1)",
        "No text content in Anthropic response (id: msg_2, stop_reason: unknown stop reason)",
        R"(Anthropic refusal stop (id: msg_3): {"type":"refusal"})",
        "Failed to parse Anthropic response: response is not a JSON object",
    };
    for (auto const& expected : errors) {
        auto result = call_once(fixture, opus->formatting_lane, false, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), expected);
    }
}

TEST(ProviderCall, OneShotStaleChainResendsOnceUnchained)
{
    LaneFixture fixture;
    // The stored id has to be set before the call, since the call reads it to build its first
    // request.
    state::set_response_id_for_mode(state::AiMode::Formatting, "resp_old");
    fixture.server.enqueue(Reply::json(400, R"({"error":{"code":"previous_response_not_found","message":"gone"}})"));
    fixture.server.enqueue(Reply::json(200, R"({"id":"resp_new","output":[{"type":"message","content":[{"type":"output_text","text":"Fixed."}]}]})"));
    auto snapshot = fixture.snapshot();
    // The capture is shared by the whole program, so it is cleared here to make the count below
    // cover this call alone.
    log_lines().clear();
    auto result = call_once(fixture, snapshot->formatting_lane, false, false);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "Fixed.");
    EXPECT_EQ(log_lines().count("Clearing rejected previous_response_id for Formatting and retrying unchained"), 1u);
    auto requests = fixture.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request carries resp_old and is refused with previous_response_not_found. The id
    // is then dropped, the same words are sent without it, and the id of the second reply,
    // resp_new, becomes the stored one.
    EXPECT_EQ(body_of(requests[0])["previous_response_id"], "resp_old");
    EXPECT_FALSE(body_of(requests[1]).contains("previous_response_id"));
    EXPECT_EQ(state::get_previous_response_id_for_mode(state::AiMode::Formatting), "resp_new");
    state::reset_conversation_for_mode(state::AiMode::Formatting);
}

TEST(ProviderCall, AccountLanes)
{
    LaneFixture fixture;
    // This lane has no usable key, so it depends on the token and the route that FakeAccounts
    // supplies.
    auto snapshot = fixture.snapshot({ .with_key = false, .account = true });
    // No token: the account error names the vendor.
    auto no_token = call_once(fixture, snapshot->formatting_lane, false, true);
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error().to_string(), "OpenAI (Responses) account authentication failed: not signed in");

    // The snapshot stays the same from here on; only the account data changes, and the later calls
    // pick it up.
    fixture.accounts->token = "acct-token-SECRET";
    // The route takes the place of the lane's own endpoint, so the request arrives at
    // /backend/responses and not at /v1/responses, with the route's header added.
    fixture.accounts->route = AccountRoute { fixture.server.url("/backend/responses"), { { "chatgpt-account-id", "a1" } } };
    auto one_shot = call_once(fixture, snapshot->formatting_lane, false, false);
    ASSERT_FALSE(one_shot);
    EXPECT_EQ(one_shot.error().to_string(), "The signed-in Lane Test account accepts only streamed Responses requests");

    fixture.server.enqueue(Reply::sse({ sse_text_reply("Fixed.", "resp_acct") }));
    // Two different ids are in play: resp_keep is stored and resp_acct comes with the reply. The
    // body must not carry the first and the store must not take over the second, so the account
    // call neither reads nor writes the chain.
    state::set_response_id_for_mode(state::AiMode::Formatting, "resp_keep");
    auto streamed = call_once(fixture, snapshot->formatting_lane, false, true);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    auto request = fixture.server.requests().back();
    EXPECT_EQ(request.target, "/backend/responses");
    EXPECT_EQ(request.header("Authorization"), "Bearer acct-token-SECRET");
    EXPECT_FALSE(request.header("x-api-key"));
    EXPECT_EQ(request.header("chatgpt-account-id"), "a1");
    auto body = body_of(request);
    EXPECT_EQ(body["store"], false);
    EXPECT_FALSE(body.contains("previous_response_id"));
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_EQ(state::get_previous_response_id_for_mode(state::AiMode::Formatting), "resp_keep"); // no chain id retained
    // call_once searches for the API key only, so the account token needs a check of its own.
    EXPECT_FALSE(log_lines().mentions("acct-token-SECRET"));
    state::reset_conversation_for_mode(state::AiMode::Formatting);
}

} // namespace
} // namespace palavo::llm
