// The settings surface's "Test" action for a stored credential: one minimal
// real request with the credential of one account, sorted into a small status
// with a readable message. The secret never appears in the result.
//
//   auto result = probe_api_key_liveness("LLM_OPENAI_API_KEY", provider);   // blocks
//   if (result.status == ApiKeyLivenessStatus::Ok) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

namespace palavo::config {
class KeychainBundleService;
}

namespace palavo::llm {

enum class ApiKeyLivenessStatus : std::uint8_t { Ok = 0, Invalid = 1, NoQuota = 2, Network = 3, Missing = 4, Unsupported = 5, Rejected = 6 };

// The message of a status when the answer carries no detail.
std::string_view base_message(ApiKeyLivenessStatus status);

struct ApiKeyLivenessResult {
    std::string account;
    ApiKeyLivenessStatus status { ApiKeyLivenessStatus::Network };
    std::string message;
    std::optional<std::string> probed_endpoint;

    static ApiKeyLivenessResult make(std::string account, ApiKeyLivenessStatus status, std::string message)
    {
        return ApiKeyLivenessResult { std::move(account), status, std::move(message), std::nullopt };
    }
};

// What a probe reaches outside itself; production defaults when empty.
struct ProbeDeps {
    // The credential bundle service; `config::process_keychain()` when null.
    config::KeychainBundleService* keychain { nullptr };
    // The file (false) or live (true) transcription lane; the configuration
    // loaded without the credential store when empty.
    std::function<std::optional<stt::ResolvedSttLane>(bool live)> stt_lane;
    // Plain environment lookup (PALAVO_GITHUB_PROBE_ENDPOINT); the process
    // environment when empty.
    std::function<std::optional<std::string>(std::string_view)> env;
    // Resolver and test options of the probe client (its timeouts are fixed).
    client::HttpClientOptions http;
    // The limit of each probe step (request, connect, close).
    std::chrono::milliseconds timeout { 10000 };
};

// The GitHub REST API's "/user" endpoint.
inline constexpr std::string_view default_github_probe_endpoint = "https://api.github.com/user";

// Blocks the calling thread for at most a few timeouts; never fails.
ApiKeyLivenessResult probe_api_key_liveness(std::string_view account, std::optional<ResolvedProvider> provider,
    ProbeDeps const& deps = {});

ApiKeyLivenessStatus classify_probe_response(std::uint16_t status, std::string_view body);

// A finished exchange of a probe: the status and body, or the transport error.
struct ProbeExchange {
    std::uint16_t status { 0 };
    std::string body;
};
ApiKeyLivenessResult response_result(std::string account, std::optional<std::string> probed_endpoint,
    Result<ProbeExchange> const& sent);

} // namespace palavo::llm
