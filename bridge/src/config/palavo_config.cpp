/*
 * Projects runtime settings into the bridge's Pl values, writes single edits and credentials back,
 * and caches the last good snapshot for the language-model lanes. A settings write is checked,
 * saved and then followed by a refresh of the hotkeys and the live controller; a credential write
 * drops the cached snapshot and refreshes the controller. The cache and the controller hooks are
 * process-wide state, each behind its own lock, and the installed callbacks are copied out and
 * called after that lock is released. Until callbacks are installed, the default loader is used
 * and hook calls do nothing.
 */
#include "config/palavo_config.h"
#include "lifecycle.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <palavo/agent/run_monitor/run_monitor_service.h>
#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/runtime/product_mode.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/settings/settings_setters.h>
#include <palavo/hotkeys/runtime_config.h>
#include <palavo/logging/logging.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::config";

namespace fs = std::filesystem;

Guarded<ConfigControllerHooks>& hook_cell()
{
    static Guarded<ConfigControllerHooks> cell;
    return cell;
}

// The mutex guards the other fields. modified_at is the settings file time that belongs to
// snapshot, generation counts invalidations so that a build in progress can tell it has been
// overtaken, and an empty builder selects the default loader.
struct CachedRuntimeSnapshot {
    std::mutex mutex;
    std::optional<fs::file_time_type> modified_at;
    SnapshotPtr snapshot;
    std::uint64_t generation { 0 };
    std::function<SnapshotPtr()> builder;
};
CachedRuntimeSnapshot& last_good_runtime_snapshot()
{
    static CachedRuntimeSnapshot cache;
    return cache;
}

// The error_code overload turns a missing or unreadable file into an empty value instead of an
// exception. Two empty values compare equal, so a snapshot cached while there was no file is
// reused until one appears.
std::optional<fs::file_time_type> runtime_settings_modified_at()
{
    std::error_code error;
    auto at = fs::last_write_time(config::settings_path(), error);
    if (error)
        return std::nullopt;
    return at;
}

// Stored text goes through parse and back, so the caller gets the canonical spelling. Absent and
// unparseable text both give the fallback, and a bad stored value does not make the projection
// fail.
std::string reasoning_text(std::optional<std::string> const& stored, std::string_view fallback)
{
    if (stored) {
        if (auto effort = llm::reasoning_effort::parse(*stored))
            return std::string(llm::reasoning_effort::as_str(*effort));
    }
    return std::string(fallback);
}

} // namespace

// One refusal covers every control character: a key holding CR or LF could
// split a header line on its way to the provider.
PlResult<std::string> sanitized_secret(std::string_view secret)
{
    // Trimming comes before the check, so what trim strips from the ends is not a reason to
    // refuse; a line break inside the key, as in "ab\ncd", still is.
    auto trimmed = std::string(trim(secret));
    // The unsigned type matters: with a signed char, bytes of 0x80 and above would be negative,
    // compare below 0x20 and be refused as control characters. Tab (0x09) is refused, a space
    // (0x20) passes.
    for (unsigned char c : trimmed) {
        if (c < 0x20 || c == 0x7f)
            return std::unexpected(PlError::config("API key must not contain control characters"));
    }
    return trimmed;
}

namespace {

// Setters start from load_for_edit rather than load_projection. They change one field and save the
// whole object, so a failed load has to stop the edit before anything is written.
PlResult<config::UserSettings> settings_for_edit()
{
    auto settings = config::UserSettings::load_for_edit();
    if (!settings)
        return std::unexpected(config_error(settings.error()));
    return std::move(*settings);
}

PlResult<void> save_settings(config::UserSettings const& settings)
{
    if (auto saved = settings.save(); !saved)
        return std::unexpected(config_error(saved.error()));
    return {};
}

// Called after a successful save. Both steps pick up their configuration anew, so running this
// before the save would apply the old values.
void refresh_after_write()
{
    reload_hotkey_runtime();
    refresh_live_controller();
}

} // namespace

// Replaces the whole set of hooks at once; a member left empty in the new set is treated as not
// installed.
void set_config_controller_hooks(ConfigControllerHooks hooks)
{
    hook_cell().set(std::move(hooks));
}

// --- lane snapshot cache ---

