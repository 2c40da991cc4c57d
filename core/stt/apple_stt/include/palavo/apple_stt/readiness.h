// Whether the platform recognisers can run here: the platform version, the
// locale rules shared by every bridge request, the boolean switches, the bridge
// probe, the speech-permission decision and the one-time readiness check init().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/apple_stt/protocol.h>
#include <palavo/base/error.h>

namespace palavo::apple_stt {

inline constexpr std::string_view default_locale = "pl-PL";
inline constexpr std::uint32_t minimum_platform_major = 26;
inline constexpr std::chrono::seconds probe_timeout { 120 };

// Trimmed, "_" becomes "-"; empty and "pl" give "pl-PL", "en" gives "en-US".
std::string normalize_locale(std::string_view text);
// A non-blank PALAVO_APPLE_STT_LOCALE, else a non-blank requested locale, else "pl-PL".
std::string resolved_locale(std::optional<std::string_view> requested);

// The same choice with the setting that made it, so that a refusal can name it.
enum class LocaleSource : unsigned char { environment, requested, fallback };
struct LocaleChoice {
    std::string locale;
    LocaleSource source { LocaleSource::fallback };
};
LocaleChoice choose_locale(std::optional<std::string_view> requested);
// "set by PALAVO_APPLE_STT_LOCALE", "the requested language", "the default; ...".
std::string_view locale_source_text(LocaleSource source);

// "1", "true", "yes", "on" are true; "0", "false", "no", "off" false (trimmed,
// any ASCII case); unset or anything else gives the default.
bool env_bool(char const* name, bool fallback);
bool dictation_transcriber_enabled();

// Reports the platform's major version. The real one stands in for the
// platform's version tool: it answers the first accepted version when the
// bridge is found and serves the chosen locale, else fails.
class PlatformVersionProbe {
public:
    virtual ~PlatformVersionProbe() = default;
    virtual Result<std::uint32_t> major_version(LocaleChoice const& locale) = 0;
};

// Replaces the probe (null: the real one) and forgets the remembered version
// (tests use a fake).
void set_platform_version_probe(std::unique_ptr<PlatformVersionProbe> probe);

// The probe's answer for the locale `resolved_locale(language)` chooses, asked
// once per process and locale; a failure is remembered as its text. A command
// that names a language passes it, so the platform is checked for the locale
// its requests will carry.
Result<std::uint32_t> macos_major_version(std::optional<std::string_view> language = std::nullopt);
bool is_runtime_available(std::optional<std::string_view> language = std::nullopt);
Result<void> ensure_supported_platform(std::optional<std::string_view> language = std::nullopt);

struct BridgeProbe {
    std::optional<std::string> speech_auth;
    bool locale_supported { false };
    bool locale_installed { false };
    std::optional<AppleSttBackend> backend;
};

// A probe whose answer was refused only over an unsettled or refused speech
// permission still returns that permission state, so that init can ask for it
// or explain the refusal.
Result<BridgeProbe> probe_bridge(std::string const& locale, bool allow_download);

enum class SpeechAuthDecision : unsigned char { NotRequired, Authorized, RequestAuthorization, Denied };
SpeechAuthDecision speech_auth_init_decision(std::optional<AppleSttBackend> backend, std::optional<std::string_view> speech_auth);

// Checks platform, locale, permission and assets for the locale
// `resolved_locale(language)` chooses; a success is remembered for the process
// and that locale, a failure is checked again on the next call.
Result<void> init(std::optional<std::string_view> language = std::nullopt);

// The platform recogniser is the default engine: the runtime is available and
// the bridge program can be found.
bool default_engine();

} // namespace palavo::apple_stt
