#include <palavo/key_liveness/key_liveness.h>

#include <palavo/audio/wav.h>
#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/config.h>
#include <palavo/llm_client/run_blocking.h>
#include <palavo/stt_endpoints/stt_request.h>
#include <palavo/net/url.h>
#include <palavo/net/websocket_connection.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <vector>

namespace palavo::llm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Status = ApiKeyLivenessStatus;

namespace {

constexpr std::string_view log_target = "palavo::key_liveness";
constexpr std::size_t probe_body_limit = 64u << 10;

// The coroutine's value; the empty value when it ended with an exception.
template<typename T>
T run_to_value(asio::awaitable<T> task)
{
    return client::run_blocking(std::move(task)).value_or(T {});
}

bool valid_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

struct Sent {
    Result<ProbeExchange> exchange;
};

asio::awaitable<Result<ProbeExchange>> send(client::HttpClient& client, client::HttpRequest request, std::chrono::milliseconds timeout)
{
    request.total_timeout = timeout;
    auto sent = co_await client.send(request, std::nullopt);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    ProbeExchange exchange;
    exchange.status = (*sent)->status();
    auto body = co_await (*sent)->read_body(probe_body_limit, timeout, client::OverBudget::truncate);
    exchange.body = body.value_or("");
    co_return exchange;
}

// Sends one probe request to an endpoint that passed the credential check.
ApiKeyLivenessResult probe_request(std::string const& account, client::HttpClient& client, client::HttpRequest request,
    std::string const& secret, std::chrono::milliseconds timeout)
{
    auto endpoint_text = request.url;
    auto shown = client::redact_url(endpoint_text);
    if (!secret.empty()) {
        auto endpoint = validated_endpoint_url(endpoint_text, client.resolver());
        if (!endpoint) {
            auto result = ApiKeyLivenessResult::make(account, Status::Network,
                fmt::format("endpoint is invalid or insecure: {}", endpoint.error().message()));
            result.probed_endpoint = shown;
            return result;
        }
        request.url = endpoint->url;
        request.pinned_addresses = endpoint->addresses;
    }
    auto exchange = run_to_value(send(client, std::move(request), timeout));
    if (!exchange)
        exchange = std::unexpected(Error(redact_secret(exchange.error().to_string(), secret)));
    auto result = response_result(account, shown, exchange);
    result.message = redact_secret(std::move(result.message), secret);
    return result;
}

std::optional<std::string> runtime_key(ProbeDeps const& deps, std::string_view account)
{
    auto& keychain = deps.keychain ? *deps.keychain : config::process_keychain();
    return keychain.runtime_key(account);
}

// A transcription lane to probe, with the key a probe sends (the runtime key,
// else the lane's own); its results name the probed endpoint.
struct SttProbe {
    std::string const& account;
    stt::ResolvedSttLane lane;
    std::optional<std::string> secret;

