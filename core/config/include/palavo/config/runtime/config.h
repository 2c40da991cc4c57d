// `Config`: the flat runtime configuration that the hotkey layer, the recorder,
// the overlay, the paste path, the agent and the speech engines read. Every field
// has a fixed default; a load lays the user settings over the defaults, then the
// environment over those (the runtime lookup, in which credential account names
// read the cached credentials), and finally clamps what has a range.
//
//   Config config;                          // the defaults
//   config.apply_settings(settings, lookup);
//   config.apply_env(lookup);
//   config.sanitize();
//
// A Config is a plain value. It holds the two speech API keys; its diagnostic
// text and JSON form never show them (only whether they are present).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/config/runtime/product_mode.h>
#include <palavo/config/settings/settings_types.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

namespace palavo::config {

// The runtime lookup of an overridable variable: its value, or none when absent.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// What replaces a present speech API key in secret-free forms.
inline constexpr std::string_view redacted_present = "<redacted:present>";

struct Config {
    std::vector<ModeBinding> mode_bindings;
    bool hold_exclusive { false };
    HoldArmModifier hold_arm_modifier { HoldArmModifier::Shift };
    std::uint64_t hold_start_delay_ms { 800 };
    std::uint64_t double_tap_interval_ms { 200 };
    float toggle_silence_sec { 5.0f };
    float whisper_context_window_sec { 8.0f };
    bool whisper_adaptive_buffer { false };
    bool format_on_device { false };
    float light_plus_sentence_pause_sec { 0.7f };
    std::int32_t ledger_sensitivity { 0 };
    DeferredInsertShortcut deferred_insert_shortcut { DeferredInsertShortcut::Disabled };
    ChannelModifier channel_modifier { ChannelModifier::Ctrl };
    WidgetShortcut widget_shortcut;
    bool fn_tap_toggles_dictation { false };
    bool middle_mouse_acts_as_fn { false };
    bool middle_mouse_agent_gesture { false };
    Language whisper_language { Language::Auto };
    PasteMode paste_mode { PasteMode::Safe };
    TranscriptSendMode transcript_send_mode { TranscriptSendMode::EndOfUtterance };
    bool transcript_tagging_enabled { false };
    std::string transcript_tag_template;
    std::int32_t ai_max_tokens { 0 };
    std::int32_t ai_assistive_max_tokens { 0 };
    bool show_tray_glyph { true };
    bool show_dock_icon { true };
    bool transcription_overlay_enabled { true };
    bool tray_start_assistive { false };
    bool hold_indicator { true };
    std::uint32_t hold_badge_size { 12 };
    std::int32_t hold_badge_offset_x { 10 };
    std::int32_t hold_badge_offset_y { -10 };
    OverlayPositionMode overlay_position_mode { OverlayPositionMode::SnappedTopRight };
    std::optional<double> overlay_custom_x;
    std::optional<double> overlay_custom_y;
    bool beep_on_start { true };
    std::string sound_name;
    float sound_volume { 1.0f };
    std::optional<std::string> audio_input_device;
    AudioRetention audio_retention { AudioRetention::Forever };
    bool history_enabled { true };
    bool quick_notes_enabled { false };
    bool quick_notes_save_only { false };
    bool use_local_stt { true };
    std::string local_model;
    std::optional<std::string> stt_file_endpoint;
    std::optional<std::string> stt_file_api_key; // secret
    std::optional<std::string> stt_live_endpoint;
    std::optional<std::string> stt_live_api_key; // secret
    std::string stt_cloud_refine_endpoint;
    bool cloud_refine_selected { false };
    bool stt_initial_prompt_enabled { false };
    bool restore_clipboard { true };
    std::uint64_t restore_clipboard_delay_ms { 1000 };
    bool start_at_login { false };
    bool agent_enter_sends { true };
    bool agent_auto_send { false };
    bool dump_audio_logs { true };

    // The defaults, text defaults and the default mode bindings included.
    Config();
    bool operator==(Config const&) const = default;

