/*
 * Loads, repairs, migrates and saves the settings file. A writing load takes the app-data gate and
 * then the settings lock, imports a first document if there is none, repairs the file, and reads
 * it as the nested form when it has a schema_version or as the flat form otherwise. A projection
 * takes the same reading path with writing turned off. The unlocked functions are called here with
 * gate and lock already held, which is why the migrations save through save_unlocked and not save.
 */
#include <palavo/config/settings/settings_store.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/config/settings/retired_settings.h>
#include <palavo/config/settings/settings_document.h>
#include <palavo/config/settings/settings_edits.h>

#include "settings/retired_settings_json.h"
#include "settings/settings_admission.h"
#include "environment/env_import_internal.h"
#include "settings/settings_hooks.h"

namespace palavo::config {

namespace {

constexpr char const* log_target = "palavo::config";

constexpr auto promoted = std::to_array<std::string_view>({
    "WHISPER_LANGUAGE", "HOLD_START_DELAY_MS", "DOUBLE_TAP_INTERVAL_MS", "TOGGLE_SILENCE_SEC",
    "WHISPER_CONTEXT_WINDOW_SEC", "WHISPER_ADAPTIVE_BUFFER", "PALAVO_FORMAT_ON_DEVICE",
    "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "PALAVO_LEDGER_SENSITIVITY", "HOLD_EXCLUSIVE", "HOLD_ARM_MODIFIER",
    "AGENT_CHANNEL_MODIFIER", "FN_TAP_TOGGLES_DICTATION", "MIDDLE_MOUSE_ACTS_AS_FN", "MIDDLE_MOUSE_AGENT_GESTURE",
    "PASTE_MODE", "TRANSCRIPT_TAGGING_ENABLED", "TRANSCRIPT_TAG_TEMPLATE", "FORMATTING_LEVEL", "BEEP_ON_START",
    "SOUND_VOLUME", "SOUND_NAME", "SHOW_DOCK_ICON", "TRANSCRIPTION_OVERLAY_ENABLED", "TRAY_START_ASSISTIVE",
    "HOLD_INDICATOR", "HOLD_BADGE_SIZE", "RESTORE_CLIPBOARD", "RESTORE_CLIPBOARD_DELAY_MS",
    "PALAVO_DEFERRED_INSERT_SHORTCUT", "WIDGET_SHORTCUT", "LLM_FORMATTING_PROVIDER", "LLM_FORMATTING_MODEL",
    "LLM_FORMATTING_REASONING", "LLM_ASSISTIVE_PROVIDER", "LLM_ASSISTIVE_MODEL", "LLM_ASSISTIVE_REASONING",
    "LLM_OPENAI_OAUTH_CLIENT_ID", "LLM_ANTHROPIC_OAUTH_CLIENT_ID", "LLM_XAI_OAUTH_CLIENT_ID", "USE_LOCAL_STT",
    "LOCAL_MODEL", "STT_ENDPOINT", "STT_FILE_ENDPOINT", "STT_LIVE_ENDPOINT", "TRANSCRIPT_SEND_MODE",
    "AUDIO_INPUT_DEVICE", "AUDIO_RETENTION", "PALAVO_SILERO_FUSION", "PALAVO_APPLE_DICTATION_TRANSCRIBER",
    "PALAVO_SEAL_LEDGER_ENABLED", "PALAVO_APPLE_LIVE_ENABLED", "HISTORY_ENABLED", "QUICK_NOTES_ENABLED",
    "QUICK_NOTES_SAVE_ONLY", "START_AT_LOGIN", "ORVIK_DAEMON_AUTOSTART", "AGENT_ENTER_SENDS", "AGENT_AUTO_SEND",
    "PALAVO_AGENT_SEND_HOLD_SEC", "ONBOARDING_MODE", "AGENT_WORKSPACE_ROOTS", "PALAVO_BUFFER_DELAY_MS",
    "PALAVO_TYPING_CPS", "PALAVO_EMIT_WORDS_MAX", "PALAVO_BUFFERED_INTERIM_SEC", "WHISPER_MODEL",
    "BACKEND_MAX_UPLOAD_MB", "PALAVO_ASR_MODE", "PALAVO_CLOUD_CONSENT", "PALAVO_ASR_GATEWAY_URL",
});
// Adding or removing a key stops the build until this number is changed as well.
static_assert(promoted.size() == 71);

// The mutex guards `hooks`, which start out as the environment import's own set until others are
// installed.
struct HookSlot {
    std::mutex mutex;
    SettingsMigrationHooks hooks = env_import_settings_hooks();
};

// A function-local static is built on first use, and the language makes that thread-safe, so the
// hooks can be reached during start-up in whatever order things run.
HookSlot& hook_slot()
{
    static HookSlot slot;
    return slot;
}

// The settings file's bytes, bounded like every metadata read.
Result<std::string> read_settings_text(fs::path const& path) { return read_file_bounded(path, metadata_read_limit); }

// A round trip through the nested form, so that settings which never came from a nested document
// take the shape from_v2 gives to those that did.
UserSettings normalized(UserSettings const& settings) { return UserSettings::from_v2(settings.to_v2()); }

// Writes the admitted document back after a repair, keeping the original bytes
// in a new backup first. Returns the backup path when one was written.
Result<std::optional<std::string>> rewrite_repaired(fs::path const& path, std::optional<std::string> const& original,
    Json const& document)
{
    auto parent = path.parent_path();
    // A bare file name has no parent, and there would be no directory to create.
    if (parent.empty())
        return err("missing settings directory");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("create settings directory {}", parent.string()), ec.value()));
    std::optional<std::string> backup;
    // With no file there were no bytes to keep, so no backup is made and none is reported.
    if (original) {
        auto backup_path = repair_backup_path(path);
        // Must succeed before the file is replaced: a failure returns here with the settings file
        // unchanged. Mode 0600 lets only the owner read the copy.
        TRY_CONTEXT(write_new_file(backup_path, *original, 0600), "write settings repair backup {}", backup_path.string());
        backup = backup_path.string();
    }
    TRY(write_json_atomic(path, dump_json(document, JsonStyle::pretty)));
    return backup;
}