    ApiKeyLivenessResult result(Status status, std::string message) const
    {
        auto result = ApiKeyLivenessResult::make(account, status, std::move(message));
        result.probed_endpoint = client::redact_url(lane.endpoint);
        return result;
    }
};

std::optional<SttProbe> stt_probe(std::string const& account, ProbeDeps const& deps, bool live)
{
    auto resolved = deps.stt_lane ? deps.stt_lane(live) : config::Config::load_without_keychain().stt_lane(live);
    if (!resolved)
        return std::nullopt;
    auto secret = runtime_key(deps, account);
    if (!secret && resolved->key && !is_blank(*resolved->key))
        secret = std::string(trim(*resolved->key));
    return SttProbe { account, std::move(*resolved), std::move(secret) };
}

std::string responses_probe_body(std::string_view model)
{
    nlohmann::json body = {
        { "model", std::string(model) },
        { "input", nlohmann::json::array({ { { "role", "user" }, { "content", nlohmann::json::array({ { { "type", "input_text" }, { "text", "ping" } } }) } } }) },
        { "max_output_tokens", 1 },
        { "stream", false },
    };
    return body.dump();
}

ApiKeyLivenessResult language_model_probe(std::string const& account, std::optional<ResolvedProvider> provider,
    client::HttpClient& client, ProbeDeps const& deps)
{
    auto secret = runtime_key(deps, account);
    if (!secret)
        return ApiKeyLivenessResult::make(account, Status::Missing, "key is not configured");
    std::optional<ProviderKind> kind;
    if (!provider) {
        for (auto candidate : provider_listing_order())
            if (provider_kind::api_key_account(candidate) == account) {
                provider = ProviderRegistry::resolve_vendor(candidate);
                kind = candidate;
                break;
            }
    } else {
        kind = provider->provider.kind();
    }
    if (!provider)
        return ApiKeyLivenessResult::make(account, Status::Unsupported, "no provider row uses this key account");
    std::string model = kind ? std::string(provider_kind::default_model(*kind, true)) : std::string();

    client::HttpRequest request;
    request.method = "POST";
    request.url = provider->endpoint;
    if (provider->wire == WireFamily::AnthropicMessages) {
        request.headers = { { "x-api-key", *secret }, { "Content-Type", "application/json" }, { "anthropic-version", "2023-06-01" } };
        request.body = anthropic_liveness_probe_body(model);
    } else {
        request.headers = { { "Authorization", "Bearer " + *secret }, { "x-api-key", *secret }, { "Content-Type", "application/json" } };
        request.body = responses_probe_body(model);
    }
    if (!valid_header_value(*secret))
        return ApiKeyLivenessResult::make(account, Status::Invalid, "credential is not a valid header value");
    return probe_request(account, client, std::move(request), *secret, deps.timeout);
}

ApiKeyLivenessResult file_probe(std::string const& account, client::HttpClient& client, ProbeDeps const& deps)
{
    auto probe = stt_probe(account, deps, false);
    if (!probe)
        return ApiKeyLivenessResult::make(account, Status::Unsupported, "no file transcription endpoint configured");
    auto const& resolved = probe->lane;
    auto const& secret = probe->secret;
    auto with_endpoint = [&](Status status, std::string message) { return probe->result(status, std::move(message)); };
    bool needs_auth = resolved.auth_mode != stt::SttAuthMode::None;
    if (!secret && needs_auth)
        return ApiKeyLivenessResult::make(account, Status::Missing, "key is not configured");
    auto valid = stt::validate_stt_endpoint(stt::SttLane::File, resolved.endpoint);
    if (!valid)
        return with_endpoint(Status::Network, "configured STT endpoint is invalid or insecure");

    std::vector<float> silence(1600, 0.0f);
    auto wav = audio::pcm16_wav(std::span<float const>(silence), 16000);
    if (!wav)
        return with_endpoint(Status::Network, "could not build the STT liveness probe");
    client::HttpRequest request;
    request.method = "POST";
    request.url = *valid;
    request.multipart.push_back({ "file", std::move(*wav), std::string("palavo-key-probe.wav"), std::string("audio/wav") });
    request.multipart.push_back({ "model", "whisper-1", std::nullopt, std::nullopt });
    request.multipart.push_back({ "language", "pl", std::nullopt, std::nullopt });
    request.multipart.push_back({ "response_format", "json", std::nullopt, std::nullopt });
    if (auto part = stt::stt_vocabulary_form_part(*valid))
        request.multipart.push_back({ part->name, part->value, std::nullopt, std::nullopt });
    std::string sent_secret;
    if (needs_auth && secret) {
        if (!valid_header_value(*secret))
            return with_endpoint(Status::Invalid, "credential is not a valid header value");
        sent_secret = *secret;
        if (resolved.auth_mode == stt::SttAuthMode::Bearer)
            request.headers.emplace_back("Authorization", "Bearer " + *secret);
        else
            request.headers.emplace_back("x-api-key", *secret);
    }
    auto result = probe_request(account, client, std::move(request), sent_secret, deps.timeout);
    if (!needs_auth && result.status == Status::Ok)
        result.message = "local STT endpoint accepts unauthenticated requests";
    return result;
}

// The WebSocket handshake of the live probe.
enum class Handshake : std::uint8_t { Accepted, Rejected, Unverified };

asio::awaitable<Handshake> handshake_on(net::WebSocketConnection& ws, std::string const& host, std::string const& target,
    net::WebSocketConnection::Header const& auth, std::chrono::milliseconds timeout)
{
    ws.expires_after(timeout);
    auto reply = co_await ws.handshake(host, target, auth);
    if (reply.error) {
        auto status = reply.status;
        co_return status == 401 || status == 403 ? Handshake::Rejected : Handshake::Unverified;
    }
    ws.expires_after(timeout);
    co_await ws.close();
    co_return Handshake::Accepted;
}

asio::awaitable<Handshake> live_handshake(net::Url url, std::vector<tcp::endpoint> endpoints,
    net::WebSocketConnection::Header auth, ProbeDeps const& deps)
{
    auto executor = co_await asio::this_coro::executor;
    auto host = std::string(url.host_or_empty());
    auto bare_host = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    auto port = url.port_or_known_default().value_or(url.scheme == "wss" ? 443 : 80);
    auto target = url.path.empty() ? std::string("/") : url.path;
    if (url.query)
        target += "?" + *url.query;
    auto host_header = url.port ? fmt::format("{}:{}", host, port) : host;
    if (endpoints.empty()) {
        tcp::resolver resolver(executor);
        auto const service = std::to_string(port);
        auto [ec, found] = co_await resolver.async_resolve(bare_host, service, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return Handshake::Unverified;
        for (auto const& entry : found)
            endpoints.push_back(entry.endpoint());
    }
    std::unique_ptr<net::WebSocketConnection> ws;
    if (url.scheme == "ws") {
        ws = net::WebSocketConnection::plain(executor);
    } else {
        net::TlsClientSettings tls { bare_host, true, deps.http.test.extra_ca_file };
        ws = net::WebSocketConnection::tls(executor, std::move(tls));
        if (!ws)
            co_return Handshake::Unverified;
    }
    ws->expires_after(deps.timeout);
    auto ec = co_await ws->connect(endpoints);
    if (ec)
        co_return Handshake::Unverified;
    auto tls_ec = co_await ws->tls_handshake();
    if (tls_ec)
        co_return Handshake::Unverified;
    co_return co_await handshake_on(*ws, host_header, target, auth, deps.timeout);
}

ApiKeyLivenessResult live_probe(std::string const& account, client::HttpClient& client, ProbeDeps const& deps)
{
    auto probe = stt_probe(account, deps, true);
    if (!probe)
        return ApiKeyLivenessResult::make(account, Status::Unsupported, "no live transcription endpoint configured");
    auto const& resolved = probe->lane;
    auto const& secret = probe->secret;
    auto with_endpoint = [&](Status status, std::string message) { return probe->result(status, std::move(message)); };
    auto valid = stt::validate_stt_endpoint(stt::SttLane::Live, resolved.endpoint);
    if (!valid)
        return with_endpoint(Status::Network, "configured live STT endpoint is invalid or insecure");
    stt::ResolvedSttLane with_key = resolved;
    with_key.key = secret;
    if (with_key.key_missing())
        return with_endpoint(Status::Missing, "key is not configured");
    auto url = net::Url::parse(*valid);
    if (!url || !url->host)
        return with_endpoint(Status::Network, "could not build WebSocket handshake");

    net::WebSocketConnection::Header auth;
    std::vector<tcp::endpoint> endpoints;
    if (secret && resolved.auth_mode != stt::SttAuthMode::None) {
        if (!valid_header_value(*secret))
            return with_endpoint(Status::Invalid, "credential is not a valid header value");
        auth = resolved.auth_mode == stt::SttAuthMode::Bearer ? std::pair<std::string, std::string>("authorization", "Bearer " + *secret)
                                                               : std::pair<std::string, std::string>("x-api-key", *secret);
        // The credential goes only where a credential may go: the same check
        // as every credentialed HTTP request, on the http(s) twin of the URL.
        auto twin = net::Url(*url);
        twin.scheme = url->scheme == "wss" ? "https" : "http";
        auto checked = validated_endpoint_url(twin.serialize(), client.resolver());
        if (!checked)
            return with_endpoint(Status::Network, "configured live STT endpoint is invalid or insecure");
        for (auto const& address : checked->addresses) {
            boost::system::error_code ec;
            auto ip = asio::ip::make_address(address.to_string(), ec);
            if (!ec)
                endpoints.emplace_back(ip, checked->port);
        }
    }
    auto outcome = run_to_value(live_handshake(*url, endpoints, auth, deps));
    switch (outcome) {
    case Handshake::Accepted: return with_endpoint(Status::Ok, "socket accepted the credential");
    case Handshake::Rejected: return with_endpoint(Status::Invalid, "socket rejected the credential");
    case Handshake::Unverified: break;
    }
    return with_endpoint(Status::Network, "socket handshake could not be verified");
}

ApiKeyLivenessResult github_probe(std::string const& account, client::HttpClient& client, ProbeDeps const& deps)
{
    auto secret = runtime_key(deps, account);
    if (!secret)
        return ApiKeyLivenessResult::make(account, Status::Missing, "key is not configured");
    auto configured = deps.env ? deps.env("PALAVO_GITHUB_PROBE_ENDPOINT") : env_utf8("PALAVO_GITHUB_PROBE_ENDPOINT");
    std::string endpoint = configured && !is_blank(*configured) ? std::string(trim(*configured)) : std::string(default_github_probe_endpoint);
    if (!valid_header_value(*secret))
        return ApiKeyLivenessResult::make(account, Status::Invalid, "credential is not a valid header value");
    client::HttpRequest request;
    request.method = "GET";
    request.url = endpoint;
    request.headers = { { "Authorization", "Bearer " + *secret }, { "User-Agent", "Palavo API key liveness probe" } };
    return probe_request(account, client, std::move(request), *secret, deps.timeout);
}

std::string json_text(nlohmann::json const& value)
{
    if (value.is_string())
        return std::string(trim(value.get_ref<std::string const&>()));
    if (value.is_number())
        return value.dump();
    return {};
}

} // namespace

std::string_view base_message(ApiKeyLivenessStatus status)
{
    switch (status) {
    case Status::Ok: return "key accepted and quota available";
    case Status::Invalid: return "provider rejected this key";
    case Status::NoQuota: return "provider reported a usage, quota or billing limit";
    case Status::Network: return "could not verify this key";
    case Status::Missing: return "key is not configured";
    case Status::Unsupported: return "probe is not supported for this key";
    case Status::Rejected: return "provider rejected the probe; credential not verified";
    }
    return "could not verify this key";
}

ApiKeyLivenessStatus classify_probe_response(std::uint16_t status, std::string_view body)
{
    if (status >= 200 && status <= 299)
        return Status::Ok;
    if (status == 402 || status == 429)
        return Status::NoQuota;
    auto lower = ascii_lower(body);
    for (auto marker : { "insufficient_quota", "credit balance is too low", "billing_error" })
        if (lower.find(marker) != std::string::npos)
            return Status::NoQuota;
    if (status == 401 || status == 403)
        return Status::Invalid;
    if (status >= 400 && status <= 499)
        return Status::Rejected;
    return Status::Network;
}

ApiKeyLivenessResult response_result(std::string account, std::optional<std::string> probed_endpoint, Result<ProbeExchange> const& sent)
{
    if (!sent) {
        auto result = ApiKeyLivenessResult::make(std::move(account), Status::Network, fmt::format("network error: {}", sent.error().to_string()));
        result.probed_endpoint = std::move(probed_endpoint);
        return result;
    }
    auto status = classify_probe_response(sent->status, sent->body);
    std::string message(base_message(status));
    auto json = nlohmann::json::parse(sent->body, nullptr, false);
    if (json.is_object()) {
        if (auto error = json.find("error"); error != json.end() && error->is_object()) {
            std::string code;
            if (auto found = error->find("code"); found != error->end() && !found->is_null())
                code = json_text(*found);
            else if (auto type = error->find("type"); type != error->end())
                code = json_text(*type);
            std::string text;
            if (auto found = error->find("message"); found != error->end())
                text = json_text(*found);
            std::string detail = !code.empty() && !text.empty() ? fmt::format("{}: {}", code, text) : !code.empty() ? code : text;
            if ((sent->status < 200 || sent->status > 299) && !detail.empty())
                message += fmt::format(" ({})", detail);
        }
    }
    ApiKeyLivenessResult result { std::move(account), status, std::move(message), std::move(probed_endpoint) };
    return result;
}

ApiKeyLivenessResult probe_api_key_liveness(std::string_view account_name, std::optional<ResolvedProvider> provider, ProbeDeps const& deps)
{
    std::string account(account_name);
    if (!config::is_known_account(account))
        return ApiKeyLivenessResult::make(account, Status::Unsupported, "unknown Keychain account");
    auto options = deps.http;
    options.total_timeout = deps.timeout;
    options.connect_timeout = deps.timeout;
    std::shared_ptr<client::HttpClient> client;
    try {
        client = client::HttpClient::create(std::move(options));
    } catch (std::exception const& error) {
        return ApiKeyLivenessResult::make(account, Status::Network, fmt::format("failed to create HTTP client: {}", error.what()));
    }
    ApiKeyLivenessResult result;
    if (account == "STT_FILE_API_KEY")
        result = file_probe(account, *client, deps);
    else if (account == "STT_LIVE_API_KEY")
        result = live_probe(account, *client, deps);
    else if (account == "GITHUB_TOKEN")
        result = github_probe(account, *client, deps);
    else
        result = language_model_probe(account, std::move(provider), *client, deps);
    log::info(log_target, "Key probe of {}: {}", account, result.message);
    return result;
}

} // namespace palavo::llm
