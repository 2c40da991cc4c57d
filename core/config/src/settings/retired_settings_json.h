// Retired keys looked up in a parsed settings document before it is converted.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "settings/settings_json.h"

namespace palavo::config {

// "/interaction/auto_paste_enabled", only when that pointer is absent the
// top-level "auto_paste_enabled": true is safe, false is off; a non-boolean
// (at the nested pointer too, without falling back) or no value is none.
std::optional<PasteMode> retired_auto_paste(Json const& document);

// The boolean at "/speech/formatting/enabled", else the boolean top-level
// "ai_formatting_enabled", else none.
std::optional<bool> retired_formatting_switch(Json const& document);

// Walks `document` by the object keys of `path`; a missing step is false and
// changes nothing; at an object removes every listed key present and says
// whether any was; anything else fails with "settings path {} must be an
// object" (the dotted path, "<root>" when empty).
Result<bool> remove_json_keys_at(Json& document, std::span<std::string_view const> path, std::span<std::string_view const> keys);

} // namespace palavo::config
