// The agent provider of the Anthropic Messages wire. Each turn becomes one
// streamed Messages request; a task reads the server-sent events and turns
// them into `AgentEvent`s: text, thinking and tool-call deltas, ready tool
// calls, and one terminal response-done or error event. No state is kept
// between turns. Dropping the receiver abandons the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/agent/providers/configured_provider.h>

namespace palavo::agent::providers {

inline constexpr std::string_view anthropic_api_version = "2023-06-01";
inline constexpr std::uint32_t anthropic_default_max_tokens = 128000;

// The error object of a stream "error" chunk or of an HTTP error envelope.
struct AnthropicError {
    std::optional<std::string> type;
    std::optional<std::string> message;
};

// "{type}: {message}", either one alone, or "unknown error".
std::string format_stream_error(AnthropicError const& error);
// The formatted error of an {"error": {...}} body; none for any other body.
std::optional<std::string> parse_http_error_body(std::string_view body);
// Trimmed; "Endpoint URL is empty", "Endpoint is not a valid URL",
// "Endpoint URL is missing a host", "Plain HTTP is only allowed for localhost
// loopback endpoints", "Unsupported endpoint URL scheme: {scheme}". Loopback
// is localhost, 127.0.0.1 and ::1.
Result<void> validate_anthropic_endpoint(std::string_view endpoint);

class AnthropicProvider final : public ConfiguredProvider {
public:
    static Result<std::unique_ptr<AnthropicProvider>> from_lane(config::RuntimeLlmLane const& lane, ProviderTimeouts timeouts,
        ProviderServices services = default_provider_services());
    static Result<std::unique_ptr<AnthropicProvider>> from_configuration(std::string endpoint, std::string model, std::string key,
        ProviderTimeouts timeouts, ProviderServices services = default_provider_services());

    boost::asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const& history,
        std::vector<ToolDefinition> const& tools, StreamOptions const& options) override;
    std::string name() const override { return "anthropic-messages"; }
    boost::asio::awaitable<std::optional<std::string>> response_chain_id() override;
    boost::asio::awaitable<void> restore_response_chain(std::optional<std::string> chain_id) override;

    std::string const& endpoint() const { return m_endpoint; }
    std::string const& model() const { return m_model; }

    // The request body of a turn (the blocking asset reads included); fails
    // with "Failed to build Anthropic Messages request".
    Result<std::string> build_request_body(std::vector<Message> const& history, std::vector<ToolDefinition> const& tools,
        StreamOptions const& options) const;

private:
    AnthropicProvider() = default;

    std::uint32_t m_default_max_tokens { anthropic_default_max_tokens };
};

} // namespace palavo::agent::providers