void set_lane_snapshot_builder(std::function<SnapshotPtr()> builder)
{
    // A snapshot already in the cache stays valid; the new builder is used the next time one has
    // to be built.
    auto& cache = last_good_runtime_snapshot();
    std::lock_guard lock(cache.mutex);
    cache.builder = std::move(builder);
}

// Serves the cached snapshot while the settings file's time is unchanged and otherwise builds a
// new one. If the build fails it falls back to the last good snapshot, then to the startup
// snapshot, so a settings file that is broken for a moment does not take the lanes down.
SnapshotPtr load_runtime_snapshot_for_lane()
{
    auto& cache = last_good_runtime_snapshot();
    // Read before the build on purpose. If the file changes while the build runs, the older time
    // is stored with the result, the next call sees a mismatch and builds again.
    auto modified_at = runtime_settings_modified_at();
    std::uint64_t generation = 0;
    std::function<SnapshotPtr()> builder;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.snapshot && cache.modified_at == modified_at)
            return cache.snapshot;
        // Copied in the same locked section as the builder, so the check after the build can
        // detect an invalidation that came in between.
        generation = cache.generation;
        builder = cache.builder;
    }
    // Never under the lock: a build reads files and may take a while.
    auto built = builder ? builder() : config::load_runtime_snapshot_without_keychain();
    if (!built) {
        // The stored modified_at is left alone, so later calls keep trying to build until the
        // changed file loads again.
        std::lock_guard lock(cache.mutex);
        if (cache.snapshot)
            return cache.snapshot;
    }
    // Reached when there is no last good snapshot either. The startup snapshot is not stored, so
    // the next call tries a real build again.
    if (!built)
        return config::load_startup_runtime_snapshot(false);
    std::lock_guard lock(cache.mutex);
    // Example: the build starts at generation 4, set_api_key raises it to 5 meanwhile, and 4 != 5
    // keeps the result out of the cache. This caller still receives it; the next one builds anew.
    // Without the check, a snapshot from before the key change could be stored as current.
    if (cache.generation == generation) {
        cache.snapshot = built;
        cache.modified_at = modified_at;
    }
    return built;
}

// Drops the last good snapshot too, so a failed build right after this falls through to the
// startup snapshot. Raising the generation also keeps builds already under way from refilling the
// cache.
void invalidate_runtime_snapshot_cache()
{
    auto& cache = last_good_runtime_snapshot();
    std::lock_guard lock(cache.mutex);
    cache.snapshot.reset();
    cache.modified_at.reset();
    ++cache.generation;
}

std::uint64_t runtime_snapshot_generation()
{
    auto& cache = last_good_runtime_snapshot();
    std::lock_guard lock(cache.mutex);
    return cache.generation;
}

// --- helpers ---

