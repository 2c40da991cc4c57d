/*
 * Sets up the environment and a temp directory, builds one base snapshot, and derives from it the
 * lanes that tests use. snapshot() copies the base and aims the copy's assistive lane at the
 * loopback server; openai() builds its provider from such a lane, while anthropic() passes URL,
 * model and key directly. The free functions run a stream to its end and write the server-sent
 * event text that a test server can reply with.
 */
#include "provider_fixture.h"

#include <fmt/format.h>

namespace palavo::agent {

// The last branch reads e.text, so an event type without that field needs its own branch or the
// visitor does not compile.
void print_event(AgentEvent const& event, std::ostream* out)
{
    namespace ev = agent_event;
    *out << debug_name(event) << "(";
    std::visit(
        [&](auto const& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::ResponseDone>)
                *out << (e.response_id ? *e.response_id : "<none>") << ", clean=" << e.clean;
            else if constexpr (std::is_same_v<T, ev::ToolCallStarted>)
                *out << e.call_id << ", " << e.tool_name;
            else if constexpr (std::is_same_v<T, ev::ToolCallReady>)
                *out << e.call_id << ", " << e.tool_name << ", " << e.arguments;
            else if constexpr (std::is_same_v<T, ev::ToolCallArgumentsDelta>)
                *out << e.call_id << ", " << e.text;
            else if constexpr (std::is_same_v<T, ev::Error>)
                *out << e.message;
            else
                *out << e.text;
        },
        event);
    *out << ")";
}

} // namespace palavo::agent

namespace palavo::agent::providers::testing {

// Members initialise in the header's order, which puts temp ahead of m_data, so the path is there
// when the variable is set. Destruction runs in reverse: the scoped variables go before the
// directory.
ProviderFixture::ProviderFixture()
    : m_key(key_account, std::string(test_key))
    , m_openai_key(openai_key_account, std::string(test_key))
    , m_keychain_off("PALAVO_DISABLE_KEYCHAIN", "1")
    , m_data("PALAVO_DATA_DIR", temp.path().string())
    , m_chain_switch("PALAVO_AGENT_USE_PREVIOUS_RESPONSE_ID", std::nullopt)
{
    log_lines();
    assets = std::make_shared<AgentAssetStore>(temp.path() / "assets");
    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(temp.path() / "energy.json"));
    inputs->settings_path = temp.path() / "settings.json";
    inputs->energy_calibration_path = temp.path() / "energy.json";
    inputs->loaded_at_unix_ms = 1'700'000'000'000;
    m_base = std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(inputs));
}

std::shared_ptr<config::RuntimeSettingsSnapshot> ProviderFixture::snapshot(LaneSetup const& setup)
{
    // A copy of the pointed-to snapshot, so a test can assign to its fields without changing
    // m_base or a snapshot handed out earlier.
    auto out = std::make_shared<config::RuntimeSettingsSnapshot>(*m_base);
    config::CapturedPrompt assistive;
    assistive.content = "Sealed agent prompt.";
    out->formatter.assistive_prompt = assistive.seal();
    out->formatter.attempt_timeout = setup.initial;
    out->formatter.inter_chunk_timeout = setup.inter_chunk;
    auto& lane = out->assistive_lane;
    // One flag picks the URL path, provider kind and key account, so they agree with each other; a
    // wire other than AnthropicMessages gets the Responses values.
    bool const messages = setup.wire == llm::WireFamily::AnthropicMessages;
    lane.provider.display_name = messages ? "Anthropic" : "OpenAI";
    lane.provider.endpoint = server.url(messages ? "/v1/messages" : "/v1/responses");
    lane.provider.wire = setup.wire;
    lane.provider.provider = llm::ProviderRef::vendor(messages ? llm::ProviderKind::AnthropicMessages : llm::ProviderKind::OpenAiResponses);
    lane.provider.key_required = true;
    lane.model = setup.model;
    lane.credential.key_account = setup.with_key ? (messages ? key_account : openai_key_account) : "LLM_XAI_API_KEY";
    lane.credential.api_key.reset();
    lane.account_auth = setup.account;
    lane.refusal.reset();
    lane.unavailable_reason.reset();
    lane.reasoning = setup.effort;
    lane.lane = config::RuntimeLlmLaneKind::Assistive;
    return out;
}

ProviderServices ProviderFixture::services() const
{
    ProviderServices out;
    out.client = llm::client::HttpClient::create({});
    out.accounts = accounts;
    out.assets = assets;
    out.limits = limits;
    return out;
}

std::unique_ptr<AnthropicProvider> ProviderFixture::anthropic(std::string key, std::chrono::milliseconds initial,
    std::chrono::milliseconds inter_chunk)
{
    return AnthropicProvider::from_configuration(server.url("/v1/messages"), "claude-test", std::move(key), { initial, inter_chunk },
        services())
        .value();
}

std::unique_ptr<OpenAiProvider> ProviderFixture::openai(LaneSetup setup)
{
    // LaneSetup defaults to the Anthropic wire, so it is overwritten here; setup is a by-value
    // copy and the caller's stays as it was.
    setup.wire = llm::WireFamily::OpenAiResponses;
    auto snap = snapshot(setup);
    return OpenAiProvider::from_lane(snap->assistive_lane, provider_timeouts(*snap), services()).value();
}

std::vector<AgentEvent> drain(AgentEventReceiver receiver)
{
    return run([](AgentEventReceiver r) -> boost::asio::awaitable<std::vector<AgentEvent>> {
        std::vector<AgentEvent> out;
        while (auto event = co_await r.receive())
            out.push_back(std::move(*event));
        co_return out;
    }(std::move(receiver)));
}

Result<std::vector<AgentEvent>> turn(AgentProvider& provider, std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools, StreamOptions const& options)
{
    // Capturing by reference works because run() finishes the coroutine before the temporary
    // lambda and the arguments go away.
    return run([&]() -> boost::asio::awaitable<Result<std::vector<AgentEvent>>> {
        auto receiver = co_await provider.stream(history, tools, options);
        // Only a failure to open the stream becomes the error result. An Error event received
        // later is an ordinary element of the vector, so a test has to look for it there.
        if (!receiver)
            co_return std::unexpected(std::move(receiver).error());
        std::vector<AgentEvent> out;
        while (auto event = co_await receiver->receive())
            out.push_back(std::move(*event));
        co_return out;
    }());
}

std::string sse(std::vector<nlohmann::json> const& events)
{
    std::string out;
    // dump() without an indent yields a single line, so one data field holds the whole event and
    // the blank line after it ends the event.
    for (auto const& event : events)
        out += fmt::format("data: {}\n\n", event.dump());
    return out;
}

std::string responses_reply(std::string_view text, std::string_view response_id)
{
    return sse({ { { "type", "response.output_text.delta" }, { "delta", text } },
        { { "type", "response.completed" }, { "response", { { "id", response_id }, { "status", "completed" } } } } });
}

Message user(std::string text) { return Message::create(Role::User, { ContentBlock::text(std::move(text)) }); }

} // namespace palavo::agent::providers::testing
