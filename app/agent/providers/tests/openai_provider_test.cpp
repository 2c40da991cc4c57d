/*
 * Runs the OpenAI Responses provider against the fixture's scripted server and checks the requests
 * it records, the events and the log. Much of it concerns state that lasts from one turn to the
 * next. The provider keeps the id of the last completed response and, where chaining is on, sends
 * only what is new; otherwise it replays the whole history. Refused reasoning efforts are
 * remembered for the whole process, so the tests that read that memory run again in a process of
 * their own. Replies are served in the order they were queued, and request indexes count all the
 * requests of one fixture.
 */
#include "provider_fixture.h"

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::agent;
using namespace palavo::agent::providers;
using namespace palavo::agent::providers::testing;
using nlohmann::json;
using nlohmann::ordered_json;
namespace ev = palavo::agent::agent_event;
namespace pt = palavo::testing;
using pt::Reply;
using E = llm::ReasoningEffort;

namespace {

json input_text(std::string text) { return { { "type", "input_text" }, { "text", text } }; }
json message(std::string role, json content) { return { { "type", "message" }, { "role", role }, { "content", content } }; }
// Uses at(), so an index with no recorded request throws and fails the test instead of reading
// past the end. The parsed json sorts its members; tests of member order parse the body as
// ordered_json instead.
json request(ProviderFixture& f, std::size_t index) { return json::parse(f.server.requests().at(index).body); }

StreamOptions prompt_options()
{
    StreamOptions options;
    options.instructions = "System prompt.";
    return options;
}

Message assistant(std::string text) { return Message::create(Role::Assistant, { ContentBlock::text(std::move(text)) }); }

// The refusal memory lives as long as the process: a test that reads it runs
// again in a fresh one, and here only checks that run passed.
bool ran_in_fresh_process()
{
    // An empty status means this already is the fresh process, so the caller goes on with the test
    // body. Otherwise the status is the exit code of the second run.
    auto status = pt::rerun_in_fresh_process();
    if (!status)
        return false;
    EXPECT_EQ(*status, 0);
    // Returned even after a nonzero exit code: the check above has recorded the failure, and the
    // caller must skip its body here in either case.
    return true;
}

} // namespace

TEST(OpenAiProvider, ChainedTurnSendsOnlyTheNewUserSideWithADeveloperMessage)
{
    ProviderFixture f;
    auto provider = f.openai({});
    EXPECT_TRUE(provider->chaining());
    // Both replies are queued up front and served in order, the first turn taking resp_1 and the
    // second resp_2.
    f.server.enqueue(Reply::sse({ responses_reply("A", "resp_1") }));
    f.server.enqueue(Reply::sse({ responses_reply("B", "resp_2") }));
    std::vector<Message> history = { user("a") };
    auto first = turn(*provider, history, {}, prompt_options());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->back(), AgentEvent(ev::ResponseDone { "resp_1", true }));
    EXPECT_EQ(run(provider->response_chain_id()), "resp_1");

    // The history holds the complete conversation, as a caller would keep it. Picking out the new
    // part is the provider's work: of a, A and b, only b follows the last answer.
    history.push_back(assistant("A"));
    history.push_back(user("b"));
    ASSERT_TRUE(turn(*provider, history, {}, prompt_options()));
    auto const one = ordered_json::parse(f.server.requests().at(0).body);
    EXPECT_EQ(one, ordered_json::parse(R"({"model":"claude-test","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"a"}]}],"instructions":"System prompt.","store":true,"stream":true})"))
        << "members in order, omitted members absent: " << one.dump();
    // With a previous response to build on, the prompt moves from the instructions member to a
    // developer message placed ahead of the new user text. The id is the one that the first reply
    // ended with.
    auto const two = request(f, 1);
    EXPECT_EQ(two["previous_response_id"], "resp_1");
    EXPECT_FALSE(two.contains("instructions"));
    EXPECT_EQ(two["store"], true);
    EXPECT_EQ(two["input"], json::array({ message("developer", json::array({ input_text("System prompt.") })),
                                message("user", json::array({ input_text("b") })) }));
    EXPECT_EQ(run(provider->response_chain_id()), "resp_2");
}

