/*
 * Builds token requests, sends them and turns the answers into account tokens. request_tokens
 * drives the whole path: post_token_request encodes the pairs, send_oauth validates the URL and
 * reads the reply, and token_response_from_json parses a 2xx body. tokens_from_reply is a separate
 * last step, because it needs the provider and the current time. Nothing is kept between calls,
 * and failures are returned as error values.
 */
#include "oauth_http.h"

#include <palavo/llm_client/co_try.h>
#include <palavo/net/url.h>

namespace palavo::llm::account {

namespace asio = boost::asio;

namespace {

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Writes the high half of the byte first, so "/" (0x2F) becomes "%2F". The parameter is unsigned
// because a negative char would index before the start of hex.
void percent(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

} // namespace

std::string form_urlencoded_escape(std::string_view text) { return net::percent_encode_component(text); }

std::string urlencoding_form(FormPairs const& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        // A pair writes at least "=", even when name and value are both empty, so a non-empty out
        // means that an earlier pair exists.
        if (!out.empty())
            out += '&';
        out += form_urlencoded_escape(name);
        out += '=';
        out += form_urlencoded_escape(value);
    }
    return out;
}

std::string www_form_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Works on bytes, not characters: a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9".
    // Unlike form_urlencoded_escape, this turns "~" into "%7E" and keeps "*".
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            percent(out, c);
    }
    return out;
}

std::string json_body(FormPairs const& pairs)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // A repeated name overwrites the earlier value and keeps its first position, whereas the form
    // body would send both pairs.
    for (auto const& [name, value] : pairs)
        json[name] = value;
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw out of
    // dump.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<AuthResult<OAuthReply>> send_oauth(client::HttpClient& client, OAuthRequest request)
{
    auto endpoint = co_await client::validate_endpoint(client, request.url, "");
    if (!endpoint)
        co_return std::unexpected(AccountAuthError::http(
            fmt::format("refusing to send to {}: {}", client::redact_url(request.url), endpoint.error().message())));
    // URL and addresses are both taken from the validation result, so what is sent is what was
    // checked, not the caller's raw string.
    client::HttpRequest http;
    http.method = request.method;
    http.url = endpoint->url;
    http.pinned_addresses = endpoint->addresses;
    http.headers = std::move(request.headers);
    http.body = std::move(request.body);
    auto const idle = client.options().total_timeout;
    auto sent = co_await client.send(http, std::nullopt);
    if (!sent)
        co_return std::unexpected(AccountAuthError::http(sent.error().to_string()));
    // The first dereference unwraps the result, the second the response it holds. This is a
    // reference into sent, which must stay alive until the body is read.
    auto& response = **sent;
    OAuthReply reply;
    reply.status = response.status();
    reply.status_line = client::status_line(response);
    // A cut success body could not be parsed, so going over the limit is an error here. An error
    // body is only extra detail: if reading it fails, the caller still gets the status with an
    // empty body.
    if (reply.ok()) {
        auto body = co_await response.read_body(json_reply_limit, idle, client::OverBudget::fail);
        if (!body)
            co_return std::unexpected(AccountAuthError::http(body.error().to_string()));
        reply.body = std::move(*body);
    } else {
        auto body = co_await response.read_body(error_body_limit, idle, client::OverBudget::truncate);
        reply.body = body.value_or("");
    }
    co_return reply;
}

// pairs and client are held by reference while the coroutine is suspended, so the caller must keep
// both alive until the await completes.
asio::awaitable<AuthResult<OAuthReply>> post_token_request(client::HttpClient& client, std::string url,
    FormPairs const& pairs, bool json)
{
    OAuthRequest request;
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", json ? "application/json" : "application/x-www-form-urlencoded");
    request.headers.emplace_back("Accept", "application/json");
    request.body = json ? json_body(pairs) : urlencoding_form(pairs);
    co_return co_await send_oauth(client, std::move(request));
}

Result<TokenResponse> token_response_from_json(std::string_view text)
{
    auto json = TRY(parse_json_object(text, "a token response object"));
    TokenResponse response;
    response.access_token = TRY(required_string(json, "access_token"));
    response.refresh_token = TRY(optional_string(json, "refresh_token"));
    response.id_token = TRY(optional_string(json, "id_token"));
    response.token_type = TRY(optional_string(json, "token_type"));
    response.expires_in = TRY(optional_integer(json, "expires_in"));
    return response;
}

AccountTokens tokens_from_reply(ProviderKind kind, std::int64_t now_unix, TokenResponse reply)
{
    // make turns the relative lifetime into an absolute expiry: now 1000 with expires_in 3600
    // gives 4600.
    return AccountTokens::make(kind, now_unix, std::move(reply.access_token), std::move(reply.refresh_token), std::move(reply.id_token),
        std::move(reply.token_type), reply.expires_in);
}

asio::awaitable<AuthResult<TokenResponse>> request_tokens(client::HttpClient& client, std::string url,
    FormPairs const& pairs, bool json, std::string_view endpoint)
{
    auto sent = co_await post_token_request(client, url, pairs, json);
    auto reply = CO_TRY(std::move(sent));
    // The error names the status line but leaves the reply body out. Transport failures passed on
    // from send_oauth stay `Http`; a bad status or an unreadable token reply is reported through
    // failed instead.
    if (!reply.ok())
        co_return std::unexpected(AccountAuthError::failed(fmt::format("{} endpoint returned status {}", endpoint, reply.status_line)));
    auto parsed = token_response_from_json(reply.body);
    if (!parsed)
        co_return std::unexpected(AccountAuthError::failed(parsed.error().to_string()));
    co_return std::move(*parsed);
}

} // namespace palavo::llm::account
