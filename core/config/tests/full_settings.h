// The golden files of the configuration tests, and the settings record with
// every field set (most of them away from their defaults) that they hold.
#pragma once

#include <palavo/config/settings/settings_document.h>

#include <filesystem>

// Joins the path without checking that the file exists. The name should be relative: with
// std::filesystem, appending an absolute path discards everything before it.
inline std::filesystem::path golden(char const* name)
{
    // __FILE__ may be relative (compiler launchers rewrite paths), the tests run elsewhere.
    return std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / name;
}

// The record of the settings goldens.
inline palavo::config::UserSettings full_settings()
{
    using namespace palavo::config;
    // Starts from the defaults and overwrites field by field. Since the golden files hold this
    // record, changing a value here means changing them as well, and a new settings field needs a
    // line of its own to be covered.
    UserSettings full;
    full.whisper_language = "pl";
    full.hold_exclusive = false;
    full.hold_arm_modifier = "cmd";
    full.channel_modifier = "fn";
    full.widget_shortcut = "ctrl+option+k";
    full.fn_tap_toggles_dictation = true;
    full.middle_mouse_acts_as_fn = true;
    full.middle_mouse_agent_gesture = false;
    // Assigns a whole list with a single binding, so other modes are left without an entry in it.
    full.mode_bindings = std::vector<ModeBinding> { { WorkMode::Dictation, ShortcutBinding::HoldCtrl } };
    full.hold_start_delay_ms = 500;
    full.double_tap_interval_ms = 250;
    full.toggle_silence_sec = 4.5f;
    full.whisper_context_window_sec = 6.5f;
    full.whisper_adaptive_buffer = true;
    // 0.9 has no exact binary form: widened from float to double it reads 0.8999999761581421.
    // Together with 0.3 for the volume it makes the record sensitive to how floats are written,
    // which 4.5 and 6.5, both exact, would not show.
    full.light_plus_sentence_pause_sec = 0.9f;
    full.ledger_sensitivity = -40;
    full.format_on_device = true;
    full.paste_mode = PasteMode::Comfort;
    full.transcript_tagging_enabled = true;
    full.transcript_tag_template = "<t>{text}</t>";
    full.beep_on_start = false;
    full.sound_volume = 0.3f;
    full.formatting_level = "max";
    full.llm_assistive_model = "m1";
    full.llm_assistive_reasoning = "high";
    // The part after the colon equals the first field of the custom provider added below, so the
    // two texts belong together.
    full.llm_assistive_provider = "custom:p";
    full.llm_formatting_provider = "anthropic-messages";
    full.llm_custom_providers.push_back({ "p", "P", palavo::llm::WireFamily::OpenAiResponses, "https://p.example/v1/responses" });
    full.pending_key_moves.push_back({ "A", "B" });
    // The last two fields hold the same name, so this entry cannot show whether they were swapped.
    full.pending_env_key_imports.push_back({ "/home/u/.env", "LLM_OPENAI_API_KEY", "LLM_OPENAI_API_KEY" });
    full.openai_oauth_client_id = "o";
    full.anthropic_oauth_client_id = "a";
    full.xai_oauth_client_id = "x";
    full.chat_zoom = 1.25;
    full.show_dock_icon = false;
    full.transcription_overlay_enabled = true;
    full.overlay_expanded_by_default = true;
    full.show_transcript_at_take_start = false;
    full.overlay_keep_visible_between_takes = true;
    full.overlay_auto_fold_seconds = 30;
    full.tray_start_assistive = true;
    full.hold_indicator = false;
    full.hold_badge_size = 16;
    full.restore_clipboard = true;
    full.restore_clipboard_delay_ms = 900;
    full.deferred_insert_shortcut = "command_shift_v";
    full.llm_formatting_model = "m2";
    full.llm_formatting_reasoning = "low";
    full.use_local_stt = true;
    full.local_model = "whisper-base";
    full.stt_file_endpoint = "https://f.example/v1/audio/transcriptions";
    full.stt_live_endpoint = "wss://l.example/live";
    full.transcript_send_mode = "end_of_utterance";
    full.audio_input_device = "Mic";
    full.audio_retention = AudioRetention::Hours24;
    full.seal_lane_armed = false;
    full.dictation_witness_armed = true;
    full.seal_ledger_enabled = true;
    full.apple_live_enabled = false;
    full.sound_name = "Pop";
    full.history_enabled = false;
    full.quick_notes_enabled = true;
    full.quick_notes_save_only = true;
    full.start_at_login = true;
    full.orvik_daemon_autostart = true;
    full.orvik_donor = "on";
    full.agent_enter_sends = false;
    full.agent_auto_send = true;
    full.agent_send_hold_sec = 3;
    full.onboarding_mode = "agentic";
    full.buffer_delay_ms = 100;
    full.typing_cps = 120.5f;
    full.emit_words_max = 3;
    full.buffered_interim_sec = 1.5f;
    full.whisper_model = "w";
    full.backend_max_upload_mb = 25;
    full.stt_initial_prompt_enabled = true;
    // A local mode is combined with granted cloud consent, so the record shows that the two are
    // stored independently of each other.
    full.asr_mode = "local_power";
    full.cloud_consent = "granted";
    // A fixed time instead of the current one keeps the record identical from run to run.
    full.cloud_consent_at = "2026-01-01T00:00:00.000Z";
    full.asr_gateway_url = "https://g.example/session";
    full.stt_cloud_refine_endpoint = "https://r.example/v1/audio/transcriptions";
    // The tilde is plain text here and is not expanded to a home directory.
    full.agent_workspace_roots = std::vector<std::string> { "~/code" };
    // The parse result is dereferenced unchecked, so both JSON literals must stay valid.
    full.agent_permissions = *JsonBlob::from_text(R"({"default": "ask"})");
    full.agent_capabilities = *JsonBlob::from_text(R"({"vision": true})");
    return full;
}
