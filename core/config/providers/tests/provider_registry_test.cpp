/*
 * Checks the provider registry through its public functions, comparing exact ids, endpoints,
 * account names and error texts. Tables of cases cover name parsing and endpoint validation, and
 * smaller tests cover JSON, hosts, capabilities and vendor replies. The registry test builds its
 * custom providers with CustomProvider::create and then compares resolved entries with the
 * combined listing. Each test makes its own data, so they can run in any order.
 */
#include <palavo/llm/provider_registry.h>

#include <gtest/gtest.h>

using namespace palavo::llm;

// Runs every spelling through both from_str and ProviderRef::parse, which have to agree. Whatever
// alias went in, the reference must print the full id.
TEST(ProviderKind, ParsesEveryIdAndAlias)
{
    struct Case {
        char const* text;
        ProviderKind kind;
    };
    Case const cases[] = {
        { "openai-responses", ProviderKind::OpenAiResponses },
        { "  OpenAI  ", ProviderKind::OpenAiResponses },
        { "openai_responses", ProviderKind::OpenAiResponses },
        { "anthropic-messages", ProviderKind::AnthropicMessages },
        { "anthropic", ProviderKind::AnthropicMessages },
        { "anthropic_messages", ProviderKind::AnthropicMessages },
        { "xai-responses", ProviderKind::XaiResponses },
        { "xai", ProviderKind::XaiResponses },
        { "grok", ProviderKind::XaiResponses },
        { "xai_responses", ProviderKind::XaiResponses },
        { "corvane-responses", ProviderKind::CorvaneResponses },
        { "corvane", ProviderKind::CorvaneResponses },
        { "CRVN", ProviderKind::CorvaneResponses },
        { "corvane_responses", ProviderKind::CorvaneResponses },
    };
    for (auto const& c : cases) {
        auto kind = provider_kind::from_str(c.text);
        // ASSERT leaves the test here on failure, so the dereference on the next line is not
        // reached with an error inside.
        ASSERT_TRUE(kind) << c.text;
        EXPECT_EQ(*kind, c.kind) << c.text;
        auto ref = ProviderRef::parse(c.text);
        ASSERT_TRUE(ref) << c.text;
        EXPECT_EQ(ref->as_string(), provider_kind::as_str(c.kind));
    }
    // The message shows the word after trimming and lower-casing, and its list of ids pins the
    // listing order.
    auto bad = provider_kind::from_str(" GPT ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
        "unknown LLM provider 'gpt' (expected 'corvane-responses', 'openai-responses', 'xai-responses', 'anthropic-messages')");
}

TEST(ProviderRef, ParsesCustomReferences)
{
    auto ref = ProviderRef::parse(" custom:My-Proxy ");
    ASSERT_TRUE(ref);
    EXPECT_TRUE(ref->is_custom());
    // The id is stored lower-cased, so the reference prints differently from the text it was read
    // from.
    EXPECT_EQ(ref->custom_id(), "my-proxy");
    EXPECT_EQ(ref->as_string(), "custom:my-proxy");
    EXPECT_TRUE(ProviderRef::parse("CUSTOM:abc"));
    // The first has a prefix in mixed case, which isn't recognised. The next ones hold an id that
    // is empty or not its own slug: "a--b" would become "a-b" and "-a" would become "a". The empty
    // string is no vendor word either.
    for (auto text : { "Custom:My-Proxy", "custom:my proxy", "custom:", "custom:  ", "custom:a--b", "custom:-a", "" })
        EXPECT_FALSE(ProviderRef::parse(text)) << text;
    EXPECT_EQ(ProviderRef::parse("anthropic"), ProviderRef::vendor(ProviderKind::AnthropicMessages));
}

