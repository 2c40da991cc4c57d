// Signed-in provider accounts: the static sign-in table of the vendors that
// offer account sign-in, the stored token record (one compact JSON object per
// vendor in the credential bundle), the per-provider state that orders
// storage against refresh, and the status the settings surface shows.
//
//   AccountDeps deps = AccountDeps::process();
//   auto tokens = load_account_tokens(deps, ProviderKind::XaiResponses);
//   auto status = cached_account_status(deps, ProviderKind::OpenAiResponses);
//   TRY(clear_account_tokens(deps, ProviderKind::XaiResponses)); // sign out
//
// Tokens never enter a log line, an error text or the process environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/llm_client/http_client.h>

namespace palavo::config {
class KeychainBundleService;
struct UserSettings;
}

namespace palavo::llm::account {

// How a vendor's sign-in runs.
enum class LoginFlow : std::uint8_t { Loopback = 0, PasteCode = 1, DeviceCode = 2 };
std::string_view debug_name(LoginFlow flow);

struct ProviderOAuthConfig {
    std::optional<std::string_view> builtin_client_id;
    std::string_view token_account;
    std::string_view client_id_setting;
    std::string_view client_id_env;
    std::string_view issuer_env;
    std::string_view default_issuer;
    std::string_view authorize_path;
    std::string_view token_path;
    std::string_view redirect_path;
    std::string_view redirect_host;
    std::string_view scopes;
    std::span<std::pair<std::string_view, std::string_view> const> extra_authorize_params;
    std::optional<std::string> (*client_id_from_settings)(config::UserSettings const& settings);
    std::uint16_t redirect_port { 0 };
    ProviderKind provider { ProviderKind::OpenAiResponses };
    LoginFlow flow { LoginFlow::Loopback };
    bool token_request_json { false };
};

// The error of account sign-in and account-token use. Its text reaches the
// user; it never carries a token, code or verifier.
class AccountAuthError {
public:
    enum class Kind : std::uint8_t { AwaitingRegistration, Unsupported, NoTokens, Storage, Http, Failed, Io };

    static AccountAuthError awaiting_registration(std::string_view setting, std::string_view env);
    static AccountAuthError unsupported(std::string text) { return AccountAuthError(Kind::Unsupported, std::move(text)); }
    static AccountAuthError no_tokens(std::string id) { return AccountAuthError(Kind::NoTokens, std::move(id)); }
    static AccountAuthError storage(std::string message) { return AccountAuthError(Kind::Storage, std::move(message)); }
    static AccountAuthError http(std::string message) { return AccountAuthError(Kind::Http, std::move(message)); }
    static AccountAuthError failed(std::string message) { return AccountAuthError(Kind::Failed, std::move(message)); }
    static AccountAuthError io(std::string message) { return AccountAuthError(Kind::Io, std::move(message)); }

    Kind kind() const { return m_kind; }
    // What the variant carries (a message, an id, or the setting name).
    std::string const& payload() const { return m_payload; }
    // The display text ("no provider account tokens stored for xai-responses").
    std::string message() const;
    Error to_error() const;
    bool operator==(AccountAuthError const&) const = default;

private:
    AccountAuthError(Kind kind, std::string payload, std::string extra = {})
        : m_kind(kind)
        , m_payload(std::move(payload))
        , m_extra(std::move(extra))
    {
    }
    Kind m_kind;
    std::string m_payload;
    std::string m_extra;
};

template<typename T>
using AuthResult = std::expected<T, AccountAuthError>;

// The stored sign-in of one provider.
struct AccountTokens {
    std::optional<std::int64_t> expires_at_unix;
    std::string provider; // the kind's id
    std::string access_token;
    std::string token_type;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;

    // `expires_at_unix` = now + expires_in when that does not overflow;
    // token type "Bearer" when absent.
    static AccountTokens make(ProviderKind kind, std::int64_t now_unix, std::string access_token,
        std::optional<std::string> refresh_token, std::optional<std::string> id_token,
        std::optional<std::string> token_type, std::optional<std::int64_t> expires_in);

