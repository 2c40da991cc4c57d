#include <palavo/config/runtime/config.h>
#include <palavo/config/runtime/product_mode.h>
#include <palavo/config/settings/user_settings.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/text.h>
#include <palavo/net/url.h>

namespace palavo::config {

namespace {

// The names of each enumeration, in the order of its values.
constexpr std::string_view asr_mode_names[] = { "cloud", "local_power", "apple_only" };
constexpr std::string_view asr_mode_debug_names[] = { "Cloud", "LocalPower", "AppleOnly" };
static_assert(std::size(asr_mode_names) == std::size_t(AsrProductMode::AppleOnly) + 1);
static_assert(std::size(asr_mode_debug_names) == std::size(asr_mode_names));

// A legacy implied grant is written as a grant.
constexpr std::string_view consent_names[] = { "granted", "granted", "denied", "missing" };
constexpr std::string_view consent_debug_names[] = { "Granted", "LegacyImplied", "Denied", "Missing" };
static_assert(std::size(consent_names) == std::size_t(AudioEgressConsent::Missing) + 1);
static_assert(std::size(consent_debug_names) == std::size(consent_names));

constexpr std::string_view source_debug_names[] = { "Explicit", "LegacyLocal", "LegacyCloud", "LegacyAppleOnly",
    "ConsentMissing", "ConsentDenied", "AsrModeInvalid" };
static_assert(std::size(source_debug_names) == std::size_t(AsrModeSource::AsrModeInvalid) + 1);

} // namespace

std::string_view as_str(AsrProductMode mode) { return enum_name(asr_mode_names, mode, "apple_only"); }
std::string_view debug_name(AsrProductMode mode) { return enum_name(asr_mode_debug_names, mode, "AppleOnly"); }

Result<AsrProductMode> asr_product_mode::parse(std::string_view text)
{
    auto word = ascii_lower(trim(text));
    if (auto mode = enum_named<AsrProductMode>(asr_mode_names, word))
        return *mode;
    return err(ErrorKind::invalid_argument, "Unknown AsrProductMode: {}", word);
}

std::string_view as_str(AudioEgressConsent consent) { return enum_name(consent_names, consent, "missing"); }
std::string_view debug_name(AudioEgressConsent consent) { return enum_name(consent_debug_names, consent, "Missing"); }

AudioEgressConsent audio_egress_consent::from_wire(std::optional<std::string_view> text)
{
    if (!text)
        return AudioEgressConsent::Missing;
    auto word = ascii_lower(trim(*text));
    if (word == "granted")
        return AudioEgressConsent::Granted;
    if (word == "denied")
        return AudioEgressConsent::Denied;
    return AudioEgressConsent::Missing;
}

std::string_view debug_name(AsrModeSource source) { return enum_name(source_debug_names, source, "AsrModeInvalid"); }

AsrModeResolution resolve_asr_product_mode(std::optional<std::string_view> mode, std::optional<std::string_view> consent_text,
    std::optional<bool> use_local_stt)
{
    auto consent = audio_egress_consent::from_wire(consent_text);
    auto stored = mode ? trim(*mode) : std::string_view();
    if (stored.empty()) {
        if (!use_local_stt)
            return { AsrProductMode::AppleOnly, consent, AsrModeSource::LegacyAppleOnly };
        if (*use_local_stt)
            return { AsrProductMode::LocalPower, consent, AsrModeSource::LegacyLocal };
        if (consent == AudioEgressConsent::Denied)
            return { AsrProductMode::AppleOnly, AudioEgressConsent::Denied, AsrModeSource::ConsentDenied };
        auto implied = consent == AudioEgressConsent::Granted ? AudioEgressConsent::Granted : AudioEgressConsent::LegacyImplied;
        return { AsrProductMode::Cloud, implied, AsrModeSource::LegacyCloud };
    }
    auto parsed = asr_product_mode::parse(stored);
    if (!parsed)
        return { AsrProductMode::AppleOnly, consent, AsrModeSource::AsrModeInvalid };
    if (*parsed != AsrProductMode::Cloud)
        return { *parsed, consent, AsrModeSource::Explicit };
    switch (consent) {
    case AudioEgressConsent::Granted:
        return { AsrProductMode::Cloud, AudioEgressConsent::Granted, AsrModeSource::Explicit };
    case AudioEgressConsent::Denied:
        return { AsrProductMode::AppleOnly, AudioEgressConsent::Denied, AsrModeSource::ConsentDenied };
    case AudioEgressConsent::LegacyImplied: // never read from text; treated as not recorded
    case AudioEgressConsent::Missing:
        break;
    }
    return { AsrProductMode::AppleOnly, AudioEgressConsent::Missing, AsrModeSource::ConsentMissing };
}

AsrModeResolution resolved_asr_mode(UserSettings const& settings)
{
    auto view = [](std::optional<std::string> const& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return resolve_asr_product_mode(view(settings.asr_mode), view(settings.cloud_consent), settings.use_local_stt);
}

std::string_view message(CloudRefineRefusal refusal)
{
    return refusal == CloudRefineRefusal::NotSelected ? "CLOUD refine lane is not selected"
                                                      : "CLOUD refine endpoint owns no credential";
}

std::string_view debug_name(CloudRefineRefusal refusal)
{
    return refusal == CloudRefineRefusal::NotSelected ? "NotSelected" : "CredentialNotOwned";
}

Error to_error(CloudRefineRefusal refusal) { return Error(std::string(message(refusal)), ErrorKind::unavailable); }

std::string_view message(GatewayMintError error)
{
    static constexpr std::string_view messages[] = {
        "gateway mint URL is not a valid absolute URL",
        "gateway mint URL must be https (http is loopback-only)",
        "gateway mint URL must not embed credentials",
        "gateway mint URL must not carry query or fragment data",
    };
    static_assert(std::size(messages) == std::size_t(GatewayMintError::QueryOrFragment) + 1);
    return enum_name(messages, error, messages[0]);
}

std::string_view debug_name(GatewayMintError error)
{
    static constexpr std::string_view names[] = { "InvalidUrl", "InsecureScheme", "EmbeddedCredentials", "QueryOrFragment" };
    static_assert(std::size(names) == std::size_t(GatewayMintError::QueryOrFragment) + 1);
    return enum_name(names, error, "InvalidUrl");
}

std::expected<GatewaySessionMint, GatewayMintError> GatewaySessionMint::create(std::string_view text)
{
    auto trimmed = trim(text);
    auto url = net::Url::parse(trimmed);
    if (!url || !url->host)
        return std::unexpected(GatewayMintError::InvalidUrl);
    auto host = std::string_view(*url->host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (url->scheme != "https" && !(url->scheme == "http" && loopback))
        return std::unexpected(GatewayMintError::InsecureScheme);
    if (url->has_credentials())
        return std::unexpected(GatewayMintError::EmbeddedCredentials);
    if (url->query || url->fragment)
        return std::unexpected(GatewayMintError::QueryOrFragment);
    return GatewaySessionMint(std::string(trimmed));
}

// --- the speech-recognition lanes drawn from the runtime configuration ---

std::optional<stt::ResolvedSttLane> Config::stt_lane(bool live) const
{
    auto const& endpoint = live ? stt_live_endpoint : stt_file_endpoint;
    if (!endpoint || is_blank(*endpoint))
        return std::nullopt;
    auto const& key = live ? stt_live_api_key : stt_file_api_key;
    stt::ResolvedSttLane lane;
    lane.endpoint = std::string(trim(*endpoint));
    if (key && !is_blank(*key))
        lane.key = std::string(trim(*key));
    lane.key_account = live ? "STT_LIVE_API_KEY" : "STT_FILE_API_KEY";
    lane.lane = live ? stt::SttLane::Live : stt::SttLane::File;
    lane.auth_mode = stt::stt_auth_mode(lane.endpoint);
    return lane;
}

std::string Config::cloud_refine_endpoint() const
{
    auto trimmed = trim(stt_cloud_refine_endpoint);
    return trimmed.empty() ? std::string(default_cloud_refine_endpoint()) : std::string(trimmed);
}

std::expected<CloudTailRefine, CloudRefineRefusal> Config::cloud_tail_refine() const
{
    if (!cloud_refine_selected)
        return std::unexpected(CloudRefineRefusal::NotSelected);
    auto endpoint = cloud_refine_endpoint();
    if (stt::stt_auth_mode(endpoint) == stt::SttAuthMode::None)
        return CloudTailRefine { endpoint, {} };

    // The live lane's key may go only where the live lane itself sends it (the
    // same host and port), and never over plaintext to a remote host.
    if (auto live = stt_lane(true); live && live->key) {
        auto live_url = net::Url::parse(live->endpoint);
        auto refine_url = net::Url::parse(endpoint);
        if (live_url && refine_url && refine_url->scheme == "https" && live_url->host && refine_url->host
            && live_url->port_or_known_default()
            && refine_url->port_or_known_default() && iequals_ascii(*live_url->host, *refine_url->host)
            && live_url->port_or_known_default() == refine_url->port_or_known_default())
            return CloudTailRefine { endpoint, *live->key };
    }
    if (stt::vendor_for_endpoint(endpoint))
        return CloudTailRefine { endpoint, {} };
    return std::unexpected(CloudRefineRefusal::CredentialNotOwned);
}

} // namespace palavo::config
