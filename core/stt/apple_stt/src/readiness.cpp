#include <palavo/apple_stt/readiness.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

namespace palavo::apple_stt {

namespace {

constexpr std::string_view log_target = "apple_stt";

std::optional<std::string> env_text(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

bool bridge_program_present()
{
    fs::path path = bridge_binary();
    if (path.string().find('/') == std::string::npos)
        return which_in_path(path.string()).has_value();
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class BridgeVersionProbe final : public PlatformVersionProbe {
public:
    Result<std::uint32_t> major_version(LocaleChoice const& locale) override
    {
        if (!bridge_program_present())
            return err(ErrorKind::unavailable, "speech platform absent: bridge program '{}' not found", bridge_binary());
        auto probe = probe_bridge(locale.locale, false);
        if (!probe)
            return err(std::move(probe.error()).context("speech platform absent"));
        if (!probe->locale_supported || !probe->locale_installed)
            return err(ErrorKind::unavailable, "speech platform absent: bridge does not serve locale '{}' ({})", locale.locale,
                locale_source_text(locale.source));
        return minimum_platform_major;
    }
};

struct VersionState {
    std::mutex lock;
    std::unique_ptr<PlatformVersionProbe> probe;
    std::map<std::string, Result<std::uint32_t>> answers; // by locale
    std::set<std::string> ready;                          // locales init() found ready
};

VersionState& version_state()
{
    static VersionState state;
    return state;
}

std::string permission_message(std::string_view state)
{
    return fmt::format("speech_auth_{}: enable Speech Recognition for Palavo in System Settings › Privacy & Security › Speech "
                       "Recognition (or Settings › Dictation permission matrix) — required for SFSpeech path",
        state);
}

} // namespace

std::string normalize_locale(std::string_view text)
{
    std::string locale(trim(text));
    for (auto& c : locale) {
        if (c == '_')
            c = '-';
    }
    if (locale.empty() || iequals_ascii(locale, "pl"))
        return std::string(default_locale);
    if (iequals_ascii(locale, "en"))
        return "en-US";
    return locale;
}

LocaleChoice choose_locale(std::optional<std::string_view> requested)
{
    if (auto value = env_text("PALAVO_APPLE_STT_LOCALE"); value && !is_blank(*value))
        return { normalize_locale(*value), LocaleSource::environment };
    if (requested && !is_blank(*requested))
        return { normalize_locale(*requested), LocaleSource::requested };
    return { std::string(default_locale), LocaleSource::fallback };
}

std::string resolved_locale(std::optional<std::string_view> requested) { return choose_locale(requested).locale; }

std::string_view locale_source_text(LocaleSource source)
{
    switch (source) {
    case LocaleSource::environment:
        return "set by PALAVO_APPLE_STT_LOCALE";
    case LocaleSource::requested:
        return "the requested language";
    case LocaleSource::fallback:
        break;
    }
    return "the default; set PALAVO_APPLE_STT_LOCALE or name a language";
}

bool env_bool(char const* name, bool fallback)
{
    auto value = env_text(name);
    if (!value)
        return fallback;
    auto word = ascii_lower(trim(*value));
    if (word == "1" || word == "true" || word == "yes" || word == "on")
        return true;
    if (word == "0" || word == "false" || word == "no" || word == "off")
        return false;
    return fallback;
}

bool dictation_transcriber_enabled()
{
    return env_bool("PALAVO_APPLE_DICTATION_TRANSCRIBER", false);
}

void set_platform_version_probe(std::unique_ptr<PlatformVersionProbe> probe)
{
    auto& state = version_state();
    std::lock_guard guard(state.lock);
    state.probe = std::move(probe);
    state.answers.clear();
}

Result<std::uint32_t> macos_major_version(std::optional<std::string_view> language)
{
    auto const locale = choose_locale(language);
    auto& state = version_state();
    std::lock_guard guard(state.lock);
    auto it = state.answers.find(locale.locale);
    if (it == state.answers.end()) {
        if (!state.probe)
            state.probe = std::make_unique<BridgeVersionProbe>();
        auto answer = state.probe->major_version(locale);
        // Later callers see the same text, with its whole chain.
        if (!answer)
            answer = err(Error(answer.error().to_string(), answer.error().kind()));
        it = state.answers.emplace(locale.locale, std::move(answer)).first;
    }
    return it->second;
}

bool is_runtime_available(std::optional<std::string_view> language)
{
    auto version = macos_major_version(language);
    return version && *version >= minimum_platform_major;
}

Result<void> ensure_supported_platform(std::optional<std::string_view> language)
{
    auto version = TRY(macos_major_version(language));
    if (version < minimum_platform_major)
        return err(ErrorKind::unsupported, "Apple SpeechAnalyzer requires macOS {}+; detected macOS {}", minimum_platform_major, version);
    return {};
}

Result<BridgeProbe> probe_bridge(std::string const& locale, bool allow_download)
{
    BridgeRequest request { .command = "probe", .locale = locale, .allow_download = allow_download };
    auto response = run_bridge_exchange(request, probe_timeout);
    if (!response)
        return err(std::move(response.error()).context("Apple STT bridge probe failed"));
    bool const permission_only = response->speech_auth && *response->speech_auth != "authorized";
    if (!response->is_ok() && !permission_only) {
        return err(Error(response->error ? *response->error : std::string("bridge returned error without message"))
                .context("Apple STT bridge probe failed"));
    }
    BridgeProbe probe;
    probe.speech_auth = response->speech_auth;
    probe.locale_supported = response->locale_supported.value_or(false);
    probe.locale_installed = response->locale_installed.value_or(false);
    if (response->backend)
        probe.backend = apple_stt_backend::from_bridge(*response->backend);
    return probe;
}

SpeechAuthDecision speech_auth_init_decision(std::optional<AppleSttBackend> backend, std::optional<std::string_view> speech_auth)
{
    if (backend == AppleSttBackend::SpeechTranscriber || backend == AppleSttBackend::DictationTranscriber)
        return SpeechAuthDecision::NotRequired;
    if (!speech_auth || *speech_auth == "authorized")
        return SpeechAuthDecision::Authorized;
    if (*speech_auth == "not_determined")
        return SpeechAuthDecision::RequestAuthorization;
    return SpeechAuthDecision::Denied;
}

Result<void> init(std::optional<std::string_view> language)
{
    auto locale = resolved_locale(language);
    {
        auto& state = version_state();
        std::lock_guard guard(state.lock);
        if (state.ready.contains(locale))
            return {};
    }
    TRY(ensure_supported_platform(language));
    bool const allow_download = env_bool("PALAVO_APPLE_STT_ALLOW_DOWNLOAD", true);
    auto probe = TRY(probe_bridge(locale, allow_download));
    auto decision = speech_auth_init_decision(probe.backend, probe.speech_auth);
    if (decision == SpeechAuthDecision::Denied)
        return err(ErrorKind::permission_denied, "{}", permission_message(probe.speech_auth.value_or("unknown")));
    if (decision == SpeechAuthDecision::RequestAuthorization) {
        log::info(log_target, "Apple STT SF path speech_auth=not_determined — requesting authorization via bridge");
        BridgeRequest request { .command = "request_auth", .locale = locale, .allow_download = allow_download };
        // Only the probe that follows decides.
        (void)run_bridge_with_timeout(request, probe_timeout);
        probe = TRY(probe_bridge(locale, allow_download));
        decision = speech_auth_init_decision(probe.backend, probe.speech_auth);
        if (decision != SpeechAuthDecision::NotRequired && decision != SpeechAuthDecision::Authorized)
            return err(ErrorKind::permission_denied, "{}", permission_message(probe.speech_auth.value_or("not_determined")));
    }
    if (!probe.locale_supported)
        return err(ErrorKind::unsupported, "Apple on-device STT does not support locale '{}' (neither SpeechTranscriber nor SFSpeechRecognizer on-device)", locale);
    if (!probe.locale_installed) {
        return err(ErrorKind::unavailable, "Apple on-device STT assets for locale '{}' via {} are missing; set {}=1 to auto-install SpeechTranscriber assets when applicable",
            locale, probe.backend ? as_str(*probe.backend) : std::string_view("unknown_backend"), "PALAVO_APPLE_STT_ALLOW_DOWNLOAD");
    }
    if (probe.backend) {
        log::info(log_target, "Apple STT ready locale={} backend={} speech_auth={}", locale, as_str(*probe.backend),
            probe.speech_auth.value_or("unknown"));
    }
    auto& state = version_state();
    std::lock_guard guard(state.lock);
    state.ready.insert(locale);
    return {};
}

bool default_engine()
{
    return is_runtime_available() && is_bridge_resolvable();
}

} // namespace palavo::apple_stt
