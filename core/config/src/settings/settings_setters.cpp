/*
 * Applies settings given as a key and a value to a UserSettings object. Text comes in through
 * assign_wire, which tries the flag table, then the numbers, and hands what is left to
 * stage_string; the store functions take values that are already typed and tell by their bool
 * whether they know the key. In a staged result true means applied, false means not applied, and
 * an error is a refusal the caller must handle. Nothing here saves to disk except set_string,
 * which stages leniently first.
 */
#include <palavo/config/settings/settings_setters.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>

#include "settings/value_checks.h"
#include "text_util.h"

namespace palavo::config {

namespace {

constexpr char const* log_target = "palavo::config";

// The match is exact and case-sensitive, and no word counts as a bad flag: "true" gives true,
// while "True", "off" and an empty text all give false.
bool is_true_word(std::string_view value) { return value == "1" || value == "true" || value == "yes" || value == "on"; }

// Decimal or exponent notation, also the words for infinity and NaN; no blanks.
std::optional<float> parse_float(std::string_view text)
{
    if (text.empty() || trim(text).size() != text.size())
        return std::nullopt;
    auto body = text;
    if (body.front() == '+' || body.front() == '-')
        body.remove_prefix(1);
    // Refuses a second sign, so "+-5" does not slip through once the plus is dropped below. A lone
    // "-" ends here too.
    if (body.empty() || body.front() == '+' || body.front() == '-')
        return std::nullopt;
    auto lower = ascii_lower(body);
    bool negative = text.front() == '-';
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (lower == "nan")
        return std::numeric_limits<float>::quiet_NaN();
    // from_chars would read some word forms itself, such as "nan(x)"; this keeps them out, so the
    // words handled above are the only ones accepted.
    if (lower.find_first_not_of("0123456789.e+-") != std::string::npos)
        return std::nullopt;
    // from_chars takes a leading minus but no plus, so "+0.5" is passed on as "0.5".
    std::string owned(text.front() == '+' ? text.substr(1) : text);
    float value {};
    auto [end, ec] = std::from_chars(owned.data(), owned.data() + owned.size(), value);
    // The whole text must be consumed: "1.5.2" stops after "1.5" and is refused. So is "1e99",
    // which is out of range for a float.
    if (ec != std::errc() || end != owned.data() + owned.size())
        return std::nullopt;
    return value;
}

enum class Severity : bool { Soft, Hard };

// A rejected text write: hard ones fail in strict mode, soft ones are silently
// not applied; lenient mode logs both and applies nothing.
Result<bool> reject(WriteMode mode, Severity severity, std::string message)
{
    if (mode == WriteMode::Lenient) {
        log::warn(log_target, "{}", message);
        return false;
    }
    if (severity == Severity::Hard)
        return err(ErrorKind::invalid_argument, "{}", message);
    return false;
}

// A settings key and the field it writes.
template<typename T>
struct KeyedField {
    std::string_view key;
    // A pointer to member, not to an object, so one constexpr table serves whichever UserSettings
    // is passed in.
    std::optional<T> UserSettings::*field;
};

// Looks for an exact key match and gives the address of the field inside `s`, which is valid only
// as long as `s` lives. Null means the key is not in this table, and callers then go on to their
// next case.
template<typename T, std::size_t N>
std::optional<T>* field_for(UserSettings& s, std::string_view key, KeyedField<T> const (&fields)[N])
{
    for (auto const& [name, field] : fields)
        if (name == key)
            return &(s.*field);
    return nullptr;
}

// Texts kept as given.
constexpr KeyedField<std::string> verbatim_fields[] = {
    { "WHISPER_LANGUAGE", &UserSettings::whisper_language },
    { "LLM_ASSISTIVE_MODEL", &UserSettings::llm_assistive_model },
    { "LLM_ASSISTIVE_PROVIDER", &UserSettings::llm_assistive_provider },
    { "LLM_FORMATTING_PROVIDER", &UserSettings::llm_formatting_provider },
    { "TRANSCRIPT_TAG_TEMPLATE", &UserSettings::transcript_tag_template },
    { "LLM_FORMATTING_MODEL", &UserSettings::llm_formatting_model },
    { "LOCAL_MODEL", &UserSettings::local_model },
    { "TRANSCRIPT_SEND_MODE", &UserSettings::transcript_send_mode },
    { "AUDIO_INPUT_DEVICE", &UserSettings::audio_input_device },
    { "SOUND_NAME", &UserSettings::sound_name },
    { "WHISPER_MODEL", &UserSettings::whisper_model },
    { "ONBOARDING_MODE", &UserSettings::onboarding_mode },
};

// Sign-in client ids, trimmed; blank clears.
constexpr KeyedField<std::string> oauth_fields[] = {
    { "LLM_OPENAI_OAUTH_CLIENT_ID", &UserSettings::openai_oauth_client_id },
    { "LLM_ANTHROPIC_OAUTH_CLIENT_ID", &UserSettings::anthropic_oauth_client_id },
    { "LLM_XAI_OAUTH_CLIENT_ID", &UserSettings::xai_oauth_client_id },
};

// Key and field names do not always match, as with PALAVO_SILERO_FUSION and seal_lane_armed, so
// follow the pairing given here. A key added to this table is taken by assign_wire before any
// number or text handling sees it.
constexpr KeyedField<bool> flag_fields[] = {
    { "TRANSCRIPT_TAGGING_ENABLED", &UserSettings::transcript_tagging_enabled },
    { "BEEP_ON_START", &UserSettings::beep_on_start },
    { "SHOW_DOCK_ICON", &UserSettings::show_dock_icon },
    { "TRANSCRIPTION_OVERLAY_ENABLED", &UserSettings::transcription_overlay_enabled },
    { "TRAY_START_ASSISTIVE", &UserSettings::tray_start_assistive },
    { "HOLD_INDICATOR", &UserSettings::hold_indicator },
    { "RESTORE_CLIPBOARD", &UserSettings::restore_clipboard },
    { "HOLD_EXCLUSIVE", &UserSettings::hold_exclusive },
    { "FN_TAP_TOGGLES_DICTATION", &UserSettings::fn_tap_toggles_dictation },
    { "MIDDLE_MOUSE_ACTS_AS_FN", &UserSettings::middle_mouse_acts_as_fn },
    { "MIDDLE_MOUSE_AGENT_GESTURE", &UserSettings::middle_mouse_agent_gesture },
    { "USE_LOCAL_STT", &UserSettings::use_local_stt },
    { "WHISPER_ADAPTIVE_BUFFER", &UserSettings::whisper_adaptive_buffer },
    { "PALAVO_FORMAT_ON_DEVICE", &UserSettings::format_on_device },
    { "PALAVO_SILERO_FUSION", &UserSettings::seal_lane_armed },
    { "PALAVO_APPLE_DICTATION_TRANSCRIBER", &UserSettings::dictation_witness_armed },
    { "PALAVO_SEAL_LEDGER_ENABLED", &UserSettings::seal_ledger_enabled },
    { "PALAVO_APPLE_LIVE_ENABLED", &UserSettings::apple_live_enabled },
    { "HISTORY_ENABLED", &UserSettings::history_enabled },
    { "QUICK_NOTES_ENABLED", &UserSettings::quick_notes_enabled },
    { "QUICK_NOTES_SAVE_ONLY", &UserSettings::quick_notes_save_only },
    { "START_AT_LOGIN", &UserSettings::start_at_login },
    { "ORVIK_DAEMON_AUTOSTART", &UserSettings::orvik_daemon_autostart },
    { "AGENT_ENTER_SENDS", &UserSettings::agent_enter_sends },
    { "AGENT_AUTO_SEND", &UserSettings::agent_auto_send },
    { "PALAVO_STT_INITIAL_PROMPT_ENABLED", &UserSettings::stt_initial_prompt_enabled },
};

// store_u64 writes these values as they come, without a range check.
constexpr KeyedField<std::uint64_t> count_fields[] = {
    { "HOLD_START_DELAY_MS", &UserSettings::hold_start_delay_ms },
    { "DOUBLE_TAP_INTERVAL_MS", &UserSettings::double_tap_interval_ms },
    { "PALAVO_BUFFER_DELAY_MS", &UserSettings::buffer_delay_ms },
    { "PALAVO_EMIT_WORDS_MAX", &UserSettings::emit_words_max },
    { "BACKEND_MAX_UPLOAD_MB", &UserSettings::backend_max_upload_mb },
    { "HOLD_BADGE_SIZE", &UserSettings::hold_badge_size },
    { "RESTORE_CLIPBOARD_DELAY_MS", &UserSettings::restore_clipboard_delay_ms },
};

// A text that `check` accepts in its own form: a blank one clears the field, a
// refused one is "Rejected {what} write: {reason}" (soft).
Result<bool> stage_checked(std::optional<std::string>& field, std::string_view value, Result<std::string> (*check)(std::string_view),
    std::string_view what, WriteMode mode)
{
    auto trimmed = text::trimmed_non_empty(value);
    if (!trimmed) {
        // Clearing counts as applied, so that set_string goes on to save it.
        field.reset();
        return true;
    }
    // The check sees the trimmed text, and its result is what gets stored, so it can rewrite a
    // value as well as refuse it.
    auto checked = check(*trimmed);
    if (!checked)
        return reject(mode, Severity::Soft, fmt::format("Rejected {} write: {}", what, checked.error().message()));
    field = std::move(*checked);
    return true;
}

// A text that `parse` reads as a named value: stored as that value (a text field
// takes its canonical name); a refused one is "Rejected {what} write: {reason}".
template<typename Field, typename Parse>
Result<bool> stage_named(std::optional<Field>& field, std::string_view value, Parse parse, std::string_view what,
    Severity severity, WriteMode mode)
{
    // Unlike in stage_checked, the value is passed on untrimmed and a blank one does not clear the
    // field; what a blank means is up to `parse`.
    auto parsed = parse(value);
    if (!parsed)
        return reject(mode, severity, fmt::format("Rejected {} write: {}", what, parsed.error().message()));
    // Chosen at compile time because the field types differ: formatting_level is text and takes
    // the name, while paste_mode holds the parsed value itself.
    if constexpr (std::is_same_v<Field, std::string>)
        field = std::string(as_str(*parsed));
    else
        field = *parsed;
    return true;
}

// Follows the steps of stage_checked with the lane passed to the validator, but strict mode
// returns the validator's own error, so the caller gets a failure and not just a false.
Result<bool> stage_endpoint(std::optional<std::string>& field, checks::SttLane lane, std::string_view value, WriteMode mode)
{
    auto trimmed = text::trimmed_non_empty(value);
    if (!trimmed) {
        field.reset();
        return true;
    }
    auto url = checks::validate_stt_endpoint(lane, *trimmed);
    if (!url) {
        if (mode == WriteMode::Strict)
            return err(std::move(url.error()));
        log::warn(log_target, "Rejected STT endpoint write error={}", url.error());
        return false;
    }
    field = std::move(*url);
    return true;
}

} // namespace

bool store_bool(UserSettings& s, std::string_view key, bool flag)
{
    auto* field = field_for(s, key, flag_fields);
    if (!field)
        return false;
    *field = flag;
    return true;
}

// Also serves assign_wire as a test of whether a key is a count, by being called on a throwaway
// object.
bool store_u64(UserSettings& s, std::string_view key, std::uint64_t value)
{
    auto* field = field_for(s, key, count_fields);
    if (!field)
        return false;
    *field = value;
    return true;
}

bool store_f32(UserSettings& s, std::string_view key, float x)
{
    // The sentence pause is held to 0.3 to 2.0: 5.0 is stored as 2.0 and 0.1 as 0.3, while NaN and
    // the infinities become 0.7. The finite test has to come first, because clamp hands NaN back
    // unchanged.
    if (key == "SOUND_VOLUME") s.sound_volume = x;
    else if (key == "TOGGLE_SILENCE_SEC") s.toggle_silence_sec = x;
    else if (key == "PALAVO_TYPING_CPS") s.typing_cps = x;
    else if (key == "PALAVO_BUFFERED_INTERIM_SEC") s.buffered_interim_sec = x;
    else if (key == "WHISPER_CONTEXT_WINDOW_SEC") s.whisper_context_window_sec = normalize_whisper_context_window_sec(x);
    else if (key == "LIGHT_PLUS_SENTENCE_PAUSE_SEC") s.light_plus_sentence_pause_sec = std::isfinite(x) ? std::clamp(x, 0.3f, 2.0f) : 0.7f;
    else return false;
    return true;
}

// `mode` matters only for keys that reach stage_string. A malformed number gives false in either
// mode, with no log line, and leaves the field as it was.
Result<bool> assign_wire(UserSettings& settings, std::string_view key, std::string_view value, WriteMode mode)
{
    if (store_bool(settings, key, is_true_word(value)))
        return true;
    // store_bool changed nothing for other keys; the numbers come next.
    if (key == "PALAVO_LEDGER_SENSITIVITY") {
        auto n = text::parse_integer<std::int32_t>(value);
        if (!n)
            return false;
        // Out-of-range numbers are pulled in, not refused: 150 is stored as 100 and -250 as -100.
        settings.ledger_sensitivity = std::clamp(*n, -100, 100);
        return true;
    }
    if (key == "PALAVO_AGENT_SEND_HOLD_SEC") {
        auto n = text::parse_integer<std::uint32_t>(value);
        if (!n)
            return false;
        settings.agent_send_hold_sec = *n;
        return true;
    }
    // A throwaway object for asking whether a key is numeric before its text is parsed. Without
    // it, a bad number for HOLD_START_DELAY_MS would fall through to stage_string and be reported
    // as an unknown string key.
    UserSettings probe;
    if (store_u64(probe, key, 0)) {
        auto n = text::parse_integer<std::uint64_t>(value);
        return n && store_u64(settings, key, *n);
    }
    // The zero already written to the probe does no harm, since its contents are never read.
    if (store_f32(probe, key, 0.0f)) {
        auto x = parse_float(value);
        return x && store_f32(settings, key, *x);
    }
    return stage_string(settings, key, value, mode);
}

// Goes through the tables first, then the keys with rules of their own. Each refusal comes before
// the assignment, so a refused write leaves the field untouched.
Result<bool> stage_string(UserSettings& s, std::string_view key, std::string_view value, WriteMode mode)
{
    // An empty text is stored here as an empty string, not as an unset field.
    if (auto* field = field_for(s, key, verbatim_fields)) {
        *field = std::string(value);
        return true;
    }
    if (auto* field = field_for(s, key, oauth_fields)) {
        *field = text::trimmed_non_empty(value);
        return true;
    }
    if (key == "FORMATTING_LEVEL")
        return stage_named(s.formatting_level, value, formatting_policy::parse, "formatting policy", Severity::Hard, mode);
    if (key == "PASTE_MODE")
        return stage_named(s.paste_mode, value, parse_paste_mode, "paste mode", Severity::Hard, mode);
    if (key == "PALAVO_DEFERRED_INSERT_SHORTCUT")
        return stage_named(s.deferred_insert_shortcut, value, parse_deferred_insert_shortcut, "deferred-insert shortcut",
            Severity::Soft, mode);
    if (key == "STT_ENDPOINT") {
        // One value feeds both lanes. Both fields are overwritten, whatever they held before, and
        // this branch refuses nothing in either mode.
        auto [file, live] = checks::split_retired_stt_endpoint(value);
        s.stt_file_endpoint = std::move(file);
        s.stt_live_endpoint = std::move(live);
        return true;
    }
    if (key == "STT_FILE_ENDPOINT")
        return stage_endpoint(s.stt_file_endpoint, checks::SttLane::File, value, mode);
    if (key == "STT_LIVE_ENDPOINT")
        return stage_endpoint(s.stt_live_endpoint, checks::SttLane::Live, value, mode);
    if (key == "AUDIO_RETENTION") {
        auto retention = parse_audio_retention(value);
        // This error does not pass through reject, so it comes back in lenient mode too. That is
        // one reason set_string has to handle an error as well as a false.
        if (!retention)
            return err(std::move(retention.error()));
        s.audio_retention = *retention;
        return true;
    }
    if (key == "PALAVO_ASR_MODE")
        return stage_checked(s.asr_mode, value, checks::parse_asr_mode, "ASR mode", mode);
    if (key == "PALAVO_CLOUD_CONSENT") {
        // Case and outer blanks are dropped before the comparison, so " Granted " is stored as
        // "granted".
        auto consent = ascii_lower(trim(value));
        if (consent.empty()) {
            // The answer and its time are cleared together, so no time is left behind without an
            // answer.
            s.cloud_consent.reset();
            s.cloud_consent_at.reset();
            return true;
        }
        if (consent != "granted" && consent != "denied")
            return reject(mode, Severity::Soft, fmt::format("Rejected cloud consent write (expected granted|denied): {}", value));
        s.cloud_consent = consent;
        // Taken at every accepted write, so giving the same answer again renews the time.
        s.cloud_consent_at = format_rfc3339_ms(std::chrono::system_clock::now());
        return true;
    }
    if (key == "PALAVO_ASR_GATEWAY_URL")
        return stage_checked(s.asr_gateway_url, value, checks::gateway_mint_endpoint, "ASR gateway URL", mode);
    if (key == "PALAVO_ORVIK_DONOR") {
        // A blank does not clear this field: it fails the on/off test and is refused.
        auto donor = ascii_lower(trim(value));
        if (donor != "on" && donor != "off")
            return reject(mode, Severity::Soft, fmt::format("Rejected orvik_donor write (expected on|off): {}", value));
        s.orvik_donor = donor;
        return true;
    }
    if (key == "AGENT_WORKSPACE_ROOTS") {
        // A text without a usable root, such as "::", unsets the field instead of storing an empty
        // list.
        auto roots = parse_agent_workspace_roots(value);
        if (roots.empty())
            s.agent_workspace_roots.reset();
        else
            s.agent_workspace_roots = std::move(roots);
        return true;
    }
    if (key == "HOLD_ARM_MODIFIER")
        return stage_named(s.hold_arm_modifier, value, parse_hold_arm_modifier, "hold arm modifier", Severity::Soft, mode);
    if (key == "WIDGET_SHORTCUT") {
        auto shortcut = WidgetShortcut::parse(value);
        if (!shortcut)
            return reject(mode, Severity::Soft, fmt::format("Rejected widget shortcut write: {}", shortcut.error().message()));
        // Stores the wire form of the parsed shortcut, not the text as typed.
        s.widget_shortcut = shortcut->wire_id();
        return true;
    }
    if (key == "AGENT_CHANNEL_MODIFIER")
        return stage_named(s.channel_modifier, value, parse_channel_modifier, "agent channel modifier", Severity::Soft, mode);
    // An unknown key is a soft refusal, so even a strict caller gets false and not an error.
    return reject(mode, Severity::Soft, fmt::format("Unknown string setting key: {}", key));
}

void set_string(UserSettings& settings, std::string_view key, std::string_view value)
{
    // Must be copied before staging, which changes `settings` in place; save_if_changed compares
    // the two to decide whether to save.
    auto previous = settings;
    auto applied = stage_string(settings, key, value, WriteMode::Lenient);
    if (!applied) {
        log::warn(log_target, "Rejected setting write for {}: {}", key, applied.error());
        return;
    }
    // The result can be dropped because save_if_changed logs a failed save itself. After such a
    // failure `settings` keeps the new value although the file does not.
    if (*applied)
        (void)UserSettings::save_if_changed(settings, previous, "set_string", key);
}

std::vector<std::string> normalize_agent_workspace_roots(std::span<std::string_view const> items)
{
    // Keeps the order of the items and any repeats; only blank items are dropped.
    std::vector<std::string> roots;
    for (auto item : items) {
        auto t = trim(item);
        if (!t.empty())
            roots.emplace_back(t);
    }
    return roots;
}

std::vector<std::string> normalize_agent_workspace_roots(std::span<std::string const> items)
{
    // The views borrow from `items` just for this call; the returned roots are copies.
    std::vector<std::string_view> views(items.begin(), items.end());
    return normalize_agent_workspace_roots(std::span<std::string_view const>(views));
}

std::vector<std::string> parse_agent_workspace_roots(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto colon = text.find(':', start);
        // The piece is added before the end test, so the text after the last colon is not lost.
        // "/a: :/b" gives "/a", " " and "/b", of which normalising keeps two, and an empty text
        // gives one empty piece and so no roots. A colon cannot be escaped.
        pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    return normalize_agent_workspace_roots(std::span<std::string_view const>(pieces));
}

} // namespace palavo::config
