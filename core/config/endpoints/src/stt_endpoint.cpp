#include <palavo/stt_endpoints/stt_endpoint.h>
#include <palavo/net/url.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/text.h>
#include <palavo/llm/provider_registry.h>

namespace palavo::stt {

namespace {

bool is_vendor_api_host(std::string_view host)
{
    return iequals_ascii(host, llm::provider_kind::host(llm::ProviderKind::OpenAiResponses))
        || iequals_ascii(host, llm::corvane_api_host)
        || iequals_ascii(host, llm::provider_kind::host(llm::ProviderKind::XaiResponses));
}

} // namespace

std::string_view as_str(SttLane lane) { return lane == SttLane::Live ? "live" : "file"; }

std::string_view debug_name(SttAuthMode mode)
{
    static constexpr std::string_view names[] = { "None", "Bearer", "ApiKeyHeader" };
    static_assert(std::size(names) == std::size_t(SttAuthMode::ApiKeyHeader) + 1);
    return enum_name(names, mode, "ApiKeyHeader");
}

std::string SttEndpointError::message() const
{
    switch (m_kind) {
    case Kind::Empty:
        return "endpoint is empty";
    case Kind::Parse:
        return "invalid endpoint URL";
    case Kind::Scheme:
        return "endpoint requires " + m_expected;
    case Kind::PlaintextRemote:
        return "plaintext endpoints are allowed only on loopback";
    case Kind::Credentials:
        return "endpoint must not contain credentials";
    case Kind::NoHost:
        return "endpoint has no host";
    }
    return "invalid endpoint URL";
}

std::expected<std::string, SttEndpointError> validate_stt_endpoint(SttLane lane, std::string_view endpoint)
{
    auto trimmed = trim(endpoint);
    if (trimmed.empty())
        return std::unexpected(SttEndpointError::empty());
    auto url = net::Url::parse(trimmed);
    if (!url)
        return std::unexpected(SttEndpointError::parse());
    bool file = lane == SttLane::File;
    auto secure = file ? "https" : "wss";
    auto plain = file ? "http" : "ws";
    if (url->scheme != secure && url->scheme != plain)
        return std::unexpected(SttEndpointError::scheme(file ? "http(s)" : "ws(s)"));
    if (!url->host)
        return std::unexpected(SttEndpointError::no_host());
    if (url->has_credentials())
        return std::unexpected(SttEndpointError::credentials());
    if (url->scheme == plain && !net::is_loopback_host(*url->host))
        return std::unexpected(SttEndpointError::plaintext_remote());
    return url->serialize();
}

Result<net::Url> remote_endpoint_url(std::string_view endpoint)
{
    auto normalised = validate_stt_endpoint(SttLane::File, endpoint);
    if (!normalised)
        return std::unexpected(normalised.error().to_error());
    auto url = net::Url::parse(*normalised);
    if (!url)
        return err(ErrorKind::invalid_argument, "validated STT endpoint did not parse");
    return std::move(*url);
}

Result<void> validate_remote_endpoint(std::string_view endpoint)
{
    TRY(remote_endpoint_url(endpoint));
    return {};
}

SttAuthMode stt_auth_mode(std::string_view endpoint)
{
    auto url = net::Url::parse(trim(endpoint));
    if (!url || !url->host)
        return SttAuthMode::ApiKeyHeader;
    if (net::is_loopback_host(*url->host))
        return SttAuthMode::None;
    if (is_vendor_api_host(*url->host))
        return SttAuthMode::Bearer;
    return SttAuthMode::ApiKeyHeader;
}

std::optional<SpeechVendor> vendor_for_endpoint(std::string_view endpoint)
{
    auto url = net::Url::parse(trim(endpoint));
    if (!url || !url->host || url->has_credentials())
        return std::nullopt;
    if (url->scheme != "https" && url->scheme != "wss")
        return std::nullopt;
    if (url->port_or_known_default() != 443)
        return std::nullopt;
    if (iequals_ascii(*url->host, llm::provider_kind::host(llm::ProviderKind::OpenAiResponses)))
        return SpeechVendor::OpenAi;
    if (iequals_ascii(*url->host, llm::provider_kind::host(llm::ProviderKind::XaiResponses)))
        return SpeechVendor::Xai;
    return std::nullopt;
}

bool ResolvedSttLane::key_missing() const
{
    if (vendor_for_endpoint(endpoint) || auth_mode == SttAuthMode::None)
        return false;
    return !key || is_blank(*key);
}

} // namespace palavo::stt
