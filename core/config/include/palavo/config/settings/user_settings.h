// `UserSettings`: the user's persisted choices as one flat record. Every field
// is an override; an unset field leaves the choice to the runtime
// configuration. On disk the record lives in the nested document `SettingsV2`
// (settings_document.h); its flat JSON form (each field name is its key) is the
// legacy settings file and the form embedded in captured replay inputs.
//
//   auto settings = TRY(UserSettings::from_flat_json_text(R"({"paste_mode": "comfort"})"));
//   settings.to_flat_json_text();   // {"paste_mode":"comfort"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/settings_types.h>
#include <palavo/llm/provider_registry.h>

namespace palavo::config {

// The formatting level. Text forms "off", "correction", "smart", "max".
enum class FormattingPolicy : std::uint8_t { Off, Correction, Smart, Vez };

std::string_view as_str(FormattingPolicy policy);
std::string_view debug_name(FormattingPolicy policy);

namespace formatting_policy {
// Trimmed, then exact: "off"/"raw", "correction"/"medium", "smart", "max"/"creative".
// Fails with "unknown FORMATTING_LEVEL {:?}; expected off, correction, smart, or max".
Result<FormattingPolicy> parse(std::string_view text);
// The first present of the two texts, parsed (its error returned as is); Correction when neither is.
Result<FormattingPolicy> resolve(std::optional<std::string_view> primary, std::optional<std::string_view> fallback);
} // namespace formatting_policy

// A JSON value kept as its compact text: the agent permission and capability
// preferences travel through the settings this way until their own types exist.
class JsonBlob {
public:
    // Checks that `text` is a JSON object and keeps its compact form.
    static Result<JsonBlob> from_text(std::string_view text);
    std::string const& text() const { return m_text; }
    bool operator==(JsonBlob const&) const = default;

private:
    friend struct JsonBlobAccess;
    std::string m_text { "{}" };
};

using AgentPermissions = JsonBlob;
using AgentCapabilityPreferences = JsonBlob;

// A pending relocation of a secret between two credential accounts. JSON {"from", "to"}.
struct KeyMove {
    std::string from;
    std::string to;
    bool operator==(KeyMove const&) const = default;
};

// A recorded intent to move a .env secret into the credential store (never the
// secret itself). JSON {"env_path", "source", "target"}.
struct PendingEnvKeyImport {
    std::string env_path;
    std::string source;
    std::string target;
    bool operator==(PendingEnvKeyImport const&) const = default;
};

struct SettingsV2;

// The interface and feature choices: named and typed alike in the flat record
// and in the settings document's "ui" and "features" sections.
#define PALAVO_UI_FIELDS(X) \
    X(std::optional<double>, chat_zoom) \
    X(std::optional<bool>, show_dock_icon) \
    X(std::optional<bool>, transcription_overlay_enabled) \
    X(std::optional<bool>, overlay_expanded_by_default) \
    X(std::optional<bool>, show_transcript_at_take_start) \
    X(std::optional<bool>, overlay_keep_visible_between_takes) \
    X(std::optional<std::uint32_t>, overlay_auto_fold_seconds) \
    X(std::optional<bool>, tray_start_assistive) \
    X(std::optional<bool>, hold_indicator) \
    X(std::optional<std::uint64_t>, hold_badge_size)
#define PALAVO_FEATURES_FIELDS(X) \
    X(std::optional<bool>, history_enabled) \
    X(std::optional<bool>, quick_notes_enabled) \
    X(std::optional<bool>, quick_notes_save_only)

// Every field as X(type, name), in declaration order: the order of the flat
// JSON object and of the debug text.
#define PALAVO_USER_SETTINGS_FIELDS(X) \
    X(std::optional<std::string>, whisper_language) \
    X(std::optional<bool>, hold_exclusive) \
    X(std::optional<std::string>, hold_arm_modifier) \
    X(std::optional<std::string>, channel_modifier) \
    X(std::optional<std::string>, widget_shortcut) \
    X(std::optional<bool>, fn_tap_toggles_dictation) \
    X(std::optional<bool>, middle_mouse_acts_as_fn) \
    X(std::optional<bool>, middle_mouse_agent_gesture) \
    X(std::optional<std::vector<ModeBinding>>, mode_bindings) \
    X(std::optional<std::uint64_t>, hold_start_delay_ms) \
    X(std::optional<std::uint64_t>, double_tap_interval_ms) \
    X(std::optional<float>, toggle_silence_sec) \
    X(std::optional<float>, whisper_context_window_sec) \
    X(std::optional<bool>, whisper_adaptive_buffer) \
    X(std::optional<float>, light_plus_sentence_pause_sec) \
    X(std::optional<std::int32_t>, ledger_sensitivity) \
    X(std::optional<bool>, format_on_device) \
    X(std::optional<PasteMode>, paste_mode) \
    X(std::optional<bool>, transcript_tagging_enabled) \
    X(std::optional<std::string>, transcript_tag_template) \
    X(std::optional<bool>, beep_on_start) \
    X(std::optional<float>, sound_volume) \
    X(std::optional<std::string>, formatting_level) \
    X(std::optional<std::string>, llm_assistive_model) \
    X(std::optional<std::string>, llm_assistive_reasoning) \
    X(std::optional<std::string>, llm_assistive_provider) \
    X(std::optional<std::string>, llm_formatting_provider) \
    X(std::vector<llm::CustomProvider>, llm_custom_providers) \
    X(std::vector<KeyMove>, pending_key_moves) \
    X(std::vector<PendingEnvKeyImport>, pending_env_key_imports) \
    X(std::optional<std::string>, openai_oauth_client_id) \
    X(std::optional<std::string>, anthropic_oauth_client_id) \
    X(std::optional<std::string>, xai_oauth_client_id) \
    PALAVO_UI_FIELDS(X) \
    X(std::optional<bool>, restore_clipboard) \
    X(std::optional<std::uint64_t>, restore_clipboard_delay_ms) \
    X(std::optional<std::string>, deferred_insert_shortcut) \
    X(std::optional<std::string>, llm_formatting_model) \
    X(std::optional<std::string>, llm_formatting_reasoning) \
    X(std::optional<bool>, use_local_stt) \
    X(std::optional<std::string>, local_model) \
    X(std::optional<std::string>, stt_file_endpoint) \
    X(std::optional<std::string>, stt_live_endpoint) \
    X(std::optional<std::string>, transcript_send_mode) \
    X(std::optional<std::string>, audio_input_device) \
    X(std::optional<AudioRetention>, audio_retention) \
    X(std::optional<bool>, seal_lane_armed) \
    X(std::optional<bool>, dictation_witness_armed) \
    X(std::optional<bool>, seal_ledger_enabled) \
    X(std::optional<bool>, apple_live_enabled) \
    X(std::optional<std::string>, sound_name) \
    PALAVO_FEATURES_FIELDS(X) \
    X(std::optional<bool>, start_at_login) \
    X(std::optional<bool>, orvik_daemon_autostart) \
    X(std::optional<std::string>, orvik_donor) \
    X(std::optional<bool>, agent_enter_sends) \
    X(std::optional<bool>, agent_auto_send) \
    X(std::optional<std::uint32_t>, agent_send_hold_sec) \
    X(std::optional<std::string>, onboarding_mode) \
    X(std::optional<std::uint64_t>, buffer_delay_ms) \
    X(std::optional<float>, typing_cps) \
    X(std::optional<std::uint64_t>, emit_words_max) \
    X(std::optional<float>, buffered_interim_sec) \
    X(std::optional<std::string>, whisper_model) \
    X(std::optional<std::uint64_t>, backend_max_upload_mb) \
    X(std::optional<bool>, stt_initial_prompt_enabled) \
    X(std::optional<std::string>, asr_mode) \
    X(std::optional<std::string>, cloud_consent) \
    X(std::optional<std::string>, cloud_consent_at) \
    X(std::optional<std::string>, asr_gateway_url) \
    X(std::optional<std::string>, stt_cloud_refine_endpoint) \
    X(std::optional<std::vector<std::string>>, agent_workspace_roots) \
    X(std::optional<AgentPermissions>, agent_permissions) \
    X(std::optional<AgentCapabilityPreferences>, agent_capabilities)

struct UserSettings {
#define PALAVO_DECLARE_FIELD(type, name) type name;
    PALAVO_USER_SETTINGS_FIELDS(PALAVO_DECLARE_FIELD)
#undef PALAVO_DECLARE_FIELD

