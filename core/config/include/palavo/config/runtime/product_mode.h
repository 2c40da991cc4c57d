// The speech-recognition product the user chose (corvane cloud, local Whisper,
// Apple on-device) and the consent that audio may leave the machine. The
// resolution never yields cloud recognition without a recorded or legacy-implied
// grant. Pure functions; no state, no files.
//
//   auto resolution = resolve_asr_product_mode(" Cloud ", "granted", std::nullopt);
//   resolution.mode;     // AsrProductMode::Cloud
//   resolution.source;   // AsrModeSource::Explicit
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::config {

struct UserSettings;

enum class AsrProductMode : std::uint8_t { Cloud, LocalPower, AppleOnly };

// "cloud", "local_power", "apple_only".
std::string_view as_str(AsrProductMode mode);
std::string_view debug_name(AsrProductMode mode);

namespace asr_product_mode {
// Trimmed and ASCII-lower-cased, then one of the three texts; anything else
// fails with "Unknown AsrProductMode: {}" carrying the trimmed, lower-cased input.
Result<AsrProductMode> parse(std::string_view text);
} // namespace asr_product_mode

// `LegacyImplied` and `Missing` are only ever results of reading; the settings
// store "granted" or "denied".
enum class AudioEgressConsent : std::uint8_t { Granted, LegacyImplied, Denied, Missing };

// "granted" (also for LegacyImplied), "denied", "missing".
std::string_view as_str(AudioEgressConsent consent);
std::string_view debug_name(AudioEgressConsent consent);

namespace audio_egress_consent {
// None, the empty text and anything but "granted"/"denied" (trimmed, any case) read as Missing.
AudioEgressConsent from_wire(std::optional<std::string_view> text);
} // namespace audio_egress_consent

// Why the effective mode is what it is.
enum class AsrModeSource : std::uint8_t {
    Explicit,
    LegacyLocal,
    LegacyCloud,
    LegacyAppleOnly,
    ConsentMissing,
    ConsentDenied,
    AsrModeInvalid,
};
std::string_view debug_name(AsrModeSource source);

struct AsrModeResolution {
    AsrProductMode mode { AsrProductMode::AppleOnly };
    AudioEgressConsent consent { AudioEgressConsent::Missing };
    AsrModeSource source { AsrModeSource::LegacyAppleOnly };
    bool operator==(AsrModeResolution const&) const = default;
};

// The stored mode text wins over the legacy `use_local_stt` flag; an explicit
// "cloud" needs a recorded grant, the legacy cloud choice holds unless consent
// was denied. Never fails.
AsrModeResolution resolve_asr_product_mode(std::optional<std::string_view> mode, std::optional<std::string_view> consent,
    std::optional<bool> use_local_stt);

// The resolution over the settings' asr_mode, cloud_consent and use_local_stt.
AsrModeResolution resolved_asr_mode(UserSettings const& settings);

// Why the cloud refine lane cannot be used.
enum class CloudRefineRefusal : std::uint8_t { NotSelected, CredentialNotOwned };
// "CLOUD refine lane is not selected", "CLOUD refine endpoint owns no credential".
std::string_view message(CloudRefineRefusal refusal);
std::string_view debug_name(CloudRefineRefusal refusal);
// As an error (kind unavailable) whose message is the refusal's.
Error to_error(CloudRefineRefusal refusal);

// The endpoint the remote tail provider sends to and the credential it may
// send there (the live lane's key when the two share host and port; else empty).
struct CloudTailRefine {
    std::string endpoint;
    std::string credential;
    bool operator==(CloudTailRefine const&) const = default;
};

enum class GatewayMintError : std::uint8_t { InvalidUrl, InsecureScheme, EmbeddedCredentials, QueryOrFragment };
std::string_view message(GatewayMintError error);
std::string_view debug_name(GatewayMintError error);

// The checked endpoint from which cloud recognition sessions are minted: https
// (http only toward localhost, 127.0.0.1 or ::1), no credentials, no query or
// fragment. Holds the text trimmed, otherwise as given.
class GatewaySessionMint {
public:
    static std::expected<GatewaySessionMint, GatewayMintError> create(std::string_view url);
    std::string const& url() const { return m_url; }

private:
    explicit GatewaySessionMint(std::string url)
        : m_url(std::move(url))
    {
    }
    std::string m_url;
};

} // namespace palavo::config
