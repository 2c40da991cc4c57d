// The language-model providers the system can talk to: four built-in vendor
// kinds described by a static table, and user-defined custom providers kept in
// the settings. A lane names its provider with a `ProviderRef` text
// ("openai-responses", "custom:my-proxy"); the registry resolves it to the
// endpoint, Keychain account and wire family a request needs.
//
//   auto registry = ProviderRegistry(settings.llm_custom_providers);
//   if (auto ref = ProviderRef::parse(text))
//       if (auto provider = registry.resolve(*ref)) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::config {
struct UserSettings;
}

namespace palavo::llm {

// The wire protocol of an endpoint. JSON form "responses" / "messages".
enum class WireFamily : std::uint8_t { OpenAiResponses, AnthropicMessages };

// "responses" or "messages".
std::string_view wire_family_json(WireFamily wire);
// The exact JSON texts only; anything else is none.
std::optional<WireFamily> wire_family_from_json(std::string_view text);
std::string_view debug_name(WireFamily wire);

namespace wire_family {
// Lenient: trimmed, ASCII-lower-cased; "responses"/"openai-responses",
// "messages"/"anthropic-messages".
std::optional<WireFamily> parse(std::string_view text);
// Trims, drops trailing "/", cuts one known API suffix (or a bare "/v1") and
// appends the family's own path ("/v1/responses" or "/v1/messages").
std::string normalize_endpoint(WireFamily wire, std::string_view endpoint);
} // namespace wire_family

// The built-in providers; the value is the index into the descriptor table.
enum class ProviderKind : std::uint8_t { OpenAiResponses = 0, AnthropicMessages = 1, XaiResponses = 2, CorvaneResponses = 3 };

// The static descriptor row of one built-in kind.
struct ProviderIdentity {
    std::string_view id;
    std::span<std::string_view const> aliases;
    std::string_view display_name;
    std::string_view api_key_account;
    // Where a signed-in account's tokens are kept; empty for a kind without sign-in.
    std::string_view token_account;
    std::string_view endpoint;
    std::span<std::string_view const> extra_hosts;
    std::string_view formatting_model;
    std::string_view assistive_model;
    ProviderKind kind;
    WireFamily wire;
};

// The kinds in listing order (the order of `ProviderRegistry::all` and of the
// unknown-provider message): corvane, OpenAI, xAI, Anthropic.
std::array<ProviderKind, 4> const& provider_listing_order();

// The error of parsing a built-in kind name; carries the trimmed, lower-cased text.
struct ParseProviderError {
    std::string text;
    // "unknown LLM provider '{}' (expected 'corvane-responses', ...)".
    std::string message() const;
    Error to_error() const { return Error(message(), ErrorKind::invalid_argument); }
};

namespace provider_kind {
ProviderIdentity const& identity(ProviderKind kind);
std::string_view as_str(ProviderKind kind);
std::string_view debug_name(ProviderKind kind);
std::string_view display_name(ProviderKind kind);
std::string_view api_key_account(ProviderKind kind);
// None for a kind without sign-in.
std::optional<std::string_view> token_account(ProviderKind kind);
std::string_view endpoint(ProviderKind kind);
WireFamily wire_family(ProviderKind kind);
std::string_view default_model(ProviderKind kind, bool assistive);
std::string host(ProviderKind kind);
// True when `host` is the kind's endpoint host or one of its extra hosts (ASCII case-insensitive).
bool matches_host(ProviderKind kind, std::string_view host);
// Trimmed and lower-cased, compared with each row's id and aliases in listing order.
std::expected<ProviderKind, ParseProviderError> from_str(std::string_view text);
} // namespace provider_kind

// The public API host of the corvane gateway (language models and cloud recognition).
inline constexpr std::string_view corvane_api_host = "api.corvane.ai";

// A reference to a built-in kind or to a custom provider id.
class ProviderRef {
public:
    static ProviderRef vendor(ProviderKind kind) { return ProviderRef(kind, {}); }
    static ProviderRef custom(std::string id) { return ProviderRef(std::nullopt, std::move(id)); }

    // Trimmed; "custom:" or "CUSTOM:" followed by a slug id gives a custom
    // reference, else a built-in kind name; anything else is none.
    static std::optional<ProviderRef> parse(std::string_view text);

    bool is_vendor() const { return m_kind.has_value(); }
    bool is_custom() const { return !m_kind.has_value(); }
    std::optional<ProviderKind> kind() const { return m_kind; }
    // The id of a custom reference; none for a vendor.
    std::optional<std::string_view> custom_id() const;
    // The kind's id, or "custom:" + id.
    std::string as_string() const;
    std::string as_str() const { return as_string(); }

    bool operator==(ProviderRef const&) const = default;

private:
    ProviderRef(std::optional<ProviderKind> kind, std::string id)
        : m_kind(kind)
        , m_custom_id(std::move(id))
    {
    }
    std::optional<ProviderKind> m_kind;
    std::string m_custom_id;
};

// Why a custom provider cannot be created or edited.
class ProviderError {
public:
    enum class Kind : std::uint8_t { EmptyName, InvalidEndpoint, InsecureEndpoint, DuplicateId, UnknownProvider };