std::optional<std::string> setting_string(std::optional<std::string> const& value)
{
    // The view borrows the characters of value, which outlives the call, so no copy is made for
    // the test.
    return config::non_empty_secret(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

PlError config_error(Error const& error) { return PlError::config(error.to_string()); }

// The credential setters call this first, so an unknown name is refused before the credential
// store is touched.
PlResult<void> ensure_known_account(std::string_view account)
{
    if (!config::is_known_account(account))
        return std::unexpected(PlError::config(fmt::format("unknown keychain account: {}", account)));
    return {};
}

// Text that does not parse and a reference the registry can't resolve give the same message. The
// registry is built from the settings passed in on each call, so the answer follows those
// settings.
PlResult<llm::ResolvedProvider> resolve_catalog_provider(config::UserSettings const& settings, std::string_view text)
{
    auto unknown = [&] { return std::unexpected(PlError::config(fmt::format("unknown provider: {}", text))); };
    auto ref = llm::ProviderRef::parse(text);
    if (!ref)
        return unknown();
    auto resolved = llm::ProviderRegistry::from_settings(settings).resolve(*ref);
    if (!resolved)
        return unknown();
    return std::move(*resolved);
}

// Keys without a rule here pass through; this is a filter for particular settings, not a list of
// the permitted ones.
PlResult<void> validate_provider_setting(std::string_view key, std::string_view value)
{
    if (key == "STT_FILE_ENDPOINT" || key == "STT_LIVE_ENDPOINT") {
        // A blank endpoint skips the check, which lets the user clear the field.
        if (!trim(value).empty()) {
            auto lane = key == "STT_FILE_ENDPOINT" ? stt::SttLane::File : stt::SttLane::Live;
            if (auto checked = stt::validate_stt_endpoint(lane, value); !checked)
                return std::unexpected(PlError::config(checked.error().message()));
        }
    }
    // Matches by prefix and suffix, so LLM_OPENAI_ENDPOINT is refused for the same reason as
    // LLM_FORMATTING_ENDPOINT. The STT endpoints start differently and are not affected.
    if (key.starts_with("LLM_") && key.ends_with("_ENDPOINT"))
        return std::unexpected(PlError::config("removed: endpoints live on providers"));
    if (key == "LLM_MODEL")
        return std::unexpected(PlError::config("removed: models live on lanes"));
    if (key == "LLM_FORMATTING_PROVIDER" || key == "LLM_ASSISTIVE_PROVIDER") {
        // Resolved against the settings already saved. In a batch, other entries of the same batch
        // are not seen by this check.
        if (auto resolved = resolve_catalog_provider(config::UserSettings::load_projection(), value); !resolved)
            return std::unexpected(resolved.error());
    }
    return {};
}

void reload_hotkey_runtime() { hotkeys::apply_hotkey_config(config::Config::load_without_keychain()); }

void refresh_live_controller()
{
    // The lambda returns a copy of the function, and the call happens outside the guard, so a hook
    // may itself use the hook cell without waiting on itself.
    auto refresh = hook_cell().with([](ConfigControllerHooks const& hooks) { return hooks.refresh_live_controller_config; });
    if (refresh)
        refresh();
}

// --- projections ---

PlSettings from_runtime_snapshot(config::RuntimeSettingsSnapshot const& snapshot)
{
    using namespace config;
    // c holds the effective configuration and s what the user stored. Fields whose absence means
    // something to the caller are read from s, the others mostly from c or the snapshot.
    auto const& c = snapshot.config;
    auto const& s = snapshot.settings;
    auto keys = Config::recording_keys(s, c.fn_tap_toggles_dictation);
    // The conditional yields a temporary vector that lives until the end of this statement, long
    // enough for the span during the call but no longer.
    auto roots = normalize_agent_workspace_roots(std::span<std::string const>(
        s.agent_workspace_roots ? *s.agent_workspace_roots : std::vector<std::string> {}));
    // The list is never empty for the caller; the tilde is passed on unexpanded.
    if (roots.empty())
        roots.emplace_back("~/.palavo");

    PlSettings out;
    out.hold_exclusive = c.hold_exclusive;
    out.hold_arm_modifier = c.hold_arm_modifier == HoldArmModifier::Cmd ? "cmd" : "shift";
    out.hold_start_delay_ms = c.hold_start_delay_ms;
    out.double_tap_interval_ms = c.double_tap_interval_ms;
    out.toggle_silence_sec = c.toggle_silence_sec;
    out.whisper_context_window_sec = c.whisper_context_window_sec;
    out.whisper_adaptive_buffer = c.whisper_adaptive_buffer;
    out.format_on_device = c.format_on_device;
    out.dictation_witness_armed = snapshot.dictation_witness_armed;
    out.seal_ledger_enabled = snapshot.seal_ledger_enabled();
    out.apple_live_enabled = snapshot.apple_live_enabled();
    out.light_plus_sentence_pause_sec = c.light_plus_sentence_pause_sec;
    out.ledger_sensitivity = c.ledger_sensitivity;
    out.deferred_insert_shortcut = std::string(as_str(c.deferred_insert_shortcut));
    out.channel_modifier = std::string(as_str(c.channel_modifier));
    out.fn_records_dictation = keys.fn_key;
    out.fn_binding_records_dictation = keys.fn_hold;
    out.ctrl_records_dictation = keys.ctrl_key;
    out.widget_shortcut = c.widget_shortcut.wire_id();
    out.widget_shortcut_label = c.widget_shortcut.label();
    out.fn_tap_toggles_dictation = c.fn_tap_toggles_dictation;
    out.middle_mouse_acts_as_fn = c.middle_mouse_acts_as_fn;
    out.middle_mouse_agent_gesture = c.middle_mouse_agent_gesture;
    out.whisper_language = c.whisper_language;
    out.paste_mode = c.paste_mode;
    out.transcript_send_mode = c.transcript_send_mode == TranscriptSendMode::Streaming ? "streaming" : "end_of_utterance";
    out.transcript_tagging_enabled = c.transcript_tagging_enabled;
    out.transcript_tag_template = c.transcript_tag_template;
    out.ai_max_tokens = c.ai_max_tokens;
    out.ai_assistive_max_tokens = c.ai_assistive_max_tokens;
    out.show_tray_glyph = c.show_tray_glyph;
    out.show_dock_icon = c.show_dock_icon;
    out.transcription_overlay_enabled = c.transcription_overlay_enabled;
    out.hold_indicator = c.hold_indicator;
    out.hold_badge_size = c.hold_badge_size;
    out.hold_badge_offset_x = c.hold_badge_offset_x;
    out.hold_badge_offset_y = c.hold_badge_offset_y;
    out.overlay_position_mode = c.overlay_position_mode == OverlayPositionMode::Custom ? "custom" : "snapped_top_right";
    out.overlay_custom_x = c.overlay_custom_x;
    out.overlay_custom_y = c.overlay_custom_y;
    out.beep_on_start = c.beep_on_start;
    out.sound_name = c.sound_name;
    out.sound_volume = c.sound_volume;
    out.audio_input_device = setting_string(s.audio_input_device);
    out.audio_retention = std::string(as_str(c.audio_retention));
    out.history_enabled = c.history_enabled;
    out.quick_notes_enabled = c.quick_notes_enabled;
    out.quick_notes_save_only = c.quick_notes_save_only;
    out.use_local_stt = c.use_local_stt;
    out.local_model = c.local_model;
    out.stt_file_endpoint = c.stt_file_endpoint;
    out.stt_live_endpoint = c.stt_live_endpoint;
    out.restore_clipboard = c.restore_clipboard;
    out.restore_clipboard_delay_ms = c.restore_clipboard_delay_ms;
    out.start_at_login = c.start_at_login;
    out.agent_enter_sends = c.agent_enter_sends;
    out.agent_auto_send = c.agent_auto_send;
    out.agent_send_hold_sec = snapshot.agent_send_hold_sec;
    out.dump_audio_logs = c.dump_audio_logs;
    // A lane the user never chose shows what it resolves to, never a blank.
    out.llm_formatting_provider = setting_string(s.llm_formatting_provider)
                                      .value_or(snapshot.formatting_lane.provider.provider.as_string());
    // Provider and model fall back independently: a stored provider with no stored model is shown
    // with the model the lane resolved to.
    out.llm_formatting_model = setting_string(s.llm_formatting_model).value_or(snapshot.formatting_lane.model);
    out.llm_formatting_reasoning = reasoning_text(s.llm_formatting_reasoning, "none");
    out.llm_assistive_provider = setting_string(s.llm_assistive_provider)
                                     .value_or(snapshot.assistive_lane.provider.provider.as_string());
    out.llm_assistive_model = setting_string(s.llm_assistive_model).value_or(snapshot.assistive_lane.model);
    // The fallback differs from the formatting lane on purpose of the projection: an unset value
    // reads "none" there and "default" here.
    out.llm_assistive_reasoning = reasoning_text(s.llm_assistive_reasoning, "default");
    out.formatting_level = std::string(as_str(snapshot.formatting_policy));
    out.whisper_model = setting_string(s.whisper_model);
    out.layered_transcription = snapshot.layered_transcription;
    out.agent_workspace_roots = std::move(roots);
    out.buffer_delay_ms = s.buffer_delay_ms;
    out.typing_cps = s.typing_cps;
    out.emit_words_max = s.emit_words_max;
    out.buffered_interim_sec = s.buffered_interim_sec;
    out.backend_max_upload_mb = s.backend_max_upload_mb;
    out.asr_mode = setting_string(s.asr_mode);
    // asr_mode above stays empty when the user chose nothing, while this field carries the mode
    // that results from the settings either way.
    out.resolved_asr_mode = std::string(as_str(resolved_asr_mode(s).mode));
    out.cloud_consent = setting_string(s.cloud_consent);
    out.asr_gateway_url = setting_string(s.asr_gateway_url);
    return out;
}

PlTrayToggles tray_toggles_from(config::RuntimeSettingsSnapshot const& snapshot)
{
    auto const& c = snapshot.config;
    PlTrayToggles out;
    out.show_dock_icon = c.show_dock_icon;
    out.transcription_overlay_enabled = c.transcription_overlay_enabled;
    out.paste_mode = c.paste_mode;
    out.auto_paste_enabled = c.paste_mode != config::PasteMode::Off;
    out.formatting_level = std::string(as_str(snapshot.formatting_policy));
    out.start_assistive = c.tray_start_assistive;
    // Both flags are needed: quick notes enabled without save-only reports false. set_notes_mode
    // writes the two together to match.
    out.notes_mode_enabled = c.quick_notes_enabled && c.quick_notes_save_only;
    out.hold_indicator = c.hold_indicator;
    out.hold_badge_size = c.hold_badge_size;
    return out;
}

PlRuntimeLlmLane project_lane(config::RuntimeLlmLane const& lane)
{
    PlRuntimeLlmLane out;
    // A two-way choice: a lane kind other than Formatting is reported as Assistive, so a new kind
    // needs a change here. The wire below works the same way, with "responses" for whatever is not
    // AnthropicMessages.
    out.lane = lane.lane == config::RuntimeLlmLaneKind::Formatting ? PlLlmLane::Formatting : PlLlmLane::Assistive;
    out.provider_id = lane.provider.provider.as_string();
    out.provider_display_name = lane.provider.display_name;
    out.wire = lane.provider.wire == llm::WireFamily::AnthropicMessages ? "messages" : "responses";
    out.endpoint = lane.endpoint();
    out.model = lane.model;
    out.key_account = lane.credential.key_account;
    // Just the presence of the key crosses the bridge; the key itself is not copied into the
    // projection.
    out.key_present = config::non_empty_secret(lane.credential.api_key).has_value();
    out.account_auth = lane.account_auth;
    out.available = lane.request_available();
    out.unavailable_reason = lane.request_unavailable_reason();
    return out;
}

PlKeyStatus current_key_status()
{
    PlKeyStatus out;
    out.llm_corvane_api_key_set = config::key_present("LLM_CORVANE_API_KEY");
    out.llm_openai_api_key_set = config::key_present("LLM_OPENAI_API_KEY");
    out.llm_xai_api_key_set = config::key_present("LLM_XAI_API_KEY");
    out.llm_anthropic_api_key_set = config::key_present("LLM_ANTHROPIC_API_KEY");
    out.stt_file_api_key_set = config::key_present("STT_FILE_API_KEY");
    out.stt_live_api_key_set = config::key_present("STT_LIVE_API_KEY");
    out.github_token_set = config::key_present("GITHUB_TOKEN");
    return out;
}

std::vector<PlSttLane> current_stt_lanes(config::UserSettings const& settings)
{
    // The entries are filled by position, so their order must follow the fields of PlSttLane. The
    // endpoint comes from the settings passed in, while key presence is asked of the key store at
    // call time.
    return {
        PlSttLane { "file", "File transcription", "multipart /v1/audio/transcriptions · NDJSON …:stream",
            "https://…/v1/audio/transcriptions", settings.stt_file_endpoint, "STT_FILE_ENDPOINT", "STT_FILE_API_KEY",
            config::key_present("STT_FILE_API_KEY") },
        PlSttLane { "live", "Live transcript", "stt-ws-v1 · xAI /v1/stt", "wss://…/v1/audio/transcribe",
            settings.stt_live_endpoint, "STT_LIVE_ENDPOINT", "STT_LIVE_API_KEY", config::key_present("STT_LIVE_API_KEY") },
    };
}

// --- free functions ---

Internal<PlRuntimeLlmLane> runtime_llm_lane(PlLlmLane lane)
{
    // Goes through the lane cache, unlike load_settings and tray_toggles, which load a snapshot on
    // each call.
    auto snapshot = load_runtime_snapshot_for_lane();
    if (!snapshot)
        return std::unexpected(std::string("canonical runtime settings must load for the language-model lane"));
    return project_lane(lane == PlLlmLane::Formatting ? snapshot->formatting_lane : snapshot->assistive_lane);
}

std::optional<std::string> config_repair_summary() { return config::launch_receipt().summary(); }

std::string config_repair_receipt_json()
{
    auto text = config::launch_receipt().to_json_text();
    // An empty text stands for a failed serialization; the substitute is itself valid JSON, so the
    // caller can parse the result in both cases.
    if (text.empty())
        return R"({"error":"receipt serialization failed"})";
    return text;
}

std::optional<PlLastServingVerdict> current_serving_verdict()
{
    // No installed hook and a hook without a verdict look the same to the caller: an empty result.
    auto current = hook_cell().with([](ConfigControllerHooks const& hooks) { return hooks.current_last_serving; });
    return current ? current() : std::nullopt;
}

// --- the object ---

PalavoConfig::PalavoConfig()
{
    logging::init_logging();
    static std::once_flag hook_installed;
    // Several PalavoConfig objects may be constructed, also at the same time; the flag installs
    // the cancel hook once per process. The calls before and after it run for each object.
    std::call_once(hook_installed, [] { set_cancel_account_login_hook(cancel_pending_account_login); });
    agent::tools::resume_monitors_on_startup();
}

Internal<PlSettings> PalavoConfig::load_settings() const
{
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot)
        return std::unexpected(std::string("canonical runtime settings must load for Settings UI projection"));
    return from_runtime_snapshot(*snapshot);
}

PlResult<PlSettings> PalavoConfig::load_diagnostic_settings() const
{
    auto snapshot = config::load_startup_runtime_snapshot(false);
    // The null test comes first, so repair is read from an existing snapshot. One unrepairable
    // entry is enough to refuse, even though a snapshot was loaded.
    if (!snapshot || !snapshot->repair.unrepairable.empty())
        return std::unexpected(PlError::config("Configuration refusal recorded in this process"));
    return from_runtime_snapshot(*snapshot);
}

Internal<PlTrayToggles> PalavoConfig::tray_toggles() const
{
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot)
        return std::unexpected(std::string("canonical runtime settings must load for tray toggles"));
    return tray_toggles_from(*snapshot);
}

