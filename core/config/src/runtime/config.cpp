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
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    T value {};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (end != text.data() + text.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range saturates (infinity or zero) rather than failing.
        std::string copy(text);
        value = static_cast<T>(std::strtold(copy.c_str(), nullptr));
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// --- diagnostic text ---

std::string debug_optional_text(std::optional<std::string> const& value)
{
    return value ? "Some(" + text::debug_quoted(*value) + ")" : std::string("None");
}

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
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    auto f32 = [](float value) { return text::debug_float(widen_f32(value)); };
    auto opt_f64 = [](std::optional<double> value) { return value ? "Some(" + text::debug_float(*value) + ")" : std::string("None"); };
    auto key = [&](std::string_view name, std::optional<std::string> const& value) {
        if (keys == KeyForm::presence)
            field(std::string(name) + "_present", flag(value.has_value()));
        else
            field(name, value ? "Some(" + std::string(redacted_present) + ")" : std::string("None"));
    };

    std::string bindings = "[";
    for (std::size_t i = 0; i < c.mode_bindings.size(); ++i) {
        if (i > 0)
            bindings += ", ";
        bindings += fmt::format("ModeBinding {{ mode: {}, binding: {} }}", debug_name(c.mode_bindings[i].mode),
            debug_name(c.mode_bindings[i].binding));
    }
    field("mode_bindings", bindings + "]");
    field("hold_exclusive", flag(c.hold_exclusive));
    field("hold_arm_modifier", std::string(as_str(c.hold_arm_modifier)));
    field("hold_start_delay_ms", std::to_string(c.hold_start_delay_ms));
    field("double_tap_interval_ms", std::to_string(c.double_tap_interval_ms));
    field("toggle_silence_sec", f32(c.toggle_silence_sec));
    field("whisper_context_window_sec", f32(c.whisper_context_window_sec));
    field("whisper_adaptive_buffer", flag(c.whisper_adaptive_buffer));
    field("format_on_device", flag(c.format_on_device));
    field("light_plus_sentence_pause_sec", f32(c.light_plus_sentence_pause_sec));
    field("ledger_sensitivity", std::to_string(c.ledger_sensitivity));
    field("deferred_insert_shortcut", std::string(as_str(c.deferred_insert_shortcut)));
    field("channel_modifier", std::string(as_str(c.channel_modifier)));
    field("widget_shortcut", c.widget_shortcut.wire_id());
    field("fn_tap_toggles_dictation", flag(c.fn_tap_toggles_dictation));
    field("middle_mouse_acts_as_fn", flag(c.middle_mouse_acts_as_fn));
    field("middle_mouse_agent_gesture", flag(c.middle_mouse_agent_gesture));
    field("whisper_language", std::string(json_text(c.whisper_language)));
    field("paste_mode", std::string(debug_name(c.paste_mode)));
    field("transcript_send_mode", std::string(as_str(c.transcript_send_mode)));
    field("transcript_tagging_enabled", flag(c.transcript_tagging_enabled));
    field("transcript_tag_template", text::debug_quoted(c.transcript_tag_template));
    field("ai_max_tokens", std::to_string(c.ai_max_tokens));
    field("ai_assistive_max_tokens", std::to_string(c.ai_assistive_max_tokens));
    field("show_tray_glyph", flag(c.show_tray_glyph));
    field("show_dock_icon", flag(c.show_dock_icon));
    field("transcription_overlay_enabled", flag(c.transcription_overlay_enabled));
    field("tray_start_assistive", flag(c.tray_start_assistive));
    field("hold_indicator", flag(c.hold_indicator));
    field("hold_badge_size", std::to_string(c.hold_badge_size));
    field("hold_badge_offset_x", std::to_string(c.hold_badge_offset_x));
    field("hold_badge_offset_y", std::to_string(c.hold_badge_offset_y));
    field("overlay_position_mode", std::string(as_str(c.overlay_position_mode)));
    field("overlay_custom_x", opt_f64(c.overlay_custom_x));
    field("overlay_custom_y", opt_f64(c.overlay_custom_y));
    field("beep_on_start", flag(c.beep_on_start));
    field("sound_name", text::debug_quoted(c.sound_name));
    field("sound_volume", f32(c.sound_volume));
    field("audio_input_device", debug_optional_text(c.audio_input_device));
    field("audio_retention", std::string(debug_name(c.audio_retention)));
    field("history_enabled", flag(c.history_enabled));
    field("quick_notes_enabled", flag(c.quick_notes_enabled));
    field("quick_notes_save_only", flag(c.quick_notes_save_only));
    field("use_local_stt", flag(c.use_local_stt));
    field("local_model", text::debug_quoted(c.local_model));
    field("stt_file_endpoint", debug_optional_text(c.stt_file_endpoint));
    if (keys == KeyForm::redacted)
        key("stt_file_api_key", c.stt_file_api_key);
    field("stt_live_endpoint", debug_optional_text(c.stt_live_endpoint));
    if (keys == KeyForm::redacted)
        key("stt_live_api_key", c.stt_live_api_key);
    if (keys == KeyForm::presence) {
        key("stt_file_api_key", c.stt_file_api_key);
        key("stt_live_api_key", c.stt_live_api_key);
    }
    field("stt_cloud_refine_endpoint", text::debug_quoted(c.stt_cloud_refine_endpoint));
    field("cloud_refine_selected", flag(c.cloud_refine_selected));
    field("stt_initial_prompt_enabled", flag(c.stt_initial_prompt_enabled));
    field("restore_clipboard", flag(c.restore_clipboard));
    field("restore_clipboard_delay_ms", std::to_string(c.restore_clipboard_delay_ms));
    field("start_at_login", flag(c.start_at_login));
    field("agent_enter_sends", flag(c.agent_enter_sends));
    field("agent_auto_send", flag(c.agent_auto_send));
    field("dump_audio_logs", flag(c.dump_audio_logs));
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

bool env_truthy(std::string_view value) { return value == "1" || value == "true" || value == "yes" || value == "on"; }

Config::Config()
{
    auto defaults = default_mode_bindings();
    mode_bindings.assign(defaults.begin(), defaults.end());
    transcript_tag_template = std::string(default_transcript_tag_template());
    sound_name = std::string(default_sound_name());
    local_model = std::string(default_local_model());
    stt_cloud_refine_endpoint = std::string(default_cloud_refine_endpoint());
}

void Config::apply_settings(UserSettings const& s, EnvLookup const& lookup)
{
    mode_bindings.clear();
    for (auto mode : { WorkMode::Dictation, WorkMode::Formatting, WorkMode::Assistive })
        mode_bindings.push_back({ mode, mode_binding_for(s, mode) });

    // A settings value counts only where the variable is absent.
    auto unset = [&](std::string_view variable) { return !lookup(variable).has_value(); };
    auto copy = [&](std::string_view variable, auto& field, auto const& setting) {
        if (setting && unset(variable))
            field = *setting;
    };
    auto copy_parsed = [&](std::string_view variable, auto& field, std::optional<std::string> const& setting, auto parse) {
        if (setting && unset(variable))
            if (auto parsed = parse(*setting))
                field = *parsed;
    };

    copy("HOLD_EXCLUSIVE", hold_exclusive, s.hold_exclusive);
    copy_parsed("HOLD_ARM_MODIFIER", hold_arm_modifier, s.hold_arm_modifier, parse_hold_arm_modifier);
    copy("HOLD_START_DELAY_MS", hold_start_delay_ms, s.hold_start_delay_ms);
    copy("DOUBLE_TAP_INTERVAL_MS", double_tap_interval_ms, s.double_tap_interval_ms);
    copy("TOGGLE_SILENCE_SEC", toggle_silence_sec, s.toggle_silence_sec);
    copy("WHISPER_CONTEXT_WINDOW_SEC", whisper_context_window_sec, s.whisper_context_window_sec);
    copy("WHISPER_ADAPTIVE_BUFFER", whisper_adaptive_buffer, s.whisper_adaptive_buffer);
    copy("PALAVO_FORMAT_ON_DEVICE", format_on_device, s.format_on_device);
    copy("LIGHT_PLUS_SENTENCE_PAUSE_SEC", light_plus_sentence_pause_sec, s.light_plus_sentence_pause_sec);
    copy("PALAVO_LEDGER_SENSITIVITY", ledger_sensitivity, s.ledger_sensitivity);
    copy_parsed("PALAVO_DEFERRED_INSERT_SHORTCUT", deferred_insert_shortcut, s.deferred_insert_shortcut,
        parse_deferred_insert_shortcut);
    copy_parsed("AGENT_CHANNEL_MODIFIER", channel_modifier, s.channel_modifier, parse_channel_modifier);
    if (s.widget_shortcut && unset("WIDGET_SHORTCUT")) {
        if (auto parsed = WidgetShortcut::parse(*s.widget_shortcut))
            widget_shortcut = *parsed;
        else
            log::warn(log_target, "Ignoring invalid persisted widget shortcut: {}", parsed.error().to_string());
    }
    copy("FN_TAP_TOGGLES_DICTATION", fn_tap_toggles_dictation, s.fn_tap_toggles_dictation);
    copy("MIDDLE_MOUSE_ACTS_AS_FN", middle_mouse_acts_as_fn, s.middle_mouse_acts_as_fn);
    copy("MIDDLE_MOUSE_AGENT_GESTURE", middle_mouse_agent_gesture, s.middle_mouse_agent_gesture);
    copy_parsed("WHISPER_LANGUAGE", whisper_language, s.whisper_language, parse_language);
    copy("PASTE_MODE", paste_mode, s.paste_mode);
    copy_parsed("TRANSCRIPT_SEND_MODE", transcript_send_mode, s.transcript_send_mode, parse_transcript_send_mode);
    copy("PALAVO_TRANSCRIPT_TAGGING", transcript_tagging_enabled, s.transcript_tagging_enabled);
    copy("PALAVO_TRANSCRIPT_TAG_TEMPLATE", transcript_tag_template, s.transcript_tag_template);
    copy("SHOW_DOCK_ICON", show_dock_icon, s.show_dock_icon);
    copy("TRANSCRIPTION_OVERLAY_ENABLED", transcription_overlay_enabled, s.transcription_overlay_enabled);
    copy("TRAY_START_ASSISTIVE", tray_start_assistive, s.tray_start_assistive);
    copy("HOLD_INDICATOR", hold_indicator, s.hold_indicator);
    if (s.hold_badge_size && unset("HOLD_BADGE_SIZE"))
        hold_badge_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(*s.hold_badge_size, 4294967295u));
    copy("BEEP_ON_START", beep_on_start, s.beep_on_start);
    copy("SOUND_NAME", sound_name, s.sound_name);
    copy("SOUND_VOLUME", sound_volume, s.sound_volume);
    if (s.audio_input_device && unset("AUDIO_INPUT_DEVICE"))
        audio_input_device = *s.audio_input_device;
    audio_retention = s.audio_retention.value_or(AudioRetention::Forever);
    copy("HISTORY_ENABLED", history_enabled, s.history_enabled);
    copy("QUICK_NOTES_ENABLED", quick_notes_enabled, s.quick_notes_enabled);
    copy("QUICK_NOTES_SAVE_ONLY", quick_notes_save_only, s.quick_notes_save_only);
    copy("USE_LOCAL_STT", use_local_stt, s.use_local_stt);
    copy("LOCAL_MODEL", local_model, s.local_model);
    if (s.stt_file_endpoint && unset("STT_FILE_ENDPOINT"))
        stt_file_endpoint = *s.stt_file_endpoint;
    if (s.stt_live_endpoint && unset("STT_LIVE_ENDPOINT"))
        stt_live_endpoint = *s.stt_live_endpoint;
    stt_cloud_refine_endpoint = cloud_refine_endpoint_or_default(s);
    cloud_refine_selected = resolved_asr_mode(s).mode == AsrProductMode::Cloud;
    copy("PALAVO_STT_INITIAL_PROMPT_ENABLED", stt_initial_prompt_enabled, s.stt_initial_prompt_enabled);
    copy("RESTORE_CLIPBOARD", restore_clipboard, s.restore_clipboard);
    copy("RESTORE_CLIPBOARD_DELAY_MS", restore_clipboard_delay_ms, s.restore_clipboard_delay_ms);
    copy("START_AT_LOGIN", start_at_login, s.start_at_login);
    copy("AGENT_ENTER_SENDS", agent_enter_sends, s.agent_enter_sends);
    copy("AGENT_AUTO_SEND", agent_auto_send, s.agent_auto_send);
}