    // False without an expiry; else expires_at_unix <= now + margin (saturating).
    bool expires_within(std::int64_t now_unix, std::int64_t margin_seconds) const;
    bool operator==(AccountTokens const&) const = default;
};

// The compact JSON form, members in declared order.
std::string to_json_text(AccountTokens const& tokens);
// "provider", "access_token" and "token_type" are required, the rest may be
// absent; unknown members are ignored, a repeated member is an error. The
// error text is the parser's and never quotes the input.
Result<AccountTokens> account_tokens_from_json(std::string_view text);

struct AccountAuthStatus {
    std::string message;
    std::optional<std::string> identity;
    bool signed_in { false };
    bool client_id_configured { false };
    ProviderKind provider { ProviderKind::OpenAiResponses };
    bool operator==(AccountAuthStatus const&) const = default;
};

// What account operations reach outside themselves. `process()` gives the
// production world; tests replace what they fake.
struct AccountDeps {
    // The credential bundle service; `config::process_keychain()` when null.
    config::KeychainBundleService* keychain { nullptr };
    // Plain environment lookup (client-id and issuer overrides, the backend
    // endpoint); the process environment when empty.
    std::function<std::optional<std::string>(std::string_view)> env;
    // The user-registered client id of a row; the read-only settings
    // projection when empty.
    std::function<std::optional<std::string>(ProviderOAuthConfig const&)> settings_client_id;
    // Base options of every HTTP client made for token endpoints (resolver,
    // test options); the timeouts are set per use.
    client::HttpClientOptions http;
    // Seconds since the Unix epoch (0 before it); the system clock when empty.
    std::function<std::int64_t()> now_unix;
    // The monotonic clock and the sleep of device-code polling; steady_clock
    // and an Asio timer when empty.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

    static AccountDeps process() { return {}; }

    config::KeychainBundleService& keychain_service() const;
    std::optional<std::string> env_value(std::string_view name) const;
    std::int64_t now() const;
    std::chrono::steady_clock::time_point steady() const;
    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) const;
};

// The sign-in table.
AuthResult<ProviderOAuthConfig const*> provider_oauth_config(ProviderKind kind);
AuthResult<void> ensure_provider_supported(ProviderKind kind);
AuthResult<std::string_view> token_account(ProviderKind kind);

// Settings, then the environment override, then the built-in id.
AuthResult<std::string> client_id_for_provider(AccountDeps const& deps, ProviderKind kind);
// The issuer override, else the row's issuer (OpenAI's for a kind without a row).
std::string issuer_for(AccountDeps const& deps, ProviderKind kind);
// The issuer without trailing "/" followed by `path`.
std::string issuer_url(std::string_view issuer, std::string_view path);
// A fresh client for token endpoints: no redirects, 30 s per request.
AuthResult<std::shared_ptr<client::HttpClient>> oauth_http_client(AccountDeps const& deps);

std::optional<std::string> non_empty_trimmed(std::string_view text);

// Storage.
AuthResult<AccountTokens> load_account_tokens(AccountDeps const& deps, ProviderKind kind);
AuthResult<AccountTokens> cached_account_tokens(AccountDeps const& deps, ProviderKind kind);
AuthResult<void> store_account_tokens(AccountDeps const& deps, ProviderKind kind, AccountTokens const& tokens);
AuthResult<void> persist_account_tokens(AccountDeps const& deps, ProviderKind kind, AccountTokens const& tokens);
// Signs the provider out: deletes the stored record and the environment mirror.
AuthResult<void> clear_account_tokens(AccountDeps const& deps, ProviderKind kind);

// Per-provider state: a generation token that every store and clear replaces,
// guarded by the state lock. (The refresh gate lives with the refresh code.)
class ProviderAuthState {
public:
    struct Generation {
        std::uint64_t value { 0 };
        bool operator==(Generation const&) const = default;
    };

    // Tokens (or the load's error) and the generation, read under the state lock.
    std::pair<AuthResult<AccountTokens>, Generation> snapshot_with(std::function<AuthResult<AccountTokens>()> const& load);
    // Runs `persist` under the state lock only when the generation is still
    // `generation`; else NoTokens naming `provider_id`.
    AuthResult<void> commit_with(Generation generation, std::function<AuthResult<void>()> const& persist,
        std::string_view provider_id);
    // Runs `change` under the state lock after replacing the generation.
    AuthResult<void> replace_with(std::function<AuthResult<void>()> const& change);

private:
    static Generation next_generation();
    std::mutex m_lock;
    Generation m_generation { next_generation() };
};
std::shared_ptr<ProviderAuthState> provider_auth_state(ProviderKind kind);

// Claims of a JWT's payload (base64url without padding), or none.
std::optional<std::string> jwt_claims_json(std::string_view jwt);
std::optional<std::string> account_id_from_jwt(std::string_view jwt);
std::optional<std::string> account_id_from_tokens(AccountTokens const& tokens);
std::optional<std::string> account_id(AccountDeps const& deps, ProviderKind kind);

// Status.
AccountAuthStatus project_account_status(AccountDeps const& deps, ProviderKind kind, AccountTokens const* tokens);
AccountAuthStatus account_status(AccountDeps const& deps, ProviderKind kind);
AuthResult<AccountAuthStatus> account_status_snapshot(AccountDeps const& deps, ProviderKind kind);
AccountAuthStatus cached_account_status(AccountDeps const& deps, ProviderKind kind);

inline constexpr std::string_view account_unavailable_message =
    "Account access unavailable. Remove the stored account and sign in again.";

} // namespace palavo::llm::account