std::vector<PlSttLane> PalavoConfig::stt_lanes() const { return current_stt_lanes(config::UserSettings::load_projection()); }

// Paths may hold bytes that are not valid UTF-8, and the lossy conversion replaces them. For such
// a path the text is fit for display but need not open the same folder.
std::string PalavoConfig::config_dir() const { return utf8_lossy(config::config_dir().string()); }
std::string PalavoConfig::churn_dir() const { return utf8_lossy(config::churn_dir().string()); }
std::string PalavoConfig::settings_file_path() const { return utf8_lossy(config::settings_path().string()); }

bool PalavoConfig::cloud_file_retranscription_available() const
{
    return config::Config::load_without_keychain().stt_lane(false).has_value();
}

// Joins three independent signs of change. Storing a key raises the generation from, say, 3 to 4,
// so the stamp differs even if the file's time does not. Without a readable settings file there is
// no stamp.
std::optional<std::string> PalavoConfig::composer_model_cache_stamp() const
{
    auto modified_at = runtime_settings_modified_at();
    if (!modified_at)
        return std::nullopt;
    return fmt::format("{}:{}:{}", config::bundle_revision(), runtime_snapshot_generation(),
        modified_at->time_since_epoch().count());
}

PlResult<void> PalavoConfig::update_config(std::string const& key, std::string const& value) const
{
    if (auto valid = validate_provider_setting(key, value); !valid)
        return valid;
    if (auto saved = config::save_to_env(key, value); !saved)
        return std::unexpected(config_error(saved.error()));
    refresh_after_write();
    return {};
}