void repair_settings(fs::path const& path)
{
    auto seed = operator_pack();
    std::optional<std::string> bytes;
    auto text = read_settings_text(path);
    if (text) {
        // A missing file is not a failure: `bytes` stays empty and the analysis runs on the seed
        // alone. Any other read error ends the repair with a refusal receipt, since the content is
        // unknown.
        bytes = std::move(*text);
    } else if (!text.error().is_not_found()) {
        log::warn(log_target, "Settings repair skipped for {}: {}", path.string(), text.error());
        record(refusal_receipt(path.string()));
        return;
    }
    // The view points into `bytes`, which has to stay unchanged while the analysis reads it.
    auto admitted = analyze_settings(bytes ? std::optional<std::string_view>(*bytes) : std::nullopt, seed);
    if (!admitted) {
        log::warn(log_target, "Settings admission refused {}: {}", path.string(), admitted.error());
        record(refusal_receipt(path.string()));
        return;
    }
    RepairReceipt receipt;
    if (!admitted->actions.empty()) {
        auto backup = rewrite_repaired(path, bytes, admitted->document);
        if (!backup) {
            log::warn(log_target, "Settings repair of {} failed: {}", path.string(), backup.error());
            record(refusal_receipt(path.string()));
            return;
        }
        // Filled in only after the rewrite succeeded, so the receipt does not list actions that
        // never reached the disk.
        receipt.actions = std::move(admitted->actions);
        if (*backup)
            receipt.backups.push_back(**backup);
    }
    // Reached without any actions too; an empty receipt is then recorded and the file is not
    // rewritten.
    record(receipt);
}

void run_llm_lane_migration(Json const& document, UserSettings& settings, bool write)
{
    // Works on a copy of the hooks, so the slot's mutex is not held while the hook runs. An empty
    // hook is skipped.
    auto hooks = settings_migration_hooks();
    if (hooks.migrate_retired_llm_lanes_once)
        hooks.migrate_retired_llm_lanes_once(document, settings, write);
}

