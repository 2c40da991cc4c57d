/*
 * Builds a Config from defaults, saved settings and environment variables, brings its numbers into
 * range and renders it as debug text or JSON. One table, each_variable, ties a variable to its
 * field and to the setting that may stand in for it. The settings step skips a field whose
 * variable is present and leaves it to the environment step, so both need the same lookup. Parsing
 * does not check ranges, so sanitize belongs after both steps, and resolve_channel_modifier works
 * on whatever modifier they left. The text and JSON forms all walk each_config_field and mask the
 * API keys.
 */
#include <palavo/config/runtime/config.h>
#include <palavo/config/settings/user_settings.h>

#include "runtime/config_env.h"
#include "runtime/config_fields.h"
#include "settings/settings_json.h"
#include "text_util.h"

#include <palavo/base/log.h>
#include <palavo/base/text.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <mutex>
#include <type_traits>

namespace palavo::config {

namespace {

constexpr std::string_view log_target = "palavo::config";

// Rust-style integer text: an optional sign, then decimal digits only.
template<typename T>
std::optional<T> parse_floating(std::string_view text)
{
    bool negative = false;
    // from_chars takes no leading plus, so the sign is removed here and put back on return.
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would still accept a minus of its own, so without this test "+-5" would read as a
    // number.
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    T value {};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The whole text must be a number: "1.5s" stops at the s and is refused, not read as 1.5. The
    // words "nan" and "inf" do pass, so range checks have to expect them.
    if (end != text.data() + text.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range saturates (infinity or zero) rather than failing.
        std::string copy(text);
        // On a range error from_chars leaves value untouched and does not tell too large from too
        // small; strtold does. It needs a null-terminated text, which a view does not promise,
        // hence the copy.
        value = static_cast<T>(std::strtold(copy.c_str(), nullptr));
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// --- diagnostic text ---

// Each field type's debug form.
std::string config_debug_value(bool value) { return value ? "true" : "false"; }
std::string config_debug_value(float value) { return text::debug_float(widen_f32(value)); }
std::string config_debug_value(std::optional<double> value) { return value ? "Some(" + text::debug_float(*value) + ")" : "None"; }
std::string config_debug_value(std::string const& value) { return text::debug_quoted(value); }
std::string config_debug_value(std::optional<std::string> const& value)
{
    return value ? "Some(" + text::debug_quoted(*value) + ")" : "None";
}
std::string config_debug_value(WidgetShortcut const& value) { return value.wire_id(); }
// This and the next two are plain overloads, which win over the enum template below, so these
// types keep their own text instead of going through as_str.
std::string config_debug_value(Language value) { return std::string(json_text(value)); }
std::string config_debug_value(PasteMode value) { return std::string(debug_name(value)); }
std::string config_debug_value(AudioRetention value) { return std::string(debug_name(value)); }
template<typename E>
    requires std::is_enum_v<E>
std::string config_debug_value(E value)
{
    return std::string(as_str(value));
}
// bool is integral too, but its plain overload wins, so flags read "true" and "false" rather than
// 1 and 0.
template<std::integral T>
std::string config_debug_value(T value)
{
    return std::to_string(value);
}
std::string config_debug_value(std::vector<ModeBinding> const& bindings)
{
    std::string out = "[";
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += fmt::format("ModeBinding {{ mode: {}, binding: {} }}", debug_name(bindings[i].mode), debug_name(bindings[i].binding));
    }
    return out + "]";
}

// How config_debug shows a credential: as a separate true or false flag, or in its own place with
// a fixed marker for the value. Neither form prints the value.
enum class KeyForm { presence, redacted };

std::string config_debug(Config const& c, KeyForm keys)
{
    std::string out = "Config { ";
    bool first = true;
    auto field = [&](std::string_view name, std::string const& value) {
        if (!first)
            out += ", ";
        first = false;
        out += name;
        out += ": ";
        out += value;
    };
    // For a key that is set, the presence form writes "stt_file_api_key_present: true" and the
    // redacted form writes the field's own name with Some and the marker.
    auto key = [&](std::string_view name, std::optional<std::string> const& value) {
        if (keys == KeyForm::presence)
            field(std::string(name) + "_present", config_debug_value(value.has_value()));
        else
            field(name, value ? "Some(" + std::string(redacted_present) + ")" : std::string("None"));
    };
    each_config_field(c, [&](std::string_view name, auto const& member, ConfigFieldKind kind) {
        // The lambda is compiled for each member type, and key() takes optional strings only, so
        // the type test has to happen at compile time. A credential must therefore be an optional
        // string to be masked here.
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::optional<std::string>>) {
            if (kind == ConfigFieldKind::secret) {
                // The redacted form keeps each key in its place; the presence
                // flags come together after the live endpoint.
                if (keys == KeyForm::redacted)
                    key(name, member);
                return;
            }
        }
        field(name, config_debug_value(member));
        // The flags hang on this field's name and list the keys by hand. Renaming the field drops
        // them from the presence form, and a new secret has to be added here to show up in it.
        if (keys == KeyForm::presence && name == "stt_live_endpoint") {
            key("stt_file_api_key", c.stt_file_api_key);
            key("stt_live_api_key", c.stt_live_api_key);
        }
    });
    return out + " }";
}

// The last channel-modifier resolution: resolved + 4 × requested, so that a
// resolution is logged only when it changes. 0xff before the first.
std::atomic<unsigned char> g_last_channel_resolution { 0xff };

} // namespace

std::optional<std::uint64_t> parse_env_u64(std::string_view text) { return text::parse_integer<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_env_u32(std::string_view text) { return text::parse_integer<std::uint32_t>(text); }
std::optional<std::int32_t> parse_env_i32(std::string_view text)
{
    // A lone "+" prefix is allowed; a "-" is handled by from_chars itself.
    return text::parse_integer<std::int32_t>(text);
}
std::optional<float> parse_env_f32(std::string_view text) { return parse_floating<float>(text); }
std::optional<double> parse_env_f64(std::string_view text) { return parse_floating<double>(text); }

// Exact and case-sensitive: "TRUE", "1 " and the empty text all count as off. A flag read by this
// rule is thus switched off by a variable that is present with any other text.
bool env_truthy(std::string_view value) { return value == "1" || value == "true" || value == "yes" || value == "on"; }

namespace {

// Rules for a flag variable's text, besides env_truthy.
bool env_truthy_or_enabled(std::string_view value) { return env_truthy(value) || value == "enabled"; }
// Only the exact text "false" turns these off.
bool env_unless_false(std::string_view value) { return value != "false"; }

// A variable and the field it sets, with the settings field that stands in for
// it while the variable is absent (none: only the variable sets the field).
struct FlagVariable {
    std::string_view name;
    bool Config::*field;
    std::optional<bool> UserSettings::*setting;
    bool (*read)(std::string_view);

    // Dereferences both the member pointer and the optional, so the caller must first check that
    // there is a setting and that it is filled, as apply_settings does.
    void from_setting(Config& c, UserSettings const& s) const { c.*field = *(s.*setting); }
    void from_text(Config& c, std::string_view text) const { c.*field = read(text); }
};

// A value read from the variable's text by `parse` (unparsable text leaves the
// field). A settings field that holds the value itself is copied; one that
// holds its text is read like the variable.
template<typename T, typename Setting, typename Parse>
struct ParsedVariable {
    std::string_view name;
    T Config::*field;
    std::optional<Setting> UserSettings::*setting;
    Parse parse;

    void from_setting(Config& c, UserSettings const& s) const
    {
        // HOLD_START_DELAY_MS has a numeric setting, which is copied; WHISPER_LANGUAGE has a text
        // setting, which goes through parse_language. Saved text that cannot be parsed is passed
        // over without a message.
        if constexpr (std::is_same_v<Setting, T>)
            c.*field = *(s.*setting);
        else
            from_text(c, *(s.*setting));
    }
    void from_text(Config& c, std::string_view text) const
    {
        // Parsers may return an optional or a Result, since only the success test and the
        // dereference are used.
        if (auto parsed = parse(text))
            c.*field = *parsed;
    }
};

// A text taken as given.
template<typename Field>
struct TextVariable {
    std::string_view name;
    Field Config::*field;
    std::optional<std::string> UserSettings::*setting;

    void from_setting(Config& c, UserSettings const& s) const { c.*field = *(s.*setting); }
    // A variable set to nothing yields an empty text, not an absent one, so an optional field ends
    // up filled but empty.
    void from_text(Config& c, std::string_view text) const { c.*field = std::string(text); }
};

FlagVariable flag(std::string_view name, bool Config::*field, std::optional<bool> UserSettings::*setting,
    bool (*read)(std::string_view) = env_truthy)
{
    return { name, field, setting, read };
}

// type_identity keeps the setting out of deduction: T comes from the field alone, and nullptr can
// be passed for a variable that has no setting.
template<typename T, typename Parse>
ParsedVariable<T, T, Parse> typed(std::string_view name, T Config::*field,
    std::type_identity_t<std::optional<T> UserSettings::*> setting, Parse parse)
{
    return { name, field, setting, parse };
}

// T is deduced from the field and from the parser, so pairing a field with the parser of another
// type does not compile.
template<typename T>
ParsedVariable<T, std::string, Result<T> (*)(std::string_view)> named(std::string_view name, T Config::*field,
    std::optional<std::string> UserSettings::*setting, Result<T> (*parse)(std::string_view))
{
    return { name, field, setting, parse };
}

template<typename Field>
TextVariable<Field> verbatim(std::string_view name, Field Config::*field, std::optional<std::string> UserSettings::*setting)
{
    return { name, field, setting };
}

// Every variable that sets one field by a plain rule, in the order the
// environment applies them: `each(variable)`.
template<typename Each>
void each_variable(Each each)
{
    using C = Config;
    using S = UserSettings;
    each(flag("HOLD_EXCLUSIVE", &C::hold_exclusive, &S::hold_exclusive));
    each(named("HOLD_ARM_MODIFIER", &C::hold_arm_modifier, &S::hold_arm_modifier, parse_hold_arm_modifier));
    each(named("AGENT_CHANNEL_MODIFIER", &C::channel_modifier, &S::channel_modifier, parse_channel_modifier));
    // The settings step warns of an unreadable one itself.
    each(named("WIDGET_SHORTCUT", &C::widget_shortcut, nullptr, WidgetShortcut::parse));
    each(flag("FN_TAP_TOGGLES_DICTATION", &C::fn_tap_toggles_dictation, &S::fn_tap_toggles_dictation));
    each(flag("MIDDLE_MOUSE_ACTS_AS_FN", &C::middle_mouse_acts_as_fn, &S::middle_mouse_acts_as_fn));
    each(flag("MIDDLE_MOUSE_AGENT_GESTURE", &C::middle_mouse_agent_gesture, &S::middle_mouse_agent_gesture));
    each(typed("HOLD_START_DELAY_MS", &C::hold_start_delay_ms, &S::hold_start_delay_ms, parse_env_u64));
    each(typed("DOUBLE_TAP_INTERVAL_MS", &C::double_tap_interval_ms, &S::double_tap_interval_ms, parse_env_u64));
    each(typed("TOGGLE_SILENCE_SEC", &C::toggle_silence_sec, &S::toggle_silence_sec, parse_env_f32));
    each(flag("WHISPER_ADAPTIVE_BUFFER", &C::whisper_adaptive_buffer, &S::whisper_adaptive_buffer));
    each(typed("WHISPER_CONTEXT_WINDOW_SEC", &C::whisper_context_window_sec, &S::whisper_context_window_sec, parse_env_f32));
    each(typed("LIGHT_PLUS_SENTENCE_PAUSE_SEC", &C::light_plus_sentence_pause_sec, &S::light_plus_sentence_pause_sec, parse_env_f32));
    each(typed("PALAVO_LEDGER_SENSITIVITY", &C::ledger_sensitivity, &S::ledger_sensitivity, parse_env_i32));
    each(named("PALAVO_DEFERRED_INSERT_SHORTCUT", &C::deferred_insert_shortcut, &S::deferred_insert_shortcut,
        parse_deferred_insert_shortcut));
    each(named("WHISPER_LANGUAGE", &C::whisper_language, &S::whisper_language, parse_language));
    each(flag("PALAVO_FORMAT_ON_DEVICE", &C::format_on_device, &S::format_on_device));
    // The variable holds text, but the setting already holds a PasteMode, so typed copies it where
    // named would parse it.
    each(typed("PASTE_MODE", &C::paste_mode, &S::paste_mode, parse_paste_mode));
    each(named("TRANSCRIPT_SEND_MODE", &C::transcript_send_mode, &S::transcript_send_mode, parse_transcript_send_mode));
    each(flag("PALAVO_TRANSCRIPT_TAGGING", &C::transcript_tagging_enabled, &S::transcript_tagging_enabled, env_truthy_or_enabled));
    each(verbatim("PALAVO_TRANSCRIPT_TAG_TEMPLATE", &C::transcript_tag_template, &S::transcript_tag_template));
    each(typed("AI_MAX_TOKENS", &C::ai_max_tokens, nullptr, parse_env_i32));
    each(typed("AI_ASSISTIVE_MAX_TOKENS", &C::ai_assistive_max_tokens, nullptr, parse_env_i32));
    // Under this rule "0", "no" and an empty text all leave the glyph on.
    each(flag("SHOW_TRAY_GLYPH", &C::show_tray_glyph, nullptr, env_unless_false));
    each(flag("SHOW_DOCK_ICON", &C::show_dock_icon, &S::show_dock_icon));
    each(flag("TRANSCRIPTION_OVERLAY_ENABLED", &C::transcription_overlay_enabled, &S::transcription_overlay_enabled));
    each(flag("TRAY_START_ASSISTIVE", &C::tray_start_assistive, &S::tray_start_assistive));
    each(flag("HOLD_INDICATOR", &C::hold_indicator, &S::hold_indicator));
    // The settings field is wider; the settings step narrows it itself.
    each(typed("HOLD_BADGE_SIZE", &C::hold_badge_size, nullptr, parse_env_u32));
    each(typed("HOLD_BADGE_OFFSET_X", &C::hold_badge_offset_x, nullptr, parse_env_i32));
    each(typed("HOLD_BADGE_OFFSET_Y", &C::hold_badge_offset_y, nullptr, parse_env_i32));
    each(named("OVERLAY_POSITION_MODE", &C::overlay_position_mode, nullptr, parse_overlay_position_mode));
    each(typed("OVERLAY_CUSTOM_X", &C::overlay_custom_x, nullptr, parse_env_f64));
    each(typed("OVERLAY_CUSTOM_Y", &C::overlay_custom_y, nullptr, parse_env_f64));
    each(flag("BEEP_ON_START", &C::beep_on_start, &S::beep_on_start));
    each(flag("AGENT_ENTER_SENDS", &C::agent_enter_sends, &S::agent_enter_sends));
    each(flag("AGENT_AUTO_SEND", &C::agent_auto_send, &S::agent_auto_send));
    each(verbatim("SOUND_NAME", &C::sound_name, &S::sound_name));
    each(typed("SOUND_VOLUME", &C::sound_volume, &S::sound_volume, parse_env_f32));
    each(flag("HISTORY_ENABLED", &C::history_enabled, &S::history_enabled, env_unless_false));
    each(flag("QUICK_NOTES_ENABLED", &C::quick_notes_enabled, &S::quick_notes_enabled));
    each(flag("QUICK_NOTES_SAVE_ONLY", &C::quick_notes_save_only, &S::quick_notes_save_only));
    each(verbatim("STT_FILE_ENDPOINT", &C::stt_file_endpoint, &S::stt_file_endpoint));
    each(verbatim("STT_LIVE_ENDPOINT", &C::stt_live_endpoint, &S::stt_live_endpoint));
    // The keys have no settings field, so apply_settings never fills them; they come from their
    // variables or from the retired key in apply_env_overrides.
    each(verbatim("STT_FILE_API_KEY", &C::stt_file_api_key, nullptr));
    each(verbatim("STT_LIVE_API_KEY", &C::stt_live_api_key, nullptr));
    each(flag("PALAVO_STT_INITIAL_PROMPT_ENABLED", &C::stt_initial_prompt_enabled, &S::stt_initial_prompt_enabled,
        env_truthy_or_enabled));
    each(flag("USE_LOCAL_STT", &C::use_local_stt, &S::use_local_stt));
    each(verbatim("LOCAL_MODEL", &C::local_model, &S::local_model));
    each(flag("RESTORE_CLIPBOARD", &C::restore_clipboard, &S::restore_clipboard, env_unless_false));
    each(typed("RESTORE_CLIPBOARD_DELAY_MS", &C::restore_clipboard_delay_ms, &S::restore_clipboard_delay_ms, parse_env_u64));
    each(flag("START_AT_LOGIN", &C::start_at_login, &S::start_at_login));
    each(flag("DUMP_AUDIO_LOGS", &C::dump_audio_logs, nullptr));
}

} // namespace

Config::Config()
{
    auto defaults = default_mode_bindings();
    // assign replaces whatever the member held, so the list is exactly the defaults.
    mode_bindings.assign(defaults.begin(), defaults.end());
    transcript_tag_template = std::string(default_transcript_tag_template());
    sound_name = std::string(default_sound_name());
    local_model = std::string(default_local_model());
    stt_cloud_refine_endpoint = std::string(default_cloud_refine_endpoint());
}

void Config::apply_settings(UserSettings const& s, EnvLookup const& lookup)
{
    // Without the clear, the constructor's default bindings would stay in front of these three,
    // and a second call would add three more.
    mode_bindings.clear();
    for (auto mode : { WorkMode::Dictation, WorkMode::Formatting, WorkMode::Assistive })
        mode_bindings.push_back({ mode, mode_binding_for(s, mode) });

    // A settings value counts only where the variable is absent.
    auto unset = [&](std::string_view variable) { return !lookup(variable).has_value(); };
    each_variable([&](auto const& variable) {
        // The null test must come first, since reading through a null member pointer is undefined.
        // A saved false still counts, because the second test asks whether the optional is filled.
        // With DOUBLE_TAP_INTERVAL_MS set to "abc" and 300 saved, the setting is skipped here and
        // the text fails to parse later, so the field keeps the value it had before both steps.
        if (variable.setting && s.*variable.setting && unset(variable.name))
            variable.from_setting(*this, s);
    });
    if (s.widget_shortcut && unset("WIDGET_SHORTCUT")) {
        // An unreadable shortcut leaves the field as it was; the warning is the only trace of it.
        if (auto parsed = WidgetShortcut::parse(*s.widget_shortcut))
            widget_shortcut = *parsed;
        else
            log::warn(log_target, "Ignoring invalid persisted widget shortcut: {}", parsed.error().to_string());
    }
    // Capped before narrowing, because a plain cast would wrap: 4294967304 would become 8, which
    // sanitize accepts. Capped, it becomes 4294967295, which sanitize turns into 12.
    if (s.hold_badge_size && unset("HOLD_BADGE_SIZE"))
        hold_badge_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(*s.hold_badge_size, 4294967295u));
    if (s.audio_input_device && unset("AUDIO_INPUT_DEVICE"))
        audio_input_device = *s.audio_input_device;
    // Unlike the fields above, this one is written even when nothing is saved: an absent setting
    // puts it back to Forever.
    audio_retention = s.audio_retention.value_or(AudioRetention::Forever);
    stt_cloud_refine_endpoint = cloud_refine_endpoint_or_default(s);
    cloud_refine_selected = resolved_asr_mode(s).mode == AsrProductMode::Cloud;
}

// Writes only fields whose variable is present, whatever they held before. Either source in
// `retired` may be empty, and its step is then skipped; apply_env passes both empty.
void apply_env_overrides(Config& c, EnvLookup const& lookup, RetiredSttSources const& retired)
{
    // Before STT_FILE_ENDPOINT and STT_LIVE_ENDPOINT, which therefore win.
    if (retired.split_endpoint) {
        if (auto value = lookup("STT_ENDPOINT")) {
            // Either half may be missing, and the endpoint on that side then keeps its value.
            auto [file, live] = retired.split_endpoint(*value);
            if (file)
                c.stt_file_endpoint = std::move(file);
            if (live)
                c.stt_live_endpoint = std::move(live);
        }
    }
    each_variable([&](auto const& variable) {
        if (auto value = lookup(variable.name))
            variable.from_text(c, *value);
    });
    // Kept out of the table because a verbatim row would store the blank text itself. The settings
    // step also skips a saved device when the variable is blank, so the two together leave no
    // device chosen.
    if (auto value = lookup("AUDIO_INPUT_DEVICE")) {
        // Set to blank, the variable clears a device chosen in settings.
        if (is_blank(*value))
            c.audio_input_device.reset();
        else
            c.audio_input_device = *value;
    }
    // Has to follow the table, so that the retired key fills only what the newer variables left
    // absent or blank. With the file key set and the live key blank, only the live key takes the
    // old value.
    if (retired.legacy_api_key) {
        if (auto legacy = retired.legacy_api_key()) {
            // Overrides can be applied many times in one process; the warning is given once.
            static std::once_flag warned;
            std::call_once(warned, [] {
                log::warn(log_target, "STT_API_KEY is retired; use STT_FILE_API_KEY / STT_LIVE_API_KEY (removed after 2026-10-15)");
            });
            for (auto* key : { &c.stt_file_api_key, &c.stt_live_api_key })
                if (!*key || is_blank(**key))
                    *key = *legacy;
        }
    }
}

void Config::apply_env(EnvLookup const& lookup) { apply_env_overrides(*this, lookup, {}); }

void Config::sanitize()
{
    // Freshly built, so that the fallbacks for values that are not numbers match the
    // constructor's.
    Config const defaults;
    // 50 becomes 100 and 900 becomes 450.
    double_tap_interval_ms = std::clamp<std::uint64_t>(double_tap_interval_ms, 100, 450);
    // A timer or a volume that is not a number would silently break recording and
    // playback; such values take their defaults.
    toggle_silence_sec = std::isnan(toggle_silence_sec) ? defaults.toggle_silence_sec : std::clamp(toggle_silence_sec, 0.5f, 30.0f);
    whisper_context_window_sec = normalize_whisper_context_window_sec(whisper_context_window_sec);
    // Infinity takes the default here, while toggle_silence_sec clamps it to 30. The separate test
    // is needed because clamp hands a NaN straight back, every comparison with it being false.
    light_plus_sentence_pause_sec = std::isfinite(light_plus_sentence_pause_sec)
        ? std::clamp(light_plus_sentence_pause_sec, 0.3f, 2.0f)
        : defaults.light_plus_sentence_pause_sec;
    ledger_sensitivity = std::clamp(ledger_sensitivity, -100, 100);
    // Only these three sizes are allowed, and anything else goes to the largest rather than the
    // nearest: 5 becomes 12, as does 0.
    if (hold_badge_size != 4 && hold_badge_size != 8 && hold_badge_size != 12)
        hold_badge_size = 12;
    // 1.5 becomes 1 and negative infinity becomes 0; only a NaN falls back to the default.
    sound_volume = std::isnan(sound_volume) ? defaults.sound_volume : std::clamp(sound_volume, 0.0f, 1.0f);
}

// Keeps a key that records dictation from also choosing the agent channel. With Ctrl requested and
// ctrl_key in use the answer is Fn, or Off if fn_key is in use as well; a request for Fn mirrors
// this. Off is never turned into a key.
ChannelModifier resolve_channel_modifier(ChannelModifier requested, RecordingKeys const& keys)
{
    switch (requested) {
    case ChannelModifier::Ctrl:
        if (keys.ctrl_key)
            return keys.fn_key ? ChannelModifier::Off : ChannelModifier::Fn;
        return ChannelModifier::Ctrl;
    case ChannelModifier::Fn:
        if (keys.fn_key)
            return keys.ctrl_key ? ChannelModifier::Off : ChannelModifier::Ctrl;
        return ChannelModifier::Fn;
    case ChannelModifier::Off:
        return ChannelModifier::Off;
    }
    // Reached only by a value outside the enumeration, which counts as Off.
    return ChannelModifier::Off;
}

void Config::resolve_channel_modifier(RecordingKeys const& keys)
{
    auto requested = channel_modifier;
    // The qualifier is needed, since inside the member its own name hides the free function.
    auto resolved = config::resolve_channel_modifier(requested, keys);
    // Both enumerations' values must stay below 4 for each pair to have its own byte. Resolved 1
    // with requested 2 gives 1 + 4 × 2 = 9, and the largest pair gives 15, so none meets the
    // starting 0xff.
    auto byte = static_cast<unsigned char>(static_cast<unsigned>(resolved) + 4 * static_cast<unsigned>(requested));
    // Stored even when nothing is logged, so a conflict that goes away and comes back is reported
    // again. The exchange is atomic, so of several threads arriving at the same new result only
    // one sees it as a change.
    auto previous = g_last_channel_resolution.exchange(byte);
    if (previous != byte && resolved != requested)
        log::info(log_target,
            "agent channel modifier resolved: the requested key records dictation (one key, one role) requested={} resolved={}",
            as_str(requested), as_str(resolved));
    // The request itself is overwritten. A later call starts from the resolved key, so freeing the
    // dictation key does not bring the first choice back until the settings or the environment are
    // applied again.
    channel_modifier = resolved;
}

namespace {

// One field's JSON value: enumerations as their text forms, absent optionals
// as null, a present credential as "<redacted:present>".
template<typename T>
    requires std::is_arithmetic_v<T>
OrderedJson written(T value, ConfigFieldKind)
{
    return value;
}
// Being a plain overload, this wins over the arithmetic template, so floats are widened in the
// same way as in the debug text.
OrderedJson written(float value, ConfigFieldKind) { return widen_f32(value); }
OrderedJson written(std::string const& text, ConfigFieldKind) { return text; }
OrderedJson written(std::optional<double> value, ConfigFieldKind) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }
OrderedJson written(std::optional<std::string> const& text, ConfigFieldKind kind)
{
    if (!text)
        return nullptr;
    // The one overload that looks at the kind. An absent secret was already returned as null, so
    // the marker means that a value is held, even an empty one.
    return kind == ConfigFieldKind::secret ? std::string(redacted_present) : *text;
}
template<typename E>
    requires std::is_enum_v<E>
OrderedJson written(E value, ConfigFieldKind)
{
    return as_str(value);
}
OrderedJson written(Language language, ConfigFieldKind) { return json_text(language); }
OrderedJson written(WidgetShortcut const& shortcut, ConfigFieldKind) { return shortcut.wire_id(); }
OrderedJson written(std::vector<ModeBinding> const& bindings, ConfigFieldKind)
{
    OrderedJson out = OrderedJson::array();
    for (auto const& binding : bindings)
        out.push_back(to_json(binding));
    return out;
}

} // namespace

std::string Config::debug_text() const { return config_debug(*this, KeyForm::presence); }

// The marker is the same for any key, so replacing one key with another leaves this text
// unchanged; only adding or removing a key shows.
std::string Config::digest_text() const { return config_debug(*this, KeyForm::redacted); }

std::string Config::to_json_text(bool pretty) const
{
    OrderedJson out = OrderedJson::object();
    each_config_field(*this, [&](std::string_view key, auto const& member, ConfigFieldKind kind) {
        // The overload of written is picked by the member's type, so a field of a new type needs
        // one that fits before this compiles.
        out[std::string(key)] = written(member, kind);
    });
    return dump_json(out, pretty ? JsonStyle::pretty : JsonStyle::compact);
}

} // namespace palavo::config