// Validates the whole list before saving any of it: if the third of three entries is refused, the
// first two are not written either. The refresh runs once for the batch.
PlResult<void> PalavoConfig::update_config_many(std::vector<PlConfigEntry> const& entries) const
{
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(entries.size());
    for (auto const& entry : entries) {
        if (auto valid = validate_provider_setting(entry.key, entry.value); !valid)
            return valid;
        pairs.emplace_back(entry.key, entry.value);
    }
    if (auto saved = config::save_to_env_many(pairs); !saved)
        return std::unexpected(config_error(saved.error()));
    refresh_after_write();
    return {};
}

namespace {
// The toggles are read back from the saved settings, not echoed from the argument. An error from
// this reading therefore does not mean that the write failed; it has already been saved.
PlResult<PlTrayToggles> toggles_after_write(PalavoConfig const& self)
{
    refresh_after_write();
    auto toggles = self.tray_toggles();
    if (!toggles)
        return std::unexpected(PlError::config(toggles.error()));
    return std::move(*toggles);
}
} // namespace

PlResult<PlTrayToggles> PalavoConfig::set_paste_mode(PlPasteMode mode) const
{
    auto settings = settings_for_edit();
    if (!settings)
        return std::unexpected(settings.error());
    settings->paste_mode = mode;
    if (auto saved = save_settings(*settings); !saved)
        return std::unexpected(saved.error());
    return toggles_after_write(*this);
}