TEST(OpenAiProvider, UncleanEndResetsTheChainAndTheNextTurnReplays)
{
    ProviderFixture f;
    auto provider = f.openai({ .model = "gpt-4o" });
    f.server.enqueue(Reply::sse({ responses_reply("A", "resp_1") }));
    // A single delta and then the end of the body, with no completing event. The response has no
    // usable id, so the provider can't chain to it.
    f.server.enqueue(Reply::sse({ sse({ { { "type", "response.output_text.delta" }, { "delta", "cut" } } }) }));
    f.server.enqueue(Reply::sse({ responses_reply("C", "resp_3") }));
    std::vector<Message> history = { user("a") };
    ASSERT_TRUE(turn(*provider, history, {}, prompt_options()));
    history.push_back(assistant("A"));
    history.push_back(user("b"));
    log_lines().clear();
    auto second = turn(*provider, history, {}, prompt_options()).value();
    EXPECT_EQ(second.back(), AgentEvent(ev::ResponseDone { std::nullopt, false }));
    // The id of the first response, resp_1, is dropped too: the next turn doesn't go back to an
    // older link but starts without any.
    EXPECT_EQ(run(provider->response_chain_id()), std::nullopt);
    EXPECT_EQ(log_lines().count("Agent provider chain reset after dirty terminal (provider=openai-responses); next turn will full-replay"), 1u);
    history.push_back(user("c"));
    ASSERT_TRUE(turn(*provider, history, {}, prompt_options()));
    auto const third = request(f, 2);
    EXPECT_FALSE(third.contains("previous_response_id"));
    EXPECT_EQ(third["instructions"], "System prompt.");
    // The four are a, A, b and c. The cut-off answer was not added to the history, so two user
    // messages stand next to each other at the end.
    EXPECT_EQ(third["input"].size(), 4u) << "full replay";
    EXPECT_EQ(third["input"][1], message("assistant", json::array({ { { "type", "output_text" }, { "text", "A" } } })));
}

TEST(OpenAiProvider, ChainingSwitchFreshChainAndRestore)
{
    struct Row {
        std::optional<std::string> value;
        bool on;
    };
    // Only "off", "0", "no" and "false" switch chaining off, whatever their case and outer blanks.
    // Any other row, including an unset variable, an empty one and "maybe", leaves it on.
    for (auto const& row : std::vector<Row> { { std::nullopt, true }, { " Off ", false }, { "0", false }, { "NO", false },
             { "false", false }, { "maybe", true }, { " YES ", true }, { "1", true }, { "", true } }) {
        pt::ScopedEnv env("PALAVO_AGENT_USE_PREVIOUS_RESPONSE_ID", row.value);
        EXPECT_EQ(previous_response_chaining_from_env(), row.on) << row.value.value_or("<unset>");
    }

    ProviderFixture f;
    {
        // Stays in force for the building of the provider and both turns, and ends with the block,
        // so the provider built after it chains again.
        pt::ScopedEnv off("PALAVO_AGENT_USE_PREVIOUS_RESPONSE_ID", " Off ");
        auto unchained = f.openai({});
        EXPECT_FALSE(unchained->chaining());
        f.server.enqueue(Reply::sse({ responses_reply("A", "resp_1") }));
        f.server.enqueue(Reply::sse({ responses_reply("B", "resp_2") }));
        ASSERT_TRUE(turn(*unchained, { user("a") }, {}, prompt_options()));
        ASSERT_TRUE(turn(*unchained, { user("a"), assistant("A"), user("b") }, {}, prompt_options()));
        EXPECT_FALSE(request(f, 1).contains("previous_response_id"));
        // With chaining off on this route the store member is left out altogether, not sent as
        // false.
        EXPECT_FALSE(request(f, 1).contains("store"));
        EXPECT_EQ(request(f, 1)["instructions"], "System prompt.");
    }

    auto provider = f.openai({});
    log_lines().clear();
    // Restoring the id that is already held changes nothing, so two calls give one log line. That
    // line says only that an id is present and doesn't print it.
    run(provider->restore_response_chain("resp_9"));
    run(provider->restore_response_chain("resp_9"));
    EXPECT_EQ(log_lines().count("Agent provider chain restored after user stop (provider=openai-responses, previous_response_id=present)"), 1u);
    f.server.enqueue(Reply::sse({ responses_reply("A", "resp_10") }));
    auto fresh = prompt_options();
    // Asks for the restored resp_9 to be forgotten before the request is built. The chain isn't
    // switched off by this: the reply's resp_10 is stored as the new link.
    fresh.fresh_chain = true;
    ASSERT_TRUE(turn(*provider, { user("a") }, {}, fresh));
    // Index 2, because the two requests of the unchained provider above went to the same server.
    EXPECT_FALSE(request(f, 2).contains("previous_response_id"));
    EXPECT_EQ(log_lines().count("Agent provider chain reset requested (provider=openai-responses); clearing stored previous_response_id before request"), 1u);
    EXPECT_EQ(run(provider->response_chain_id()), "resp_10");
}

