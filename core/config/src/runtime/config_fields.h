// The fields of `Config` in declaration order, the order of its JSON form:
// the writer and the reader walk this one list.
#pragma once

#include <palavo/config/runtime/config.h>

#include <string_view>

namespace palavo::config {

// A credential is written only as its presence; every other field as its value.
enum class ConfigFieldKind : unsigned char { value, secret };

// `visit(key, member, kind)` for each field, `c` a Config or a Config const.
template<typename C, typename Visit>
void each_config_field(C& c, Visit&& visit)
{
    // Position counts as much as the name: the reader pairs the i-th field visited with the i-th
    // slot of the record. Here mode_bindings takes slot 0 and hold_exclusive slot 1, so a field
    // inserted in between would shift every later value of a record in array form.
    visit("mode_bindings", c.mode_bindings, ConfigFieldKind::value);
    visit("hold_exclusive", c.hold_exclusive, ConfigFieldKind::value);
    // Enum fields like this one are matched by text form, trying values from 0 up to the last
    // enumerator named in the reader's value_count. An enumerator added beyond that one is refused
    // as an unknown variant until value_count follows.
    visit("hold_arm_modifier", c.hold_arm_modifier, ConfigFieldKind::value);
    visit("hold_start_delay_ms", c.hold_start_delay_ms, ConfigFieldKind::value);
    visit("double_tap_interval_ms", c.double_tap_interval_ms, ConfigFieldKind::value);
    visit("toggle_silence_sec", c.toggle_silence_sec, ConfigFieldKind::value);
    visit("whisper_context_window_sec", c.whisper_context_window_sec, ConfigFieldKind::value);
    visit("whisper_adaptive_buffer", c.whisper_adaptive_buffer, ConfigFieldKind::value);
    visit("format_on_device", c.format_on_device, ConfigFieldKind::value);
    visit("light_plus_sentence_pause_sec", c.light_plus_sentence_pause_sec, ConfigFieldKind::value);
    visit("ledger_sensitivity", c.ledger_sensitivity, ConfigFieldKind::value);
    visit("deferred_insert_shortcut", c.deferred_insert_shortcut, ConfigFieldKind::value);
    visit("channel_modifier", c.channel_modifier, ConfigFieldKind::value);
    // Read as text and passed through WidgetShortcut::parse; a text that does not parse fails the
    // whole read, while null keeps the default.
    visit("widget_shortcut", c.widget_shortcut, ConfigFieldKind::value);
    visit("fn_tap_toggles_dictation", c.fn_tap_toggles_dictation, ConfigFieldKind::value);
    visit("middle_mouse_acts_as_fn", c.middle_mouse_acts_as_fn, ConfigFieldKind::value);
    visit("middle_mouse_agent_gesture", c.middle_mouse_agent_gesture, ConfigFieldKind::value);
    // The reader matches this one against json_text of a fixed list of three languages, so a
    // further language needs an entry there too.
    visit("whisper_language", c.whisper_language, ConfigFieldKind::value);
    visit("paste_mode", c.paste_mode, ConfigFieldKind::value);
    visit("transcript_send_mode", c.transcript_send_mode, ConfigFieldKind::value);
    visit("transcript_tagging_enabled", c.transcript_tagging_enabled, ConfigFieldKind::value);
    visit("transcript_tag_template", c.transcript_tag_template, ConfigFieldKind::value);
    visit("ai_max_tokens", c.ai_max_tokens, ConfigFieldKind::value);
    visit("ai_assistive_max_tokens", c.ai_assistive_max_tokens, ConfigFieldKind::value);
    visit("show_tray_glyph", c.show_tray_glyph, ConfigFieldKind::value);
    visit("show_dock_icon", c.show_dock_icon, ConfigFieldKind::value);
    visit("transcription_overlay_enabled", c.transcription_overlay_enabled, ConfigFieldKind::value);
    visit("tray_start_assistive", c.tray_start_assistive, ConfigFieldKind::value);
    visit("hold_indicator", c.hold_indicator, ConfigFieldKind::value);
    visit("hold_badge_size", c.hold_badge_size, ConfigFieldKind::value);
    visit("hold_badge_offset_x", c.hold_badge_offset_x, ConfigFieldKind::value);
    visit("hold_badge_offset_y", c.hold_badge_offset_y, ConfigFieldKind::value);
    visit("overlay_position_mode", c.overlay_position_mode, ConfigFieldKind::value);
    visit("overlay_custom_x", c.overlay_custom_x, ConfigFieldKind::value);
    visit("overlay_custom_y", c.overlay_custom_y, ConfigFieldKind::value);
    visit("beep_on_start", c.beep_on_start, ConfigFieldKind::value);
    visit("sound_name", c.sound_name, ConfigFieldKind::value);
    visit("sound_volume", c.sound_volume, ConfigFieldKind::value);
    visit("audio_input_device", c.audio_input_device, ConfigFieldKind::value);
    visit("audio_retention", c.audio_retention, ConfigFieldKind::value);
    visit("history_enabled", c.history_enabled, ConfigFieldKind::value);
    visit("quick_notes_enabled", c.quick_notes_enabled, ConfigFieldKind::value);
    visit("quick_notes_save_only", c.quick_notes_save_only, ConfigFieldKind::value);
    // The reader sets this to false before the walk, so a record without the key reads as false
    // whatever a fresh Config holds.
    visit("use_local_stt", c.use_local_stt, ConfigFieldKind::value);
    visit("local_model", c.local_model, ConfigFieldKind::value);
    visit("stt_file_endpoint", c.stt_file_endpoint, ConfigFieldKind::value);
    // The kind is what tells a writer to withhold the text; a credential listed as a plain value
    // would be written out in full. The reader ignores the kind.
    visit("stt_file_api_key", c.stt_file_api_key, ConfigFieldKind::secret);
    visit("stt_live_endpoint", c.stt_live_endpoint, ConfigFieldKind::value);
    // The reader looks this key up by name to find the shortest array it accepts. It sits at index
    // 48, so 49 values pass the length check and 48 do not; renaming or moving it changes that
    // limit.
    visit("stt_live_api_key", c.stt_live_api_key, ConfigFieldKind::secret);
    visit("stt_cloud_refine_endpoint", c.stt_cloud_refine_endpoint, ConfigFieldKind::value);
    visit("cloud_refine_selected", c.cloud_refine_selected, ConfigFieldKind::value);
    visit("stt_initial_prompt_enabled", c.stt_initial_prompt_enabled, ConfigFieldKind::value);
    visit("restore_clipboard", c.restore_clipboard, ConfigFieldKind::value);
    visit("restore_clipboard_delay_ms", c.restore_clipboard_delay_ms, ConfigFieldKind::value);
    visit("start_at_login", c.start_at_login, ConfigFieldKind::value);
    visit("agent_enter_sends", c.agent_enter_sends, ConfigFieldKind::value);
    visit("agent_auto_send", c.agent_auto_send, ConfigFieldKind::value);
    // The last of 58 fields. The nine after stt_live_api_key may be missing from an array, so a
    // field appended here leaves the positions and the minimum length of older arrays as they
    // were.
    visit("dump_audio_logs", c.dump_audio_logs, ConfigFieldKind::value);
}

} // namespace palavo::config