void apply_env_overrides(Config& c, EnvLookup const& lookup, RetiredSttSources const& retired)
{
    auto truthy = [&](std::string_view name, bool& field) {
        if (auto value = lookup(name))
            field = env_truthy(*value);
    };
    auto truthy_or_enabled = [&](std::string_view name, bool& field) {
        if (auto value = lookup(name))
            field = env_truthy(*value) || *value == "enabled";
    };
    // Only the exact text "false" turns these off.
    auto unless_false = [&](std::string_view name, bool& field) {
        if (auto value = lookup(name))
            field = *value != "false";
    };
    auto number = [&](std::string_view name, auto& field, auto parse) {
        if (auto value = lookup(name))
            if (auto parsed = parse(*value))
                field = *parsed;
    };
    auto typed = [&](std::string_view name, auto& field, auto parse) {
        if (auto value = lookup(name))
            if (auto parsed = parse(*value))
                field = *parsed;
    };
    auto text = [&](std::string_view name, std::string& field) {
        if (auto value = lookup(name))
            field = *value;
    };
    auto present_text = [&](std::string_view name, std::optional<std::string>& field) {
        if (auto value = lookup(name))
            field = *value;
    };

    truthy("HOLD_EXCLUSIVE", c.hold_exclusive);
    typed("HOLD_ARM_MODIFIER", c.hold_arm_modifier, parse_hold_arm_modifier);
    typed("AGENT_CHANNEL_MODIFIER", c.channel_modifier, parse_channel_modifier);
    typed("WIDGET_SHORTCUT", c.widget_shortcut, WidgetShortcut::parse);
    truthy("FN_TAP_TOGGLES_DICTATION", c.fn_tap_toggles_dictation);
    truthy("MIDDLE_MOUSE_ACTS_AS_FN", c.middle_mouse_acts_as_fn);
    truthy("MIDDLE_MOUSE_AGENT_GESTURE", c.middle_mouse_agent_gesture);
    number("HOLD_START_DELAY_MS", c.hold_start_delay_ms, parse_env_u64);
    number("DOUBLE_TAP_INTERVAL_MS", c.double_tap_interval_ms, parse_env_u64);
    number("TOGGLE_SILENCE_SEC", c.toggle_silence_sec, parse_env_f32);
    truthy("WHISPER_ADAPTIVE_BUFFER", c.whisper_adaptive_buffer);
    number("WHISPER_CONTEXT_WINDOW_SEC", c.whisper_context_window_sec, parse_env_f32);
    number("LIGHT_PLUS_SENTENCE_PAUSE_SEC", c.light_plus_sentence_pause_sec, parse_env_f32);
    number("PALAVO_LEDGER_SENSITIVITY", c.ledger_sensitivity, parse_env_i32);
    typed("PALAVO_DEFERRED_INSERT_SHORTCUT", c.deferred_insert_shortcut, parse_deferred_insert_shortcut);
    typed("WHISPER_LANGUAGE", c.whisper_language, parse_language);
    truthy("PALAVO_FORMAT_ON_DEVICE", c.format_on_device);
    typed("PASTE_MODE", c.paste_mode, parse_paste_mode);
    typed("TRANSCRIPT_SEND_MODE", c.transcript_send_mode, parse_transcript_send_mode);
    truthy_or_enabled("PALAVO_TRANSCRIPT_TAGGING", c.transcript_tagging_enabled);
    text("PALAVO_TRANSCRIPT_TAG_TEMPLATE", c.transcript_tag_template);
    number("AI_MAX_TOKENS", c.ai_max_tokens, parse_env_i32);
    number("AI_ASSISTIVE_MAX_TOKENS", c.ai_assistive_max_tokens, parse_env_i32);
    unless_false("SHOW_TRAY_GLYPH", c.show_tray_glyph);
    truthy("SHOW_DOCK_ICON", c.show_dock_icon);
    truthy("TRANSCRIPTION_OVERLAY_ENABLED", c.transcription_overlay_enabled);
    truthy("TRAY_START_ASSISTIVE", c.tray_start_assistive);
    truthy("HOLD_INDICATOR", c.hold_indicator);
    number("HOLD_BADGE_SIZE", c.hold_badge_size, parse_env_u32);
    number("HOLD_BADGE_OFFSET_X", c.hold_badge_offset_x, parse_env_i32);
    number("HOLD_BADGE_OFFSET_Y", c.hold_badge_offset_y, parse_env_i32);
    typed("OVERLAY_POSITION_MODE", c.overlay_position_mode, parse_overlay_position_mode);
    if (auto value = lookup("OVERLAY_CUSTOM_X"))
        if (auto parsed = parse_env_f64(*value))
            c.overlay_custom_x = *parsed;
    if (auto value = lookup("OVERLAY_CUSTOM_Y"))
        if (auto parsed = parse_env_f64(*value))
            c.overlay_custom_y = *parsed;
    truthy("BEEP_ON_START", c.beep_on_start);
    truthy("AGENT_ENTER_SENDS", c.agent_enter_sends);
    truthy("AGENT_AUTO_SEND", c.agent_auto_send);
    text("SOUND_NAME", c.sound_name);
    number("SOUND_VOLUME", c.sound_volume, parse_env_f32);
    if (auto value = lookup("AUDIO_INPUT_DEVICE")) {
        // Set to blank, the variable clears a device chosen in settings.
        if (is_blank(*value))
            c.audio_input_device.reset();
        else
            c.audio_input_device = *value;
    }
    unless_false("HISTORY_ENABLED", c.history_enabled);
    truthy("QUICK_NOTES_ENABLED", c.quick_notes_enabled);
    truthy("QUICK_NOTES_SAVE_ONLY", c.quick_notes_save_only);
    if (retired.split_endpoint) {
        if (auto value = lookup("STT_ENDPOINT")) {
            auto [file, live] = retired.split_endpoint(*value);
            if (file)
                c.stt_file_endpoint = std::move(file);
            if (live)
                c.stt_live_endpoint = std::move(live);
        }
    }
    present_text("STT_FILE_ENDPOINT", c.stt_file_endpoint);
    present_text("STT_LIVE_ENDPOINT", c.stt_live_endpoint);
    present_text("STT_FILE_API_KEY", c.stt_file_api_key);
    present_text("STT_LIVE_API_KEY", c.stt_live_api_key);
    if (retired.legacy_api_key) {
        if (auto legacy = retired.legacy_api_key()) {
            static std::once_flag warned;
            std::call_once(warned, [] {
                log::warn(log_target, "STT_API_KEY is retired; use STT_FILE_API_KEY / STT_LIVE_API_KEY (removed after 2026-10-15)");
            });
            for (auto* key : { &c.stt_file_api_key, &c.stt_live_api_key })
                if (!*key || is_blank(**key))
                    *key = *legacy;
        }
    }
    truthy_or_enabled("PALAVO_STT_INITIAL_PROMPT_ENABLED", c.stt_initial_prompt_enabled);
    truthy("USE_LOCAL_STT", c.use_local_stt);
    text("LOCAL_MODEL", c.local_model);
    unless_false("RESTORE_CLIPBOARD", c.restore_clipboard);
    number("RESTORE_CLIPBOARD_DELAY_MS", c.restore_clipboard_delay_ms, parse_env_u64);
    truthy("START_AT_LOGIN", c.start_at_login);
    truthy("DUMP_AUDIO_LOGS", c.dump_audio_logs);
}

