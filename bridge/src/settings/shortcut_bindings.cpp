/*
 * Reads, checks and edits the gesture assigned to each work mode, with the user settings as the
 * only store. The two writers follow one order: load for editing, save, then
 * reload_hotkey_runtime, so an error on the way leaves the running detector as it was.
 * validate_bindings works on a scratch settings object and touches neither the store nor the
 * detector. The two tables below fix which modes and gestures are offered and in what order.
 */
#include "settings/shortcut_bindings.h"

#include <array>

#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/os/shortcut_conflicts.h>

#include "config/palavo_config.h"

namespace palavo::bridge {

namespace {

// The views point at string literals, so rows can be constexpr; get_mode_bindings copies them into
// owned strings.
struct ModeText {
    PlWorkMode mode;
    std::string_view label;
    std::string_view description;
};

constexpr std::array<ModeText, 3> mode_texts { {
    { PlWorkMode::Dictation, "Dictation", "Transcribes your voice and pastes the text." },
    { PlWorkMode::Formatting, "Formatting", "Records dictation, then formats it before pasting." },
    { PlWorkMode::Assistive, "Assistive", "Sends your voice to the agent instead of pasting." },
} };

// Both option lists are drawn from this array, so a gesture left out here is never offered, and
// the order here is the order returned.
constexpr std::array<PlShortcutBinding, 9> all_bindings { PlShortcutBinding::Disabled, PlShortcutBinding::HoldFn,
    PlShortcutBinding::HoldCtrl, PlShortcutBinding::HoldCtrlAlt, PlShortcutBinding::HoldCtrlShift, PlShortcutBinding::HoldCtrlCmd,
    PlShortcutBinding::DoubleCtrl, PlShortcutBinding::DoubleLeftOption, PlShortcutBinding::DoubleRightOption };

PlBindingOption option_of(PlShortcutBinding binding) { return { binding, std::string(config::label(binding)) }; }

} // namespace

std::vector<PlModeBinding> get_mode_bindings()
{
    // Loaded once before the loop, so all three rows describe the same state of the settings.
    auto const settings = config::UserSettings::load();
    std::vector<PlModeBinding> out;
    out.reserve(mode_texts.size());
    for (auto const& text : mode_texts) {
        auto binding = config::mode_binding_for(settings, text.mode);
        out.push_back({ text.mode, std::string(text.label), std::string(text.description), binding,
            std::string(config::label(binding)) });
    }
    return out;
}

PlResult<void> set_mode_binding(PlWorkMode mode, PlShortcutBinding binding)
{
    // A returned message means the gesture cannot work for this mode, and it becomes the error
    // text.
    if (auto refused = os::unreachable_binding_message(mode, binding))
        return std::unexpected(PlError::config(std::move(*refused)));
    auto settings = config::UserSettings::load_for_edit();
    if (!settings)
        return std::unexpected(PlError::config(settings.error().to_string()));
    if (auto saved = config::set_mode_binding(*settings, mode, binding); !saved)
        return std::unexpected(PlError::config(saved.error().to_string()));
    reload_hotkey_runtime();
    return {};
}

std::vector<PlHotkeyConflict> validate_bindings(std::vector<PlModeBinding> const& candidate)
{
    // Starts from default settings, not the stored ones, so the checks see the candidate's
    // bindings and nothing the user saved earlier.
    config::UserSettings settings;
    std::vector<config::ModeBinding> bindings;
    bindings.reserve(candidate.size());
    for (auto const& entry : candidate)
        bindings.push_back({ entry.mode, entry.binding });
    // An empty candidate still sets the field to an empty list, which differs from the unset state
    // that reset_bindings_to_defaults leaves.
    settings.mode_bindings = std::move(bindings);

    std::vector<PlHotkeyConflict> out;
    for (auto const& conflict : os::detect_hotkey_conflicts(settings))
        out.push_back({ std::string(os::label(conflict.gesture)), conflict.message, true });
    // At most one such entry is added, after the conflicts.
    if (auto note = os::fn_tap_intercept_note(settings))
        out.push_back({ std::string(os::label(os::HotkeyGesture::HoldFn)), std::move(*note), false });
    return out;
}

std::vector<PlBindingOption> available_bindings()
{
    std::vector<PlBindingOption> out;
    out.reserve(all_bindings.size());
    for (auto binding : all_bindings)
        out.push_back(option_of(binding));
    return out;
}

PlResult<void> reset_bindings_to_defaults()
{
    auto settings = config::UserSettings::load_for_edit();
    if (!settings)
        return std::unexpected(PlError::config(settings.error().to_string()));
    // Clears the field instead of writing the default gestures out, so the saved settings hold no
    // bindings of their own.
    settings->mode_bindings.reset();
    if (auto saved = settings->save(); !saved)
        return std::unexpected(PlError::config(saved.error().to_string()));
    reload_hotkey_runtime();
    return {};
}

std::vector<PlBindingOption> available_bindings_for_mode(PlWorkMode mode)
{
    std::vector<PlBindingOption> out;
    // Reachable gestures keep their order from all_bindings, so a mode's list is a subsequence of
    // the full one.
    for (auto binding : all_bindings)
        if (config::mode_binding_reachable(mode, binding))
            out.push_back(option_of(binding));
    return out;
}

} // namespace palavo::bridge
