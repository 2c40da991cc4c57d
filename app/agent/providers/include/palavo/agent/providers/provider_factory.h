// Where every agent turn gets its language-model provider: the assistive lane
// of a settings snapshot becomes an `AgentProvider` (Anthropic Messages or
// OpenAI Responses by the lane's wire family), the turn's stream options carry
// the composed system prompt, and the unavailable reasons say why the lane
// cannot serve the agent, Vez or a formatting level.
//
//   auto provider = TRY(create_agent_provider(*snapshot));
//   auto options = agent_stream_options(*snapshot, 0, true);
//   auto events = TRY(co_await provider->stream(history, tools, options));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/agent_provider.h>
#include <palavo/agent/asset_store.h>
#include <palavo/agent/message.h>
#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/llm_streaming/responses_streaming_manager.h>

namespace palavo::config {
struct RuntimeLlmLane;
struct RuntimeSettingsSnapshot;
} // namespace palavo::config

namespace palavo::llm {
class AccountAccess;
}

namespace palavo::agent::providers {

// What the providers share: the HTTP client (requests may run for an hour),
// the signed-in accounts, the image asset store and the stream bounds.
// Tests replace any of them.
struct ProviderServices {
    std::shared_ptr<llm::client::HttpClient> client;
    std::shared_ptr<llm::AccountAccess> accounts;
    std::shared_ptr<AgentAssetStore const> assets;
    // The global deadline (600 s), the request timeout (3,600 s), the line
    // (1 MiB), content (32 MiB) and error-body (64 KiB) bounds.
    llm::StreamLimits limits;
};
// The process-wide agent HTTP client, the signed-in accounts and the default asset store.
ProviderServices const& default_provider_services();

// The initial-response and inter-chunk timeouts a provider is built with.
struct ProviderTimeouts {
    std::chrono::milliseconds initial { 30000 };
    std::chrono::milliseconds inter_chunk { 30000 };
};
// The snapshot's attempt and inter-chunk timeouts.
ProviderTimeouts provider_timeouts(config::RuntimeSettingsSnapshot const& snapshot);
// Whole seconds, as the provider interface reports them.
StreamTimeouts whole_seconds(ProviderTimeouts const& timeouts);

inline constexpr std::string_view builtin_agent_prompt
    = "You are the Palavo agent. Answer and act on the user's spoken request using the available tools when helpful.";

// Fails with exactly the assistive lane's unavailable reason, or with the
// provider's construction error.
Result<std::unique_ptr<AgentProvider>> create_agent_provider(config::RuntimeSettingsSnapshot const& snapshot);
Result<std::unique_ptr<AgentProvider>> create_agent_provider(config::RuntimeSettingsSnapshot const& snapshot,
    ProviderServices const& services);

// The lane's model, the composed system prompt, the token limit when positive,
// no temperature, no chain reset.
StreamOptions agent_stream_options(config::RuntimeSettingsSnapshot const& snapshot, std::int32_t max_output_tokens,
    bool use_sealed_prompt);
// The base (the given prompt, or the built-in one when the flag is false),
// then the workspace, review-doctrine and Responses sections, joined by "\n\n".
std::string compose_agent_system_prompt(bool use_sealed_prompt, std::string_view prompt);

std::optional<std::string> assistive_unavailable_reason(config::RuntimeLlmLane const& lane);
// "Vez uses the Agent model. {reason}" when the assistive lane has a reason.
std::optional<std::string> max_unavailable_reason(config::RuntimeSettingsSnapshot const& snapshot);
// By formatting level: off "Formatting is off"; correction and smart the
// text-formatting reason; Vez the `max_unavailable_reason`.
std::optional<std::string> formatting_unavailable_reason(config::RuntimeSettingsSnapshot const& snapshot);

// A user message with one tool_result block holding the items unchanged.
Message user_tool_result(std::string const& call_id, std::vector<ContentBlock> content, bool is_error);
// The bytes and media type unchanged (each provider applies its own default on the wire).
ContentBlock image_block(std::vector<std::uint8_t> data, std::string media_type);

} // namespace palavo::agent::providers