TEST(CustomProvider, CreateValidatesAndNormalises)
{
    // One call shows several steps: the name is trimmed but keeps its case, the brackets and
    // spaces collapse into single hyphens in the id, and the chat path with its trailing slash is
    // replaced by the Responses path.
    auto provider = CustomProvider::create("  My Proxy (EU) ", WireFamily::OpenAiResponses, " http://localhost:8080/v1/chat/completions/ ");
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->id, "my-proxy-eu");
    EXPECT_EQ(provider->name, "My Proxy (EU)");
    EXPECT_EQ(provider->endpoint, "http://localhost:8080/v1/responses");
    EXPECT_EQ(provider->key_account(), "LLM_CUSTOM_MY_PROXY_EU_API_KEY");

    // A Responses address given for the Messages family has its path swapped, not extended.
    auto messages = CustomProvider::create("m", WireFamily::AnthropicMessages, "https://example.com/v1/responses");
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->endpoint, "https://example.com/v1/messages");
    EXPECT_EQ(CustomProvider::create("m", WireFamily::AnthropicMessages, "https://example.com/v1")->endpoint, "https://example.com/v1/messages");

    struct Case {
        char const* name;
        char const* endpoint;
        char const* message;
    };
    // Expected messages contain the normalised endpoint, so "localhost:8080" appears with the path
    // added. The name is checked first, and a name made only of non-ASCII letters has an empty
    // slug. The plain http rows show that a host has to be loopback as a whole, not just begin
    // like one.
    Case const failures[] = {
        { " (!) ", "https://example.com", "provider name must contain a letter or digit" },
        { "żółć", "https://example.com", "provider name must contain a letter or digit" },
        { "p", "localhost:8080", "endpoint 'localhost:8080/v1/responses' needs an http(s) scheme and a host" },
        { "p", "https:///v1", "endpoint 'https:///v1/responses' needs an http(s) scheme and a host" },
        // The endpoint receives the API key: plain http only on loopback.
        { "p", "http://example.com/v1", "endpoint 'http://example.com/v1/responses' must use https; plain http is accepted only for a loopback host" },
        { "p", "http://localhost@evil.example/v1",
            "endpoint 'http://localhost@evil.example/v1/responses' must use https; plain http is accepted only for a loopback host" },
        { "p", "http://127.0.0.1.evil.example/v1",
            "endpoint 'http://127.0.0.1.evil.example/v1/responses' must use https; plain http is accepted only for a loopback host" },
    };
    for (auto const& c : failures) {
        auto result = CustomProvider::create(c.name, WireFamily::OpenAiResponses, c.endpoint);
        ASSERT_FALSE(result) << c.endpoint;
        EXPECT_EQ(result.error().message(), c.message);
    }
    // Loopback spellings that may use plain http: any 127.x.x.x address, the bracketed IPv6 form
    // and localhost in any case, with or without a port.
    for (auto endpoint : { "http://127.0.0.1:11434", "http://[::1]:8080/v1", "http://LOCALHOST/v1", "http://127.1.2.3" })
        EXPECT_TRUE(CustomProvider::create("p", WireFamily::OpenAiResponses, endpoint)) << endpoint;
}