TEST(OpenAiProvider, CodexRouteUsesTheAccountTokenRouteAndNoChain)
{
    ProviderFixture f;
    f.accounts->token = "tok-account-123";
    // The account supplies its own URL and extra headers, and both must appear in the recorded
    // requests in place of the usual endpoint.
    f.accounts->route = llm::AccountRoute { f.server.url("/codex/responses"), { { "originator", "palavo" } } };
    auto provider = f.openai({ .model = "gpt-5-codex", .account = true });
    auto options = prompt_options();
    // These two are set to prove that the account route leaves them out; the API key route sends
    // them.
    options.max_output_tokens = 100;
    options.temperature = 0.5f;
    f.server.enqueue(Reply::sse({ responses_reply("A", "resp_1") }));
    f.server.enqueue(Reply::sse({ responses_reply("B", "resp_2") }));
    ASSERT_TRUE(turn(*provider, { user("a") }, {}, options));
    ASSERT_TRUE(turn(*provider, { user("a"), assistant("A"), user("b") }, {}, options));
    for (std::size_t i = 0; i < 2; ++i) {
        auto const recorded = f.server.requests().at(i);
        EXPECT_EQ(recorded.target, "/codex/responses");
        EXPECT_EQ(recorded.header("Authorization"), "Bearer tok-account-123");
        EXPECT_FALSE(recorded.header("x-api-key")) << "bearer only";
        EXPECT_EQ(recorded.header("originator"), "palavo");
        auto body = json::parse(recorded.body);
        EXPECT_FALSE(body.contains("previous_response_id"));
        EXPECT_FALSE(body.contains("max_output_tokens"));
        EXPECT_FALSE(body.contains("temperature"));
        // Here store is sent as an explicit false, and no response id is used, so the second
        // request carries all three messages of the history.
        EXPECT_EQ(body["store"], false);
        EXPECT_EQ(body["instructions"], "System prompt.");
        EXPECT_EQ(body["reasoning"], (json { { "summary", "auto" } }));
    }
    EXPECT_EQ(request(f, 1)["input"].size(), 3u);

    // The same provider is used again, so the token must be asked for on each turn. Without one
    // the turn returns a failed result, and the request count stays at 2.
    f.accounts->token.reset();
    auto failed = turn(*provider, { user("a") });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "OpenAI (Responses) account authentication failed: not signed in");
    EXPECT_EQ(f.server.request_count(), 2u);
}

TEST(OpenAiProvider, KeyRouteSendsTokenLimitAndTemperature)
{
    ProviderFixture f;
    auto provider = f.openai({ .model = "gpt-4o" });
    auto options = prompt_options();
    options.max_output_tokens = 100;
    options.temperature = 0.2f;
    // The model in the options takes precedence over the gpt-4o that the provider was set up with.
    options.model = "gpt-4.1";
    f.server.enqueue(Reply::sse({ responses_reply("A", "resp_1") }));
    ASSERT_TRUE(turn(*provider, { user("a") }, {}, options));
    auto const recorded = f.server.requests().at(0);
    EXPECT_EQ(recorded.header("Authorization"), "Bearer " + std::string(test_key));
    auto body = ordered_json::parse(recorded.body);
    EXPECT_EQ(body["model"], "gpt-4.1");
    EXPECT_EQ(body["max_output_tokens"], 100);
    EXPECT_EQ(body["temperature"].dump(), "0.2");
    EXPECT_FALSE(body.contains("reasoning"));
    // Collected from an ordered_json, so this list is the order in which the members were written.
    // It also catches any member that shouldn't be there.
    std::vector<std::string> keys;
    for (auto const& [key, value] : body.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "model", "input", "instructions", "max_output_tokens", "temperature", "store", "stream" }));
}

