// The one reader and writer of settings.json. The load and save operations are
// associated functions of `UserSettings` (user_settings.h); here are the list
// of promoted keys and the lock they share.
//
//   auto guard = TRY(enter_app_data_io());
//   auto lock = settings_io_lock();
//   auto settings = UserSettings::load_unlocked();
//   settings.hold_start_delay_ms = 200;
//   TRY(settings.save_unlocked());
//
// Order: the app-data gate first, then the settings I/O lock, never the reverse.
#pragma once

#include <span>
#include <string_view>

#include <palavo/config/settings/settings_lock.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::config {

// The 71 environment-style keys whose values belong in settings.json rather
// than in the .env file.
std::span<std::string_view const> promoted_keys();
// Exact, case-sensitive membership.
bool is_promoted_key(std::string_view key);

// "settings.v1.bak.json" in the settings directory: the original text of a
// flat settings file, kept when it is migrated to the nested form.
inline constexpr std::string_view settings_v1_backup_name = "settings.v1.bak.json";

} // namespace palavo::config
