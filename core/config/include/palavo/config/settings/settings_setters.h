// Settings written by key. Outside writers address a setting by the upper-case
// key that is also its environment variable (`HOLD_START_DELAY_MS`,
// `PASTE_MODE`); these functions parse, normalise and validate the text and
// store it in the matching field of a record. Persisting the record is the
// caller's business, except for `set_string`.
//
//   auto applied = TRY(assign_wire(settings, "PASTE_MODE", "comfort", WriteMode::Strict));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::config {

// Strict: a hard rejection is an error and a soft one is silently not applied.
// Lenient: every rejection is logged as a warning and not applied.
enum class WriteMode : bool { Lenient, Strict };

// Any key: booleans ("1", "true", "yes", "on" are true; anything else false),
// integers, floats, then text keys. Returns whether the value was applied; a
// number that does not parse is not applied, never an error.
Result<bool> assign_wire(UserSettings& settings, std::string_view key, std::string_view value, WriteMode mode);

// Whether `key` is one of the setter's keys; if so the field is set.
bool store_bool(UserSettings& settings, std::string_view key, bool flag);
bool store_u64(UserSettings& settings, std::string_view key, std::uint64_t value);
bool store_f32(UserSettings& settings, std::string_view key, float value);

// Every text key, with parsing, normalisation and rejection messages
// ("Rejected ... write: ..."). A rejected write never changes the record.
Result<bool> stage_string(UserSettings& settings, std::string_view key, std::string_view value, WriteMode mode);

// `stage_string` in lenient mode on the record, then a save when it changed.
// Rejections and failed saves are logged.
void set_string(UserSettings& settings, std::string_view key, std::string_view value);

// Splits at ':' and normalises.
std::vector<std::string> parse_agent_workspace_roots(std::string_view text);
// Each item trimmed; empty items dropped; order and duplicates kept.
std::vector<std::string> normalize_agent_workspace_roots(std::span<std::string const> items);
std::vector<std::string> normalize_agent_workspace_roots(std::span<std::string_view const> items);

} // namespace palavo::config
