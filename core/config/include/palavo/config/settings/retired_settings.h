// Settings that older versions wrote and the current layout no longer has, and
// the removal of agent-owned settings that an agent-data reset performs.
//
// The load path reads the retired auto-paste and formatting switches from the
// parsed document (see src/retired_settings_json.h) and folds them in here.
#pragma once

#include <optional>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::config {

// The retired on/off formatting switch: false turns formatting off, replacing
// whatever level the record held; true or absent changes nothing.
void fold_retired_formatting_switch(UserSettings& settings, std::optional<bool> switch_state);

// Removes the agent-owned keys (assistive lane, OAuth client ids, workspace
// roots, agent permissions and capabilities, agent send options) from
// settings.json, under the app-data gate and the settings I/O lock. A missing
// file is success; a file that does not parse or validate, before or after the
// edit, is returned as an error and never rewritten; nothing is written when no
// key was present.
Result<void> remove_agent_owned_state();

} // namespace palavo::config
