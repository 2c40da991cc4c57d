#include <palavo/account_auth/account_tokens.h>

#include "json_util.h"

#include <palavo/base/crypto.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/json_or_null.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/settings/user_settings.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <array>
#include <atomic>
#include <limits>
#include <map>

namespace palavo::llm::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::account_auth";

// The public client id this program registers with the vendors that ship
// one; the setting and the environment variable override it.
constexpr std::string_view builtin_public_client_id = "palavo-desktop";

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> openai_extra { {
    { "id_token_add_organizations", "true" },
    { "palavo_account_flow", "true" },
} };
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> xai_extra { {
    { "plan", "generic" },
    { "referrer", "palavo" },
} };

std::optional<std::string> openai_setting(config::UserSettings const& settings) { return settings.openai_oauth_client_id; }
std::optional<std::string> anthropic_setting(config::UserSettings const& settings) { return settings.anthropic_oauth_client_id; }
std::optional<std::string> xai_setting(config::UserSettings const& settings) { return settings.xai_oauth_client_id; }

ProviderOAuthConfig const openai_row {
    .builtin_client_id = builtin_public_client_id,
    .token_account = "LLM_OPENAI_ACCOUNT_TOKENS",
    .client_id_setting = "LLM_OPENAI_OAUTH_CLIENT_ID",
    .client_id_env = "PALAVO_OPENAI_OAUTH_CLIENT_ID",
    .issuer_env = "PALAVO_OPENAI_OAUTH_ISSUER",
    .default_issuer = "https://auth.openai.com",
    .authorize_path = "/oauth/authorize",
    .token_path = "/oauth/token",
    .redirect_path = "/auth/callback",
    .redirect_host = "localhost",
    .scopes = "openid profile email offline_access",
    .extra_authorize_params = openai_extra,
    .client_id_from_settings = &openai_setting,
    .redirect_port = 1455,
    .provider = ProviderKind::OpenAiResponses,
    .flow = LoginFlow::Loopback,
    .token_request_json = false,
};

ProviderOAuthConfig const anthropic_row {
    .builtin_client_id = std::nullopt,
    .token_account = "LLM_ANTHROPIC_ACCOUNT_TOKENS",
    .client_id_setting = "LLM_ANTHROPIC_OAUTH_CLIENT_ID",
    .client_id_env = "PALAVO_ANTHROPIC_OAUTH_CLIENT_ID",
    .issuer_env = "PALAVO_ANTHROPIC_OAUTH_ISSUER",
    .default_issuer = "https://console.anthropic.com",
    .authorize_path = "/oauth/authorize",
    .token_path = "/v1/oauth/token",
    .redirect_path = "/oauth/code/callback",
    .redirect_host = "",
    .scopes = "user:profile user:inference",
    .extra_authorize_params = {},
    .client_id_from_settings = &anthropic_setting,
    .redirect_port = 0,
    .provider = ProviderKind::AnthropicMessages,
    .flow = LoginFlow::PasteCode,
    .token_request_json = true,
};

ProviderOAuthConfig const xai_row {
    .builtin_client_id = builtin_public_client_id,
    .token_account = "LLM_XAI_ACCOUNT_TOKENS",
    .client_id_setting = "LLM_XAI_OAUTH_CLIENT_ID",
    .client_id_env = "PALAVO_XAI_OAUTH_CLIENT_ID",
    .issuer_env = "PALAVO_XAI_OAUTH_ISSUER",
    .default_issuer = "https://auth.x.ai",
    .authorize_path = "/oauth2/authorize",
    .token_path = "/oauth2/token",
    .redirect_path = "/callback",
    .redirect_host = "127.0.0.1",
    .scopes = "openid profile email offline_access grok-cli:access api:access",
    .extra_authorize_params = xai_extra,
    .client_id_from_settings = &xai_setting,
    .redirect_port = 56121,
    .provider = ProviderKind::XaiResponses,
    .flow = LoginFlow::DeviceCode,
    .token_request_json = false,
};

