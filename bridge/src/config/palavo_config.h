// `PalavoConfig`: the exported object through which the shell reads and writes
// user settings, credential-store keys, prompts and the onboarding and overlay
// preferences. It holds no state: every read goes to disk, every write goes
// through the configuration router or the settings store, and a write that can
// change live behaviour re-applies the hotkey settings and asks the live
// recording controller to reload.
//
// Process-wide state kept here: the lane snapshot cache (a settings snapshot
// built without the credential store, reused while settings.json keeps its
// modification time) and the hooks into the live controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/model_discovery/model_discovery.h>

#include "config/config_records.h"
#include "frame/frame.h"

namespace palavo::bridge {

using SnapshotPtr = std::shared_ptr<config::RuntimeSettingsSnapshot const>;

// The live controller as this object reaches it. Both default to doing
// nothing (no verdict) until the controller module installs them.
struct ConfigControllerHooks {
    std::function<void()> refresh_live_controller_config;
    std::function<std::optional<PlLastServingVerdict>()> current_last_serving;
};
void set_config_controller_hooks(ConfigControllerHooks hooks);

// A method that declares no error and cannot complete: the text travels as the
// internal-error status.
template<typename T>
using Internal = std::expected<T, std::string>;

// --- lane snapshot cache ---

// The cached Keychain-free snapshot while settings.json keeps its modification
// time; otherwise a fresh build, else the last good one, else the start-up
// snapshot. A build raced by an invalidation is returned but not cached.
SnapshotPtr load_runtime_snapshot_for_lane();
void invalidate_runtime_snapshot_cache();
std::uint64_t runtime_snapshot_generation();
// Replaces the Keychain-free build (tests count builds and make them fail by
// returning null); an empty function restores the standard build.
void set_lane_snapshot_builder(std::function<SnapshotPtr()> builder);

// --- helpers ---

// Trimmed; empty gives none.
std::optional<std::string> setting_string(std::optional<std::string> const& value);
PlResult<void> ensure_known_account(std::string_view account);
// The checks a setting passes before anything is written.
PlResult<void> validate_provider_setting(std::string_view key, std::string_view value);
// The provider a reference text names among the settings' providers.
PlResult<llm::ResolvedProvider> resolve_catalog_provider(config::UserSettings const& settings, std::string_view text);
PlError config_error(Error const& error);
// Reloads the Keychain-free Config and applies its hotkey settings.
void reload_hotkey_runtime();
void refresh_live_controller();

// --- projections ---

PlSettings from_runtime_snapshot(config::RuntimeSettingsSnapshot const& snapshot);
PlTrayToggles tray_toggles_from(config::RuntimeSettingsSnapshot const& snapshot);
PlRuntimeLlmLane project_lane(config::RuntimeLlmLane const& lane);
PlKeyStatus current_key_status();
std::vector<PlSttLane> current_stt_lanes(config::UserSettings const& settings);

// --- free functions ---

Internal<PlRuntimeLlmLane> runtime_llm_lane(PlLlmLane lane);
std::optional<std::string> config_repair_summary();
std::string config_repair_receipt_json();
std::optional<PlLastServingVerdict> current_serving_verdict();

class PalavoConfig final : public FfiObject {
public:
    // Sets up logging (once per process) and resumes persisted run monitors.
    PalavoConfig();

    Internal<PlSettings> load_settings() const;
    PlResult<PlSettings> load_diagnostic_settings() const;
    Internal<PlTrayToggles> tray_toggles() const;
    PlKeyStatus key_status() const { return current_key_status(); }
    std::vector<PlSttLane> stt_lanes() const;
    std::vector<std::string> service_key_accounts() const { return { "GITHUB_TOKEN" }; }
    std::string config_dir() const;
    std::string churn_dir() const;
    std::string settings_file_path() const;
    bool cloud_file_retranscription_available() const;
    std::optional<std::string> composer_model_cache_stamp() const;

