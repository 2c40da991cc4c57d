// How the environment import plugs into the settings load path. Private to
// palavo_config.
#pragma once

#include "settings/settings_hooks.h"
#include "settings/settings_json.h"

#include <palavo/config/environment/env_import.h>

namespace palavo::config {

SpeechV2Legacy speech_legacy_from_json(Json const& document);
SttImportFields stt_import_fields_from_json(Json const& document);

// Folds the retired per-lane language-model fields of a settings document into
// the record: provider fields, custom providers and pending key moves. With
// `persist` (the load path holds the settings I/O lock) it also runs the
// speech-lane migration and saves; a failed save is logged. Never fails.
void migrate_retired_llm_lanes_once(Json const& document, UserSettings& settings, bool persist);

// The hooks the settings load path runs unless a test installs others.
SettingsMigrationHooks env_import_settings_hooks();

} // namespace palavo::config
