// One attempt of the formatting lane: one request to the lane's provider,
// streamed or one-shot on the Responses wire, or an Anthropic Messages call.
// Owns credential and account resolution, request bodies and headers, the
// reasoning-effort ladder with its remembered rung, and the temperatures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/ai_formatting/account_access.h>
#include <palavo/ai_formatting/take_chain.h>
#include <palavo/base/error.h>
#include <palavo/llm_streaming/responses_streaming_manager.h>

namespace palavo::config {
struct RuntimeLlmLane;
}

namespace palavo::llm {

// What the formatting calls share: the HTTP client, the account access and
// the stream limits. `default_formatting_services()` has the process-wide
// client and no account access.
struct FormattingServices {
    std::shared_ptr<client::HttpClient> client;
    std::shared_ptr<AccountAccess> accounts;
    StreamLimits stream_limits;
    // Largest successful JSON answer read.
    std::size_t max_reply_bytes { 8 * 1024 * 1024 };
    // Ends an attempt that has run for its attempt timeout (the Messages wire
    // has no deadline of its own); empty: a steady timer of that length.
    // Tests end attempts on events rather than on wall time.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> attempt_deadline;
};
FormattingServices const& default_formatting_services();

// The process-wide HTTP client of the language-model calls, built on first
// use from PALAVO_AI_CLIENT_TIMEOUT_MS, PALAVO_AI_CONNECT_TIMEOUT_MS,
// PALAVO_AI_POOL_IDLE_TIMEOUT_MS and PALAVO_AI_TCP_KEEPALIVE_MS.
std::shared_ptr<client::HttpClient> get_client();

struct ProviderOutput {
    std::string text;
    std::optional<std::string> reasoning;
};

// What one provider call needs besides the prompt; copied into every attempt.
struct StreamRequestContext {
    StreamCallbacks callbacks;
    std::chrono::milliseconds attempt_timeout { 30000 };
    std::chrono::milliseconds inter_chunk_timeout { 30000 };
};

// Everything of a call that the caller keeps alive until it completes.
struct ProviderCall {
    std::string const& user_text;
    std::string const& instructions;
    config::RuntimeLlmLane const& lane;
    StreamRequestContext const& context;
    bool messages_wire { false };
    bool assistive { false };
    bool stream { true };
    TakeChainRef chain;
    FormattingServices const& services;
};

boost::asio::awaitable<Result<ProviderOutput>> call_provider_once(ProviderCall const& call);

// (credential, is account token).
boost::asio::awaitable<Result<std::pair<std::string, bool>>> resolve_lane_auth(config::RuntimeLlmLane const& lane,
    FormattingServices const& services);
// The lane's API key read on the blocking pool; the lane's unavailable reason as error.
boost::asio::awaitable<Result<std::optional<std::string>>> lane_request_credential(config::RuntimeLlmLane const& lane, bool want_key);

// LLM_ASSISTIVE_TEMPERATURE or LLM_FORMATTING_TEMPERATURE, then LLM_TEMPERATURE;
// read at each call. A blank value ends the search with none.
std::optional<float> get_temperature(bool assistive);
std::uint32_t env_u32(char const* name, std::uint32_t fallback);
std::chrono::milliseconds duration_from_env_ms(char const* name, std::uint64_t fallback_ms);

// The reasoning ladder of a lane: effort names, none meaning "no field".
std::vector<std::optional<std::string>> reasoning_ladder(config::RuntimeLlmLane const& lane);
std::string reasoning_rung_key(config::RuntimeLlmLane const& lane);
std::size_t reasoning_rung(config::RuntimeLlmLane const& lane);
void remember_reasoning_rung(config::RuntimeLlmLane const& lane, std::size_t index);
bool is_reasoning_param_rejected(Error const& error);

struct AnthropicMessagesResponse {
    struct Content {
        std::string type;
        std::optional<std::string> text;
    };
    std::optional<std::string> id;
    std::vector<Content> content;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_details; // rendered JSON
};
Result<AnthropicMessagesResponse> parse_anthropic_response(std::string_view json);
std::string extract_anthropic_text(AnthropicMessagesResponse const& response);
std::string anthropic_response_id(AnthropicMessagesResponse const& response);
std::string anthropic_stop_detail(AnthropicMessagesResponse const& response);

} // namespace palavo::llm