    PlResult<void> update_config(std::string const& key, std::string const& value) const;
    PlResult<void> update_config_many(std::vector<PlConfigEntry> const& entries) const;
    PlResult<PlTrayToggles> set_paste_mode(PlPasteMode mode) const;
    PlResult<PlTrayToggles> set_auto_paste_enabled(bool enabled) const;
    PlResult<PlTrayToggles> set_auto_format_level(std::string const& level) const;
    PlResult<void> set_notes_mode(bool enabled) const;
    PlResult<void> reset_audio_input_device() const;
    PlResult<void> set_api_key(std::string const& account, std::string const& secret) const;
    PlResult<void> clear_api_key(std::string const& account) const;

    // Provider administration (config_providers.cpp).
    std::vector<PlProviderOption> available_providers() const;
    PlResult<PlProviderOption> add_custom_provider(PlCustomProviderDraft const& draft) const;
    PlResult<PlProviderOption> update_custom_provider(std::string const& id, PlCustomProviderDraft const& draft) const;
    PlResult<PlCustomProviderRemoval> remove_custom_provider(std::string const& id) const;
    PlResult<void> set_lane_provider(PlLlmLane lane, std::string const& provider_id) const;
    PlModelDiscovery discover_models(std::string const& provider_id) const;
    PlResult<PlApiKeyProbeResult> test_api_key(std::string const& account) const;
    PlResult<PlProviderAccessSnapshot> provider_access_snapshot() const;
    std::uint64_t provider_access_revision() const;
    PlResult<PlFormattingProbe> test_formatting(std::string const& sample) const;

    // Provider-account sign-in (config_signin.cpp).
    PlResult<PlAccountLoginResult> start_account_login(std::string const& provider_id) const;
    PlResult<PlAccountLoginResult> await_account_login(std::string const& provider_id, std::uint64_t timeout_seconds) const;
    void cancel_account_login() const;
    PlResult<void> sign_out_account(std::string const& provider_id) const;

    // Prompts, onboarding and overlay preferences (config_preferences.cpp).
    std::string get_formatting_prompt() const;
    std::string get_assistive_prompt() const;
    std::string default_formatting_prompt() const;
    std::string default_assistive_prompt() const;
    PlPromptSnapshot formatting_prompt_snapshot() const;
    PlPromptSnapshot assistive_prompt_snapshot() const;
    PlResult<PlPromptSnapshot> formatting_prompt_snapshot_for_level(std::string const& level) const;
    PlResult<void> set_formatting_prompt(std::string const& content) const;
    PlResult<void> set_assistive_prompt(std::string const& content) const;
    PlResult<void> set_formatting_prompt_for_level(std::string const& level, std::string const& content) const;
    PlResult<void> restore_formatting_prompt_to_default() const;
    PlResult<void> restore_assistive_prompt_to_default() const;
    PlResult<void> restore_formatting_prompt_for_level_to_default(std::string const& level) const;
    PlResult<void> reset_prompts_to_defaults() const;

    std::optional<std::string> onboarding_mode() const;
    PlResult<void> set_onboarding_mode(std::string const& mode) const;
    std::uint32_t onboarding_progress() const;
    void save_onboarding_progress(std::uint32_t step) const;
    void mark_onboarding_done() const;
    bool should_show_onboarding() const;

    std::uint32_t overlay_auto_fold_seconds() const;
    bool set_overlay_auto_fold_seconds(std::uint32_t seconds) const;
    bool overlay_expanded_by_default() const;
    bool set_overlay_expanded_by_default(bool enabled) const;
    Internal<bool> overlay_keep_visible_between_takes() const;
    bool set_overlay_keep_visible_between_takes(bool enabled) const;
};

// The shell's view of one provider, from cached account state only.
PlProviderOption provider_option(llm::ResolvedProvider const& provider);
// A key as stored: trimmed, and refused when it holds a control character.
PlResult<std::string> sanitized_secret(std::string_view secret);
// The discovery options `discover_models` uses (tests point the cache elsewhere).
void set_model_discovery_options(std::function<llm::DiscoveryOptions()> options);

// Takes the pending sign-in out of its slot and cancels it (runtime shutdown).
void cancel_pending_account_login();
// The loopback port of the pending sign-in; none without one (tests).
std::optional<std::uint16_t> pending_login_port();

// The prompt file a formatting level addresses; "off" has none.
PlResult<config::PromptKind> formatting_prompt_kind(std::string_view level);

} // namespace palavo::bridge
