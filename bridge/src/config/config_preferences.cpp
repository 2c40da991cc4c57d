// Prompts, onboarding markers and overlay preferences of `PalavoConfig`.
#include <array>

#include <palavo/base/log.h>
#include <palavo/base/utf8.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/prompts/prompts.h>
#include <palavo/config/runtime/config.h>
#include <palavo/os/notifications.h>

#include "config/palavo_config.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::config";

// Both directions use this list: the setter refuses any other number and the getter replaces any
// other stored number with the default. Zero is a listed choice, so it must not be treated as "not
// set".
constexpr std::array<std::uint32_t, 5> allowed_fold_seconds { 0, 5, 10, 30, 60 };
// Used when the settings cannot be loaded, hold no interval, or hold one outside the list. It has
// to be one of the allowed values itself, and the warning in the getter spells out the same 10 s,
// so change them together.
constexpr std::uint32_t default_fold_seconds = 10;

PlPromptSnapshot to_pl(config::PromptSnapshot const& snapshot)
{
    // The path goes through a lossy UTF-8 conversion, so a path with invalid bytes still crosses
    // as text but may no longer name the same file. A read error travels inside the snapshot
    // instead of failing the call.
    return PlPromptSnapshot { snapshot.content, utf8_lossy(snapshot.path.string()),
        std::string(config::sealed_name(snapshot.source)), snapshot.read_error };
}

// Prompt edits change what a lane sends: later lane reads must rebuild.
PlResult<void> after_prompt_edit(Result<void> outcome)
{
    // A failed write leaves the cached snapshot and the running controller as they were.
    if (!outcome)
        return std::unexpected(config_error(outcome.error()));
    // The cache is dropped before the controller is refreshed, so the refresh cannot pick up a
    // snapshot taken before the edit.
    invalidate_runtime_snapshot_cache();
    refresh_live_controller();
    return {};
}

// Load, edit, save for one preference. `edit` changes the settings in place and returns whether
// they need saving. True means the requested value is in force, written now or already there;
// false means the load or the save failed, and the cause goes only to the log under `failure_log`.
template<typename Edit>
bool edit_overlay_setting(std::string_view failure_log, Edit edit)
{
    auto settings = config::UserSettings::load_for_edit();
    if (!settings) {
        log::warn(log_target, "{} error={}", failure_log, settings.error());
        return false;
    }
    if (!edit(*settings))
        return true; // unchanged: nothing to write
    if (auto saved = settings->save(); !saved) {
        log::warn(log_target, "{} error={}", failure_log, saved.error());
        return false;
    }
    return true;
}

} // namespace

// Turns a level name into the prompt it uses. It fails in two ways: the text is not a known level,
// or the level is Off, which has no prompt to read or write.
PlResult<config::PromptKind> formatting_prompt_kind(std::string_view level)
{
    auto policy = config::formatting_policy::parse(level);
    if (!policy)
        return std::unexpected(config_error(policy.error()));
    switch (*policy) {
    case config::FormattingPolicy::Off:
        return std::unexpected(PlError::config("Off has no formatting prompt; choose correction, smart, or max"));
    case config::FormattingPolicy::Correction:
        return config::PromptKind::Correction;
    case config::FormattingPolicy::Smart:
        return config::PromptKind::Smart;
    case config::FormattingPolicy::Vez:
        return config::PromptKind::Max;
    }
    // Reached only if the policy holds a value outside the enumerators above; every listed case
    // has already returned.
    return config::PromptKind::Correction;
}

namespace {

// `use(kind)` for the prompt of formatting level `level`; a level without one
// is refused.
template<typename T, typename Use>
PlResult<T> with_level_prompt(std::string_view level, Use use)
{
    // The level is settled before `use` runs, so a refused level never reaches a read, a write or
    // a restore.
    auto kind = formatting_prompt_kind(level);
    if (!kind)
        return std::unexpected(kind.error());
    return use(*kind);
}

} // namespace

// --- prompts ---

std::string PalavoConfig::get_formatting_prompt() const { return config::prompt_snapshot(config::PromptKind::Correction).content; }
std::string PalavoConfig::get_assistive_prompt() const { return config::prompt_snapshot(config::PromptKind::Assistive).content; }
std::string PalavoConfig::default_formatting_prompt() const
{
    // Returns the built-in text, whatever the user has saved; the getters above read the current
    // prompt instead.
    return std::string(config::prompt_kind::default_content(config::PromptKind::Correction));
}
std::string PalavoConfig::default_assistive_prompt() const
{
    return std::string(config::prompt_kind::default_content(config::PromptKind::Assistive));
}
PlPromptSnapshot PalavoConfig::formatting_prompt_snapshot() const
{
    return to_pl(config::prompt_snapshot(config::PromptKind::Correction));
}
PlPromptSnapshot PalavoConfig::assistive_prompt_snapshot() const
{
    return to_pl(config::prompt_snapshot(config::PromptKind::Assistive));
}

PlResult<PlPromptSnapshot> PalavoConfig::formatting_prompt_snapshot_for_level(std::string const& level) const
{
    // The result type is written out because it appears only in the return type of the template
    // and cannot be deduced.
    return with_level_prompt<PlPromptSnapshot>(level, [](config::PromptKind kind) { return to_pl(config::prompt_snapshot(kind)); });
}

// The formatting calls without a level work on the Correction prompt, so this edits the same
// prompt as the per-level setter does for a level that parses to Correction.
PlResult<void> PalavoConfig::set_formatting_prompt(std::string const& content) const
{
    return after_prompt_edit(config::write_prompt(config::PromptKind::Correction, content, config::PromptWriteReason::SettingsSave));
}