// A document that cannot be read or is invalid gives default settings and returns before any save,
// so the file keeps its content.
UserSettings load_nested(fs::path const& path, Json const& document, std::optional<PasteMode> auto_paste,
    std::optional<bool> formatting_switch, bool write)
{
    auto v2 = settings_v2_from_json(document);
    if (!v2) {
        log::warn(log_target, "Failed to parse settings V2 at {}: {}", path.string(), v2.error());
        return {};
    }
    if (auto valid = UserSettings::validate_v2(*v2); !valid) {
        log::warn(log_target, "Invalid settings V2 at {}: {}", path.string(), valid.error());
        return {};
    }
    log::debug(log_target, "Loaded settings V2 from {}", path.string());
    auto settings = UserSettings::from_v2(*v2);
    // Comes before the paste-mode save below, so that one save carries both migrated values.
    fold_retired_formatting_switch(settings, formatting_switch);
    if (auto_paste) {
        // A paste mode already in the document wins over the retired switch.
        if (!settings.paste_mode)
            settings.paste_mode = auto_paste;
        if (write) {
            if (auto saved = settings.save_unlocked(); !saved)
                log::warn(log_target, "Failed to persist migrated paste_mode: {}", saved.error());
            else
                log::info(log_target, "Migrated auto_paste_enabled to paste_mode paste_mode={}", as_str(*settings.paste_mode));
        }
    } else if (write && formatting_switch) {
        // Needed only when there was no retired paste switch, because that branch has already
        // saved the folded level. A failed save is just logged: the caller still gets the migrated
        // values, and the retired key stays in the file for a later load.
        if (auto saved = settings.save_unlocked(); !saved)
            log::warn(log_target, "Failed to persist migrated formatting level: {}", saved.error());
        else
            log::info(log_target, "Migrated formatting enabled switch to formatting level level={}",
                settings.formatting_level.value_or("unset"));
    }
    // Runs after the saves above, so they do not include what the hook changes in `settings`;
    // `write` tells the hook whether this is a writing load.
    run_llm_lane_migration(document, settings, write);
    return settings;
}

UserSettings load_flat(fs::path const& path, std::string const& text, Json const& document,
    std::optional<PasteMode> auto_paste, std::optional<bool> formatting_switch, bool write)
{
    // Reads from the file's text, not from `document`, which has already been through the
    // analysis.
    auto flat = UserSettings::from_flat_json_text(text);
    if (!flat) {
        log::debug(log_target, "Failed to parse {}: {}, using defaults", path.string(), flat.error());
        return {};
    }
    auto backup = path.parent_path() / settings_v1_backup_name;
    if (write) {
        // The flat text has to be copied before save_unlocked below replaces the file with the
        // nested form.
        if (auto written = write_json_atomic(backup, text); !written)
            log::warn(log_target, "Failed to write V1 backup {}: {}", backup.string(), written.error());
    }
    auto settings = normalized(*flat);
    if (auto_paste && !settings.paste_mode)
        settings.paste_mode = auto_paste;
    fold_retired_formatting_switch(settings, formatting_switch);
    // Here the hook runs before the save, so its changes go into the first nested document.
    run_llm_lane_migration(document, settings, write);
    if (write) {
        if (auto saved = settings.save_unlocked(); !saved)
            log::warn(log_target, "Failed hard-migrating settings V1 -> V2: {}", saved.error());
        else
            log::info(log_target, "Migrated settings V1 to V2 and wrote backup {}", backup.string());
    }
    return settings;
}