std::array<ProviderOAuthConfig const*, 3> const rows { &openai_row, &anthropic_row, &xai_row };

std::string kind_id(ProviderKind kind) { return std::string(provider_kind::as_str(kind)); }

// Base64url without padding (padding characters and the standard alphabet's
// "+" and "/" are refused).
std::optional<std::string> base64url_decode(std::string_view text)
{
    std::string standard;
    standard.reserve(text.size());
    for (char c : text) {
        if (c == '=' || c == '+' || c == '/')
            return std::nullopt;
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    auto decoded = base64_decode(standard);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

std::optional<Json> jwt_payload(std::string_view jwt)
{
    auto first = jwt.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto rest = jwt.substr(first + 1);
    auto second = rest.find('.');
    auto payload = base64url_decode(second == std::string_view::npos ? rest : rest.substr(0, second));
    if (!payload)
        return std::nullopt;
    auto json = parse_json_text(*payload);
    if (!json || !json->is_object())
        return std::nullopt;
    return std::move(*json);
}

std::optional<std::string> trimmed_string(Json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    return non_empty_trimmed(value.get_ref<std::string const&>());
}

std::optional<std::string> identity_of(AccountTokens const* tokens)
{
    if (!tokens || !tokens->id_token)
        return std::nullopt;
    auto claims = jwt_payload(*tokens->id_token);
    if (!claims)
        return std::nullopt;
    for (auto const* claim : { "email", "sub" })
        if (auto found = claims->find(claim); found != claims->end())
            if (auto text = trimmed_string(*found))
                return text;
    return std::nullopt;
}

} // namespace

namespace {
// In the order of LoginFlow.
constexpr std::string_view flow_names[] = { "Loopback", "PasteCode", "DeviceCode" };
static_assert(std::size(flow_names) == std::size_t(LoginFlow::DeviceCode) + 1);
} // namespace

std::string_view debug_name(LoginFlow flow) { return enum_name(flow_names, flow, "Loopback"); }

// Errors.

AccountAuthError AccountAuthError::awaiting_registration(std::string_view setting, std::string_view env)
{
    return AccountAuthError(Kind::AwaitingRegistration, std::string(setting), std::string(env));
}

std::string AccountAuthError::message() const
{
    switch (m_kind) {
    case Kind::AwaitingRegistration:
        return fmt::format("awaiting app registration; paste the registered client id in Settings → Keys ({}) or set {}",
            m_payload, m_extra);
    case Kind::Unsupported: return fmt::format("provider account auth is not available for {}", m_payload);
    case Kind::NoTokens: return fmt::format("no provider account tokens stored for {}", m_payload);
    case Kind::Storage: return fmt::format("account token storage failed: {}", m_payload);
    case Kind::Http: return fmt::format("account auth HTTP failed: {}", m_payload);
    case Kind::Failed: return fmt::format("account auth failed: {}", m_payload);
    case Kind::Io: return m_payload;
    }
    return m_payload;
}

Error AccountAuthError::to_error() const
{
    auto kind = ErrorKind::other;
    switch (m_kind) {
    case Kind::AwaitingRegistration:
    case Kind::NoTokens: kind = ErrorKind::unavailable; break;
    case Kind::Unsupported: kind = ErrorKind::unsupported; break;
    case Kind::Storage:
    case Kind::Http:
    case Kind::Io: kind = ErrorKind::io; break;
    case Kind::Failed: kind = ErrorKind::other; break;
    }
    return Error(message(), kind);
}

// Tokens.

AccountTokens AccountTokens::make(ProviderKind kind, std::int64_t now_unix, std::string access_token,
    std::optional<std::string> refresh_token, std::optional<std::string> id_token, std::optional<std::string> token_type,
    std::optional<std::int64_t> expires_in)
{
    AccountTokens tokens;
    tokens.provider = kind_id(kind);
    tokens.access_token = std::move(access_token);
    tokens.refresh_token = std::move(refresh_token);
    tokens.id_token = std::move(id_token);
    tokens.token_type = token_type.value_or("Bearer");
    std::int64_t at = 0;
    if (expires_in && !__builtin_add_overflow(now_unix, *expires_in, &at))
        tokens.expires_at_unix = at;
    return tokens;
}

bool AccountTokens::expires_within(std::int64_t now_unix, std::int64_t margin_seconds) const
{
    if (!expires_at_unix)
        return false;
    std::int64_t limit = 0;
    if (__builtin_add_overflow(now_unix, margin_seconds, &limit))
        limit = margin_seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return *expires_at_unix <= limit;
}

std::string to_json_text(AccountTokens const& tokens)
{
    nlohmann::ordered_json json;
    json["provider"] = tokens.provider;
    json["access_token"] = tokens.access_token;
    json["refresh_token"] = json::or_null<nlohmann::ordered_json>(tokens.refresh_token);
    json["id_token"] = json::or_null<nlohmann::ordered_json>(tokens.id_token);
    json["token_type"] = tokens.token_type;
    json["expires_at_unix"] = json::or_null<nlohmann::ordered_json>(tokens.expires_at_unix);
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<AccountTokens> account_tokens_from_json(std::string_view text)
{
    auto json = TRY(parse_json_object(text, "an account token object", Duplicates::refuse));
    AccountTokens tokens;
    tokens.provider = TRY(required_string(json, "provider"));
    tokens.access_token = TRY(required_string(json, "access_token"));
    tokens.refresh_token = TRY(optional_string(json, "refresh_token"));
    tokens.id_token = TRY(optional_string(json, "id_token"));
    tokens.token_type = TRY(required_string(json, "token_type"));
    tokens.expires_at_unix = TRY(optional_integer(json, "expires_at_unix"));
    return tokens;
}

// The world.

config::KeychainBundleService& AccountDeps::keychain_service() const
{
    return keychain ? *keychain : config::process_keychain();
}

std::optional<std::string> AccountDeps::env_value(std::string_view name) const
{
    return env ? env(name) : env_utf8(name);
}

std::int64_t AccountDeps::now() const
{
    if (now_unix)
        return now_unix();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::chrono::steady_clock::time_point AccountDeps::steady() const
{
    return steady_now ? steady_now() : std::chrono::steady_clock::now();
}

asio::awaitable<void> AccountDeps::sleep_for(std::chrono::milliseconds duration) const
{
    if (sleep) {
        co_await sleep(duration);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The table.

AuthResult<ProviderOAuthConfig const*> provider_oauth_config(ProviderKind kind)
{
    for (auto const* row : rows)
        if (row->provider == kind)
            return row;
    return std::unexpected(AccountAuthError::unsupported(kind_id(kind)));
}

AuthResult<void> ensure_provider_supported(ProviderKind kind)
{
    TRY(provider_oauth_config(kind));
    return {};
}

AuthResult<std::string_view> token_account(ProviderKind kind)
{
    auto const* row = TRY(provider_oauth_config(kind));
    return row->token_account;
}

std::optional<std::string> non_empty_trimmed(std::string_view text)
{
    auto trimmed = trim(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

AuthResult<std::string> client_id_for_provider(AccountDeps const& deps, ProviderKind kind)
{
    auto const* row = TRY(provider_oauth_config(kind));
    std::optional<std::string> from_settings;
    if (deps.settings_client_id)
        from_settings = deps.settings_client_id(*row);
    else
        from_settings = row->client_id_from_settings(config::UserSettings::load_projection());
    if (from_settings)
        if (auto id = non_empty_trimmed(*from_settings))
            return *id;
    if (auto env = deps.env_value(row->client_id_env))
        if (auto id = non_empty_trimmed(*env))
            return *id;
    if (row->builtin_client_id)
        return std::string(*row->builtin_client_id);
    return std::unexpected(AccountAuthError::awaiting_registration(row->client_id_setting, row->client_id_env));
}

std::string issuer_for(AccountDeps const& deps, ProviderKind kind)
{
    auto row = provider_oauth_config(kind);
    if (!row)
        return std::string(openai_row.default_issuer);
    if (auto env = deps.env_value((*row)->issuer_env))
        if (auto issuer = non_empty_trimmed(*env))
            return *issuer;
    return std::string((*row)->default_issuer);
}

std::string issuer_url(std::string_view issuer, std::string_view path)
{
    while (!issuer.empty() && issuer.back() == '/')
        issuer.remove_suffix(1);
    return fmt::format("{}{}", issuer, path);
}

AuthResult<std::shared_ptr<client::HttpClient>> oauth_http_client(AccountDeps const& deps)
{
    auto options = deps.http;
    options.total_timeout = std::chrono::seconds(30);
    options.connect_timeout = std::chrono::seconds(30);
    try {
        return client::HttpClient::create(std::move(options));
    } catch (std::exception const& error) {
        return std::unexpected(AccountAuthError::http(error.what()));
    }
}

// Storage.

AuthResult<AccountTokens> cached_account_tokens(AccountDeps const& deps, ProviderKind kind)
{
    auto account = TRY(token_account(kind));
    auto secret = deps.keychain_service().cached_runtime_key(account);
    if (!secret)
        return std::unexpected(AccountAuthError::no_tokens(kind_id(kind)));
    auto tokens = account_tokens_from_json(*secret);
    if (!tokens)
        return std::unexpected(AccountAuthError::storage(tokens.error().to_string()));
    return std::move(*tokens);
}

AuthResult<AccountTokens> load_account_tokens(AccountDeps const& deps, ProviderKind kind)
{
    auto account = TRY(token_account(kind));
    auto& keychain = deps.keychain_service();
    // A mirror in the environment wins, and the store is not touched.
    if (!non_empty_trimmed(keychain.env_value(account).value_or(""))) {
        auto loaded = keychain.ensure_bundle_loaded();
        if (!loaded)
            return std::unexpected(AccountAuthError::storage(loaded.error().to_string()));
    }
    return cached_account_tokens(deps, kind);
}

AuthResult<void> persist_account_tokens(AccountDeps const& deps, ProviderKind kind, AccountTokens const& tokens)
{
    auto account = TRY(token_account(kind));
    auto saved = deps.keychain_service().save_key(account, to_json_text(tokens));
    if (!saved)
        return std::unexpected(AccountAuthError::storage(saved.error().to_string()));
    log::info(log_target, "Stored account tokens for {}", kind_id(kind));
    return {};
}

AuthResult<void> store_account_tokens(AccountDeps const& deps, ProviderKind kind, AccountTokens const& tokens)
{
    TRY(ensure_provider_supported(kind));
    return provider_auth_state(kind)->replace_with([&] { return persist_account_tokens(deps, kind, tokens); });
}

AuthResult<void> clear_account_tokens(AccountDeps const& deps, ProviderKind kind)
{
    auto account = TRY(token_account(kind));
    return provider_auth_state(kind)->replace_with([&]() -> AuthResult<void> {
        auto& keychain = deps.keychain_service();
        auto deleted = keychain.delete_key(account);
        if (!deleted)
            return std::unexpected(AccountAuthError::storage(deleted.error().to_string()));
        keychain.remove_env_mirror(account);
        keychain.advance_bundle_revision();
        log::info(log_target, "Signed out of {}", kind_id(kind));
        return {};
    });
}

// State.

ProviderAuthState::Generation ProviderAuthState::next_generation()
{
    static std::atomic<std::uint64_t> counter { 0 };
    return Generation { ++counter };
}

std::pair<AuthResult<AccountTokens>, ProviderAuthState::Generation> ProviderAuthState::snapshot_with(
    std::function<AuthResult<AccountTokens>()> const& load)
{
    std::lock_guard lock(m_lock);
    return { load(), m_generation };
}

AuthResult<void> ProviderAuthState::commit_with(Generation generation, std::function<AuthResult<void>()> const& persist,
    std::string_view provider_id)
{
    std::lock_guard lock(m_lock);
    if (m_generation != generation)
        return std::unexpected(AccountAuthError::no_tokens(std::string(provider_id)));
    return persist();
}

AuthResult<void> ProviderAuthState::replace_with(std::function<AuthResult<void>()> const& change)
{
    std::lock_guard lock(m_lock);
    m_generation = next_generation();
    return change();
}

std::shared_ptr<ProviderAuthState> provider_auth_state(ProviderKind kind)
{
    static std::mutex mutex;
    static std::map<ProviderKind, std::shared_ptr<ProviderAuthState>> states;
    std::lock_guard lock(mutex);
    auto& state = states[kind];
    if (!state)
        state = std::make_shared<ProviderAuthState>();
    return state;
}

// Claims.

std::optional<std::string> jwt_claims_json(std::string_view jwt)
{
    auto payload = jwt_payload(jwt);
    if (!payload)
        return std::nullopt;
    return payload->dump();
}

std::optional<std::string> account_id_from_jwt(std::string_view jwt)
{
    auto claims = jwt_payload(jwt);
    if (!claims)
        return std::nullopt;
    if (auto auth = claims->find("https://api.openai.com/auth"); auth != claims->end() && auth->is_object())
        if (auto id = auth->find("chatgpt_account_id"); id != auth->end())
            if (auto text = trimmed_string(*id))
                return text;
    if (auto id = claims->find("chatgpt_account_id"); id != claims->end())
        if (auto text = trimmed_string(*id))
            return text;
    if (auto orgs = claims->find("organizations"); orgs != claims->end() && orgs->is_array() && !orgs->empty()) {
        auto const& first = orgs->front();
        if (first.is_object())
            if (auto id = first.find("id"); id != first.end())
                if (auto text = trimmed_string(*id))
                    return text;
    }
    return std::nullopt;
}

std::optional<std::string> account_id_from_tokens(AccountTokens const& tokens)
{
    if (tokens.id_token)
        if (auto id = account_id_from_jwt(*tokens.id_token))
            return id;
    return account_id_from_jwt(tokens.access_token);
}

std::optional<std::string> account_id(AccountDeps const& deps, ProviderKind kind)
{
    auto tokens = load_account_tokens(deps, kind);
    if (!tokens)
        return std::nullopt;
    return account_id_from_tokens(*tokens);
}

// Status.

AccountAuthStatus project_account_status(AccountDeps const& deps, ProviderKind kind, AccountTokens const* tokens)
{
    AccountAuthStatus status;
    status.provider = kind;
    status.client_id_configured = client_id_for_provider(deps, kind).has_value();
    status.signed_in = tokens != nullptr;
    status.identity = identity_of(tokens);
    if (!status.client_id_configured)
        status.message = "awaiting app registration";
    else if (!tokens)
        status.message = "not signed in";
    else if (!status.identity)
        status.message = "signed in";
    else
        status.message = fmt::format("signed in as {}", *status.identity);
    return status;
}

AccountAuthStatus account_status(AccountDeps const& deps, ProviderKind kind)
{
    auto tokens = load_account_tokens(deps, kind);
    return project_account_status(deps, kind, tokens ? &*tokens : nullptr);
}

AuthResult<AccountAuthStatus> account_status_snapshot(AccountDeps const& deps, ProviderKind kind)
{
    auto tokens = cached_account_tokens(deps, kind);
    if (tokens)
        return project_account_status(deps, kind, &*tokens);
    if (tokens.error().kind() == AccountAuthError::Kind::NoTokens)
        return project_account_status(deps, kind, nullptr);
    return std::unexpected(std::move(tokens).error());
}

AccountAuthStatus cached_account_status(AccountDeps const& deps, ProviderKind kind)
{
    auto status = account_status_snapshot(deps, kind);
    if (status)
        return std::move(*status);
    AccountAuthStatus unavailable;
    unavailable.provider = kind;
    unavailable.message = std::string(account_unavailable_message);
    unavailable.client_id_configured = client_id_for_provider(deps, kind).has_value();
    return unavailable;
}

} // namespace palavo::llm::account
