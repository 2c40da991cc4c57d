// Model discovery: the models a language-model provider offers, asked from
// its models endpoint (derived from the configured endpoint) and kept, last
// good list per provider, in "model_discovery_cache.json". A failed request
// serves the cached list with the failure's message; a newer discovery of the
// same provider cancels an older one that is still running.
//
//   auto outcome = discover_models(provider, key);          // blocks
//   if (outcome) for (auto const& model : outcome->models) ...
//   else if (outcome.error().rejects_credential()) ...     // "key_rejected"
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <palavo/llm/provider_registry.h>
#include <palavo/llm_client/http_client.h>

namespace palavo::llm {

struct DiscoveredModel {
    std::string id;
    std::optional<std::string> display_name;
    bool operator==(DiscoveredModel const&) const = default;
};

struct ModelDiscoveryOutcome {
    std::vector<DiscoveredModel> models;
    ProviderRef provider;
    // Absent for a fresh list; the live error's message for a cached one.
    std::optional<std::string> fallback_reason;
};

class ModelDiscoveryError {
public:
    enum class Kind : std::uint8_t { NoKey, Network, HttpStatus, Parse, Cache, Superseded };

    ModelDiscoveryError(Kind kind, ProviderRef provider, std::string message = {}, std::uint16_t status = 0)
        : m_kind(kind)
        , m_provider(std::move(provider))
        , m_message(std::move(message))
        , m_status(status)
    {
    }

    Kind kind() const { return m_kind; }
    ProviderRef const& provider() const { return m_provider; }
    std::uint16_t status() const { return m_status; }
    // "no_key", "network", "http_status", "parse", "cache", "cancelled".
    std::string_view kind_token() const;
    // The message column ("{account} is not configured" for NoKey).
    std::string message() const;
    // "{provider}: http_status {status}: {message}" or "{provider}: {kind}: {message}".
    std::string display() const;
    // 401, 403, or 400 whose message names an API key.
    bool rejects_credential() const;

private:
    Kind m_kind;
    ProviderRef m_provider;
    std::string m_message;
    std::uint16_t m_status;
};

template<typename T>
using DiscoveryResult = std::expected<T, ModelDiscoveryError>;

struct CachedProviderModels {
    std::string fetched_at;
    std::vector<DiscoveredModel> models;
};
struct DiscoveryCacheFile {
    std::map<std::string, CachedProviderModels> providers;
};

struct DiscoveryOptions {
    // The cache file; `cache_path()` when empty.
    std::optional<std::filesystem::path> cache_file;
    // Resolver and test options of the discovery client (its timeouts are fixed).
    client::HttpClientOptions http;
};

// Blocks the calling thread until the list, a fallback or an error is there.
DiscoveryResult<ModelDiscoveryOutcome> discover_models(ResolvedProvider const& provider, std::optional<std::string> api_key,
    DiscoveryOptions const& options = {});

// The models URL: the endpoint without query and fragment whose last path
// segment becomes "models" (".../v1/chat/completions" gives ".../v1/models").
DiscoveryResult<std::string> provider_models_endpoint(ResolvedProvider const& provider);

// Trimmed ids, empty and repeated ones dropped; the display name defaults to the id.
std::vector<DiscoveredModel> normalize_models(std::vector<DiscoveredModel> models);

// The status error: the body trimmed, line feeds as blanks, cut after 240
// bytes (at a character boundary) with "..." appended; an empty body gives
// the status's reason phrase.
ModelDiscoveryError http_status_error(ProviderRef const& provider, std::uint16_t status, std::string_view reason,
    std::string_view body);

std::filesystem::path cache_path();
DiscoveryResult<DiscoveryCacheFile> read_cache_file(ProviderRef const& provider, std::filesystem::path const& path);

} // namespace palavo::llm
