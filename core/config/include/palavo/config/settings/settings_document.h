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

// Each section's fields as X(type, name) in table order; the name is the key.
#define PALAVO_SETTINGS_FIELD(type, name) type name;

#define PALAVO_TRIGGER_V2_FIELDS(X) \
    X(std::optional<std::uint64_t>, double_tap_interval_ms) \
    X(std::optional<float>, toggle_silence_timeout_sec)
struct TriggerV2 {
    PALAVO_TRIGGER_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(TriggerV2 const&) const = default;
};

#define PALAVO_HOLD_V2_FIELDS(X) \
    X(std::optional<bool>, exclusive) \
    X(std::optional<std::string>, arm_modifier) \
    X(std::optional<std::uint64_t>, start_delay_ms)
struct HoldV2 {
    PALAVO_HOLD_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(HoldV2 const&) const = default;
};

#define PALAVO_INTERACTION_V2_FIELDS(X) \
    X(TriggerV2, trigger) \
    X(HoldV2, hold) \
    X(std::optional<std::vector<ModeBinding>>, mode_bindings) \
    X(std::optional<std::string>, send_mode) \
    X(std::optional<bool>, agent_enter_sends) \
    X(std::optional<bool>, agent_auto_send) \
    X(std::optional<std::uint32_t>, agent_send_hold_sec) \
    X(std::optional<PasteMode>, paste_mode) \
    X(std::optional<std::string>, deferred_insert_shortcut) \
    X(std::optional<std::string>, channel_modifier) \
    X(std::optional<std::string>, widget_shortcut) \
    X(std::optional<bool>, fn_tap_toggles_dictation) \
    X(std::optional<bool>, middle_mouse_acts_as_fn) \
    X(std::optional<bool>, middle_mouse_agent_gesture) \
    X(std::optional<bool>, restore_clipboard) \
    X(std::optional<std::uint64_t>, restore_clipboard_delay_ms)
struct InteractionV2 {
    PALAVO_INTERACTION_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(InteractionV2 const&) const = default;
};

// "mode" is "local_whisper" or "cloud_whisper".
#define PALAVO_SPEECH_ENGINE_V2_FIELDS(X) \
    X(std::optional<std::string>, mode) \
    X(std::optional<std::string>, local_model_id) \
    X(std::optional<std::string>, file_transcription_endpoint) \
    X(std::optional<std::string>, live_transcription_endpoint) \
    X(std::optional<std::string>, cloud_refine_endpoint) \
    X(std::optional<std::uint64_t>, cloud_max_upload_mb) \
    X(std::optional<std::string>, whisper_model) \
    X(std::optional<float>, whisper_context_window_sec) \
    X(std::optional<bool>, whisper_adaptive_buffer) \
    X(std::optional<float>, light_plus_sentence_pause_sec) \
    X(std::optional<std::int32_t>, ledger_sensitivity) \
    X(std::optional<bool>, initial_prompt_enabled) \
    X(std::optional<std::string>, asr_mode) \
    X(std::optional<std::string>, gateway_session_url)
struct SpeechEngineV2 {
    PALAVO_SPEECH_ENGINE_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(SpeechEngineV2 const&) const = default;
};

#define PALAVO_FORMATTING_V2_FIELDS(X) \
    X(std::optional<bool>, on_device) \
    X(std::optional<bool>, transcript_tagging_enabled) \
    X(std::optional<std::string>, transcript_tag_template) \
    X(std::optional<std::string>, level) \
    X(std::optional<std::string>, llm_provider) \
    X(std::optional<std::string>, llm_model) \
    X(std::optional<std::string>, llm_reasoning)
struct FormattingV2 {
    PALAVO_FORMATTING_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(FormattingV2 const&) const = default;
};

#define PALAVO_ASSISTIVE_V2_FIELDS(X) \
    X(std::optional<std::string>, provider) \
    X(std::optional<std::string>, llm_model) \
    X(std::optional<std::string>, llm_reasoning)
