// Capturing the inputs of a runtime settings snapshot: one read of every source.
#include <palavo/config_snapshot/runtime_snapshot.h>

#include <palavo/calibration/calibration_file.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/base/utf8.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

namespace palavo::config {

namespace {

constexpr std::string_view log_target = "palavo::config::snapshot";

// Read through the runtime lookup.
constexpr std::string_view looked_up_names[] = {
    "PALAVO_LAYERED_TRANSCRIPTION",
    "FORMATTING_LEVEL",
    "STT_TAIL_PROVIDER",
    "PALAVO_AI_MAX_RETRIES",
    "PALAVO_AI_RETRY_DELAY_MS",
    "PALAVO_AI_ATTEMPT_TIMEOUT_MS",
    "PALAVO_AI_INTER_CHUNK_TIMEOUT_MS",
    "LLM_FORMATTING_PROVIDER",
    "LLM_FORMATTING_MODEL",
    "LLM_ASSISTIVE_PROVIDER",
    "LLM_ASSISTIVE_MODEL",
};
// Read from the process environment directly, seeded values included.
constexpr std::string_view direct_names[] = {
    "PALAVO_SILERO_FUSION",
    "PALAVO_FORMAT_ON_DEVICE",
    "PALAVO_APPLE_DICTATION_TRANSCRIBER",
};
constexpr std::string_view retired_llm_env[] = {
    "LLM_ENDPOINT", "LLM_FORMATTING_ENDPOINT", "LLM_ASSISTIVE_ENDPOINT", "LLM_XAI_ENDPOINT", "LLM_ANTHROPIC_ENDPOINT", "LLM_MODEL",
};
// The order is the precedence: capture_lane_credential stops at the first of these that holds
// non-blank text. With both LLM_API_KEY and LLM_FORMATTING_API_KEY set, the first supplies the
// key.
constexpr std::string_view retired_llm_keys[] = { "LLM_API_KEY", "LLM_FORMATTING_API_KEY", "LLM_ASSISTIVE_API_KEY" };

// Each retired name is warned about once per process.
bool first_warning(std::string_view name)
{
    // The set is shared by all threads that capture, so the lookup and the insertion happen under
    // one lock. emplace reports true only for the call that inserted the name, and that answer is
    // what limits each warning to one.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> warned;
    std::lock_guard lock(mutex);
    return warned.emplace(name).second;
}

// Maps the three read states one to one. A set but empty variable stays Set here; callers that
// treat blank text as missing test for that themselves.
CapturedEnvValue direct_env(std::string_view name)
{
    auto read = read_env(name);
    switch (read.state) {
    case EnvText::State::absent:
        return CapturedEnvValue::absent();
    case EnvText::State::not_unicode:
        return CapturedEnvValue::not_unicode();
    case EnvText::State::set:
        break;
    }
    return CapturedEnvValue::set(std::move(read.value));
}

// Reads a name in two steps: the runtime lookup first, then the raw process environment, only to
// tell "not text" from "not there".
CapturedEnvValue looked_up_env(std::string_view name)
{
    if (auto value = Config::config_runtime_env_var(name))
        return CapturedEnvValue::set(std::move(*value));
    // The lookup reads text only; a set value that is not text is recorded as such.
    auto seeded = Config::seeded_env_keys();
    // When seeding the process environment is not allowed, a name in the seeded list skips the raw
    // check and is recorded as absent instead of NotUnicode.
    bool hidden = !Config::can_seed_process_env() && std::ranges::find(seeded, std::string(name)) != seeded.end();
    if (!hidden && direct_env(name).state == CapturedEnvValue::State::NotUnicode)
        return CapturedEnvValue::not_unicode();
    return CapturedEnvValue::absent();
}

// Capture time in milliseconds, strictly increasing within the process, so that
// two captures never share the time that their digests include.
std::uint64_t capture_time_ms()
{
    // Holds the last time handed out. With 1000 stored, a clock reading of 1000 or 990 yields
    // 1001, while 1500 yields 1500, so a clock that stands still or steps back cannot repeat a
    // value.
    static std::atomic<std::uint64_t> last { 0 };
    auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(), 0));
    auto previous = last.load();
    for (;;) {
        auto next = std::max(now, previous + 1);
        // A failed exchange reloads previous with the value another thread stored, so the next
        // pass computes from that newer time. The weak form may also fail for no reason, which the
        // loop absorbs.
        if (last.compare_exchange_weak(previous, next))
            return next;
    }
}

