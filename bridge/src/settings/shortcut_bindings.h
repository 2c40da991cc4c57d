// The shortcut bindings of the three work modes as the Settings pane shows and
// edits them. The bodies of `PalavoHotkeys`'s binding methods: the exports
// call them after their handle check.
#pragma once

#include <vector>

#include "frame/types.h"
#include "settings/settings_records.h"

namespace palavo::bridge {

std::vector<PlModeBinding> get_mode_bindings();
// Refuses an unreachable gesture before anything is written; reloads the
// live detector only after the settings were saved.
PlResult<void> set_mode_binding(PlWorkMode mode, PlShortcutBinding binding);
std::vector<PlHotkeyConflict> validate_bindings(std::vector<PlModeBinding> const& candidate);
std::vector<PlBindingOption> available_bindings();
PlResult<void> reset_bindings_to_defaults();
std::vector<PlBindingOption> available_bindings_for_mode(PlWorkMode mode);

} // namespace palavo::bridge