struct AssistiveV2 {
    PALAVO_ASSISTIVE_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(AssistiveV2 const&) const = default;
};

#define PALAVO_EMISSION_V2_FIELDS(X) \
    X(std::optional<std::uint64_t>, buffer_delay_ms) \
    X(std::optional<float>, typing_cps) \
    X(std::optional<std::uint64_t>, emit_words_max) \
    X(std::optional<float>, interim_cadence_sec)
struct EmissionV2 {
    PALAVO_EMISSION_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(EmissionV2 const&) const = default;
};

#define PALAVO_SPEECH_V2_FIELDS(X) \
    X(std::optional<std::string>, language) \
    X(SpeechEngineV2, engine) \
    X(FormattingV2, formatting) \
    X(AssistiveV2, assistive) \
    X(EmissionV2, emission)
struct SpeechV2 {
    PALAVO_SPEECH_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(SpeechV2 const&) const = default;
};

#define PALAVO_FEEDBACK_V2_FIELDS(X) \
    X(std::optional<bool>, beep_on_start) \
    X(std::optional<std::string>, sound_name) \
    X(std::optional<float>, volume)
struct FeedbackV2 {
    PALAVO_FEEDBACK_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(FeedbackV2 const&) const = default;
};

#define PALAVO_AUDIO_V2_FIELDS(X) \
    X(std::optional<std::string>, input_device_id) \
    X(std::optional<AudioRetention>, retention) \
    X(std::optional<bool>, seal_lane_armed) \
    X(std::optional<bool>, dictation_witness_armed) \
    X(std::optional<bool>, seal_ledger_enabled) \
    X(std::optional<bool>, apple_live_enabled) \
    X(FeedbackV2, feedback)
struct AudioV2 {
    PALAVO_AUDIO_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(AudioV2 const&) const = default;
};

// The flat record holds these fields under the same names (user_settings.h).
struct UiV2 {
    PALAVO_UI_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(UiV2 const&) const = default;
};

struct FeaturesV2 {
    PALAVO_FEATURES_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(FeaturesV2 const&) const = default;
};

#define PALAVO_SYSTEM_V2_FIELDS(X) \
    X(std::optional<bool>, start_at_login) \
    X(std::optional<bool>, orvik_daemon_autostart) \
    X(std::optional<std::string>, orvik_donor) \
    X(std::optional<std::string>, onboarding_mode) \
    X(std::optional<std::vector<std::string>>, agent_workspace_roots) \
    X(std::optional<std::string>, openai_oauth_client_id) \
    X(std::optional<std::string>, anthropic_oauth_client_id) \
    X(std::optional<std::string>, xai_oauth_client_id) \
    X(std::optional<std::string>, cloud_audio_egress_consent) \
    X(std::optional<std::string>, cloud_audio_egress_consent_at)
struct SystemV2 {
    PALAVO_SYSTEM_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(SystemV2 const&) const = default;
};

// Written only when one of its keys is set.
#define PALAVO_AGENT_V2_FIELDS(X) \
    X(std::optional<AgentPermissions>, permissions) \
    X(std::optional<AgentCapabilityPreferences>, capabilities)
struct AgentV2 {
    PALAVO_AGENT_V2_FIELDS(PALAVO_SETTINGS_FIELD)
    bool operator==(AgentV2 const&) const = default;
};

// Written only when one of its lists is non-empty; each list only when non-empty.
#define PALAVO_PROVIDERS_V2_FIELDS(X) \
    X(std::vector<llm::CustomProvider>, custom) \
    X(std::vector<KeyMove>, pending_key_moves) \
    X(std::vector<PendingEnvKeyImport>, pending_env_key_imports)
struct ProvidersV2 {
    PALAVO_PROVIDERS_V2_FIELDS(PALAVO_SETTINGS_FIELD)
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

#undef PALAVO_SETTINGS_FIELD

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