PlResult<void> PalavoConfig::set_assistive_prompt(std::string const& content) const
{
    return after_prompt_edit(config::write_prompt(config::PromptKind::Assistive, content, config::PromptWriteReason::SettingsSave));
}

PlResult<void> PalavoConfig::set_formatting_prompt_for_level(std::string const& level, std::string const& content) const
{
    // `content` is captured by reference, which holds because the lambda runs before this method
    // returns. For a level that parses to Smart the Smart prompt is written; for Off the error
    // comes back and nothing is written.
    return with_level_prompt<void>(level, [&](config::PromptKind kind) {
        return after_prompt_edit(config::write_prompt(kind, content, config::PromptWriteReason::SettingsSave));
    });
}

PlResult<void> PalavoConfig::restore_formatting_prompt_to_default() const
{
    return after_prompt_edit(config::restore_prompt_to_default(config::PromptKind::Correction));
}

PlResult<void> PalavoConfig::restore_assistive_prompt_to_default() const
{
    return after_prompt_edit(config::restore_prompt_to_default(config::PromptKind::Assistive));
}

PlResult<void> PalavoConfig::restore_formatting_prompt_for_level_to_default(std::string const& level) const
{
    return with_level_prompt<void>(level, [](config::PromptKind kind) { return after_prompt_edit(config::restore_prompt_to_default(kind)); });
}

// The whole reset is one edit, so the cache is dropped and the controller refreshed once, after it
// succeeds.
PlResult<void> PalavoConfig::reset_prompts_to_defaults() const { return after_prompt_edit(config::reset_to_defaults()); }

// --- onboarding ---

std::optional<std::string> PalavoConfig::onboarding_mode() const { return config::UserSettings::load_projection().onboarding_mode; }

PlResult<void> PalavoConfig::set_onboarding_mode(std::string const& mode) const
{
    (void)config::Config::load();
    if (auto saved = config::save_to_env("ONBOARDING_MODE", mode); !saved)
        return std::unexpected(config_error(saved.error()));
    return {};
}

// Progress, the done mark and the decision to show onboarding are kept by the `os` module, not by
// the settings edits used below. The two saving calls return nothing, so the caller learns of no
// failure.
std::uint32_t PalavoConfig::onboarding_progress() const { return os::load_onboarding_progress(); }
void PalavoConfig::save_onboarding_progress(std::uint32_t step) const { os::save_onboarding_progress(step); }
void PalavoConfig::mark_onboarding_done() const { os::mark_onboarding_done(); }
bool PalavoConfig::should_show_onboarding() const { return os::should_show_onboarding(); }

// --- overlay preferences ---

std::uint32_t PalavoConfig::overlay_auto_fold_seconds() const
{
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot) {
        log::warn(log_target, "overlay auto-fold preference could not be loaded; folding after 10 s");
        return default_fold_seconds;
    }
    auto stored = snapshot->settings.overlay_auto_fold_seconds;
    // The test is on whether a value is stored, not on the value: a stored 0 is returned as 0,
    // while a stored 7 is not in the list and gives 10.
    if (stored && std::ranges::find(allowed_fold_seconds, *stored) != allowed_fold_seconds.end())
        return *stored;
    return default_fold_seconds;
}

bool PalavoConfig::set_overlay_auto_fold_seconds(std::uint32_t seconds) const
{
    // Refused before the settings are loaded, so false here comes without a log line, unlike a
    // failed load or save.
    if (std::ranges::find(allowed_fold_seconds, seconds) == allowed_fold_seconds.end())
        return false;
    return edit_overlay_setting("overlay auto-fold preference could not be saved", [&](config::UserSettings& settings) {
        // An empty optional equals no number. Choosing 10 when nothing is stored is therefore
        // written, although the getter already answered 10.
        if (settings.overlay_auto_fold_seconds == seconds)
            return false;
        settings.overlay_auto_fold_seconds = seconds;
        return true;
    });
}

bool PalavoConfig::overlay_expanded_by_default() const
{
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot) {
        log::warn(log_target, "overlay take-start preference could not be loaded; showing transcript");
        return true;
    }
    // Unset counts as expanded, the same answer as for settings that fail to load.
    return snapshot->settings.overlay_expanded_by_default.value_or(true);
}

bool PalavoConfig::set_overlay_expanded_by_default(bool enabled) const
{
    // Saved also when unchanged, unlike the fold interval and the pin.
    return edit_overlay_setting("overlay expansion preference could not be saved", [&](config::UserSettings& settings) {
        settings.overlay_expanded_by_default = enabled;
        return true;
    });
}

// Unlike the other two getters, this one hands a load failure to its caller instead of answering
// with a default. Only a loaded but unset preference reads as false.
Internal<bool> PalavoConfig::overlay_keep_visible_between_takes() const
{
    auto snapshot = config::load_runtime_snapshot_without_keychain();
    if (!snapshot)
        return std::unexpected(std::string("canonical runtime settings must load for overlay pin"));
    return snapshot->settings.overlay_keep_visible_between_takes.value_or(false);
}

bool PalavoConfig::set_overlay_keep_visible_between_takes(bool enabled) const
{
    return edit_overlay_setting("overlay pin preference could not be saved", [&](config::UserSettings& settings) {
        // Unset and false count as equal here, so turning the pin off when it was never set writes
        // nothing. The fold interval compares the raw optional instead.
        if (settings.overlay_keep_visible_between_takes.value_or(false) == enabled)
            return false;
        settings.overlay_keep_visible_between_takes = enabled;
        return true;
    });
}

} // namespace palavo::bridge