void Config::apply_env(EnvLookup const& lookup) { apply_env_overrides(*this, lookup, {}); }

void Config::sanitize()
{
    Config const defaults;
    double_tap_interval_ms = std::clamp<std::uint64_t>(double_tap_interval_ms, 100, 450);
    // A timer or a volume that is not a number would silently break recording and
    // playback; such values take their defaults.
    toggle_silence_sec = std::isnan(toggle_silence_sec) ? defaults.toggle_silence_sec : std::clamp(toggle_silence_sec, 0.5f, 30.0f);
    whisper_context_window_sec = normalize_whisper_context_window_sec(whisper_context_window_sec);
    light_plus_sentence_pause_sec = std::isfinite(light_plus_sentence_pause_sec)
        ? std::clamp(light_plus_sentence_pause_sec, 0.3f, 2.0f)
        : defaults.light_plus_sentence_pause_sec;
    ledger_sensitivity = std::clamp(ledger_sensitivity, -100, 100);
    if (hold_badge_size != 4 && hold_badge_size != 8 && hold_badge_size != 12)
        hold_badge_size = 12;
    sound_volume = std::isnan(sound_volume) ? defaults.sound_volume : std::clamp(sound_volume, 0.0f, 1.0f);
}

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
    return ChannelModifier::Off;
}

