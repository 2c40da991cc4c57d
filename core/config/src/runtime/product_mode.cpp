#include <palavo/config/runtime/config.h>
#include <palavo/config/runtime/product_mode.h>
#include <palavo/config/settings/user_settings.h>

#include <palavo/base/text.h>
#include <palavo/net/url.h>

#include "name_rows.h"

namespace palavo::config {

namespace {

constexpr Row<AsrProductMode> product_modes[] = {
    { AsrProductMode::Cloud, "cloud", "Cloud" },
    { AsrProductMode::LocalPower, "local_power", "LocalPower" },
    { AsrProductMode::AppleOnly, "apple_only", "AppleOnly" },
};
static_assert(rows_in_order(product_modes));

// LegacyImplied is written as "granted" and never read back: a stored
// "granted" is the first row.
constexpr Row<AudioEgressConsent> consents[] = {
    { AudioEgressConsent::Granted, "granted", "Granted" },
    { AudioEgressConsent::LegacyImplied, "granted", "LegacyImplied" },
    { AudioEgressConsent::Denied, "denied", "Denied" },
    { AudioEgressConsent::Missing, "missing", "Missing" },
};
static_assert(rows_in_order(consents));

// The text is the refusal's message.
constexpr Row<GatewayMintError> mint_errors[] = {
    { GatewayMintError::InvalidUrl, "gateway mint URL is not a valid absolute URL", "InvalidUrl" },
    { GatewayMintError::InsecureScheme, "gateway mint URL must be https (http is loopback-only)", "InsecureScheme" },
    { GatewayMintError::EmbeddedCredentials, "gateway mint URL must not embed credentials", "EmbeddedCredentials" },
    { GatewayMintError::QueryOrFragment, "gateway mint URL must not carry query or fragment data", "QueryOrFragment" },
};
static_assert(rows_in_order(mint_errors));

} // namespace

std::string_view as_str(AsrProductMode mode) { return text_of<AsrProductMode>(product_modes, mode); }
std::string_view debug_name(AsrProductMode mode) { return debug_of<AsrProductMode>(product_modes, mode); }

Result<AsrProductMode> asr_product_mode::parse(std::string_view text)
{
    auto word = ascii_lower(trim(text));
    if (auto mode = exact<AsrProductMode>(product_modes, word))
        return *mode;
    return err(ErrorKind::invalid_argument, "Unknown AsrProductMode: {}", word);
}

std::string_view as_str(AudioEgressConsent consent) { return text_of<AudioEgressConsent>(consents, consent); }
std::string_view debug_name(AudioEgressConsent consent) { return debug_of<AudioEgressConsent>(consents, consent); }

AudioEgressConsent audio_egress_consent::from_wire(std::optional<std::string_view> text)
{
    if (!text)
        return AudioEgressConsent::Missing;
    return exact<AudioEgressConsent>(consents, ascii_lower(trim(*text))).value_or(AudioEgressConsent::Missing);
}

std::string_view debug_name(AsrModeSource source)
{
    switch (source) {
    case AsrModeSource::Explicit:
        return "Explicit";
    case AsrModeSource::LegacyLocal:
        return "LegacyLocal";
    case AsrModeSource::LegacyCloud:
        return "LegacyCloud";
    case AsrModeSource::LegacyAppleOnly:
        return "LegacyAppleOnly";
    case AsrModeSource::ConsentMissing:
        return "ConsentMissing";
    case AsrModeSource::ConsentDenied:
        return "ConsentDenied";
    case AsrModeSource::AsrModeInvalid:
        return "AsrModeInvalid";
    }
    return "AsrModeInvalid";
}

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

std::string_view message(GatewayMintError error) { return text_of<GatewayMintError>(mint_errors, error); }
std::string_view debug_name(GatewayMintError error) { return debug_of<GatewayMintError>(mint_errors, error); }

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