// Whether a stored token secret is an account-token record.
bool parses_as_account_tokens(std::string_view secret)
{
    // The third argument turns exceptions off, so malformed text comes back as a discarded value
    // and leads to false.
    auto value = nlohmann::json::parse(secret, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return false;
    for (auto const* key : { "provider", "access_token", "token_type" }) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string())
            return false;
    }
    return true;
}

// Collects what one lane's provider can authenticate with: an API key, an account sign-in, both or
// neither. The sign-in is kept as a flag only; the token text is not stored in the result.
CapturedLaneCredential capture_lane_credential(llm::ResolvedProvider const& provider)
{
    CapturedLaneCredential credential;
    credential.api_key = cached_runtime_key(provider.api_key_account);
    // The retired names stand in only for the LLM_OPENAI_API_KEY account, and only when the cached
    // lookup found no key, so a stored key wins over them.
    if (!credential.api_key && provider.api_key_account == "LLM_OPENAI_API_KEY") {
        for (auto name : retired_llm_keys) {
            auto value = direct_env(name);
            if (value.state != CapturedEnvValue::State::Set || is_blank(value.value))
                continue;
            // Only the warning is limited to once per process. The key itself is taken on every
            // capture, so later snapshots keep the same credential.
            if (first_warning(name))
                log::warn(log_target, "{} is a retired key name; it feeds LLM_OPENAI_API_KEY until 2026-10-15 — move it to Settings › Providers",
                    name);
            credential.api_key = std::string(trim(value.value));
            break;
        }
    }
    // signed_in changes only if the provider has an account provider, that one maps to a token
    // account, and the cached bundle holds a secret for it. A secret that is not an account-token
    // record gives false.
    if (provider.account_provider)
        if (auto account = llm::provider_kind::token_account(*provider.account_provider))
            if (auto secret = cached_bundle_secret(*account))
                credential.signed_in = parses_as_account_tokens(*secret);
    return credential;
}

// Picks the provider whose credentials a lane needs: environment override, then the saved setting,
// then OpenAiResponses.
llm::ResolvedProvider lane_provider(UserSettings const& settings, std::map<std::string, CapturedEnvValue> const& env, bool assistive)
{
    // Looks in the captured map, not the live environment, so the choice agrees with the values
    // the snapshot keeps. Blank or non-text entries count as missing, which lets the saved setting
    // apply.
    auto read = [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end() || it->second.state != CapturedEnvValue::State::Set || is_blank(it->second.value))
            return std::nullopt;
        return std::string(trim(it->second.value));
    };
    std::optional<llm::ProviderRef> reference;
    if (auto text = read(assistive ? "LLM_ASSISTIVE_PROVIDER" : "LLM_FORMATTING_PROVIDER"))
        reference = llm::ProviderRef::parse(*text);
    auto const& setting = assistive ? settings.llm_assistive_provider : settings.llm_formatting_provider;
    if (!reference && setting)
        reference = llm::ProviderRef::parse(*setting);
    if (!reference)
        reference = llm::ProviderRef::vendor(llm::ProviderKind::OpenAiResponses);
    // A reference that no longer resolves, such as a custom provider since removed from the
    // settings, falls back to OpenAiResponses, so a provider is returned in every case.
    if (auto resolved = llm::ProviderRegistry::from_settings(settings).resolve(*reference))
        return *resolved;
    return llm::ProviderRegistry::resolve_vendor(llm::ProviderKind::OpenAiResponses);
}

