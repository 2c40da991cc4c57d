// Turning an older installation into the current form. Old versions kept every
// setting and secret as lines of the .env overlay and described the
// language-model and speech connections with keys that no longer exist. These
// steps build the settings from .env on the first launch without
// settings.json, move .env secrets into the credential bundle, fold the retired
// single LLM endpoint into the two lanes and split the retired single speech
// endpoint into its file and live lanes. Each step fills only what is unset
// and records what is still pending, so it can run at every load.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/llm/provider_registry.h>

namespace palavo::config {

class KeychainBundleService;

// The retired language-model keys.
struct SpeechV2Legacy {
    std::optional<std::string> llm_endpoint;            // LLM_ENDPOINT
    std::optional<std::string> llm_model;               // LLM_MODEL
    std::optional<std::string> llm_formatting_endpoint; // LLM_FORMATTING_ENDPOINT
    std::optional<std::string> llm_formatting_model;    // LLM_FORMATTING_MODEL
    std::optional<std::string> llm_assistive_endpoint;  // LLM_ASSISTIVE_ENDPOINT
    std::optional<std::string> llm_assistive_model;     // LLM_ASSISTIVE_MODEL
    std::optional<std::string> llm_assistive_provider;  // LLM_ASSISTIVE_PROVIDER

    // Any of the endpoints or the general model is present.
    bool needs_migration() const;
    // The values as the .env file holds them.
    static SpeechV2Legacy from_env(EnvMap const& env);
    // From a settings document (JSON text): each field from its nested
    // pointer, else its flat one; a string, trimmed, absent when empty. Text
    // that is not JSON gives no fields.
    static SpeechV2Legacy from_json(std::string_view document);
    bool operator==(SpeechV2Legacy const&) const = default;
};

// The retired single speech endpoint and the two lane endpoints.
struct SttImportFields {
    std::optional<std::string> retired;
    std::optional<std::string> file;
    std::optional<std::string> live;

    static SttImportFields from_endpoint(std::string_view endpoint);
    // retired: "/speech/engine/cloud_transcription_endpoint", else "/stt_endpoint";
    // file and live: "/speech/engine/{file,live}_transcription_endpoint".
    static SttImportFields from_json(std::string_view document);
    bool operator==(SttImportFields const&) const = default;
};

// One lane filled from the retired endpoint.
struct SttMigrationStep {
    std::string endpoint;
    std::string retired_key; // "STT_ENDPOINT"
    std::string lane_key;    // "STT_FILE_ENDPOINT" or "STT_LIVE_ENDPOINT"
    bool operator==(SttMigrationStep const&) const = default;
};

struct SttLaneMigration {
    std::vector<SttMigrationStep> steps;
    std::vector<std::string> accounts;
};

// Runs at every keychain-populating load. On the first launch without
// settings.json it saves the settings `prepare_env_import` builds from .env;
// when that save fails the imported settings are returned for this launch only.
// Then, with `import_credentials`, it moves each pending .env secret into the
// credential bundle, one entry at a time, and takes the secret's line out of
// .env once no pending entry still reads it (a stale copy there would override
// the key the user sets later). An entry that cannot finish stays pending for
// the next load. Never fails.
std::optional<UserSettings> migrate_if_needed(std::optional<EnvMap> const& env, bool import_credentials);
std::optional<UserSettings> migrate_if_needed(std::optional<EnvMap> const& env, bool import_credentials, KeychainBundleService& keychain);

// Carries AGENT_WORKSPACE_ROOTS over when settings.json has no roots yet.
void migrate_agent_workspace_roots_if_needed(std::optional<EnvMap> const& env);

// Fills unset speech lanes from the retired endpoint fields of settings.json
// and saves when it did (the caller holds the settings I/O lock).
void migrate_stt_lanes_once(UserSettings& settings);

// The map's value for the key, copied.
std::optional<std::string> migrated_value(std::optional<EnvMap> const& env, std::string_view key);

// The settings the .env values describe, with their pending credential imports
// (never a secret); none without a .env or with an empty one.
std::optional<UserSettings> prepare_env_import(std::optional<EnvMap> const& env);

// Sets both lanes' providers and models from the retired keys (creating a
// custom provider for an unknown https host) and returns the key moves
// (formatting, assistive, general) that follow from it.
std::vector<KeyMove> migrate_legacy_llm_lanes(SpeechV2Legacy const& legacy, UserSettings& settings);
llm::ProviderRef resolve_legacy_endpoint(llm::ProviderKind default_kind, std::optional<std::string_view> endpoint, UserSettings& settings);
std::string key_account_for(llm::ProviderRef const& provider, UserSettings const& settings);

// Fills unset speech lanes from the retired endpoint.
SttLaneMigration migrate_stt_lanes(SttImportFields const& fields, UserSettings& settings);
// (file endpoint, live endpoint) of the retired single endpoint; the first call
// of the process warns that the key is retired.
std::pair<std::optional<std::string>, std::optional<std::string>> split_retired_stt_endpoint(std::string_view endpoint);

} // namespace palavo::config
