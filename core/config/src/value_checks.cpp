/*
 * Validates endpoint and mode texts and returns the text to store or an invalid_argument error.
 * parse_url is the shared step: it uses libcurl to turn trimmed text into a ParsedUrl, which the
 * file or live lane check and the gateway check then test by their own rules. The retired endpoint
 * is split by running the lane check for live and then for file, unless a migration hook takes
 * over.
 */
#include "value_checks.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <palavo/base/log.h>
#include <palavo/base/text.h>

#include "settings_hooks.h"

namespace palavo::config::checks {

namespace {

// Lets the early returns in parse_url release the curl handle.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A part the URL does not have is a curl error and comes back as nullopt, which is how parse_url
// detects credentials.
std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    // Copied first, because libcurl allocates the string and curl_free ends its life.
    std::string out(value);
    curl_free(value);
    return out;
}

struct ParsedUrl {
    std::string scheme;
    std::string host;
    bool has_credentials { false };
    std::string serialised;
};

std::optional<ParsedUrl> parse_url(std::string const& text)
{
    UrlHandle url(curl_url());
    if (!url)
        return std::nullopt;
    // The flag accepts schemes this libcurl build cannot transfer. Without it a wss URL could be
    // refused here, before the lane's scheme check.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    ParsedUrl parsed;
    parsed.scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    parsed.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    // A user name without a password already counts as credentials.
    parsed.has_credentials = url_part(url.get(), CURLUPART_USER).has_value() || url_part(url.get(), CURLUPART_PASSWORD).has_value();
    parsed.serialised = url_part(url.get(), CURLUPART_URL).value_or(text);
    return parsed;
}

// Turns "[::1]" into "::1", since curl keeps the brackets of an IPv6 host and inet_pton does not
// accept them.
std::string unbracketed(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Decides from the text alone, with no name lookup: a host name other than localhost is not
// loopback, wherever it resolves.
bool is_loopback(std::string_view host)
{
    auto bare = unbracketed(host);
    if (iequals_ascii(bare, "localhost"))
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

} // namespace

Result<std::string> validate_stt_endpoint(SttLane lane, std::string_view endpoint)
{
    auto text = std::string(trim(endpoint));
    if (text.empty())
        return err(ErrorKind::invalid_argument, "endpoint is empty");
    auto url = parse_url(text);
    if (!url)
        return err(ErrorKind::invalid_argument, "invalid endpoint URL");
    bool file = lane == SttLane::File;
    // Exact comparison is enough because parse_url lower-cased the scheme.
    bool secure = url->scheme == (file ? "https" : "wss");
    bool plain = url->scheme == (file ? "http" : "ws");
    if (!secure && !plain)
        return err(ErrorKind::invalid_argument, "endpoint requires {}", file ? "http(s)" : "ws(s)");
    if (url->host.empty())
        return err(ErrorKind::invalid_argument, "endpoint has no host");
    if (url->has_credentials)
        return err(ErrorKind::invalid_argument, "endpoint must not contain credentials");
    if (plain && !is_loopback(url->host))
        return err(ErrorKind::invalid_argument, "plaintext endpoints are allowed only on loopback");
    // Curl's form of the URL, which may differ from the text as typed.
    return url->serialised;
}

Result<std::string> parse_asr_mode(std::string_view text)
{
    auto mode = ascii_lower(trim(text));
    if (mode == "cloud" || mode == "local_power" || mode == "apple_only")
        return mode;
    return err(ErrorKind::invalid_argument, "Unknown AsrProductMode: {}", mode);
}

Result<std::string> gateway_mint_endpoint(std::string_view text)
{
    auto trimmed = std::string(trim(text));
    auto url = parse_url(trimmed);
    if (!url || url->host.empty())
        return err(ErrorKind::invalid_argument, "gateway mint URL is not a valid absolute URL");
    auto host = unbracketed(url->host);
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (!(url->scheme == "https" || (url->scheme == "http" && loopback)))
        return err(ErrorKind::invalid_argument, "gateway mint URL must be https (http is loopback-only)");
    if (url->has_credentials)
        return err(ErrorKind::invalid_argument, "gateway mint URL must not embed credentials");
    // '?' and '#' cannot appear in an absolute URL before its query or fragment.
    if (trimmed.find_first_of("?#") != std::string::npos)
        return err(ErrorKind::invalid_argument, "gateway mint URL must not carry query or fragment data");
    // Returns the text as entered, without curl's rewriting.
    return trimmed;
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_retired_stt_endpoint(std::string_view endpoint)
{
    static std::once_flag warned;
    std::call_once(warned, [] {
        log::warn("palavo::config", "STT_ENDPOINT is retired; use STT_FILE_ENDPOINT / STT_LIVE_ENDPOINT (removed after 2026-10-15)");
    });
    if (auto hook = settings_migration_hooks().split_retired_stt_endpoint)
        return hook(endpoint);
    // The lanes accept different schemes, so no text passes both checks.
    if (auto live = validate_stt_endpoint(SttLane::Live, endpoint))
        return { std::nullopt, *live };
    if (auto file = validate_stt_endpoint(SttLane::File, endpoint))
        return { *file, std::nullopt };
    log::warn("palavo::config", "Retired STT endpoint is invalid; no lane synthesized");
    return { std::nullopt, std::nullopt };
}

} // namespace palavo::config::checks
