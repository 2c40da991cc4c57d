// `SettingsV2`: the nested form of `UserSettings` stored in settings.json — a
// schema_version and eight sections (fifteen section types in all). The
// document carries no defaults: every key is optional, a missing key or JSON
// null is unset. `UserSettings::to_v2` / `from_v2` convert, `validate_v2`
// checks; here are the JSON text forms.
//
//   auto document = TRY(settings_v2_from_json_text(bytes));
//   TRY(UserSettings::validate_v2(document));
//   auto settings = UserSettings::from_v2(document);
//   write(settings_v2_to_json_text(settings.to_v2()));  // pretty, no final newline
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::config {

// The schema version every save writes; 2 and 3 read the same way.
inline constexpr std::uint32_t settings_schema_version = 3;

struct TriggerV2 {
    std::optional<std::uint64_t> double_tap_interval_ms;
    std::optional<float> toggle_silence_timeout_sec;
    bool operator==(TriggerV2 const&) const = default;
};

struct HoldV2 {
    std::optional<bool> exclusive;
    std::optional<std::string> arm_modifier;
    std::optional<std::uint64_t> start_delay_ms;
    bool operator==(HoldV2 const&) const = default;
};

struct InteractionV2 {
    TriggerV2 trigger;
    HoldV2 hold;
    std::optional<std::vector<ModeBinding>> mode_bindings;
    std::optional<std::string> send_mode;
    std::optional<bool> agent_enter_sends;
    std::optional<bool> agent_auto_send;
    std::optional<std::uint32_t> agent_send_hold_sec;
    std::optional<PasteMode> paste_mode;
    std::optional<std::string> deferred_insert_shortcut;
    std::optional<std::string> channel_modifier;
    std::optional<std::string> widget_shortcut;
    std::optional<bool> fn_tap_toggles_dictation;
    std::optional<bool> middle_mouse_acts_as_fn;
    std::optional<bool> middle_mouse_agent_gesture;
    std::optional<bool> restore_clipboard;
    std::optional<std::uint64_t> restore_clipboard_delay_ms;
    bool operator==(InteractionV2 const&) const = default;
};

struct SpeechEngineV2 {
    // "local_whisper" or "cloud_whisper".
    std::optional<std::string> mode;
    std::optional<std::string> local_model_id;
    std::optional<std::string> file_transcription_endpoint;
    std::optional<std::string> live_transcription_endpoint;
    std::optional<std::string> cloud_refine_endpoint;
    std::optional<std::uint64_t> cloud_max_upload_mb;
    std::optional<std::string> whisper_model;
    std::optional<float> whisper_context_window_sec;
    std::optional<bool> whisper_adaptive_buffer;
    std::optional<float> light_plus_sentence_pause_sec;
    std::optional<std::int32_t> ledger_sensitivity;
    std::optional<bool> initial_prompt_enabled;
    std::optional<std::string> asr_mode;
    std::optional<std::string> gateway_session_url;
    bool operator==(SpeechEngineV2 const&) const = default;
};

struct FormattingV2 {
    std::optional<bool> on_device;
    std::optional<bool> transcript_tagging_enabled;
    std::optional<std::string> transcript_tag_template;
    std::optional<std::string> level;
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_model;
    std::optional<std::string> llm_reasoning;
    bool operator==(FormattingV2 const&) const = default;
};

struct AssistiveV2 {
    std::optional<std::string> provider;
    std::optional<std::string> llm_model;
    std::optional<std::string> llm_reasoning;
    bool operator==(AssistiveV2 const&) const = default;
};

struct EmissionV2 {
    std::optional<std::uint64_t> buffer_delay_ms;
    std::optional<float> typing_cps;
    std::optional<std::uint64_t> emit_words_max;
    std::optional<float> interim_cadence_sec;
    bool operator==(EmissionV2 const&) const = default;
};

struct SpeechV2 {
    std::optional<std::string> language;
    SpeechEngineV2 engine;
    FormattingV2 formatting;
    AssistiveV2 assistive;
    EmissionV2 emission;
    bool operator==(SpeechV2 const&) const = default;
};

struct FeedbackV2 {
    std::optional<bool> beep_on_start;
    std::optional<std::string> sound_name;
    std::optional<float> volume;
    bool operator==(FeedbackV2 const&) const = default;
};

struct AudioV2 {
    std::optional<std::string> input_device_id;
    std::optional<AudioRetention> retention;
    std::optional<bool> seal_lane_armed;
    std::optional<bool> dictation_witness_armed;
    std::optional<bool> seal_ledger_enabled;
    std::optional<bool> apple_live_enabled;
    FeedbackV2 feedback;
    bool operator==(AudioV2 const&) const = default;
};

struct UiV2 {
    std::optional<double> chat_zoom;
    std::optional<bool> show_dock_icon;
    std::optional<bool> transcription_overlay_enabled;
    std::optional<bool> overlay_expanded_by_default;
    std::optional<bool> show_transcript_at_take_start;
    std::optional<bool> overlay_keep_visible_between_takes;
    std::optional<std::uint32_t> overlay_auto_fold_seconds;
    std::optional<bool> tray_start_assistive;
    std::optional<bool> hold_indicator;
    std::optional<std::uint64_t> hold_badge_size;
    bool operator==(UiV2 const&) const = default;
};

struct FeaturesV2 {
    std::optional<bool> history_enabled;
    std::optional<bool> quick_notes_enabled;
    std::optional<bool> quick_notes_save_only;
    bool operator==(FeaturesV2 const&) const = default;
};

struct SystemV2 {
    std::optional<bool> start_at_login;
    std::optional<bool> orvik_daemon_autostart;
    std::optional<std::string> orvik_donor;
    std::optional<std::string> onboarding_mode;
    std::optional<std::vector<std::string>> agent_workspace_roots;
    std::optional<std::string> openai_oauth_client_id;
    std::optional<std::string> anthropic_oauth_client_id;
    std::optional<std::string> xai_oauth_client_id;
    std::optional<std::string> cloud_audio_egress_consent;
    std::optional<std::string> cloud_audio_egress_consent_at;
    bool operator==(SystemV2 const&) const = default;
};

// Written only when one of its keys is set.
struct AgentV2 {
    std::optional<AgentPermissions> permissions;
    std::optional<AgentCapabilityPreferences> capabilities;
    bool operator==(AgentV2 const&) const = default;
};

// Written only when one of its lists is non-empty; each list only when non-empty.
struct ProvidersV2 {
    std::vector<llm::CustomProvider> custom;
    std::vector<KeyMove> pending_key_moves;
    std::vector<PendingEnvKeyImport> pending_env_key_imports;
    bool operator==(ProvidersV2 const&) const = default;
};

struct SettingsV2 {
    // A missing value reads as 0, which the check refuses.
    std::uint32_t schema_version { 0 };
    InteractionV2 interaction;
    SpeechV2 speech;
    AudioV2 audio;
    UiV2 ui;
    FeaturesV2 features;
    SystemV2 system;
    AgentV2 agent;
    ProvidersV2 providers;
    bool operator==(SettingsV2 const&) const = default;
};

// The record passed through `to_v2` and `from_v2`: stored defaults filled in
// (send options, Whisper window, sentence pause, refine endpoint, bindings,
// seal lane) and an unparsable formatting level dropped.
UserSettings normalize_settings(UserSettings const& settings);

// The file's form: pretty-printed with two-space indentation, keys in table
// order, numbers in their shortest form, no final newline.
std::string settings_v2_to_json_text(SettingsV2 const& document);
// Reads the document. A key repeated in one object counts once with its last
// value; unknown keys are ignored; a value of the wrong type (or an unknown
// paste mode, retention or binding text) fails with the key's path.
Result<SettingsV2> settings_v2_from_json_text(std::string_view text);

} // namespace palavo::config
