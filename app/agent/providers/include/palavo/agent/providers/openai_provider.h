// The agent provider of the OpenAI Responses wire (OpenAI, xAI, the corvane
// gateway, custom endpoints; API key or signed-in account). Each turn becomes
// one Responses request streamed through `ResponsesStreamingManager`; the
// provider keeps the previous-response chain between turns (a chained turn
// sends only the new user-side messages), remembers for the whole process
// which reasoning efforts a provider refused, and rewords model errors of
// the signed-in account route.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/providers/configured_provider.h>

namespace palavo::agent::providers {

struct OpenAiReasoningRequest {
    std::optional<std::string> effort;
    std::optional<std::string> summary;
    bool operator==(OpenAiReasoningRequest const&) const = default;
};

// A tool as the Responses wire takes it; `parameters` is the rewritten input
// schema as compact JSON text.
struct OpenAiToolDefinition {
    std::string type { "function" };
    std::string name;
    std::string description;
    std::string parameters;
    bool operator==(OpenAiToolDefinition const&) const = default;
};

// Every schema rewritten (lookaround removed) with one info line per changed tool.
std::vector<OpenAiToolDefinition> build_tool_payload(std::vector<ToolDefinition> const& tools);

// PALAVO_AGENT_USE_PREVIOUS_RESPONSE_ID: "0", "false", "no", "off" (trimmed,
// any case) turn chaining off; anything else, or unset, leaves it on.
bool previous_response_chaining_from_env();
// Reasoning models start with gpt-5, o1, o3 or o4; none when nothing is sent.
std::optional<OpenAiReasoningRequest> reasoning_request(std::string_view model, std::optional<llm::ReasoningEffort> effort);
// "{endpoint}\n{model}\n{effort}".
std::string refusal_key(std::string_view endpoint, std::string_view model, llm::ReasoningEffort effort);
// Whether the process-wide refusal memory holds the key.
bool refusal_remembered(std::string const& key);
// "data:{media type, trimmed or image/png};base64,{bytes}".
std::string to_data_uri(std::vector<std::uint8_t> const& bytes, std::string_view media_type);
// A model 404 of the signed-in account route, reworded to name the model.
std::string account_model_error(std::string_view model, std::string const& message);

// The stored previous response id, shared with the stream's forwarding task.
struct ResponseChainState {
    std::mutex mutex;
    std::optional<std::string> previous_response_id;
};

class OpenAiProvider final : public ConfiguredProvider {
public:
    static Result<std::unique_ptr<OpenAiProvider>> from_lane(config::RuntimeLlmLane const& lane, ProviderTimeouts timeouts,
        ProviderServices services = default_provider_services());
    static Result<std::unique_ptr<OpenAiProvider>> from_configuration(std::string endpoint, std::string model, std::string key,
        ProviderTimeouts timeouts, ProviderServices services = default_provider_services());

    boost::asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const& history,
        std::vector<ToolDefinition> const& tools, StreamOptions const& options) override;
    std::string name() const override { return "openai-responses"; }
    boost::asio::awaitable<std::optional<std::string>> response_chain_id() override;
    boost::asio::awaitable<void> restore_response_chain(std::optional<std::string> chain_id) override;

    // The body the next turn would post (the stored chain, the remembered
    // refusals), without reading a credential or sending anything.
    Result<std::string> build_request_body(std::vector<Message> const& history, std::vector<ToolDefinition> const& tools,
        StreamOptions const& options) const;

    bool chaining() const { return m_chaining; }
    // The chaining switch; `from_lane` sets it from the environment.
    void set_chaining(bool on) { m_chaining = on; }
    bool account_auth() const { return m_account_auth; }
    llm::ProviderKind vendor() const { return m_vendor; }

private:
    OpenAiProvider() = default;

    std::shared_ptr<ResponseChainState> m_chain = std::make_shared<ResponseChainState>();
    bool m_chaining { true };
    bool m_account_auth { false };
    llm::ProviderKind m_vendor { llm::ProviderKind::OpenAiResponses };
};

} // namespace palavo::agent::providers