    bool operator==(UserSettings const&) const = default;

    // The flat JSON form: members in declaration order, unset fields and empty
    // plain lists omitted, non-finite floats written as null. Compact unless `pretty`.
    std::string to_flat_json_text(bool pretty = false) const;
    // Reads the flat form: absent or null keys are unset, unknown keys ignored,
    // a known key given twice is refused ("duplicate field `{}`"), a wrong JSON
    // type is refused.
    static Result<UserSettings> from_flat_json_text(std::string_view text);

    // "UserSettings { whisper_language: None, ... }" in declaration order.
    std::string debug_text() const;

    // The nested document (settings_document.h).
    SettingsV2 to_v2() const;
    static UserSettings from_v2(SettingsV2 const& document);
    static Result<void> validate_v2(SettingsV2 const& document);

    // Persistence of settings.json (settings_store.h). The loads never fail:
    // a refused or unreadable file gives the all-unset record. Writers may
    // repair, seed and migrate the file; the projection never writes.
    // `load_unlocked`, `save_unlocked` and `read_persisted_settings` expect
    // the caller to hold settings_io_lock() (after the app-data gate).
    static UserSettings load();
    static UserSettings load_unlocked();
    static Result<UserSettings> load_for_edit();
    static UserSettings load_projection();
    // None when the file does not exist; no repair, seeding or write.
    static Result<std::optional<UserSettings>> read_persisted_settings();
    // Keeps the pending credential lists of the file (see settings_store.cpp).
    Result<void> save() const;
    // Skips the write when the file already holds the same text.
    Result<void> save_unlocked() const;
    // Saves `updated` when it differs from `previous`; `op(arg)` names the edit
    // in the log. A failed save is logged and returned.
    static Result<void> save_if_changed(UserSettings const& updated, UserSettings const& previous, std::string_view op,
        std::string_view arg);
};

// The number of fields, which is also the number of keys of the flat form.
inline constexpr std::size_t user_settings_field_count = 85;

std::string_view default_sound_name();
std::string_view default_local_model();
// The corvane gateway's HTTPS transcription endpoint.
std::string_view default_cloud_refine_endpoint();
std::string_view default_transcript_tag_template();
// Non-finite gives 8.0; otherwise a multiple of 0.5 within [0.5, 10.0].
float normalize_whisper_context_window_sec(float seconds);

// The default bindings with the stored ones laid over them by mode (a later
// stored entry for a mode wins); always the three modes in default order.
std::vector<ModeBinding> mode_bindings_normalized(UserSettings const& settings);
// The binding of `mode` in the normalised list; Disabled when absent.
ShortcutBinding mode_binding_for(UserSettings const& settings, WorkMode mode);
// The stored endpoint trimmed when not blank, else the built-in default.
std::string cloud_refine_endpoint_or_default(UserSettings const& settings);

} // namespace palavo::config