// Turning off stores Off over the current mode, so Comfort followed by off and on ends at Safe.
// Turning on while Safe or Comfort is set writes the same mode again.
PlResult<PlTrayToggles> PalavoConfig::set_auto_paste_enabled(bool enabled) const
{
    if (!enabled)
        return set_paste_mode(PlPasteMode::Off);
    auto current = config::Config::load_without_keychain().paste_mode;
    // An armed Comfort survives turning automatic paste on.
    return set_paste_mode(current == config::PasteMode::Off ? PlPasteMode::Safe : current);
}

PlResult<PlTrayToggles> PalavoConfig::set_auto_format_level(std::string const& level) const
{
    auto policy = config::formatting_policy::parse(level);
    if (!policy)
        return std::unexpected(config_error(policy.error()));
    auto settings = settings_for_edit();
    if (!settings)
        return std::unexpected(settings.error());
    // Stores the canonical name of the parsed policy instead of the caller's text, so later loads
    // see one spelling. An unknown level is refused above, before the settings are opened.
    settings->formatting_level = std::string(as_str(*policy));
    if (auto saved = save_settings(*settings); !saved)
        return std::unexpected(saved.error());
    return toggles_after_write(*this);
}

PlResult<void> PalavoConfig::set_notes_mode(bool enabled) const
{
    std::string value = enabled ? "1" : "0";
    // One batch for both keys, so a refused write can't come between them and the controller is
    // refreshed once.
    return update_config_many({ PlConfigEntry { "QUICK_NOTES_ENABLED", value }, PlConfigEntry { "QUICK_NOTES_SAVE_ONLY", value } });
}

