// The reader of a `Config` written by `Config::to_json_text` (a recording's
// captured inputs): an object of its keys or an array of its values in
// declaration order, strict about types, repeats and variant names.
#include <palavo/config/runtime/config.h>

#include "settings/settings_json.h"

#include <array>

#include <fmt/format.h>

namespace palavo::config {

namespace {

// The keys in declaration order, the order `to_json_text` writes them.
constexpr std::array<std::string_view, 58> config_keys { "mode_bindings", "hold_exclusive", "hold_arm_modifier",
    "hold_start_delay_ms", "double_tap_interval_ms", "toggle_silence_sec", "whisper_context_window_sec",
    "whisper_adaptive_buffer", "format_on_device", "light_plus_sentence_pause_sec", "ledger_sensitivity",
    "deferred_insert_shortcut", "channel_modifier", "widget_shortcut", "fn_tap_toggles_dictation", "middle_mouse_acts_as_fn",
    "middle_mouse_agent_gesture", "whisper_language", "paste_mode", "transcript_send_mode", "transcript_tagging_enabled",
    "transcript_tag_template", "ai_max_tokens", "ai_assistive_max_tokens", "show_tray_glyph", "show_dock_icon",
    "transcription_overlay_enabled", "tray_start_assistive", "hold_indicator", "hold_badge_size", "hold_badge_offset_x",
    "hold_badge_offset_y", "overlay_position_mode", "overlay_custom_x", "overlay_custom_y", "beep_on_start", "sound_name",
    "sound_volume", "audio_input_device", "audio_retention", "history_enabled", "quick_notes_enabled",
    "quick_notes_save_only", "use_local_stt", "local_model", "stt_file_endpoint", "stt_file_api_key", "stt_live_endpoint",
    "stt_live_api_key", "stt_cloud_refine_endpoint", "cloud_refine_selected", "stt_initial_prompt_enabled",
    "restore_clipboard", "restore_clipboard_delay_ms", "start_at_login", "agent_enter_sends", "agent_auto_send",
    "dump_audio_logs" };
// An array must reach `stt_live_api_key`: the five optional texts before it have no default.
constexpr std::size_t array_required = 49;

Error reader_error(std::string message) { return Error(std::move(message), ErrorKind::corrupt); }

// A variant by its text form among the `count` values of E.
template<typename E>
Result<std::optional<E>> read_variant(Json const* value, JsonPlace const& place, std::size_t count)
{
    if (!value)
        return std::optional<E> {};
    if (!value->is_string())
        return std::unexpected(type_error(place, *value, "variant identifier"));
    auto const& text = value->get_ref<std::string const&>();
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < count; ++i) {
        auto const name = as_str(E(i));
        if (name == text)
            return std::optional<E>(E(i));
        names.push_back(name);
    }
    return std::unexpected(reader_error(fmt::format("{}: unknown variant `{}`, expected one of {}", place.describe(), text,
        palavo::json::expected_list(names))));
}

Result<std::optional<Language>> read_language(Json const* value, JsonPlace const& place)
{
    if (!value)
        return std::optional<Language> {};
    if (!value->is_string())
        return std::unexpected(type_error(place, *value, "variant identifier"));
    constexpr std::array<Language, 3> all { Language::Auto, Language::Polish, Language::English };
    std::vector<std::string_view> names;
    for (auto language : all) {
        if (json_text(language) == value->get_ref<std::string const&>())
            return std::optional<Language>(language);
        names.push_back(json_text(language));
    }
    return std::unexpected(reader_error(fmt::format("{}: unknown variant `{}`, expected one of {}", place.describe(),
        value->get<std::string>(), palavo::json::expected_list(names))));
}

template<typename T>
void set(std::optional<T>&& read, T& field)
{
    if (read)
        field = std::move(*read);
}

} // namespace