void Config::resolve_channel_modifier(RecordingKeys const& keys)
{
    auto requested = channel_modifier;
    auto resolved = config::resolve_channel_modifier(requested, keys);
    auto byte = static_cast<unsigned char>(static_cast<unsigned>(resolved) + 4 * static_cast<unsigned>(requested));
    auto previous = g_last_channel_resolution.exchange(byte);
    if (previous != byte && resolved != requested)
        log::info(log_target,
            "agent channel modifier resolved: the requested key records dictation (one key, one role) requested={} resolved={}",
            as_str(requested), as_str(resolved));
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
OrderedJson written(float value, ConfigFieldKind) { return widen_f32(value); }
OrderedJson written(std::string const& text, ConfigFieldKind) { return text; }
OrderedJson written(std::optional<double> value, ConfigFieldKind) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }
OrderedJson written(std::optional<std::string> const& text, ConfigFieldKind kind)
{
    if (!text)
        return nullptr;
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

std::string Config::digest_text() const { return config_debug(*this, KeyForm::redacted); }

std::string Config::to_json_text(bool pretty) const
{
    OrderedJson out = OrderedJson::object();
    each_config_field(*this, [&](std::string_view key, auto const& member, ConfigFieldKind kind) {
        out[std::string(key)] = written(member, kind);
    });
    return dump_json(out, pretty ? JsonStyle::pretty : JsonStyle::compact);
}

} // namespace palavo::config