PlResult<void> PalavoConfig::reset_audio_input_device() const
{
    auto settings = settings_for_edit();
    if (!settings)
        return std::unexpected(settings.error());
    // Removes the stored choice instead of writing an empty name; from_runtime_snapshot then
    // reports no device.
    settings->audio_input_device.reset();
    if (auto saved = save_settings(*settings); !saved)
        return saved;
    refresh_after_write();
    return {};
}

PlResult<void> PalavoConfig::set_api_key(std::string const& account, std::string const& secret) const
{
    if (auto known = ensure_known_account(account); !known)
        return known;
    auto clean = sanitized_secret(secret);
    if (!clean)
        return std::unexpected(clean.error());
    if (auto saved = config::save_credential(account, *clean); !saved)
        return std::unexpected(config_error(saved.error()));
    // Names the account and leaves the secret out of the log.
    log::info(log_target, "credential stored account={}", account);
    // Invalidation comes before the refresh: a controller hook that loads a lane snapshot would
    // otherwise get the cached one, built with the previous key.
    invalidate_runtime_snapshot_cache();
    refresh_live_controller();
    return {};
}

PlResult<void> PalavoConfig::clear_api_key(std::string const& account) const
{
    if (auto known = ensure_known_account(account); !known)
        return known;
    if (auto cleared = config::clear_credential(account); !cleared)
        return std::unexpected(config_error(cleared.error()));
    // Same order as in set_api_key, here so that the controller does not pick up a snapshot that
    // still holds the removed key.
    invalidate_runtime_snapshot_cache();
    refresh_live_controller();
    return {};
}

} // namespace palavo::bridge
