// The records of `PalavoConfig` as they cross to the shell, with their wire
// declarations. None of them carries a secret: keys appear only as presence
// flags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <palavo/config/settings/settings_types.h>
#include <palavo/controller/last_serving_verdict.h>

#include "frame/codec.h"
#include "frame/plain_enum.h"

namespace palavo::bridge {

// The language and the paste mode cross as the settings' own enumerations.
using PlLanguage = config::Language;
using PlPasteMode = config::PasteMode;
// The two language-model lanes. Setting a lane's provider picks the settings key by this value,
// and removing a provider reports the lanes it reset with it.
enum class PlLlmLane : std::uint8_t { Formatting, Assistive };

// The number beside each type is its count of enumerators, two for `PlLlmLane` for example. It has
// to be raised together with a new enumerator.
PALAVO_PLAIN_ENUM(PlLanguage, 3)
PALAVO_PLAIN_ENUM(PlPasteMode, 3)
PALAVO_PLAIN_ENUM(PlLlmLane, 2)

struct PlSettings {
    // Numbers, flags and enumerations in these records start from a fixed value, so a
    // default-constructed record has no indeterminate members and can be compared at once. Each
    // member here also needs its place in the wire list at the end of the file, where the count of
    // 78 is checked at compile time.
    bool hold_exclusive { false };
    std::string hold_arm_modifier;
    std::uint64_t hold_start_delay_ms { 0 };
    std::uint64_t double_tap_interval_ms { 0 };
    float toggle_silence_sec { 0 };
    float whisper_context_window_sec { 0 };
    bool whisper_adaptive_buffer { false };
    bool format_on_device { false };
    bool dictation_witness_armed { false };
    bool seal_ledger_enabled { false };
    bool apple_live_enabled { false };
    float light_plus_sentence_pause_sec { 0 };
    std::int32_t ledger_sensitivity { 0 };
    std::string deferred_insert_shortcut;
    std::string channel_modifier;
    bool fn_records_dictation { false };
    bool fn_binding_records_dictation { false };
    bool ctrl_records_dictation { false };
    std::string widget_shortcut;
    std::string widget_shortcut_label;
    bool fn_tap_toggles_dictation { false };
    bool middle_mouse_acts_as_fn { false };
    bool middle_mouse_agent_gesture { false };
    // This and the paste mode are aliases of the settings' own enumerations, so a change to those
    // types changes what crosses to the shell.
    PlLanguage whisper_language { PlLanguage::Auto };
    PlPasteMode paste_mode { PlPasteMode::Safe };
    std::string transcript_send_mode;
    bool transcript_tagging_enabled { false };
    std::string transcript_tag_template;
    std::int32_t ai_max_tokens { 0 };
    std::int32_t ai_assistive_max_tokens { 0 };
    bool show_tray_glyph { false };
    bool show_dock_icon { false };
    bool transcription_overlay_enabled { false };
    bool hold_indicator { false };
    std::uint32_t hold_badge_size { 0 };
    std::int32_t hold_badge_offset_x { 0 };
    std::int32_t hold_badge_offset_y { 0 };
    std::string overlay_position_mode;
    // Each coordinate may be absent on its own, and absent differs from 0, which is a real
    // position.
    std::optional<double> overlay_custom_x;
    std::optional<double> overlay_custom_y;
    bool beep_on_start { false };
    std::string sound_name;
    float sound_volume { 0 };
    std::optional<std::string> audio_input_device;
    std::string audio_retention;
    bool history_enabled { false };
    bool quick_notes_enabled { false };
    bool quick_notes_save_only { false };
    bool use_local_stt { false };
    std::string local_model;
    std::optional<std::string> stt_file_endpoint;
    std::optional<std::string> stt_live_endpoint;
    bool restore_clipboard { false };
    std::uint64_t restore_clipboard_delay_ms { 0 };
    bool start_at_login { false };
    bool agent_enter_sends { false };
    bool agent_auto_send { false };
    std::uint32_t agent_send_hold_sec { 0 };
    bool dump_audio_logs { false };
    // An empty optional means no value is given, which differs from an empty string. The reasoning
    // members of both lanes are plain strings and cannot express that difference.
    std::optional<std::string> llm_formatting_provider;
    std::optional<std::string> llm_formatting_model;
    std::string llm_formatting_reasoning;
    std::optional<std::string> llm_assistive_provider;
    std::optional<std::string> llm_assistive_model;
    std::string llm_assistive_reasoning;
    std::optional<std::string> formatting_level;
    std::optional<std::string> whisper_model;
    std::optional<std::string> layered_transcription;
    std::vector<std::string> agent_workspace_roots;
    std::optional<std::uint64_t> buffer_delay_ms;
    std::optional<float> typing_cps;
    std::optional<std::uint64_t> emit_words_max;
    std::optional<float> buffered_interim_sec;
    std::optional<std::uint64_t> backend_max_upload_mb;
    // The mode may be absent here, while `resolved_asr_mode` below is a plain string and is
    // present in each record. Readers must not take one for the other.
    std::optional<std::string> asr_mode;
    std::string resolved_asr_mode;
    std::optional<std::string> cloud_consent;
    std::optional<std::string> asr_gateway_url;
    // Compares member by member, so a new member takes part without further work. The float
    // members compare as floats: a NaN in one makes the record unequal even to its own copy.
    bool operator==(PlSettings const&) const = default;
};

// A smaller set of switches than `PlSettings`, with several members of the same name and type.
// `formatting_level` differs: it is optional there and a plain string here, so this record cannot
// say that no level is set.
struct PlTrayToggles {
    bool show_dock_icon { false };
    bool transcription_overlay_enabled { false };
    PlPasteMode paste_mode { PlPasteMode::Safe };
    bool auto_paste_enabled { false };
    std::string formatting_level;
    bool start_assistive { false };
    bool notes_mode_enabled { false };
    bool hold_indicator { false };
    std::uint32_t hold_badge_size { 0 };
    bool operator==(PlTrayToggles const&) const = default;
};

// Presence flags for a fixed set of keys. Keys of custom providers have no member here; their
// presence is told by `api_key_set` in `PlProviderOption`, and the provider access snapshot
// carries both.
struct PlKeyStatus {
    bool llm_corvane_api_key_set { false };
    bool llm_openai_api_key_set { false };
    bool llm_xai_api_key_set { false };
    bool llm_anthropic_api_key_set { false };
    bool stt_file_api_key_set { false };
    bool stt_live_api_key_set { false };
    bool github_token_set { false };
    bool operator==(PlKeyStatus const&) const = default;
};

// Describes one speech-to-text lane for the shell. An absent `endpoint` is distinct from an empty
// one, and `key_account` names where the key is kept while `api_key_set` tells only whether it is
// there.
struct PlSttLane {
    std::string id;
    std::string title;
    std::string accepts;
    std::string placeholder;
    std::optional<std::string> endpoint;
    std::string endpoint_wire_key;
    std::string key_account;
    bool api_key_set { false };
    bool operator==(PlSttLane const&) const = default;
};

struct PlConfigEntry {
    std::string key;
    std::string value;
    bool operator==(PlConfigEntry const&) const = default;
};

// The route of one lane. Key presence, account login and availability are separate flags, so a
// reader should use `available` rather than work it out from the other two; the reason is optional
// and has to be checked before use.
struct PlRuntimeLlmLane {
    PlLlmLane lane { PlLlmLane::Formatting };
    std::string provider_id;
    std::string provider_display_name;
    std::string wire;
    std::string endpoint;
    std::string model;
    std::string key_account;
    bool key_present { false };
    bool account_auth { false };
    bool available { false };
    std::optional<std::string> unavailable_reason;
    bool operator==(PlRuntimeLlmLane const&) const = default;
};

using PlLastServingVerdict = controller::LastServingVerdict;

// Filled from the prompt module's snapshot. `path` is text for display, since bytes that are not
// valid UTF-8 are replaced on the way. `read_error` can be set alongside the content, so test it
// and do not rely on empty content as a sign of failure.
struct PlPromptSnapshot {
    std::string content;
    std::string path;
    std::string source;
    std::optional<std::string> read_error;
    bool operator==(PlPromptSnapshot const&) const = default;
};

// Built by `provider_option`. `kind` is `vendor` or `custom`, and `wire` is `messages` or
// `responses`. The account members and `oauth_client_id` are filled only for a provider that has a
// kind; otherwise they keep the defaults given here.
struct PlProviderOption {
    std::string id;
    std::string kind;
    std::string display_name;
    std::string wire;
    std::string endpoint;
    std::string api_key_account;
    bool api_key_set { false };
    bool key_required { false };
    bool account_signed_in { false };
    bool account_login_enabled { false };
    std::string account_status_message;
    std::optional<std::string> account_identity;
    std::optional<std::string> oauth_client_id;
    bool operator==(PlProviderOption const&) const = default;
};

// Input for adding or updating a provider. `api_key` is the text of the key and not a flag, so a
// draft must not be logged or sent back. On update, an absent or blank key means "keep the stored
// one", which is why the shell need not know the old key.
struct PlCustomProviderDraft {
    std::string name;
    std::string wire;
    std::string endpoint;
    std::optional<std::string> api_key;
    bool operator==(PlCustomProviderDraft const&) const = default;
};

// Tells the shell what was removed and which lanes lost their provider choice. An empty list means
// that no lane was reset.
struct PlCustomProviderRemoval {
    std::string id;
    std::vector<PlLlmLane> lanes_reset;
    bool operator==(PlCustomProviderRemoval const&) const = default;
};

// `display_name` is filled even for a model without one, as discovery then repeats the id: a model
// `m1` with no name crosses as `m1` twice.
struct PlModelOption {
    std::string id;
    std::string display_name;
    bool operator==(PlModelOption const&) const = default;
};

// `status` is one of `fresh`, `cached`, `no_key`, `key_rejected` or `error`. Only the first two
// come with models from a completed discovery. With `cached` the message holds the reason for
// falling back, so a message alone does not mean failure.
struct PlModelDiscovery {
    std::string provider_id;
    std::string status;
    std::optional<std::string> message;
    std::vector<PlModelOption> models;
    bool operator==(PlModelDiscovery const&) const = default;
};

// The order is part of the contract: the bridge casts the liveness status to this type by number,
// so value 0 must stay `Ok` and value 6 `Rejected`, matching the other enumeration. The count
// below follows the seven names.
enum class PlApiKeyProbeStatus : std::uint8_t { Ok, Invalid, NoQuota, Network, Missing, Unsupported, Rejected };
PALAVO_PLAIN_ENUM(PlApiKeyProbeStatus, 7)

struct PlApiKeyProbeResult {
    std::string account;
    // Starts as `Network` and not as the zero value, so a record nobody filled in does not read as
    // a working key.
    PlApiKeyProbeStatus status { PlApiKeyProbeStatus::Network };
    std::string message;
    std::optional<std::string> probed_endpoint;
    bool operator==(PlApiKeyProbeResult const&) const = default;
};

// One consistent answer about providers, keys and speech lanes. `account_errors` is keyed by
// provider id and has entries only for accounts whose status could not be read; those providers
// are still listed. Comparing `revision` with the current one shows whether the snapshot has
// become old.
struct PlProviderAccessSnapshot {
    std::vector<PlProviderOption> providers;
    std::map<std::string, std::string> account_errors;
    PlKeyStatus key_status;
    std::vector<PlSttLane> stt_lanes;
    std::uint64_t revision { 0 };
    bool operator==(PlProviderAccessSnapshot const&) const = default;
};

// `auth_url` may be absent, so the shell must check it before opening anything. Whether a client
// id is configured is reported apart from `signed_in`, and both start as false.
struct PlAccountLoginResult {
    std::string provider_id;
    std::string status;
    std::string message;
    std::optional<std::string> auth_url;
    bool signed_in { false };
    bool client_id_configured { false };
    bool operator==(PlAccountLoginResult const&) const = default;
};

// Plain totals in 64-bit unsigned numbers, so subtracting a larger total from a smaller one wraps
// round instead of going negative.
struct PlResetPreview {
    std::uint64_t audio_files { 0 };
    std::uint64_t transcript_days { 0 };
    std::uint64_t threads { 0 };
    std::uint64_t total_bytes { 0 };
    bool operator==(PlResetPreview const&) const = default;
};

// Close to `PlResetPreview` but with its own counts. Secrets appear only as a flag saying whether
// there are any, not how many or which.
struct PlAgentResetPreview {
    std::uint64_t threads { 0 };
    std::uint64_t files { 0 };
    std::uint64_t total_bytes { 0 };
    bool secrets_present { false };
    bool operator==(PlAgentResetPreview const&) const = default;
};

// The report of one formatting test. The two durations are never negative, as the bridge clips
// them at zero. `failure_code` is set only when the attempt failed, and `http_status` only when
// that failure was an HTTP one, so an absent status does not mean success.
struct PlFormattingProbe {
    std::string status;
    std::string input;
    std::string output;
    std::uint64_t elapsed_ms { 0 };
    std::uint64_t deadline_ms { 0 };
    std::string provider;
    std::string model;
    std::optional<std::string> reasoning;
    std::optional<std::string> failure_code;
    std::optional<std::uint16_t> http_status;
    std::optional<std::string> endpoint_host;
    std::string credential_source;
    std::uint64_t checked_at_unix_ms { 0 };
    bool operator==(PlFormattingProbe const&) const = default;
};

// --- wire declarations ---

PALAVO_WIRE_RECORD(PlSettings, &S::hold_exclusive, &S::hold_arm_modifier, &S::hold_start_delay_ms, &S::double_tap_interval_ms,
    &S::toggle_silence_sec, &S::whisper_context_window_sec, &S::whisper_adaptive_buffer, &S::format_on_device,
    &S::dictation_witness_armed, &S::seal_ledger_enabled, &S::apple_live_enabled, &S::light_plus_sentence_pause_sec,
    &S::ledger_sensitivity, &S::deferred_insert_shortcut, &S::channel_modifier, &S::fn_records_dictation,
    &S::fn_binding_records_dictation, &S::ctrl_records_dictation, &S::widget_shortcut, &S::widget_shortcut_label,
    &S::fn_tap_toggles_dictation, &S::middle_mouse_acts_as_fn, &S::middle_mouse_agent_gesture, &S::whisper_language,
    &S::paste_mode, &S::transcript_send_mode, &S::transcript_tagging_enabled, &S::transcript_tag_template, &S::ai_max_tokens,
    &S::ai_assistive_max_tokens, &S::show_tray_glyph, &S::show_dock_icon, &S::transcription_overlay_enabled, &S::hold_indicator,
    &S::hold_badge_size, &S::hold_badge_offset_x, &S::hold_badge_offset_y, &S::overlay_position_mode, &S::overlay_custom_x,
    &S::overlay_custom_y, &S::beep_on_start, &S::sound_name, &S::sound_volume, &S::audio_input_device, &S::audio_retention,
    &S::history_enabled, &S::quick_notes_enabled, &S::quick_notes_save_only, &S::use_local_stt, &S::local_model,
    &S::stt_file_endpoint, &S::stt_live_endpoint, &S::restore_clipboard, &S::restore_clipboard_delay_ms, &S::start_at_login,
    &S::agent_enter_sends, &S::agent_auto_send, &S::agent_send_hold_sec, &S::dump_audio_logs, &S::llm_formatting_provider,
    &S::llm_formatting_model, &S::llm_formatting_reasoning, &S::llm_assistive_provider, &S::llm_assistive_model,
    &S::llm_assistive_reasoning, &S::formatting_level, &S::whisper_model, &S::layered_transcription, &S::agent_workspace_roots,
    &S::buffer_delay_ms, &S::typing_cps, &S::emit_words_max, &S::buffered_interim_sec, &S::backend_max_upload_mb, &S::asr_mode,
    &S::resolved_asr_mode, &S::cloud_consent, &S::asr_gateway_url)
static_assert(std::tuple_size_v<decltype(Record<PlSettings>::fields)> == 78);

// Each list names the members in the order of their declaration, and new members must be added to
// both. The static assertion above covers `PlSettings` alone, so it does not notice a member left
// out of one of these lists. `PlLastServingVerdict` is an alias of a controller type, so its list
// has to follow a struct declared in another header.
PALAVO_WIRE_RECORD(PlTrayToggles, &S::show_dock_icon, &S::transcription_overlay_enabled, &S::paste_mode, &S::auto_paste_enabled,
    &S::formatting_level, &S::start_assistive, &S::notes_mode_enabled, &S::hold_indicator, &S::hold_badge_size)

PALAVO_WIRE_RECORD(PlKeyStatus, &S::llm_corvane_api_key_set, &S::llm_openai_api_key_set, &S::llm_xai_api_key_set,
    &S::llm_anthropic_api_key_set, &S::stt_file_api_key_set, &S::stt_live_api_key_set, &S::github_token_set)

PALAVO_WIRE_RECORD(PlSttLane, &S::id, &S::title, &S::accepts, &S::placeholder, &S::endpoint, &S::endpoint_wire_key,
    &S::key_account, &S::api_key_set)

PALAVO_WIRE_RECORD(PlConfigEntry, &S::key, &S::value)

PALAVO_WIRE_RECORD(PlRuntimeLlmLane, &S::lane, &S::provider_id, &S::provider_display_name, &S::wire, &S::endpoint, &S::model,
    &S::key_account, &S::key_present, &S::account_auth, &S::available, &S::unavailable_reason)

PALAVO_WIRE_RECORD(PlLastServingVerdict, &S::engine, &S::routing_mode, &S::disposition, &S::fallback_used)

PALAVO_WIRE_RECORD(PlPromptSnapshot, &S::content, &S::path, &S::source, &S::read_error)

PALAVO_WIRE_RECORD(PlProviderOption, &S::id, &S::kind, &S::display_name, &S::wire, &S::endpoint, &S::api_key_account,
    &S::api_key_set, &S::key_required, &S::account_signed_in, &S::account_login_enabled, &S::account_status_message,
    &S::account_identity, &S::oauth_client_id)

PALAVO_WIRE_RECORD(PlCustomProviderDraft, &S::name, &S::wire, &S::endpoint, &S::api_key)

PALAVO_WIRE_RECORD(PlCustomProviderRemoval, &S::id, &S::lanes_reset)

PALAVO_WIRE_RECORD(PlModelOption, &S::id, &S::display_name)

PALAVO_WIRE_RECORD(PlModelDiscovery, &S::provider_id, &S::status, &S::message, &S::models)

PALAVO_WIRE_RECORD(PlApiKeyProbeResult, &S::account, &S::status, &S::message, &S::probed_endpoint)

PALAVO_WIRE_RECORD(PlProviderAccessSnapshot, &S::providers, &S::account_errors, &S::key_status, &S::stt_lanes, &S::revision)

PALAVO_WIRE_RECORD(PlAccountLoginResult, &S::provider_id, &S::status, &S::message, &S::auth_url, &S::signed_in,
    &S::client_id_configured)

PALAVO_WIRE_RECORD(PlResetPreview, &S::audio_files, &S::transcript_days, &S::threads, &S::total_bytes)

PALAVO_WIRE_RECORD(PlAgentResetPreview, &S::threads, &S::files, &S::total_bytes, &S::secrets_present)

PALAVO_WIRE_RECORD(PlFormattingProbe, &S::status, &S::input, &S::output, &S::elapsed_ms, &S::deadline_ms, &S::provider, &S::model,
    &S::reasoning, &S::failure_code, &S::http_status, &S::endpoint_host, &S::credential_source, &S::checked_at_unix_ms)

} // namespace palavo::bridge