UserSettings load_document(bool write)
{
    auto path = settings_path();
    // Repair comes before the read, so the text below is already the repaired one.
    if (write)
        repair_settings(path);

    auto text = read_settings_text(path);
    if (!text) {
        log::debug(log_target, "Settings document unavailable at {} ({})", path.string(), text.error());
        UserSettings settings;
        // A file that exists but cannot be read is recorded as a refusal and gives defaults. It is
        // kept apart from a missing file, which may go on to the import.
        if (!text.error().is_not_found()) {
            record_projection_refusal(path.string());
            return settings;
        }
        // A writing load has already had its try at the import in load_unlocked or load_for_edit,
        // so with no file it only lets the hook work on the defaults.
        if (write) {
            auto hooks = settings_migration_hooks();
            if (hooks.migrate_stt_lanes_once)
                hooks.migrate_stt_lanes_once(settings);
            return settings;
        }
        // A projection shows what the first import would give, without saving it.
        auto candidate = first_env_import_candidate();
        if (!candidate)
            log::warn(log_target, "Initial settings projection unavailable: {}", candidate.error());
        else if (*candidate)
            return normalized(**candidate);
        return settings;
    }

    // No seed is passed this time: only repair_settings applies the operator pack.
    auto admitted = analyze_settings(std::string_view(*text), std::nullopt);
    // When the analysis had to replace broken JSON with a new document, its result is turned into
    // an error here. Otherwise a projection would present made-up content as if it had been read
    // from the file.
    if (admitted && admitted->file_recreated())
        admitted = err(ErrorKind::corrupt, "invalid JSON requires admitted writer repair; source left untouched");
    if (!admitted) {
        record_projection_refusal(path.string());
        log::debug(log_target, "Failed to parse {}: {}, using defaults", path.string(), admitted.error());
        return {};
    }
    auto const& document = admitted->document;
    auto auto_paste = retired_auto_paste(document);
    auto formatting_switch = retired_formatting_switch(document);
    if (document.is_object() && document.contains("schema_version"))
        return load_nested(path, document, auto_paste, formatting_switch, write);
    return load_flat(path, *text, document, auto_paste, formatting_switch, write);
}

// Accounts that do not belong to a custom provider are always wanted. A custom one is wanted only
// while a provider with that account is still in the list, so removing the provider also drops its
// pending work in save.
bool account_still_wanted(UserSettings const& settings, std::string const& account)
{
    if (!llm::is_custom_key_account(account))
        return true;
    return std::ranges::any_of(settings.llm_custom_providers,
        [&](llm::CustomProvider const& provider) { return provider.key_account() == account; });
}

} // namespace

void install_settings_migration_hooks(SettingsMigrationHooks hooks)
{
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hooks = std::move(hooks);
}

// Returns a copy made under the lock, so callers can run hooks while another thread installs new
// ones.
SettingsMigrationHooks settings_migration_hooks()
{
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    return slot.hooks;
}

std::span<std::string_view const> promoted_keys() { return promoted; }

bool is_promoted_key(std::string_view key) { return std::ranges::find(promoted, key) != promoted.end(); }

UserSettings UserSettings::load()
{
    auto guard = begin_app_data_io();
    if (!guard) {
        log::warn(log_target, "Settings load skipped while app-data reset owns the process reason={}", guard.error().display());
        return {};
    }
    // Taken after the gate, as in load_for_edit and save; keep that order in new code. Both are
    // held until the function returns.
    auto lock = settings_io_lock();
    return load_unlocked();
}

UserSettings UserSettings::load_unlocked()
{
    auto path = settings_path();
    auto present = path_present(path);
    // Only a definite absence starts the import. If the check itself failed, load_document meets
    // the problem and reports it.
    if (present && !*present) {
        auto candidate = first_env_import_candidate();
        if (!candidate) {
            log::warn(log_target, "Initial settings import unavailable: {}", candidate.error());
        } else if (*candidate) {
            // After a successful save the code falls through and reads the new file like any
            // other. If the save fails, the imported values are still returned for this run,
            // though the file does not hold them.
            if (auto saved = (*candidate)->save_unlocked(); !saved) {
                log::warn(log_target, "Initial settings import remains uncommitted: {}", saved.error());
                return normalized(**candidate);
            }
        }
    }
    return load_document(true);
}

// Stricter than load: a closed gate, an unreadable document or a failed import comes back as an
// error. Were defaults returned instead, a following save could put them in place of the user's
// settings.
Result<UserSettings> UserSettings::load_for_edit()
{
    auto guard = TRY(enter_app_data_io());
    auto lock = settings_io_lock();
    auto persisted = TRY(read_persisted_settings());
    if (!persisted) {
        auto candidate = TRY(first_env_import_candidate());
        if (candidate)
            TRY(candidate->save_unlocked());
    }
    return load_document(true);
}

