/*
 * Signs a user in through the OAuth device flow, where the user approves a short code on a web
 * page while this code polls for the result. request_device_code runs first and yields a
 * DeviceCode; complete_device_code_login then polls with it, using a config for the same provider
 * and issuer, until approval, refusal or timeout. XaiResponses uses form requests and gets tokens
 * straight from the poll, while the other branch uses JSON and gets an authorization code that
 * needs a further exchange. Either path ends by storing the tokens, so the caller receives success
 * or an error but no token.
 */
#include <palavo/account_auth/device_code.h>

#include "oauth_http.h"

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/llm_client/co_try.h>

#include <charconv>

namespace palavo::llm::account {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// The grant type that the OAuth device flow standard defines for trading a device code for tokens;
// the xAI poll sends it.
constexpr std::string_view device_grant = "urn:ietf:params:oauth:grant-type:device_code";

OAuthRequest form_post(std::string url, FormPairs const& pairs)
{
    OAuthRequest request;
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Accept", "application/json");
    request.body = urlencoding_form(pairs);
    return request;
}

OAuthRequest json_post(std::string url, std::string body)
{
    OAuthRequest request;
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    request.body = std::move(body);
    return request;
}

std::string issuer_base(std::string_view issuer) { return issuer_url(issuer, ""); }

// Converts without overflow, since the seconds come from a server and may be huge: 5 gives 5000
// ms, while a count at or above the largest whole second that fits becomes milliseconds::max().
// The test has to come before the multiplication, because a product past the range would wrap.
milliseconds saturating_ms(std::uint64_t seconds)
{
    constexpr auto max_seconds = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000);
    return seconds >= max_seconds ? milliseconds::max() : milliseconds(static_cast<milliseconds::rep>(seconds * 1000));
}

// Needs b to be zero or more; otherwise max() - b would itself overflow. Comparing a with the room
// left avoids forming a + b when it does not fit.
milliseconds saturating_add(milliseconds a, milliseconds b)
{
    return a > milliseconds::max() - b ? milliseconds::max() : a + b;
}

// Accepts the interval as an unsigned number or as a decimal string. An absent or null member
// gives 0, which poll_openai raises to its minimum. A negative or fractional number reaches the
// last error, as neither form matches.
Result<std::uint64_t> interval_value(Json const& object)
{
    auto found = object.find("interval");
    if (found == object.end() || found->is_null())
        return 0;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_string()) {
        auto text = trim(found->get_ref<std::string const&>());
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character it cannot use, so its success alone is not
        // enough: for "5s" it reads 5 and leaves end at the s, which is refused here. " 7 " passes
        // because of the trim.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
            auto reason = text.empty() ? "cannot parse integer from empty string"
                : ec == std::errc::result_out_of_range         ? "number too large to fit in target type"
                                                               : "invalid digit found in string";
            return err(ErrorKind::corrupt, "invalid u64 string: {}", reason);
        }
        return value;
    }
    return err(ErrorKind::corrupt, "data did not match any variant of untagged enum StringOrU64");
}

asio::awaitable<AuthResult<DeviceCode>> request_xai(AccountDeps const& deps, client::HttpClient& client, DeviceAuthConfig const& config)
{
    auto const* row = CO_TRY(provider_oauth_config(config.provider));
    FormPairs pairs { { "client_id", config.client_id }, { "scope", std::string(row->scopes) }, { "referrer", "palavo" } };
    auto request = form_post(issuer_base(config.issuer) + "/oauth2/device/code", pairs);
    auto sent = co_await send_oauth(client, std::move(request));
    auto reply = CO_TRY(std::move(sent));
    if (!reply.ok()) {
        auto body = std::string(trim(reply.body));
        co_return std::unexpected(AccountAuthError::failed(
            body.empty() ? std::string("xAI device code request failed") : fmt::format("xAI device code request failed: {}", body)));
    }
    // A lambda, so that TRY can leave it with a plain return, which a coroutine body does not
    // allow. Its errors are turned into an AccountAuthError in one place below.
    auto read = [&]() -> Result<DeviceCode> {
        auto json = TRY(parse_json_object(reply.body, "a device code object"));
        DeviceCode code;
        code.device_code = TRY(required_string(json, "device_code"));
        code.user_code = TRY(required_string(json, "user_code"));
        auto uri = TRY(required_string(json, "verification_uri"));
        auto complete = TRY(optional_string(json, "verification_uri_complete"));
        auto interval = TRY(optional_integer(json, "interval"));
        if (interval && *interval < 0)
            return err(ErrorKind::corrupt, "invalid value for `interval`: negative");
        // In the device flow the complete address already carries the user code, which saves the
        // user typing it, so it is preferred when present and not empty. The plain address is
        // still required by the check below.
        code.verification_url = complete && !complete->empty() ? *complete : uri;
        // Five seconds is the device flow's default when the server names no interval. An explicit
        // 0 is kept here and raised to min_poll_interval by poll_xai.
        code.interval_secs = interval ? static_cast<std::uint64_t>(*interval) : 5;
        // required_string accepts an empty string, so emptiness needs its own check.
        if (code.device_code.empty() || code.user_code.empty() || uri.empty())
            return err(ErrorKind::corrupt, "xAI device code response is missing device_code / user_code / verification_uri");
        return code;
    };
    (void)deps;
    auto code = read();
    if (!code)
        co_return std::unexpected(AccountAuthError::failed(code.error().to_string()));
    co_return std::move(*code);
}