TEST(CustomProvider, JsonForms)
{
    CustomProvider provider { "my-proxy", "My Proxy", WireFamily::AnthropicMessages, "https://x.example/v1/messages" };
    auto text = to_json_text(provider);
    // Compares the whole text, so the order of the keys and the absence of spaces are part of the
    // stored format.
    EXPECT_EQ(text, R"({"id":"my-proxy","name":"My Proxy","wire":"messages","endpoint":"https://x.example/v1/messages"})");
    EXPECT_EQ(custom_provider_from_json_text(text), provider);
    // The array form carries the same fields by position and must load to an equal provider.
    EXPECT_EQ(custom_provider_from_json_text(R"(["my-proxy","My Proxy","messages","https://x.example/v1/messages"])"), provider);
    // An unknown key is ignored, and the endpoint "e" loads because reading doesn't apply the
    // checks of create.
    EXPECT_EQ(custom_provider_from_json_text(R"({"id":"a","name":"A","wire":"responses","endpoint":"e","extra":1})")->id, "a");
    EXPECT_EQ(custom_provider_from_json_text(R"({"id":"a","name":"A","wire":"responses"})").error().message(), "missing field `endpoint`");
    // The remaining cases fail for an unknown wire word, a number where a string is needed, and a
    // fifth array element.
    EXPECT_FALSE(custom_provider_from_json_text(R"({"id":"a","name":"A","wire":"chat","endpoint":"e"})"));
    EXPECT_FALSE(custom_provider_from_json_text(R"({"id":1,"name":"A","wire":"responses","endpoint":"e"})"));
    EXPECT_FALSE(custom_provider_from_json_text(R"(["a","A","responses","e","x"])"));
}

// Uses one provider of each wire family after the vendors, so positions 0 to 3 are vendors and 4
// and 5 are custom, in the order given.
TEST(ProviderRegistry, AllAndResolve)
{
    auto first = *CustomProvider::create("One", WireFamily::OpenAiResponses, "https://one.example");
    auto second = *CustomProvider::create("Two", WireFamily::AnthropicMessages, "https://two.example");
    ProviderRegistry registry({ first, second });
    auto all = registry.all();
    // Stops the test if the size is wrong, because the lines below index up to 5.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].provider, ProviderRef::vendor(ProviderKind::CorvaneResponses));
    EXPECT_EQ(all[1].provider, ProviderRef::vendor(ProviderKind::OpenAiResponses));
    EXPECT_EQ(all[2].provider, ProviderRef::vendor(ProviderKind::XaiResponses));
    EXPECT_EQ(all[3].provider, ProviderRef::vendor(ProviderKind::AnthropicMessages));
    EXPECT_EQ(all[4].provider, ProviderRef::custom("one"));
    EXPECT_EQ(all[5].provider, ProviderRef::custom("two"));
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Vendors need a key and custom providers don't.
        EXPECT_EQ(all[i].key_required, i < 4);
        // Position 0 is Corvane, the one vendor without an account provider, so the range starts
        // at 1.
        EXPECT_EQ(all[i].account_provider.has_value(), i >= 1 && i <= 3);
        // Holds for any model name: the vendors' vision flag doesn't depend on the model, and
        // custom providers always report true.
        EXPECT_TRUE(all[i].supports_vision("any"));
        if (i < 4) {
            EXPECT_TRUE(all[i].endpoint.starts_with("https://")) << all[i].endpoint;
        }
    }
    EXPECT_EQ(all[5].api_key_account, "LLM_CUSTOM_TWO_API_KEY");
    EXPECT_EQ(all[5].wire, WireFamily::AnthropicMessages);
    EXPECT_EQ(all[3].api_key_account, "LLM_ANTHROPIC_API_KEY");

    // Resolving a reference must give a value equal to the listed entry in every field, not just
    // the same id.
    EXPECT_EQ(registry.resolve(*ProviderRef::parse("custom:two")), all[5]);
    EXPECT_FALSE(registry.resolve(ProviderRef::custom("three")));
    EXPECT_EQ(registry.resolve(ProviderRef::vendor(ProviderKind::XaiResponses))->display_name, "xAI (Grok)");

    EXPECT_EQ(registry.resolve_text(" grok ")->provider, ProviderRef::vendor(ProviderKind::XaiResponses));
    // The capital letter is folded before the lookup, so this finds the provider whose id is
    // "two".
    EXPECT_EQ(registry.resolve_text("custom:Two"), all[5]);
    EXPECT_EQ(registry.resolve_text("custom:three").error().message(), "unknown provider 'three'");
    // "a b" can't be a valid id, yet it gets the same kind of error as the absent "three", while a
    // word without the prefix gets the vendor message with the list of ids.
    EXPECT_EQ(registry.resolve_text("custom:a b").error().message(), "unknown provider 'a b'");
    EXPECT_EQ(registry.resolve_text("gpt").error().message(),
        "unknown LLM provider 'gpt' (expected 'corvane-responses', 'openai-responses', 'xai-responses', 'anthropic-messages')");
}

// Host matching ignores case and includes the extra Corvane host. The flag of default_model
// chooses between the assistive model, for true, and the formatting model.
TEST(ProviderKind, HostsAndModels)
{
    EXPECT_EQ(provider_kind::host(ProviderKind::OpenAiResponses), "api.openai.com");
    EXPECT_TRUE(provider_kind::matches_host(ProviderKind::OpenAiResponses, "API.OpenAI.com"));
    EXPECT_TRUE(provider_kind::matches_host(ProviderKind::CorvaneResponses, "gateway.corvane.ai"));
    EXPECT_FALSE(provider_kind::matches_host(ProviderKind::XaiResponses, "api.openai.com"));
    EXPECT_EQ(provider_kind::default_model(ProviderKind::AnthropicMessages, true), "claude-opus-5");
    EXPECT_EQ(provider_kind::default_model(ProviderKind::AnthropicMessages, false), "claude-sonnet-5");
}

TEST(ProviderHelpers, SlugHostAndAccounts)
{
    EXPECT_EQ(slug("  My Proxy (EU) "), "my-proxy-eu");
    // Each accented letter is several non-ASCII bytes, and a whole run of them, with the space,
    // yields one hyphen. The last letter leaves none, since nothing follows it.
    EXPECT_EQ(slug("Zażółć gęślą"), "za-g-l");
    EXPECT_EQ(slug("--a__b--"), "a-b");
    EXPECT_EQ(endpoint_host("https://api.example.com:443/v1?x"), "api.example.com");
    EXPECT_EQ(endpoint_host("example.com/v1"), "example.com");
    // An empty host is what lets CustomProvider::create refuse such an address.
    EXPECT_EQ(endpoint_host("https:///v1"), "");
    EXPECT_EQ(custom_key_account("my-proxy-eu"), "LLM_CUSTOM_MY_PROXY_EU_API_KEY");
    EXPECT_TRUE(is_custom_key_account("LLM_CUSTOM_X_API_KEY"));
    // Prefix and suffix are both there but no id stands between them, so this isn't a custom
    // account.
    EXPECT_FALSE(is_custom_key_account("LLM_CUSTOM__API_KEY"));
    EXPECT_FALSE(is_custom_key_account("LLM_OPENAI_API_KEY"));
}

TEST(ProviderHelpers, CapabilitiesReasoningAndRejections)
{
    auto sonnet = capability_policy(ProviderKind::AnthropicMessages, "Claude-SONNET-5");
    EXPECT_EQ(sonnet, (CapabilityPolicy { true, true, true, true }));
    // The assistive Anthropic model has no "sonnet" in its name, so temperature is off for it.
    auto opus = capability_policy(ProviderKind::AnthropicMessages, provider_kind::default_model(ProviderKind::AnthropicMessages, true));
    EXPECT_FALSE(opus.temperature);
    EXPECT_EQ(capability_policy(ProviderKind::XaiResponses, "x"), (CapabilityPolicy { true, false, false, true }));

    // Covers both sides of the rule: a bad request at the start of the text or as an SSE error
    // inside it counts only when reasoning is mentioned, and a mention under status 500 doesn't
    // count.
    EXPECT_TRUE(is_reasoning_param_rejection("HTTP 400: Unsupported parameter: reasoning.effort"));
    EXPECT_TRUE(is_reasoning_param_rejection("stream failed: SSE error bad_request: Reasoning not supported"));
    EXPECT_FALSE(is_reasoning_param_rejection("HTTP 500: Unsupported parameter: reasoning.effort"));
    EXPECT_FALSE(is_reasoning_param_rejection("HTTP 400: Unsupported parameter: temperature"));

    // "OFF" is an extra input word for None; the others are matched against the word list, trimmed
    // and without regard to case.
    EXPECT_EQ(reasoning_effort::parse("OFF"), ReasoningEffort::None);
    EXPECT_EQ(reasoning_effort::parse(" XHigh "), ReasoningEffort::XHigh);
    EXPECT_FALSE(reasoning_effort::parse("max"));
    EXPECT_EQ(reasoning_effort::as_str(ReasoningEffort::Minimal), "minimal");

    EXPECT_EQ(wire_family::parse(" Anthropic-Messages "), WireFamily::AnthropicMessages);
    // "chat" names an endpoint path that normalising replaces, but it is not a wire family.
    EXPECT_FALSE(wire_family::parse("chat"));
}

TEST(ProviderHelpers, VendorReplies)
{
    // Of four elements two survive: the blank id and the numeric id are skipped. The first id is
    // trimmed, and the last has no display name, which is allowed.
    auto models = anthropic_models_from_response(
        R"({"data":[{"id":" claude-x ","display_name":"Claude X"},{"id":""},{"id":3},{"id":"b"}]})");
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0], (ListedModel { "claude-x", "Claude X" }));
    EXPECT_EQ(models[1], (ListedModel { "b", std::nullopt }));
    // The Corvane reader leaves the display name empty even when the reply has one.
    EXPECT_EQ(corvane_models_from_response(R"({"data":[{"id":"w","display_name":"W"}]})")[0].display_name, std::nullopt);
    // "data" must be an array. An object there, or text that isn't JSON, gives an empty list and
    // no exception.
    EXPECT_TRUE(corvane_models_from_response(R"({"data":{}})").empty());
    EXPECT_TRUE(corvane_models_from_response("not json").empty());
    // Pins the exact text, with keys sorted at both levels: "content" comes before "role" although
    // the code writes them the other way round.
    EXPECT_EQ(anthropic_liveness_probe_body("m"), R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"m"})");
}

// Corvane has an empty entry in the table, which has to arrive as nullopt and not as an empty
// name.
TEST(ProviderKind, TokenAccountsOfTheKindsWithSignIn)
{
    EXPECT_EQ(provider_kind::token_account(ProviderKind::OpenAiResponses), "LLM_OPENAI_ACCOUNT_TOKENS");
    EXPECT_EQ(provider_kind::token_account(ProviderKind::AnthropicMessages), "LLM_ANTHROPIC_ACCOUNT_TOKENS");
    EXPECT_EQ(provider_kind::token_account(ProviderKind::XaiResponses), "LLM_XAI_ACCOUNT_TOKENS");
    EXPECT_EQ(provider_kind::token_account(ProviderKind::CorvaneResponses), std::nullopt);
}