TEST(OpenAiProvider, ReasoningRequestTable)
{
    struct Row {
        char const* model;
        std::optional<E> effort;
        std::optional<OpenAiReasoningRequest> expected;
    };
    using R = OpenAiReasoningRequest;
    // No value in the last column means that the request has no reasoning member. Models outside
    // the reasoning families get an effort only when one is set, and then without a summary. The
    // o-series rows show efforts being moved to a neighbour: XHigh becomes "high" for o3 and
    // Minimal becomes "low" for o4-mini, while gpt-5 keeps both names. None is sent as "none",
    // without a summary even for o1.
    std::vector<Row> const rows = {
        { "gpt-5", std::nullopt, R { std::nullopt, "auto" } },
        { " GPT-5-mini ", std::nullopt, R { std::nullopt, "auto" } },
        { "gpt-4o", std::nullopt, std::nullopt },
        { "o3", E::XHigh, R { "high", "auto" } },
        { "o4-mini", E::Minimal, R { "low", "auto" } },
        { "gpt-5", E::Minimal, R { "minimal", "auto" } },
        { "gpt-5", E::XHigh, R { "xhigh", "auto" } },
        { "gpt-4o", E::Low, R { "low", std::nullopt } },
        { "gpt-4o", E::None, R { "none", std::nullopt } },
        { "o1", E::None, R { "none", std::nullopt } },
    };
    for (auto const& row : rows)
        EXPECT_EQ(reasoning_request(row.model, row.effort), row.expected) << row.model;
    // Endpoint, model and effort are joined by line breaks, so a refusal counts only for that
    // exact combination.
    EXPECT_EQ(refusal_key("https://h/v1/responses", "m", E::XHigh), "https://h/v1/responses\nm\nxhigh");
    // A blank media type falls back to image/png, and the next row shows a given one being
    // trimmed.
    EXPECT_EQ(to_data_uri({ 'a', 'b' }, " "), "data:image/png;base64,YWI=");
    EXPECT_EQ(to_data_uri({ 'a' }, " image/gif "), "data:image/gif;base64,YQ==");
}

TEST(OpenAiProvider, RefusedEffortIsRetriedOnceAndRemembered)
{
    if (ran_in_fresh_process())
        return;
    ProviderFixture f;
    auto provider = f.openai({ .model = "gpt-5-test", .effort = E::Low });
    // The 400 and the first good reply are both used up by the first turn: the provider asks again
    // by itself, and the caller sees no error among its events.
    f.server.enqueue(Reply::json(400, R"({"error":{"message":"Unsupported value: 'reasoning.effort' does not support 'low'","type":"invalid_request_error"}})"));
    f.server.enqueue(Reply::sse({ responses_reply("A", "resp_1") }));
    f.server.enqueue(Reply::sse({ responses_reply("B", "resp_2") }));
    auto first = turn(*provider, { user("a") });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<AgentEvent> { ev::TextDelta { "A" }, ev::ResponseDone { "resp_1", true } }));
    ASSERT_EQ(f.server.request_count(), 2u);
    EXPECT_EQ(request(f, 0)["reasoning"], (json { { "effort", "low" }, { "summary", "auto" } }));
    // Only the effort is taken out. The summary stays, so the second request is what this model
    // gets with no effort set.
    EXPECT_EQ(request(f, 1)["reasoning"], (json { { "summary", "auto" } }));
    EXPECT_TRUE(refusal_remembered(refusal_key(f.server.url("/v1/responses"), "gpt-5-test", E::Low)));
    // The refusal is looked up before the request is built, so this turn costs one request and not
    // two.
    ASSERT_TRUE(turn(*provider, { user("a"), Message::create(Role::Assistant, { ContentBlock::text("A") }), user("b") }));
    EXPECT_EQ(f.server.request_count(), 3u);
    EXPECT_EQ(request(f, 2)["reasoning"], (json { { "summary", "auto" } })) << "the next turn asks without the effort at once";
    // One line over both turns, because the second one had nothing to retry.
    EXPECT_EQ(log_lines().count("Agent provider refused its reasoning effort; asking again with the model default"), 1u);
}