asio::awaitable<AuthResult<DeviceCode>> request_openai(client::HttpClient& client, DeviceAuthConfig const& config)
{
    auto body = json_body({ { "client_id", config.client_id } });
    auto request = json_post(api_accounts_base(config.issuer) + "/deviceauth/usercode", body);
    auto sent = co_await send_oauth(client, std::move(request));
    auto reply = CO_TRY(std::move(sent));
    if (!reply.ok())
        co_return std::unexpected(AccountAuthError::failed(fmt::format("device code request failed with status {}", reply.status_line)));
    auto read = [&]() -> Result<DeviceCode> {
        auto json = TRY(parse_json_object(reply.body, "a user code object"));
        DeviceCode code;
        // The server's device_auth_id is kept in DeviceCode::device_code, and poll_openai sends it
        // back under the server's name.
        code.device_code = TRY(required_string(json, "device_auth_id"));
        code.user_code = TRY(required_string(json, "user_code"));
        code.interval_secs = TRY(interval_value(json));
        code.verification_url = issuer_base(config.issuer) + "/codex/device";
        return code;
    };
    auto code = read();
    if (!code)
        co_return std::unexpected(AccountAuthError::failed(code.error().to_string()));
    co_return std::move(*code);
}

// Repeats the token request until the server grants or refuses it or the deadline passes. The
// first request goes out at once, without waiting an interval. An error returned by send_oauth
// ends the login instead of being retried.
asio::awaitable<AuthResult<void>> poll_xai(AccountDeps const& deps, client::HttpClient& client, DeviceAuthConfig const& config,
    DeviceCode const& code)
{
    auto const url = issuer_base(config.issuer) + "/oauth2/token";
    // Fixed once before the loop, so slow requests and longer intervals use up the same allowance.
    auto const deadline = deps.steady() + config.timeout;
    auto interval = std::max(saturating_ms(code.interval_secs), min_poll_interval);
    FormPairs pairs { { "grant_type", std::string(device_grant) }, { "client_id", config.client_id }, { "device_code", code.device_code } };
    for (;;) {
        auto now = deps.steady();
        if (now >= deadline)
            co_return std::unexpected(AccountAuthError::failed("xAI device authorization timed out"));
        auto request = form_post(url, pairs);
        auto sent = co_await send_oauth(client, std::move(request));
        auto reply = CO_TRY(std::move(sent));
        if (reply.ok()) {
            auto parsed = token_response_from_json(reply.body);
            if (!parsed)
                co_return std::unexpected(AccountAuthError::failed(parsed.error().to_string()));
            if (parsed->access_token.empty())
                co_return std::unexpected(AccountAuthError::failed("xAI device token response missing access_token"));
            auto tokens = tokens_from_reply(config.provider, deps.now(), std::move(*parsed));
            co_return store_account_tokens(deps, config.provider, tokens);
        }
        // The body of a refusal may be anything. Text that is not a JSON object, or a member of
        // another type, leaves these values unset and leads to the generic error at the end rather
        // than to a parse error.
        std::optional<std::string> error;
        std::optional<std::string> description;
        if (auto json = parse_json_text(reply.body); json && json->is_object()) {
            error = optional_string(*json, "error").value_or(std::nullopt);
            description = optional_string(*json, "error_description").value_or(std::nullopt);
        }
        auto remaining = std::chrono::duration_cast<milliseconds>(deadline - deps.steady());
        // The request itself may have run past the deadline, which makes the difference negative.
        if (remaining < milliseconds(0))
            remaining = milliseconds(0);
        auto code_text = error.value_or("");
        if (code_text == "authorization_pending") {
            // Sleeping no longer than the time left lets the next round report the timeout
            // promptly: with an interval of 5000 ms and 1200 ms left, it sleeps 1200 ms.
            co_await deps.sleep_for(std::min(interval, remaining));
            continue;
        }
        if (code_text == "slow_down") {
            // The increase lasts for the rest of the loop, as the device flow standard asks:
            // starting from 5000 ms, two such replies lead to 10000 and then 15000 ms.
            interval = saturating_add(interval, milliseconds(5000));
            co_await deps.sleep_for(std::min(interval, remaining));
            continue;
        }
        if (code_text == "access_denied" || code_text == "authorization_denied")
            co_return std::unexpected(AccountAuthError::failed("xAI device authorization was denied"));
        if (code_text == "expired_token")
            co_return std::unexpected(AccountAuthError::failed("xAI device code expired - please re-run login"));
        auto detail = description ? *description : code_text;
        co_return std::unexpected(AccountAuthError::failed(
            detail.empty() ? std::string("xAI device token exchange failed") : fmt::format("xAI device token exchange failed: {}", detail)));
    }
}

