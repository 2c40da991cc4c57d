// The JSON form of the captured prompts, for the records that embed it.
// Private to palavo_config.
#pragma once

#include <palavo/config/prompts/prompts.h>

#include "settings/settings_json.h"

namespace palavo::config {

OrderedJson to_json(CapturedPrompt const& prompt);
OrderedJson to_json(CapturedRuntimePrompts const& prompts);

} // namespace palavo::config