TEST(OpenAiProvider, RejectionAfterTheFirstEventIsPassedOn)
{
    if (ran_in_fresh_process())
        return;
    ProviderFixture f;
    auto provider = f.openai({ .model = "gpt-5-test", .effort = E::High });
    // The error speaks of the reasoning effort just like a refusal that is retried, but a delta
    // has gone out before it. Asking again now could repeat text the receiver already has, so the
    // error is passed on and nothing is remembered.
    f.server.enqueue(Reply::sse({ sse({ { { "type", "response.output_text.delta" }, { "delta", "x" } } })
        + "event: error\ndata: {\"error\":{\"code\":\"bad_request\",\"message\":\"reasoning effort unsupported\"}}\n\n" }));
    auto events = turn(*provider, { user("a") });
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->front(), AgentEvent(ev::TextDelta { "x" }));
    EXPECT_TRUE(std::holds_alternative<ev::Error>(events->back()));
    EXPECT_EQ(f.server.request_count(), 1u);
    EXPECT_FALSE(refusal_remembered(refusal_key(f.server.url("/v1/responses"), "gpt-5-test", E::High)));
}

TEST(OpenAiProvider, ToolResultsAndImagesAsInputItems)
{
    ProviderFixture f;
    auto provider = f.openai({ .model = "gpt-4o" });
    auto asset = f.assets->save_inline_image(std::vector<std::uint8_t> { 5, 6 }, "image/webp").value();
    // Covers the forms a tool result can take: a failed one with text, one mixing text with
    // inline, stored and byte-less images, and one without content. The first message adds an
    // inline image whose empty media type becomes image/png.
    std::vector<Message> history = {
        Message::create(Role::User, { ContentBlock::text("look"), ContentBlock::image({ 'p' }, ""), ContentBlock::image({}, "image/png") }),
        Message::create(Role::Assistant, { ContentBlock::text("calling"), ContentBlock::tool_use("c1", "shot", R"({"b":1,"a":2})"),
                                             ContentBlock::tool_use("c2", "read", "{}") }),
        Message::create(Role::User, { ContentBlock::tool_result("c1", { ContentBlock::text(" boom \n") }, true),
                                        ContentBlock::tool_result("c2", { ContentBlock::text(" seen "), ContentBlock::image({ 'q' }, "image/jpeg"),
                                                                              ContentBlock::image_asset(asset), ContentBlock::image({}, "image/png") },
                                            false),
                                        ContentBlock::tool_result("c3", {}, false) }),
    };
    std::vector<ToolDefinition> tools = { { "shot", "Takes a screenshot.", R"j({"type":"object","properties":{"to":{"type":"string","pattern":"^(?!x)"}}})j" } };
    f.server.enqueue(Reply::sse({ responses_reply("done", "resp_1") }));
    log_lines().clear();
    ASSERT_TRUE(turn(*provider, history, tools));
    // A byte-less image (restored from history) is left out of each form, with a warning.
    EXPECT_EQ(log_lines().count("Skipping image content block with no bytes (likely restored from history)"), 1u);
    // The byte-less image in result c2 is met twice, once for the JSON text of the output and once
    // for the images sent along with it, hence two different warnings.
    EXPECT_EQ(log_lines().count("Skipping tool_result image reference with no bytes (likely restored from history)"), 1u);
    EXPECT_EQ(log_lines().count("Skipping tool_result image content block with no bytes (likely restored from history)"), 1u);
    auto body = request(f, 0);
    auto const asset_uri = to_data_uri({ 5, 6 }, "image/webp");
    // The output text keeps the parts' member order.
    ordered_json const reference = { { "type", "image_reference" }, { "media_type", "image/jpeg" }, { "size_bytes", 1 }, { "data_omitted", true } };
    ordered_json const asset_part = { { "type", "image_asset" }, { "asset_id", asset.asset_id }, { "media_type", "image/webp" }, { "size_bytes", 2 },
        { "path", asset.path.string() } };
    // The order matters: the calls come before the assistant's text, and the images of c2 follow
    // its output as a separate user message ahead of c3. Output is always a string. Plain results
    // give trimmed text, with "ERROR: " in front for a failed tool, and the mixed result gives a
    // dumped JSON object. Since that object is compared as text, its member order counts.
    json const expected = json::array({
        message("user", json::array({ input_text("look"), { { "type", "input_image" }, { "image_url", "data:image/png;base64,cA==" } } })),
        { { "type", "function_call" }, { "call_id", "c1" }, { "name", "shot" }, { "arguments", R"({"b":1,"a":2})" } },
        { { "type", "function_call" }, { "call_id", "c2" }, { "name", "read" }, { "arguments", "{}" } },
        message("assistant", json::array({ { { "type", "output_text" }, { "text", "calling" } } })),
        { { "type", "function_call_output" }, { "call_id", "c1" }, { "output", "ERROR: boom" } },
        { { "type", "function_call_output" }, { "call_id", "c2" },
            { "output", ordered_json { { "is_error", false }, { "content", ordered_json::array({ ordered_json { { "type", "text" }, { "text", "seen" } }, reference, asset_part }) } }.dump() } },
        message("user", json::array({ { { "type", "input_image" }, { "image_url", "data:image/jpeg;base64,cQ==" } }, { { "type", "input_image" }, { "image_url", asset_uri } } })),
        { { "type", "function_call_output" }, { "call_id", "c3" }, { "output", "Tool executed successfully" } },
    });
    EXPECT_EQ(body["input"], expected) << body["input"].dump(2);
    // The pattern uses a lookahead and is removed from the schema that is sent. The next check
    // shows that this is done on a copy: the caller's definition still has it.
    EXPECT_EQ(body["tools"], json::parse(R"j([{"type":"function","name":"shot","description":"Takes a screenshot.","parameters":{"type":"object","properties":{"to":{"type":"string"}}}}])j"));
    EXPECT_EQ(tools[0].input_schema, R"j({"type":"object","properties":{"to":{"type":"string","pattern":"^(?!x)"}}})j");

    auto missing = asset;
    missing.path = f.temp.path() / "assets" / "inline_gone.png";
    auto failed = turn(*provider, { Message::create(Role::User, { ContentBlock::image_asset(missing) }) });
    EXPECT_FALSE(failed);
    // Still the one request from the turn above, because reading the image fails before anything
    // is sent.
    EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(OpenAiProvider, AccountRouteModelErrorsAreReworded)
{
    std::string const body = R"({"error":{"code":"model_not_found","message":"The requested model does not exist."}})";
    {
        ProviderFixture f;
        f.accounts->token = "tok";
        auto provider = f.openai({ .model = "gpt-x", .account = true });
        // Both routes get this same 404 body, so a difference in the messages can come only from
        // the route.
        f.server.enqueue(Reply::json(404, body));
        auto events = turn(*provider, { user("a") }).value();
        ASSERT_FALSE(events.empty());
        auto const* failure = std::get_if<ev::Error>(&events[0]);
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->message.starts_with("Model gpt-x is not available on the signed-in account route (HTTP 404). Agent SSE HTTP 404 "))
            << failure->message;
    }
    {
        ProviderFixture f;
        auto provider = f.openai({ .model = "gpt-x" });
        f.server.enqueue(Reply::json(404, body));
        auto events = turn(*provider, { user("a") }).value();
        auto const* failure = std::get_if<ev::Error>(&events.at(0));
        ASSERT_TRUE(failure);
        // With an API key the server's error is passed on as it is, without the sentence about the
        // signed-in account.
        EXPECT_TRUE(failure->message.starts_with("Agent SSE HTTP 404 ")) << failure->message;
    }
    struct Row {
        char const* message;
        bool reworded;
    };
    // A 404 alone isn't enough, and neither is the word "model": the text must say that the model
    // is unknown or out of reach. The row with no route and the overloaded one come back
    // unchanged.
    for (auto const& row : std::vector<Row> { { "Agent SSE HTTP 404 Not Found: model_not_found", true },
             { "Agent SSE HTTP 400 Bad Request: The model x does not exist", true },
             { "You do not have access to model o3", true }, { "Agent SSE HTTP 404 Not Found: no route", false },
             { "model overloaded", false } })
        EXPECT_EQ(account_model_error("m", row.message) != row.message, row.reworded) << row.message;
    // The original message is kept whole behind the new sentence, so the server's own wording is
    // not lost.
    EXPECT_EQ(account_model_error("m", "Agent SSE HTTP 404 Not Found: model_not_found"),
        "Model m is not available on the signed-in account route (HTTP 404). Agent SSE HTTP 404 Not Found: model_not_found");
}