// What poll_openai reads once the user has approved. The verifier comes from the server here,
// unlike in the local callback login, where generate_pkce makes it.
struct CodeSuccess {
    std::string authorization_code;
    std::string code_challenge;
    std::string code_verifier;
};

asio::awaitable<AuthResult<void>> poll_openai(AccountDeps const& deps, client::HttpClient& client, DeviceAuthConfig const& config,
    DeviceCode const& code)
{
    auto const url = api_accounts_base(config.issuer) + "/deviceauth/token";
    auto const start = deps.steady();
    // The vendor may leave the interval out (0); polling is never faster than
    // the minimum so a missing value cannot turn into a request storm.
    auto const interval = std::max(saturating_ms(code.interval_secs), min_poll_interval);
    auto const body = json_body({ { "device_auth_id", code.device_code }, { "user_code", code.user_code } });
    CodeSuccess success;
    for (;;) {
        auto request = json_post(url, body);
        auto sent = co_await send_oauth(client, std::move(request));
        auto reply = CO_TRY(std::move(sent));
        if (reply.ok()) {
            auto read = [&]() -> Result<CodeSuccess> {
                auto json = TRY(parse_json_object(reply.body, "an authorization code object"));
                CodeSuccess out;
                out.authorization_code = TRY(required_string(json, "authorization_code"));
                out.code_challenge = TRY(required_string(json, "code_challenge"));
                out.code_verifier = TRY(required_string(json, "code_verifier"));
                return out;
            };
            auto parsed = read();
            if (!parsed)
                co_return std::unexpected(AccountAuthError::failed(parsed.error().to_string()));
            success = std::move(*parsed);
            break;
        }
        // These two statuses are taken to mean that the user has not approved yet, and the body is
        // not looked at. Other failure statuses end the login.
        if (reply.status == 403 || reply.status == 404) {
            auto elapsed = std::chrono::duration_cast<milliseconds>(deps.steady() - start);
            // Checked after a reply, so at least one request is made whatever the timeout. It also
            // keeps the subtraction below from going negative.
            if (elapsed >= config.timeout)
                co_return std::unexpected(AccountAuthError::failed("device auth timed out after 15 minutes"));
            co_await deps.sleep_for(std::min(interval, std::chrono::duration_cast<milliseconds>(config.timeout) - elapsed));
            continue;
        }
        co_return std::unexpected(AccountAuthError::failed(fmt::format("device auth failed with status {}", reply.status_line)));
    }
    auto const* row = CO_TRY(provider_oauth_config(config.provider));
    auto redirect_uri = issuer_base(config.issuer) + "/deviceauth/callback";
    FormPairs pairs {
        { "grant_type", "authorization_code" },
        { "code", success.authorization_code },
        { "redirect_uri", redirect_uri },
        { "client_id", config.client_id },
        { "code_verifier", success.code_verifier },
    };
    auto const token_url = issuer_url(config.issuer, row->token_path);
    std::string_view const endpoint = "token";
    auto answered = co_await request_tokens(client, token_url, pairs, row->token_request_json, endpoint);
    auto parsed = CO_TRY(std::move(answered));
    auto tokens = tokens_from_reply(config.provider, deps.now(), std::move(parsed));
    co_return store_account_tokens(deps, config.provider, tokens);
}

} // namespace

DeviceAuthConfig DeviceAuthConfig::make(AccountDeps const& deps, ProviderKind kind, std::string client_id)
{
    DeviceAuthConfig config;
    config.issuer = issuer_for(deps, kind);
    config.client_id = std::move(client_id);
    config.provider = kind;
    return config;
}

std::string api_accounts_base(std::string_view issuer) { return issuer_url(issuer, "/api/accounts"); }

// Applies the interval rules of the polling code to a whole reply: {"interval":"5"} gives 5 and {}
// gives 0.
Result<std::uint64_t> deserialize_interval(std::string_view reply_json)
{
    auto json = TRY(parse_json_object(reply_json, "an object"));
    return interval_value(json);
}

// Takes its parameters by value because a coroutine may still run after the caller's own objects
// are gone. The helpers can take references, since this frame, with the client in it, lives until
// they have finished.
asio::awaitable<AuthResult<DeviceCode>> request_device_code(AccountDeps deps, DeviceAuthConfig config)
{
    auto client = CO_TRY(oauth_http_client(deps));
    if (config.provider == ProviderKind::XaiResponses)
        co_return co_await request_xai(deps, *client, config);
    co_return co_await request_openai(*client, config);
}

// The DeviceCode must come from request_device_code for the same provider, because its device_code
// field holds a different server value in each flow.
asio::awaitable<AuthResult<void>> complete_device_code_login(AccountDeps deps, DeviceAuthConfig config, DeviceCode code)
{
    auto client = CO_TRY(oauth_http_client(deps));
    if (config.provider == ProviderKind::XaiResponses)
        co_return co_await poll_xai(deps, *client, config, code);
    co_return co_await poll_openai(deps, *client, config, code);
}

} // namespace palavo::llm::account