// Records in the repair log what the build added beyond the load's receipt.
void record_build_additions(RepairReceipt const& loaded, RepairReceipt const& built)
{
    // Takes the difference of each list by equality. If the load reported A and the build reports
    // A and B, only B is written, and an empty difference writes nothing.
    RepairReceipt added;
    for (auto const& action : built.actions)
        if (std::ranges::find(loaded.actions, action) == loaded.actions.end())
            added.actions.push_back(action);
    for (auto const& entry : built.unrepairable)
        if (std::ranges::find(loaded.unrepairable, entry) == loaded.unrepairable.end())
            added.unrepairable.push_back(entry);
    for (auto const& backup : built.backups)
        if (std::ranges::find(loaded.backups, backup) == loaded.backups.end())
            added.backups.push_back(backup);
    if (!added.actions.empty() || !added.unrepairable.empty() || !added.backups.empty())
        record(added);
}

} // namespace

// Gathers the raw inputs that runtime_snapshot_from_captured later works from. The order matters
// near the end: lane providers depend on both the settings and the filled env map.
std::shared_ptr<CapturedRuntimeInputs const> capture_runtime_inputs(bool populate_keychain)
{
    auto [config, settings] = Config::capture_config_and_settings(populate_keychain);
    auto calibration_path = calibration::energy_calibration_path();
    auto inputs = std::make_shared<CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(calibration_path));
    inputs->config = std::move(config);
    inputs->settings = std::move(settings);
    inputs->settings_path = settings_path();
    // When the bounded read yields nothing, settings_bytes keeps its initial value and the capture
    // goes on.
    if (auto bytes = read_file_bounded(inputs->settings_path, metadata_read_limit))
        inputs->settings_bytes = std::move(*bytes);
    inputs->env_overlay_keys = Config::seeded_env_keys();
    inputs->loaded_at_unix_ms = capture_time_ms();
    inputs->energy_calibration_path = calibration_path;

    for (auto name : looked_up_names)
        inputs->env[std::string(name)] = looked_up_env(name);
    for (auto name : direct_names)
        inputs->env[std::string(name)] = direct_env(name);
    auto send_hold = looked_up_env("PALAVO_AGENT_SEND_HOLD_SEC");
    // The env file is consulted only for Absent. A value that is set but not text stays NotUnicode
    // rather than being masked by the file's entry.
    if (send_hold.state == CapturedEnvValue::State::Absent) {
        if (auto file = parse_env_file(env_path())) {
            if (auto it = file->find("PALAVO_AGENT_SEND_HOLD_SEC"); it != file->end())
                send_hold = CapturedEnvValue::set(it->second);
        }
    }
    inputs->env["PALAVO_AGENT_SEND_HOLD_SEC"] = send_hold;

    // These names are checked but not added to env, so they have no effect beyond the warning. The
    // state test comes first, so an unset name does not use up its one warning.
    for (auto name : retired_llm_env)
        if (direct_env(name).state != CapturedEnvValue::State::Absent && first_warning(name))
            log::warn(log_target, "{} is no longer honored; add a Custom provider in Settings › Providers", name);

    for (bool assistive : { false, true }) {
        auto provider = lane_provider(inputs->settings, inputs->env, assistive);
        // Keyed by provider, not by lane: two lanes on the same provider share one entry, and the
        // second pass simply writes it again.
        inputs->lane_credentials[provider.provider.as_string()] = capture_lane_credential(provider);
    }

    inputs->prompts = CapturedRuntimePrompts::capture();
    inputs->repair = launch_receipt();
    return inputs;
}

std::shared_ptr<RuntimeSettingsSnapshot const> load_runtime_snapshot_with_keychain_population(bool populate_keychain)
{
    auto inputs = capture_runtime_inputs(populate_keychain);
    auto snapshot = std::make_shared<RuntimeSettingsSnapshot const>(runtime_snapshot_from_captured(inputs));
    // inputs->repair still holds the receipt from launch, which serves as the baseline for finding
    // what the build added.
    record_build_additions(inputs->repair, snapshot->repair);
    return snapshot;
}

std::shared_ptr<RuntimeSettingsSnapshot const> load_runtime_snapshot() { return load_runtime_snapshot_with_keychain_population(true); }

std::shared_ptr<RuntimeSettingsSnapshot const> load_runtime_snapshot_without_keychain()
{
    return load_runtime_snapshot_with_keychain_population(false);
}

std::shared_ptr<RuntimeSettingsSnapshot const> load_startup_runtime_snapshot(bool populate_keychain)
{
    return load_runtime_snapshot_with_keychain_population(populate_keychain);
}

} // namespace palavo::config