// Takes the gate but not the settings lock, and passes false so that load_document does no repair,
// backup or migration save.
UserSettings UserSettings::load_projection()
{
    auto guard = begin_app_data_io();
    if (!guard) {
        log::warn(log_target, "Settings projection unavailable during app-data reset reason={}", guard.error().display());
        return {};
    }
    return load_document(false);
}

Result<std::optional<UserSettings>> UserSettings::read_persisted_settings()
{
    auto path = settings_path();
    auto text = read_settings_text(path);
    if (!text) {
        // A missing file is an empty optional and not an error, so callers can tell "nothing saved
        // yet" from "cannot be read".
        if (text.error().is_not_found())
            return std::optional<UserSettings>();
        return err(std::move(text.error()));
    }
    DuplicateKeys duplicates;
    auto document = TRY(parse_json(*text, &duplicates));
    auto auto_paste = retired_auto_paste(document);
    UserSettings settings;
    if (document.is_object() && document.contains("schema_version")) {
        auto v2 = TRY(settings_v2_from_json(document));
        TRY(validate_v2(v2));
        settings = from_v2(v2);
    } else {
        // The flat reader gets the repeated keys found by the parse, because `document` alone
        // holds just the last occurrence of each.
        settings = TRY(user_settings_from_flat_json(document, &duplicates));
    }
    if (auto_paste && !settings.paste_mode)
        settings.paste_mode = auto_paste;
    return std::optional<UserSettings>(std::move(settings));
}

Result<void> UserSettings::save() const
{
    auto guard = TRY(enter_app_data_io());
    auto lock = settings_io_lock();
    auto copy = *this;
    // An unreadable or invalid file makes the save fail here instead of being overwritten.
    auto persisted = TRY(read_persisted_settings());
    if (persisted) {
        // The pending lists on disk replace the caller's, which may be out of date. If the caller
        // still holds two imports but the file lists one, one is saved, so finished work does not
        // come back. With no file yet, the caller's own lists are kept.
        copy.pending_env_key_imports.clear();
        for (auto const& import : persisted->pending_env_key_imports)
            if (account_still_wanted(copy, import.target))
                copy.pending_env_key_imports.push_back(import);
        copy.pending_key_moves.clear();
        for (auto const& move : persisted->pending_key_moves)
            if (account_still_wanted(copy, move.to))
                copy.pending_key_moves.push_back(move);
    }
    return copy.save_unlocked();
}

Result<void> UserSettings::save_unlocked() const
{
    auto path = settings_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return err(Error::from_errno(fmt::format("create settings directory {}", path.parent_path().string()), ec.value()));
    // The level is a plain text field, so it is parsed again here to keep an unknown name from
    // being saved; the parsed value itself is not used.
    if (formatting_level)
        TRY(formatting_policy::parse(*formatting_level));
    auto document = to_v2();
    TRY(validate_v2(document));
    auto text = settings_v2_to_json_text(document);
    // Compares the exact text, so a file with the same values in another layout is still
    // rewritten. If the current file cannot be read, the save simply goes ahead.
    if (auto current = read_settings_text(path); current && *current == text) {
        log::debug(log_target, "Settings unchanged; skipping save to {}", path.string());
        return {};
    }
    TRY(write_json_atomic(path, text));
    log::info(log_target, "Saved settings to {}", path.string());
    return {};
}

Result<void> UserSettings::save_if_changed(UserSettings const& updated, UserSettings const& previous, std::string_view op,
    std::string_view arg)
{
    // Skips the gate, the lock and the disk when nothing changed, and counts as success.
    if (updated == previous) {
        log::debug(log_target, "{}({}) ignored; value unchanged", op, arg);
        return {};
    }
    auto saved = updated.save();
    // Logged here as well as returned, so callers such as set_string may ignore the result.
    if (!saved)
        log::warn(log_target, "Failed to save after {}({}): {}", op, arg, saved.error());
    return saved;
}

} // namespace palavo::config
