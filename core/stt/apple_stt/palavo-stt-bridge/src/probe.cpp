/*
 * Works out which speech backend can serve a locale and whether recognition is authorized, asking
 * the platform in the context for every fact. Locale matching is the base: requests are
 * normalised, compared in full and then by language, and the matching entry from the platform's
 * list is what the analyzer probes receive. Each backend has its own probe that returns a full
 * response, and probe() runs them in order of preference and picks one. The probes read the
 * authorization status without prompting; the two authorization functions further down can trigger
 * a request, as can obtaining an on-device recogniser, which goes through one of them. No state is
 * kept between calls, so installation and authorization are looked up anew each time.
 */
#include <palavo/stt_bridge/probe.h>

#include <algorithm>
#include <cstdlib>

#include <palavo/base/enum_names.h>
#include <palavo/base/text.h>

namespace palavo::stt_bridge {

// Produces a form for comparison only: " en_US " and "en-us" both become "en-us".
std::string locale_key(std::string_view identifier)
{
    auto key = ascii_lower(trim(identifier));
    std::replace(key.begin(), key.end(), '_', '-');
    return key;
}

namespace {

// Returns the first non-empty part between hyphens, so "en-us" and "-en-us" both give "en". An
// empty key, or one made only of hyphens, gives an empty string.
std::string key_language(std::string_view key)
{
    std::size_t pos = 0;
    while (pos <= key.size()) {
        auto end = key.find('-', pos);
        if (end == std::string_view::npos)
            end = key.size();
        if (end > pos)
            return std::string(key.substr(pos, end - pos));
        pos = end + 1;
    }
    return {};
}

} // namespace

// The full comparison covers the whole list before the language is tried, so "en-GB" finds itself
// in { "en-US", "en-GB" } although "en-US" comes first. Against { "en-US" } alone it falls back to
// that entry. The spelling returned is the one in the list, not the requested one.
std::optional<std::string> best_available_locale(std::string_view requested, std::vector<std::string> const& available)
{
    auto key = locale_key(requested);
    for (auto const& locale : available) {
        if (locale_key(locale) == key)
            return locale;
    }
    auto language = key_language(key);
    // Without this, a request with no language part would match a list entry that has none either.
    if (language.empty())
        return std::nullopt;
    for (auto const& locale : available) {
        if (key_language(locale_key(locale)) == language)
            return locale;
    }
    return std::nullopt;
}

// As loose as best_available_locale: a list holding only "en-US" is said to contain "en-GB".
bool contains_locale(std::vector<std::string> const& locales, std::string_view locale)
{
    return best_available_locale(locale, locales).has_value();
}

// The dictation lane is off unless switched on: an unset variable or any other text means false.
// Case and surrounding spaces are ignored, so " Yes " works.
bool dictation_transcriber_enabled()
{
    char const* value = std::getenv("PALAVO_APPLE_DICTATION_TRANSCRIBER");
    if (!value)
        return false;
    auto const text = ascii_lower(trim(value));
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

std::string current_auth_text(BridgeContext& context)
{
    return std::string(authorization_text(context.platform.authorization_status()));
}

namespace {

// Shared by the three backend probes so that their answers have the same shape. The authorization
// text is read when the answer is built, whatever the outcome.
BridgeResponse probe_answer(BridgeContext& context, bool ok, bool supported, bool installed, std::optional<SttBackend> backend,
    std::optional<std::string> error = std::nullopt)
{
    BridgeResponse response;
    response.ok = ok;
    response.status = ok ? "ok" : "error";
    response.locale_supported = supported;
    response.locale_installed = installed;
    response.backend = backend;
    response.error = std::move(error);
    response.speech_auth = current_auth_text(context);
    return response;
}

// Call this only for a failed outcome. An empty optional means that the platform could not offer
// an installation; otherwise the error is read, which is not valid on a success.
std::string install_failure_text(std::optional<Result<void>> const& outcome)
{
    if (!outcome)
        return "asset_install_failed: " + BridgeError::runtime("asset installation request unavailable").text();
    return "asset_install_failed: " + outcome->error().to_string();
}

} // namespace

// Expects a match already taken from the supported list, so every answer says supported. Without
// permission to download, a missing model is still an ok answer with installed false: the question
// was answered, even if nothing can run yet.
BridgeResponse probe_speech_transcriber(BridgeContext& context, std::string const& match, bool allow_download)
{
    auto& platform = context.platform;
    bool installed = contains_locale(platform.installed_locales(AnalyzerKind::speech_transcriber), match);
    if (installed || !allow_download)
        return probe_answer(context, true, true, installed, SttBackend::speech_transcriber);
    auto outcome = platform.install_assets(AnalyzerKind::speech_transcriber, match);
    if (!outcome || !*outcome)
        return probe_answer(context, false, true, false, SttBackend::speech_transcriber, install_failure_text(outcome));
    // Asked again after the install, so the answer reflects what the platform now lists instead of
    // assuming success.
    installed = contains_locale(platform.installed_locales(AnalyzerKind::speech_transcriber), match);
    return probe_answer(context, true, true, installed, SttBackend::speech_transcriber);
}

// An empty optional means that this lane takes no part, because it is switched off or does not
// serve the locale. That differs from a response saying that its assets are not ready.
std::optional<BridgeResponse> probe_dictation_transcriber_if_armed(BridgeContext& context, std::string const& locale, bool allow_download)
{
    if (!dictation_transcriber_enabled())
        return std::nullopt;
    auto match = best_available_locale(locale, context.platform.supported_locales(AnalyzerKind::dictation_transcriber));
    if (!match)
        return std::nullopt;
    return probe_dictation_transcriber(context, *match, allow_download);
}

BridgeResponse probe_dictation_transcriber(BridgeContext& context, std::string const& match, bool allow_download)
{
    auto& platform = context.platform;
    auto reservation = platform.reserve_locale(match);
    // True only if the call succeeded and also answered true. The value goes to the diagnostic
    // line alone; a refused reservation does not stop the probe.
    bool reserved = reservation && *reservation;
    bool listed = contains_locale(platform.installed_locales(AnalyzerKind::dictation_transcriber), match);
    auto status = platform.asset_status(AnalyzerKind::dictation_transcriber, match);
    // The status alone decides whether an install is tried; being absent from the installed list
    // does not trigger one.
    if (status != AssetStatus::installed && allow_download) {
        auto outcome = platform.install_assets(AnalyzerKind::dictation_transcriber, match);
        if (!outcome || !*outcome)
            return probe_answer(context, false, true, false, SttBackend::dictation_transcriber, install_failure_text(outcome));
        listed = contains_locale(platform.installed_locales(AnalyzerKind::dictation_transcriber), match);
        status = platform.asset_status(AnalyzerKind::dictation_transcriber, match);
    }
    // Both sources must agree. If the status is installed but the locale is not listed, the lane
    // is not ready and the error reads "dictation_assets_installed".
    bool ready = listed && status == AssetStatus::installed;
    write_diagnostic(fmt::format("bridge_dt_probe locale={} reserved={} listed={} asset_status={} ready={}", match, reserved,
        listed, asset_status_name(status), ready));
    std::optional<std::string> error;
    if (!ready)
        error = fmt::format("dictation_assets_{}", asset_status_name(status));
    return probe_answer(context, ready, true, ready, SttBackend::dictation_transcriber, error);
}

// Reports on the classic recogniser without asking for authorization. ok requires it to be
// available, on-device and authorized. A locale without a recogniser is a valid answer, ok but
// unsupported, and carries no backend.
BridgeResponse probe_sf_speech(BridgeContext& context, std::string const& locale)
{
    int status = context.platform.authorization_status();
    auto auth = std::string(authorization_text(status));
    bool authorized = status == auth::authorized;
    auto recognizer = context.platform.make_classic_recognizer(locale);
    if (!recognizer)
        return probe_answer(context, true, false, false, std::nullopt);
    bool on_device = recognizer->supports_on_device();
    bool available = recognizer->is_available();
    bool ok = false;
    std::optional<std::string> error;
    // An unavailable recogniser gets an error text only when missing authorization may explain it;
    // in the other cases ok is false with no error.
    if (!available) {
        if (!authorized && on_device)
            error = "speech_auth_" + auth;
    } else if (on_device && !authorized) {
        error = "speech_auth_" + auth;
    } else if (on_device) {
        ok = true;
    }
    // Independent of authorization, so probe() can still choose this answer when permission is
    // lacking, and the caller then sees the speech_auth error.
    bool supported = on_device && recognizer->is_available();
    std::optional<SttBackend> backend;
    if (authorized && ok)
        backend = SttBackend::sf_speech_recognizer;
    return probe_answer(context, ok, supported, on_device, backend, error);
}

BridgeResponse probe(BridgeContext& context, std::string const& locale, bool allow_download)
{
    // An installed transcriber, then an installed dictation lane, then a classic
    // recogniser that serves the locale; failing all, the first one asked.
    auto match = best_available_locale(locale, context.platform.supported_locales(AnalyzerKind::speech_transcriber));
    // Kept even when not installed, because it is the preferred fallback if no later backend
    // serves the locale. With downloads allowed, a failed install here does not end the search,
    // and the dictation lane may then try its own.
    std::optional<BridgeResponse> transcriber;
    if (match) {
        transcriber = probe_speech_transcriber(context, *match, allow_download);
        // An unset field counts as not installed.
        if (transcriber->locale_installed.value_or(false))
            return *transcriber;
    }
    auto dictation = probe_dictation_transcriber_if_armed(context, locale, allow_download);
    if (dictation && dictation->locale_installed.value_or(false))
        return *dictation;
    auto classic = probe_sf_speech(context, locale);
    if (classic.locale_supported.value_or(false))
        return classic;
    if (transcriber)
        return *transcriber;
    if (dictation)
        return *dictation;
    return classic;
}

// Prompts only while the status is undetermined; a status already decided is just reported. It is
// read again afterwards, so the error can show both states, the current one first and the earlier
// one after "was".
BridgeResponse request_speech_authorization_response(BridgeContext& context)
{
    auto before = current_auth_text(context);
    if (context.platform.authorization_status() == auth::not_determined)
        context.platform.request_authorization();
    auto now = current_auth_text(context);
    BridgeResponse response;
    response.ok = now == "authorized";
    response.status = response.ok ? "ok" : "error";
    if (!response.ok)
        response.error = fmt::format("speech_auth_{} (was {})", now, before);
    response.speech_auth = now;
    return response;
}

// Unlike the probes, this may prompt the user. It succeeds only when authorized, and every other
// status becomes an error with its own text.
BridgeResult<void> ensure_speech_authorized_for_sf_speech(BridgeContext& context)
{
    switch (context.platform.authorization_status()) {
    case auth::authorized:
        return {};
    case auth::not_determined:
        if (context.platform.request_authorization() == auth::authorized)
            return {};
        return fail(BridgeError::runtime("speech_auth_denied: user declined Speech Recognition (or dialog could not be shown "
                                         "outside an .app with NSSpeechRecognitionUsageDescription)"));
    case auth::denied:
        return fail(BridgeError::runtime("speech_auth_denied: enable Speech Recognition for this process in System Settings › "
                                         "Privacy & Security › Speech Recognition"));
    case auth::restricted:
        return fail(BridgeError::runtime("speech_auth_restricted: Speech Recognition restricted by policy"));
    // The status is a plain integer, so values outside the known constants can arrive and are
    // refused.
    default:
        return fail(BridgeError::runtime("speech_auth_unknown"));
    }
}

// Authorization is settled first, so the user may be prompted, or a denial returned, before the
// locale is looked at. On success the recogniser is not null, was available when checked, and
// works on the device.
BridgeResult<std::unique_ptr<ClassicRecognizer>> on_device_sf_speech_recognizer(BridgeContext& context, std::string const& locale)
{
    if (auto authorized = ensure_speech_authorized_for_sf_speech(context); !authorized)
        return fail(authorized.error());
    auto recognizer = context.platform.make_classic_recognizer(locale);
    if (!recognizer)
        return fail(BridgeError::runtime("neither SpeechTranscriber nor SFSpeechRecognizer supports locale " + locale));
    if (!recognizer->is_available())
        return fail(BridgeError::runtime("SFSpeechRecognizer is not available for locale " + locale));
    if (!recognizer->supports_on_device())
        return fail(BridgeError::runtime("SFSpeechRecognizer on-device recognition not supported for locale " + locale));
    return recognizer;
}

namespace {

// In the order of `AssetStatus`.
constexpr std::string_view asset_status_names[] = { "unsupported", "supported", "downloading", "installed" };

} // namespace

// These names become part of the diagnostic line and the "dictation_assets_" errors, so renaming a
// table entry changes that text too.
std::string_view asset_status_name(AssetStatus status) { return enum_name(asset_status_names, status, "unsupported"); }

// The reverse lookup over the same table, so both directions stay in step.
std::optional<AssetStatus> asset_status_named(std::string_view name) { return enum_named<AssetStatus>(asset_status_names, name); }

} // namespace palavo::stt_bridge
