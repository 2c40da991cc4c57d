// Migrations that other parts of the configuration plug into the settings load
// path. Each hook is optional; an empty one does nothing. Installed once at
// start-up (before the first load) by the code that implements them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>

#include "settings/settings_json.h"

namespace palavo::config {

struct SettingsMigrationHooks {
    // Moves the retired per-lane language-model fields of `document` into the
    // record; saves (settings lock held) only when `persist`. Never fails.
    std::function<void(Json const& document, UserSettings& settings, bool persist)> migrate_retired_llm_lanes_once;
    // The once-only speech-recognition lane migration of a record whose
    // settings file does not exist yet (settings lock held).
    std::function<void(UserSettings& settings)> migrate_stt_lanes_once;
    // The record that a first import of these .env entries would produce.
    std::function<Result<std::optional<UserSettings>>(std::map<std::string, std::string> const& env)> prepare_env_import;
    // The (file, live) endpoints of the retired combined STT_ENDPOINT.
    std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(std::string_view endpoint)>
        split_retired_stt_endpoint;
};

void install_settings_migration_hooks(SettingsMigrationHooks hooks);
SettingsMigrationHooks settings_migration_hooks();

} // namespace palavo::config
