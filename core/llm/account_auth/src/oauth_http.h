// The requests of the sign-in flows: form and JSON bodies, sent only to an
// endpoint that passes the credential-endpoint check (https, or http on
// loopback; never a private address), replies read within fixed budgets.
#pragma once

#include <palavo/account_auth/account_tokens.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_util.h"

namespace palavo::llm::account {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// ASCII letters, digits and "-", ".", "_", "~" stay; every other byte is
// "%" and two upper-case hexadecimal digits.
std::string form_urlencoded_escape(std::string_view text);
// "name=value" pairs joined by "&", both sides escaped as above.
std::string urlencoding_form(FormPairs const& pairs);
// application/x-www-form-urlencoded for query strings: letters, digits and
// "*", "-", ".", "_" stay, a space becomes "+", the rest is percent-encoded.
std::string www_form_escape(std::string_view text);
// The pairs as a JSON object with members in the given order.
std::string json_body(FormPairs const& pairs);

inline constexpr std::size_t json_reply_limit = 8u << 20;
inline constexpr std::size_t error_body_limit = 64u << 10;

struct OAuthReply {
    std::uint16_t status { 0 };
    std::string status_line; // "400 Bad Request"
    std::string body;        // empty when an error body could not be read
    bool ok() const { return status >= 200 && status <= 299; }
};

struct OAuthRequest {
    std::string method { "POST" };
    std::string url;
    client::Headers headers;
    std::string body;
};

// Validates the URL, sends, and reads the body: a success body up to 8 MiB
// (more fails), an error body up to 64 KiB (cut). Refusals and transport
// failures are `Http`.
boost::asio::awaitable<AuthResult<OAuthReply>> send_oauth(client::HttpClient& client, OAuthRequest request);

// A token POST (code exchange or refresh): JSON or form body by the row.
boost::asio::awaitable<AuthResult<OAuthReply>> post_token_request(client::HttpClient& client, std::string url,
    FormPairs const& pairs, bool json);

// The lenient token reply: "access_token" required; "refresh_token",
// "id_token", "token_type" and "expires_in" optional; others ignored.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::optional<std::string> token_type;
    std::optional<std::int64_t> expires_in;
};
Result<TokenResponse> token_response_from_json(std::string_view text);
// The tokens a reply grants the account of `kind` at `now_unix` (AccountTokens::make).
AccountTokens tokens_from_reply(ProviderKind kind, std::int64_t now_unix, TokenResponse reply);

// Posts a token request (`pairs`) to `url` and reads the tokens it answers
// with; another status than 2xx is "{endpoint} endpoint returned status {line}".
boost::asio::awaitable<AuthResult<TokenResponse>> request_tokens(client::HttpClient& client, std::string url,
    FormPairs const& pairs, bool json, std::string_view endpoint);

} // namespace palavo::llm::account