    static ProviderError empty_name() { return ProviderError(Kind::EmptyName, {}); }
    static ProviderError invalid_endpoint(std::string endpoint) { return ProviderError(Kind::InvalidEndpoint, std::move(endpoint)); }
    static ProviderError insecure_endpoint(std::string endpoint) { return ProviderError(Kind::InsecureEndpoint, std::move(endpoint)); }
    static ProviderError duplicate_id(std::string id) { return ProviderError(Kind::DuplicateId, std::move(id)); }
    static ProviderError unknown_provider(std::string id) { return ProviderError(Kind::UnknownProvider, std::move(id)); }

    Kind kind() const { return m_kind; }
    std::string const& payload() const { return m_payload; }
    std::string message() const;
    Error to_error() const { return Error(message(), ErrorKind::invalid_argument); }
    bool operator==(ProviderError const&) const = default;

private:
    ProviderError(Kind kind, std::string payload)
        : m_kind(kind)
        , m_payload(std::move(payload))
    {
    }
    Kind m_kind;
    std::string m_payload;
};

// A user-defined provider. JSON form {"id", "name", "wire", "endpoint"}.
struct CustomProvider {
    std::string id;
    std::string name;
    WireFamily wire { WireFamily::OpenAiResponses };
    std::string endpoint;

    // Validates and normalises: id = slug of the trimmed name; endpoint
    // normalised for the wire family, with an http(s) scheme and a host. An
    // endpoint receives the provider's API key, so plain http is accepted only
    // for a loopback host.
    static std::expected<CustomProvider, ProviderError> create(std::string_view name, WireFamily wire, std::string_view endpoint);

    std::string key_account() const;
    bool operator==(CustomProvider const&) const = default;
};

// Compact JSON of one custom provider, keys in declared order.
std::string to_json_text(CustomProvider const& provider);
// An object with the four keys (others ignored) or an array of the four values.
Result<CustomProvider> custom_provider_from_json_text(std::string_view text);

// The resolved form of one provider.
struct ResolvedProvider {
    std::string display_name;
    std::string endpoint;
    std::string api_key_account;
    ProviderRef provider;
    WireFamily wire { WireFamily::OpenAiResponses };
    bool key_required { false };
    std::optional<ProviderKind> account_provider;

    bool supports_vision(std::string_view model) const;
    bool operator==(ResolvedProvider const&) const = default;
};

class ProviderRegistry {
public:
    ProviderRegistry() = default;
    explicit ProviderRegistry(std::vector<CustomProvider> custom)
        : m_custom(std::move(custom))
    {
    }
    // Copies the settings' custom providers. Defined with the settings record
    // (palavo_config), so this library does not depend on it.
    static ProviderRegistry from_settings(config::UserSettings const& settings);

    std::vector<CustomProvider> const& custom() const { return m_custom; }
    // The four built-in kinds in listing order, then the custom providers in settings order.
    std::vector<ResolvedProvider> all() const;
    std::optional<ResolvedProvider> resolve(ProviderRef const& ref) const;
    // Resolves a reference text. An unknown built-in name fails with the
    // unknown-LLM-provider message; "custom:{id}" without such a provider (or
    // with an id that is not a slug) fails with "unknown provider '{id}'".
    Result<ResolvedProvider> resolve_text(std::string_view text) const;
    static ResolvedProvider resolve_vendor(ProviderKind kind);
    static ResolvedProvider resolve_custom(CustomProvider const& provider);

private:
    std::vector<CustomProvider> m_custom;
};

// What a model of a provider accepts.
struct CapabilityPolicy {
    bool temperature { false };
    bool adaptive_thinking { false };
    bool refusal_stop { false };
    bool vision { false };
    bool operator==(CapabilityPolicy const&) const = default;
};
CapabilityPolicy capability_policy(ProviderKind kind, std::string_view model);
bool provider_supports_vision(ProviderKind kind, std::string_view model);

// True for an HTTP 400 refusal that names the reasoning parameter.
bool is_reasoning_param_rejection(std::string_view message);

enum class ReasoningEffort : std::uint8_t { None, Minimal, Low, Medium, High, XHigh };
namespace reasoning_effort {
// Trimmed; "off" (any case) is None; else one of the six words, ASCII case-insensitive.
std::optional<ReasoningEffort> parse(std::string_view text);
std::string_view as_str(ReasoningEffort effort);
} // namespace reasoning_effort

// Lower-case ASCII letters and digits with single "-" between runs.
std::string slug(std::string_view text);
// The host part of an endpoint text (after "://", before "/", ":", "?" or "#"); may be empty.
std::string endpoint_host(std::string_view endpoint);
// "LLM_CUSTOM_" + upper-cased id with "-" as "_" + "_API_KEY".
std::string custom_key_account(std::string_view id);
bool is_custom_key_account(std::string_view account);

// Whether an endpoint may receive a credential: "https://" with a host, or
// "http://" whose host is loopback (localhost, 127.0.0.0/8, ::1) and which
// carries no user information.
bool credential_endpoint_allowed(std::string_view endpoint);

// Vendor reply helpers for model discovery and key probes (JSON text in and out).
struct ListedModel {
    std::string id;
    std::optional<std::string> display_name;
    bool operator==(ListedModel const&) const = default;
};
std::vector<ListedModel> anthropic_models_from_response(std::string_view reply_json);
std::vector<ListedModel> corvane_models_from_response(std::string_view reply_json);
std::string anthropic_liveness_probe_body(std::string_view model);

} // namespace palavo::llm