    // Lays the settings over this record: the mode bindings, audio retention,
    // the cloud refine endpoint and selection always; every other field that has
    // both a variable and a settings field only when `lookup` gives the variable
    // as absent. Unparsable settings texts leave the field as it was.
    void apply_settings(UserSettings const& settings, EnvLookup const& lookup);
    // Applies each overriding variable that `lookup` gives a value for.
    void apply_env(EnvLookup const& lookup);
    // Clamps the fields that have a range; non-finite floats take their defaults.
    void sanitize();
    // One key, one role: replaces channel_modifier by the resolution against the
    // keys that record dictation, logging when the resolution changes it.
    void resolve_channel_modifier(RecordingKeys const& keys);

    // "Config { mode_bindings: [...], ..., stt_file_endpoint: None,
    // stt_file_api_key_present: false, ... }": every field in declaration order,
    // the keys only as presence flags.
    std::string debug_text() const;
    // The same, but the key fields written as "<redacted:present>" or None: the
    // form that enters the settings snapshot's digest.
    std::string digest_text() const;
    // Every field under its own name in declaration order (enumerations as their
    // text forms, absent optionals as null); a present key is written as
    // "<redacted:present>", never as its value.
    std::string to_json_text(bool pretty) const;
    // Reads that form back (an object, or an array of the values in key order
    // that reaches `stt_live_api_key`); a missing key takes its default, an
    // unknown one is skipped, a repeated one, a wrong type or an unknown
    // variant name is refused (kind corrupt).
    static Result<Config> from_json_text(std::string_view text);

    // The live or the file speech-recognition lane; none when its endpoint is
    // unset or blank. The key is trimmed and a blank key dropped.
    std::optional<stt::ResolvedSttLane> stt_lane(bool live) const;
    // stt_cloud_refine_endpoint trimmed, or the built-in endpoint when that is empty.
    std::string cloud_refine_endpoint() const;
    // The cloud refine lane of the remote tail provider.
    std::expected<CloudTailRefine, CloudRefineRefusal> cloud_tail_refine() const;

    // --- loading (config_load.cpp) ---

    // A full load with credential-store population. Never fails: every failure
    // inside degrades to defaults with a log line.
    static Config load();
    // The same without touching the credential store.
    static Config load_without_keychain();
    static Config load_with_keychain_population(bool populate_keychain);
    // The configuration and the settings it was built from.
    static std::pair<Config, UserSettings> capture_config_and_settings(bool populate_keychain);

    // The runtime lookup every override uses: a credential account name reads
    // the cached credential (never the process environment); after the first
    // load, a name that load seeded reads as absent; otherwise the process
    // environment (absent when unset or not valid UTF-8).
    static std::optional<std::string> config_runtime_env_var(std::string_view name);
    // True until the first load that was allowed to seed has finished.
    static bool can_seed_process_env();
    // While seeding is allowed: sets the variable and remembers its name.
    static void config_init_set_env(std::string_view name, std::string_view value);
    // config_init_set_env for values of 1 to 4096 bytes; others are refused with a warning.
    static void safe_set_env(std::string_view name, std::string_view value);
    static std::vector<std::string> seeded_env_keys();
    static void remember_seeded_env_key(std::string_view name);

    // AUDIO_INPUT_DEVICE through the runtime lookup, else the settings' device; trimmed, empty gives none.
    static std::optional<std::string> audio_input_preference();
    static RecordingKeys recording_keys(UserSettings const& settings, bool fn_tap_toggles_dictation);
    // The agent's workspace roots: the settings' roots, else AGENT_WORKSPACE_ROOTS
    // of the .env file, else of the process environment, else "~/.palavo".
    static std::vector<std::string> agent_workspace_roots_from_settings(UserSettings const& settings);
    static std::vector<std::string> effective_agent_workspace_roots();
    static std::vector<std::string> effective_agent_workspace_roots_projection();
};

// The channel modifier one key, one role leaves: a requested key that records
// dictation yields the other key, or Off when that records too.
ChannelModifier resolve_channel_modifier(ChannelModifier requested, RecordingKeys const& keys);

// True exactly for "1", "true", "yes" and "on" (case-sensitive, untrimmed).
bool env_truthy(std::string_view value);

} // namespace palavo::config
