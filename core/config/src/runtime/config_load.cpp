// Loading the runtime configuration: the .env overlay, settings.json, the
// process environment and the credential cache, with the one-time seeding of
// the process environment at the first load of a process.
#include <palavo/config/runtime/config.h>

#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/environment/env_import.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/environment/env_registry.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/config/settings/settings_setters.h>
#include <palavo/config/settings/settings_store.h>

#include "runtime/config_env.h"

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/panic.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

namespace palavo::config {

namespace {

constexpr std::string_view log_target = "palavo::config";

// Guards seeded_set. As a function-local static it is built on first use, so it is ready even for
// a caller that runs during static initialisation.
std::mutex& seeded_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Holds names only, not values. The transparent comparator lets contains take a string_view
// without building a string.
std::set<std::string, std::less<>>& seeded_set()
{
    static std::set<std::string, std::less<>> names;
    return names;
}

// Goes from false to true once, at the end of the first completed capture, and is not reset. From
// then on the process environment is no longer written here, and seeded names are hidden from
// config_runtime_env_var.
std::atomic<bool> g_bootstrapped { false };

// Serialises the seeding part of a capture. It is taken before seeded_mutex, which the seeding
// helpers lock briefly inside it.
std::mutex& bootstrap_mutex()
{
    static std::mutex mutex;
    return mutex;
}

bool seeded(std::string_view name)
{
    std::lock_guard lock(seeded_mutex());
    return seeded_set().contains(name);
}

std::optional<std::string> process_env(std::string_view name) { return env_utf8(name); }

// Values that are credentials never enter the process environment (a child
// process would inherit them); the credential store and its in-process overlay
// serve them instead.
bool is_secret_variable(std::string_view name)
{
    if (is_known_account(name) || name == legacy_stt_key_account)
        return true;
    // A registry row counts as secret through either its flag or its type, so one of the two is
    // enough to keep the value out of the environment.
    auto const* spec = find_env_var(name);
    return spec && (spec->secret || spec->type == EnvVarType::Secret);
}

// Promoted keys belong to settings.json; these three are still seeded from .env.
bool seeded_despite_promotion(std::string_view key)
{
    return key == "PALAVO_SILERO_FUSION" || key == "PALAVO_FORMAT_ON_DEVICE" || key == "PALAVO_APPLE_DICTATION_TRANSCRIBER";
}

std::string decimal(float value)
{
    // The default fmt form is the shortest text that reads back as the same float: 0.1f gives
    // "0.1", where std::to_string would give "0.100000".
    auto text = fmt::format("{}", value);
    return text;
}

// Secret rows never enter the process environment; the credential overlay
// serves them to config_runtime_env_var instead.
void serve_env_file_secrets(std::optional<EnvMap> const& file)
{
    std::map<std::string, std::string> secrets;
    if (file)
        for (auto const& [key, value] : *file)
            if (is_secret_variable(key))
                secrets.emplace(key, value);
    // Called on each capture, with an empty map when no .env was parsed.
    overlay_env_file_secrets(secrets);
}

// Copies the eligible .env rows into the process environment. After the first load the rows are
// still walked, but config_init_set_env then writes nothing.
void seed_from_env_file(EnvMap const& file)
{
    for (auto const& [key, value] : file) {
        // A promoted key is skipped so that a stale .env row cannot override settings.json through
        // the environment.
        if (is_promoted_key(key) && !seeded_despite_promotion(key))
            continue;
        if (is_secret_variable(key))
            continue;
        // A variable the process was started with wins over the file, even when it is set to an
        // empty string, because getenv returns null only for an unset name.
        if (std::getenv(key.c_str()))
            continue;
        Config::config_init_set_env(key, value);
    }
}

void seed_from_settings(UserSettings const& s)
{
    auto absent = [](std::string_view name) { return !Config::config_runtime_env_var(name).has_value(); };
    auto flag = [&](std::string_view name, std::optional<bool> const& value) {
        if (value && absent(name))
            Config::safe_set_env(name, *value ? "1" : "0");
    };
    auto text = [&](std::string_view name, std::optional<std::string> const& value) {
        if (value && absent(name))
            Config::safe_set_env(name, *value);
    };
    auto integer = [&](std::string_view name, std::optional<std::uint64_t> const& value) {
        if (value && absent(name))
            Config::safe_set_env(name, std::to_string(*value));
    };
    auto number = [&](std::string_view name, std::optional<float> const& value) {
        if (value && absent(name))
            Config::safe_set_env(name, decimal(*value));
    };
    flag("TRANSCRIPTION_OVERLAY_ENABLED", s.transcription_overlay_enabled);
    flag("USE_LOCAL_STT", s.use_local_stt);
    flag("ORVIK_DAEMON_AUTOSTART", s.orvik_daemon_autostart);
    flag("PALAVO_STT_INITIAL_PROMPT_ENABLED", s.stt_initial_prompt_enabled);
    text("PALAVO_ORVIK_DONOR", s.orvik_donor);
    text("WHISPER_MODEL", s.whisper_model);
    integer("PALAVO_BUFFER_DELAY_MS", s.buffer_delay_ms);
    integer("PALAVO_EMIT_WORDS_MAX", s.emit_words_max);
    integer("BACKEND_MAX_UPLOAD_MB", s.backend_max_upload_mb);
    number("PALAVO_TYPING_CPS", s.typing_cps);
    number("PALAVO_BUFFERED_INTERIM_SEC", s.buffered_interim_sec);
    // Joins the roots with colons and drops empty ones: "/a", "", "/b" becomes "/a:/b". If nothing
    // remains the variable stays unset.
    if (s.agent_workspace_roots && absent("AGENT_WORKSPACE_ROOTS")) {
        std::string joined;
        for (auto const& root : *s.agent_workspace_roots) {
            if (root.empty())
                continue;
            if (!joined.empty())
                joined += ":";
            joined += root;
        }
        if (!joined.empty())
            Config::safe_set_env("AGENT_WORKSPACE_ROOTS", joined);
    }
}

// The six keys read from the .env file itself, over the settings values.
void apply_env_file_keys(Config& c, EnvMap const& file)
{
    // A key present with an empty value is returned as an empty string, which is distinct from a
    // missing key.
    auto find = [&](char const* key) -> std::optional<std::string> {
        auto it = file.find(key);
        return it == file.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    if (auto value = find("AGENT_AUTO_SEND"))
        c.agent_auto_send = env_truthy(*value);
    if (auto value = find("HOLD_INDICATOR"))
        c.hold_indicator = env_truthy(*value);
    // A size that does not parse as a whole number leaves the value from the settings in place.
    if (auto value = find("HOLD_BADGE_SIZE"))
        if (auto size = parse_env_u32(*value))
            c.hold_badge_size = *size;
    // The retired key goes first so that the two specific keys below overwrite whatever it filled
    // in. A half that the split leaves empty does not touch its field.
    if (auto value = find("STT_ENDPOINT")) {
        auto [file_endpoint, live_endpoint] = split_retired_stt_endpoint(*value);
        if (file_endpoint)
            c.stt_file_endpoint = std::move(file_endpoint);
        if (live_endpoint)
            c.stt_live_endpoint = std::move(live_endpoint);
    }
    if (auto value = find("STT_FILE_ENDPOINT"))
        c.stt_file_endpoint = *value;
    if (auto value = find("STT_LIVE_ENDPOINT"))
        c.stt_live_endpoint = *value;
}

// The directly supplied key wins over the cached bundle. A blank value counts as missing, so it
// falls through to the next source, and the result is trimmed.
std::optional<std::string> legacy_stt_api_key()
{
    if (auto direct = credential_env_value(legacy_stt_key_account); direct && !is_blank(*direct))
        return std::string(trim(*direct));
    if (auto cached = cached_bundle_secret(legacy_stt_key_account); cached && !is_blank(*cached))
        return std::string(trim(*cached));
    return std::nullopt;
}

void apply_pending_key_moves(UserSettings& settings)
{
    if (settings.pending_key_moves.empty())
        return;
    // The lambda gives TRY a place to return to and keeps the settings lock across both the key
    // moves and the save. The list is cleared on a copy, so after a failure the caller's settings
    // still carry the pending moves and a later load tries them again, including moves already
    // applied when only the save failed.
    Result<std::size_t> applied = [&]() -> Result<std::size_t> {
        auto lock = settings_io_lock();
        auto changes = TRY(apply_key_moves(settings.pending_key_moves));
        auto cleared = settings;
        cleared.pending_key_moves.clear();
        TRY(cleared.save_unlocked());
        return changes;
    }();
    if (!applied) {
        log::warn(log_target, "Legacy LLM key relocation remains pending: {}", applied.error().to_string());
        return;
    }
    log::info(log_target, "Applied legacy LLM key relocation ({} bundle changes)", *applied);
    // Reloaded after the lambda has ended and released its lock, so that the caller continues with
    // the settings as saved.
    settings = UserSettings::load();
}

} // namespace

std::optional<std::string> Config::config_runtime_env_var(std::string_view name)
{
    if (is_known_account(name))
        return cached_runtime_key(name);
    if (is_secret_variable(name))
        return credential_env_value(name);
    // Without this, a value seeded from a file would look like a user's override in later loads.
    // Say use_local_stt was true at the first load and seeded USE_LOCAL_STT=1; once the setting is
    // changed to false, the old "1" would still win.
    if (g_bootstrapped.load() && seeded(name))
        return std::nullopt;
    return process_env(name);
}

bool Config::can_seed_process_env() { return !g_bootstrapped.load(); }

void Config::config_init_set_env(std::string_view name, std::string_view value)
{
    if (!can_seed_process_env())
        return;
    // setenv needs null-terminated text, which a string_view does not promise.
    std::string key(name);
    std::string text(value);
    if (::setenv(key.c_str(), text.c_str(), 1) != 0)
        return;
    // Recorded only after setenv succeeded, since a remembered name is hidden from lookups once
    // the first load is over.
    remember_seeded_env_key(name);
}

void Config::safe_set_env(std::string_view name, std::string_view value)
{
    // Accepts 1 to 4096 bytes; 4097 is ignored. The warning gives the length and not the value.
    if (value.empty() || value.size() > 4096) {
        log::warn(log_target, "Ignoring invalid setting {}: value length {}", name, value.size());
        return;
    }
    config_init_set_env(name, value);
}

std::vector<std::string> Config::seeded_env_keys()
{
    std::lock_guard lock(seeded_mutex());
    return { seeded_set().begin(), seeded_set().end() };
}

void Config::remember_seeded_env_key(std::string_view name)
{
    std::lock_guard lock(seeded_mutex());
    seeded_set().emplace(name);
}

// Builds the configuration in layers, each over the one before: settings, the .env keys, then the
// environment overrides. The first call that gets past the gate also seeds the process
// environment.
std::pair<Config, UserSettings> Config::capture_config_and_settings(bool populate_keychain)
{
    auto gate = begin_app_data_io();
    // A refused load returns defaults and leaves g_bootstrapped alone, so the next load can still
    // seed.
    if (!gate) {
        log::warn(log_target, "Config load skipped while app-data reset owns the process");
        return { Config(), UserSettings() };
    }

    auto env_file_path = env_path();
    if (path_present(env_file_path).value_or(false))
        inspect_env();
    // A .env that cannot be parsed leaves this empty, and the load goes on without that layer.
    std::optional<EnvMap> file;
    if (auto parsed = parse_env_file(env_file_path))
        file = std::move(*parsed);

    UserSettings settings;
    // Only this branch migrates, touches the credential store and applies pending key moves. The
    // other one reads a projection of the settings and does none of these.
    if (populate_keychain) {
        auto migrated = migrate_if_needed(file, true);
        if (!migrated)
            migrate_agent_workspace_roots_if_needed(file);
        populate_env_from_keychain(false);
        settings = migrated ? std::move(*migrated) : UserSettings::load();
        apply_pending_key_moves(settings);
    } else {
        settings = UserSettings::load_projection();
    }

    // Held from the first seeding step until the flag is stored. A second thread making its first
    // load waits here and then finds seeding closed.
    std::unique_lock bootstrap(bootstrap_mutex());
    bool seeding = can_seed_process_env();
    if (file)
        seed_from_env_file(*file);
    serve_env_file_secrets(file);
    if (populate_keychain)
        if (auto cached = read_bundle_cache())
            seed_bundle_env(cached, seeding);

    Config config;
    EnvLookup lookup = [](std::string_view name) { return config_runtime_env_var(name); };
    config.apply_settings(settings, lookup);
    // Runs before apply_env_overrides, so in the first load the overrides also see the values
    // seeded here.
    seed_from_settings(settings);
    // The lookup hides seeded names after the first load, so these keys are taken from the file
    // itself and keep working in later loads.
    if (file)
        apply_env_file_keys(config, *file);
    apply_env_overrides(config, lookup,
        RetiredSttSources { [](std::string_view value) { return split_retired_stt_endpoint(value); }, legacy_stt_api_key });
    config.sanitize();
    // Needs the final fn_tap_toggles_dictation, so it comes after every layer and after sanitize.
    config.resolve_channel_modifier(recording_keys(settings, config.fn_tap_toggles_dictation));
    // Stored while the lock is still held; otherwise another load could start seeding between the
    // unlock and the store.
    if (seeding)
        g_bootstrapped.store(true);
    bootstrap.unlock();
    // The launch receipt is complete once the first capture has inspected .env
    // and loaded settings.json.
    log_launch_once();
    return { std::move(config), std::move(settings) };
}

Config Config::load() { return capture_config_and_settings(true).first; }
// If this is the first load of the process it still ends the seeding phase, so a later load()
// passes seeding as false to seed_bundle_env.
Config Config::load_without_keychain() { return capture_config_and_settings(false).first; }
Config Config::load_with_keychain_population(bool populate_keychain) { return capture_config_and_settings(populate_keychain).first; }

std::optional<std::string> Config::audio_input_preference()
{
    std::optional<std::string> device = config_runtime_env_var("AUDIO_INPUT_DEVICE");
    // Settings are read only when the variable is absent. One that is set but blank still keeps
    // them from being consulted.
    if (!device)
        device = UserSettings::load().audio_input_device;
    return trimmed_non_empty(device);
}

RecordingKeys Config::recording_keys(UserSettings const& settings, bool fn_tap_toggles_dictation)
{
    return RecordingKeys::from_bindings(mode_binding_for(settings, WorkMode::Dictation),
        mode_binding_for(settings, WorkMode::Formatting), mode_binding_for(settings, WorkMode::Assistive),
        fn_tap_toggles_dictation);
}

// Tries settings, the .env file, then the process environment, and takes the first that yields at
// least one root. A source that is present but normalises to nothing does not end the search.
std::vector<std::string> Config::agent_workspace_roots_from_settings(UserSettings const& settings)
{
    if (settings.agent_workspace_roots) {
        auto roots = normalize_agent_workspace_roots(std::span<std::string const>(*settings.agent_workspace_roots));
        if (!roots.empty())
            return roots;
    }
    if (auto file = parse_env_file(env_path())) {
        if (auto it = file->find("AGENT_WORKSPACE_ROOTS"); it != file->end()) {
            auto roots = parse_agent_workspace_roots(it->second);
            if (!roots.empty())
                return roots;
        }
    }
    // Reads the process environment directly, because config_runtime_env_var would hide this name
    // once it has been seeded.
    if (auto value = process_env("AGENT_WORKSPACE_ROOTS")) {
        auto roots = parse_agent_workspace_roots(*value);
        if (!roots.empty())
            return roots;
    }
    // The tilde is returned unexpanded.
    return { "~/.palavo" };
}

std::vector<std::string> Config::effective_agent_workspace_roots()
{
    return agent_workspace_roots_from_settings(UserSettings::load());
}

std::vector<std::string> Config::effective_agent_workspace_roots_projection()
{
    return agent_workspace_roots_from_settings(UserSettings::load_projection());
}

} // namespace palavo::config