Result<Config> Config::from_json_text(std::string_view text)
{
    DuplicateKeys duplicates;
    auto value = TRY(parse_json(text, &duplicates));
    JsonPlace const root { "", "", &duplicates };
    if (!value.is_object() && !value.is_array())
        return std::unexpected(type_error(root, value, "struct Config"));
    if (value.is_array() && value.size() < array_required)
        return std::unexpected(reader_error(
            fmt::format("invalid length {}, expected struct Config with {} elements", value.size(), config_keys.size())));
    auto m = TRY(record_members(&value, root, "Config", config_keys));
    auto at = [&](std::size_t i) { return root.child(config_keys[i]); };

    Config c;
    // Missing keys of a captured record read as the record's defaults, which
    // differ from a fresh configuration's only here.
    c.use_local_stt = false;
    std::size_t i = 0;
    set(TRY(read_mode_bindings(m[i], at(i))), c.mode_bindings), ++i;
    set(TRY(read_bool(m[i], at(i))), c.hold_exclusive), ++i;
    set(TRY(read_variant<HoldArmModifier>(m[i], at(i), 2)), c.hold_arm_modifier), ++i;
    set(TRY(read_u64(m[i], at(i))), c.hold_start_delay_ms), ++i;
    set(TRY(read_u64(m[i], at(i))), c.double_tap_interval_ms), ++i;
    set(TRY(read_f32(m[i], at(i))), c.toggle_silence_sec), ++i;
    set(TRY(read_f32(m[i], at(i))), c.whisper_context_window_sec), ++i;
    set(TRY(read_bool(m[i], at(i))), c.whisper_adaptive_buffer), ++i;
    set(TRY(read_bool(m[i], at(i))), c.format_on_device), ++i;
    set(TRY(read_f32(m[i], at(i))), c.light_plus_sentence_pause_sec), ++i;
    set(TRY(read_i32(m[i], at(i))), c.ledger_sensitivity), ++i;
    set(TRY(read_variant<DeferredInsertShortcut>(m[i], at(i), 4)), c.deferred_insert_shortcut), ++i;
    set(TRY(read_variant<ChannelModifier>(m[i], at(i), 3)), c.channel_modifier), ++i;
    if (auto shortcut = TRY(read_string(m[i], at(i)))) {
        auto parsed = WidgetShortcut::parse(*shortcut);
        if (!parsed)
            return std::unexpected(reader_error(fmt::format("{}: {}", at(i).describe(), parsed.error().to_string())));
        c.widget_shortcut = *parsed;
    }
    ++i;
    set(TRY(read_bool(m[i], at(i))), c.fn_tap_toggles_dictation), ++i;
    set(TRY(read_bool(m[i], at(i))), c.middle_mouse_acts_as_fn), ++i;
    set(TRY(read_bool(m[i], at(i))), c.middle_mouse_agent_gesture), ++i;
    set(TRY(read_language(m[i], at(i))), c.whisper_language), ++i;
    set(TRY(read_variant<PasteMode>(m[i], at(i), 3)), c.paste_mode), ++i;
    set(TRY(read_variant<TranscriptSendMode>(m[i], at(i), 2)), c.transcript_send_mode), ++i;
    set(TRY(read_bool(m[i], at(i))), c.transcript_tagging_enabled), ++i;
    set(TRY(read_string(m[i], at(i))), c.transcript_tag_template), ++i;
    set(TRY(read_i32(m[i], at(i))), c.ai_max_tokens), ++i;
    set(TRY(read_i32(m[i], at(i))), c.ai_assistive_max_tokens), ++i;
    set(TRY(read_bool(m[i], at(i))), c.show_tray_glyph), ++i;
    set(TRY(read_bool(m[i], at(i))), c.show_dock_icon), ++i;
    set(TRY(read_bool(m[i], at(i))), c.transcription_overlay_enabled), ++i;
    set(TRY(read_bool(m[i], at(i))), c.tray_start_assistive), ++i;
    set(TRY(read_bool(m[i], at(i))), c.hold_indicator), ++i;
    set(TRY(read_u32(m[i], at(i))), c.hold_badge_size), ++i;
    set(TRY(read_i32(m[i], at(i))), c.hold_badge_offset_x), ++i;
    set(TRY(read_i32(m[i], at(i))), c.hold_badge_offset_y), ++i;
    set(TRY(read_variant<OverlayPositionMode>(m[i], at(i), 2)), c.overlay_position_mode), ++i;
    c.overlay_custom_x = TRY(read_f64(m[i], at(i))), ++i;
    c.overlay_custom_y = TRY(read_f64(m[i], at(i))), ++i;
    set(TRY(read_bool(m[i], at(i))), c.beep_on_start), ++i;
    set(TRY(read_string(m[i], at(i))), c.sound_name), ++i;
    set(TRY(read_f32(m[i], at(i))), c.sound_volume), ++i;
    c.audio_input_device = TRY(read_string(m[i], at(i))), ++i;
    set(TRY(read_variant<AudioRetention>(m[i], at(i), 5)), c.audio_retention), ++i;
    set(TRY(read_bool(m[i], at(i))), c.history_enabled), ++i;
    set(TRY(read_bool(m[i], at(i))), c.quick_notes_enabled), ++i;
    set(TRY(read_bool(m[i], at(i))), c.quick_notes_save_only), ++i;
    set(TRY(read_bool(m[i], at(i))), c.use_local_stt), ++i;
    set(TRY(read_string(m[i], at(i))), c.local_model), ++i;
    c.stt_file_endpoint = TRY(read_string(m[i], at(i))), ++i;
    c.stt_file_api_key = TRY(read_string(m[i], at(i))), ++i;
    c.stt_live_endpoint = TRY(read_string(m[i], at(i))), ++i;
    c.stt_live_api_key = TRY(read_string(m[i], at(i))), ++i;
    set(TRY(read_string(m[i], at(i))), c.stt_cloud_refine_endpoint), ++i;
    set(TRY(read_bool(m[i], at(i))), c.cloud_refine_selected), ++i;
    set(TRY(read_bool(m[i], at(i))), c.stt_initial_prompt_enabled), ++i;
    set(TRY(read_bool(m[i], at(i))), c.restore_clipboard), ++i;
    set(TRY(read_u64(m[i], at(i))), c.restore_clipboard_delay_ms), ++i;
    set(TRY(read_bool(m[i], at(i))), c.start_at_login), ++i;
    set(TRY(read_bool(m[i], at(i))), c.agent_enter_sends), ++i;
    set(TRY(read_bool(m[i], at(i))), c.agent_auto_send), ++i;
    set(TRY(read_bool(m[i], at(i))), c.dump_audio_logs), ++i;
    return c;
}

} // namespace palavo::config
