// `RuntimeSettingsSnapshot`: the immutable settings view of one launch or one
// recording. It binds the runtime configuration, the settings it came from,
// the two language-model lanes, the sealed prompts, the sealed energy
// calibration and the environment overrides that took effect, with a SHA-256
// digest over all of it. Building never fails: defects become repair-receipt
// entries, degraded values or refusal texts inside a lane.
//
//   auto snapshot = load_runtime_snapshot_without_keychain();
//   auto smart = snapshot->with_formatting_level(FormattingPolicy::Smart);
//
// Capture reads every source once (`CapturedRuntimeInputs`); the build is a
// pure function of the captured inputs, which the snapshot keeps so that a
// sibling can be rebuilt without reading a file again. Secrets never enter the
// digest: only whether a key is present does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/calibration/sealed_calibration.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config/prompts/prompts.h>
#include <palavo/config/environment/repair_receipt.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/stt_endpoints/tail_provider_id.h>

namespace palavo::config {

// The state of one environment variable at capture.
struct CapturedEnvValue {
    enum class State : std::uint8_t { Set, Absent, NotUnicode };
    State state { State::Absent };
    std::string value; // when Set

    static CapturedEnvValue set(std::string value) { return { State::Set, std::move(value) }; }
    static CapturedEnvValue absent() { return { State::Absent, {} }; }
    static CapturedEnvValue not_unicode() { return { State::NotUnicode, {} }; }
    bool operator==(CapturedEnvValue const&) const = default;
};

struct CapturedLaneCredential {
    std::optional<std::string> api_key; // secret
    bool signed_in { false };
    bool operator==(CapturedLaneCredential const&) const = default;
};

// Everything the build reads.
struct CapturedRuntimeInputs {
    explicit CapturedRuntimeInputs(calibration::SealedEnergyCalibration calibration)
        : energy_calibration(std::move(calibration))
    {
    }

    Config config;
    UserSettings settings;
    std::filesystem::path settings_path;
    std::vector<std::string> env_overlay_keys;
    std::filesystem::path energy_calibration_path;
    CapturedRuntimePrompts prompts;
    RepairReceipt repair;
    std::optional<std::string> settings_bytes;
    calibration::SealedEnergyCalibration energy_calibration;
    std::map<std::string, CapturedEnvValue> env;
    std::map<std::string, CapturedLaneCredential> lane_credentials;
    std::uint64_t loaded_at_unix_ms { 0 };

    // A name that was not captured reads as absent.
    CapturedEnvValue env_value(std::string_view name) const;
    // The captured value trimmed; none when absent, not valid text or blank.
    std::optional<std::string> non_empty(std::string_view name) const;
};

// The captured value trimmed and parsed as an unsigned 64-bit number, else `fallback`.
std::uint64_t runtime_env_or_default(CapturedRuntimeInputs const& captured, std::string_view name, std::uint64_t fallback);

enum class RuntimeLlmLaneKind : std::uint8_t { Formatting, Assistive };
// "formatting" or "assistive".
std::string_view as_str(RuntimeLlmLaneKind kind);

struct RuntimeLlmCredential {
    std::string key_account;
    std::optional<std::string> api_key; // secret, as captured

    // The key looked up now: explicit environment, cached bundle, credential store.
    std::optional<std::string> request_api_key() const;
    bool operator==(RuntimeLlmCredential const&) const = default;
};

struct RuntimeLlmLane {
    llm::ResolvedProvider provider;
    std::string model;
    RuntimeLlmCredential credential;
    bool account_auth { false };
    std::optional<std::string> unavailable_reason;
    std::optional<std::string> refusal;
    RuntimeLlmLaneKind lane { RuntimeLlmLaneKind::Formatting };
    bool usable { false };
    std::optional<llm::ReasoningEffort> reasoning;

    std::string const& endpoint() const { return provider.endpoint; }
    // The built-in provider kind; none for a custom provider.
    std::optional<llm::ProviderKind> vendor() const { return provider.provider.kind(); }
    std::string const& provider_display_name() const { return provider.display_name; }
    bool supports_vision() const { return provider.supports_vision(model); }
    // A signed-in account, a key obtainable now, or a provider that needs none.
    bool request_available() const;
    std::optional<std::string> request_unavailable_reason() const;
    // The nine "|"-joined values that enter the snapshot digest (no secret).
    std::string digest_material() const;
    bool operator==(RuntimeLlmLane const&) const = default;
};

struct RuntimeFormatterExecution {
    RuntimeSealedPrompt assistive_prompt;
    std::optional<RuntimeSealedPrompt> formatting_prompt; // none when formatting is off
    std::uint32_t max_retries { 3 };
    std::chrono::milliseconds retry_delay { 2000 };
    std::chrono::milliseconds attempt_timeout { 30000 };
    std::chrono::milliseconds inter_chunk_timeout { 30000 };
    bool operator==(RuntimeFormatterExecution const&) const = default;
};

struct SettingsSnapshotProvenance {
    std::optional<std::filesystem::path> settings_json_path;
    std::optional<std::string> settings_json_sha256;
    std::vector<std::string> env_overlay_keys; // sorted, without duplicates
    bool defaults_applied { true };
    std::uint64_t loaded_at_unix_ms { 0 };
    std::filesystem::path energy_calibration_path;
    std::optional<std::string> energy_calibration_sha256;

    std::string debug_text() const;
    bool operator==(SettingsSnapshotProvenance const&) const = default;
};

struct LocalTailPatchDisposition {
    enum class Kind : std::uint8_t { NotApplicable, ArmedDefault, ArmedPhase, DegradedExplicitOff, DegradedInvalidOverride };
    Kind kind { Kind::ArmedDefault };
    std::uint32_t phase { 0 }; // ArmedPhase only

    // "ArmedDefault", "ArmedPhase(1)", ...
    std::string debug_text() const;
    // The local tail-patch lane would run: ArmedDefault or ArmedPhase.
    bool is_armed() const { return kind == Kind::ArmedDefault || kind == Kind::ArmedPhase; }
    bool operator==(LocalTailPatchDisposition const&) const = default;
};

class SettingsSnapshotValidationError {
public:
    enum class Kind : std::uint8_t { InvalidField, ConflictingSources };
    static SettingsSnapshotValidationError invalid_field(std::string field, std::string reason);
    static SettingsSnapshotValidationError conflicting_sources(std::string detail);

    Kind kind() const { return m_kind; }
    // "runtime settings field '{}' was refused" or "runtime settings sources conflict".
    std::string to_string() const;
    // The field (not the reason) of InvalidField, the detail of ConflictingSources.
    std::string debug_text() const;

private:
    SettingsSnapshotValidationError(Kind kind, std::string first, std::string second)
        : m_kind(kind)
        , m_first(std::move(first))
        , m_second(std::move(second))
    {
    }
    Kind m_kind;
    std::string m_first;
    std::string m_second;
};

struct RuntimeSettingsSnapshot;

namespace settings_snapshot_validation {
// Refuses a digest that is empty after trimming.
std::expected<void, SettingsSnapshotValidationError> admit(RuntimeSettingsSnapshot const& candidate);
} // namespace settings_snapshot_validation

struct RuntimeSettingsSnapshot {
    Config config;
    UserSettings settings;
    RepairReceipt repair;
    RuntimeLlmLane formatting_lane;
    RuntimeLlmLane assistive_lane;
    RuntimeFormatterExecution formatter;
    SettingsSnapshotProvenance provenance;
    std::string digest;
    calibration::SealedEnergyCalibration energy_calibration;
    std::optional<std::string> layered_transcription;
    std::shared_ptr<CapturedRuntimeInputs const> captured;
    std::uint32_t agent_send_hold_sec { 10 };
    LocalTailPatchDisposition local_tail_patch;
    bool seal_lane_armed { false };
    bool dictation_witness_armed { false };
    FormattingPolicy formatting_policy { FormattingPolicy::Correction };
    std::optional<stt::TailProviderId> tail_provider;
    // How long a paste waits for the formatter's per-occurrence projections.
    std::chrono::milliseconds occurrence_projection_wait { 1500 };

    // A sibling for another formatting level, rebuilt from the same captured
    // inputs (same capture time, prompts, credentials and calibration).
    RuntimeSettingsSnapshot with_formatting_level(FormattingPolicy level) const;

    // PALAVO_SILERO_FUSION took effect from the environment.
    bool seal_lane_source() const;
    // The settings' seal_lane_armed; unset counts as armed.
    bool seal_lane_setting_armed() const;
    // The settings' seal_ledger_enabled; unset counts as off.
    bool seal_ledger_enabled() const;
    // The settings' apple_live_enabled, else whether the product mode is Apple only.
    bool apple_live_enabled() const;
    calibration::EnergyCalibrationStatus const& energy_calibration_status() const { return energy_calibration.status(); }
    std::optional<std::string> const& layered_transcription_override() const { return layered_transcription; }
};

// The pure build over captured inputs.
RuntimeSettingsSnapshot runtime_snapshot_from_captured(std::shared_ptr<CapturedRuntimeInputs const> captured);

// Capture (with or without credential-store population), then build. None fails.
std::shared_ptr<RuntimeSettingsSnapshot const> load_runtime_snapshot_with_keychain_population(bool populate_keychain);
std::shared_ptr<RuntimeSettingsSnapshot const> load_runtime_snapshot();
std::shared_ptr<RuntimeSettingsSnapshot const> load_runtime_snapshot_without_keychain();
std::shared_ptr<RuntimeSettingsSnapshot const> load_startup_runtime_snapshot(bool populate_keychain);

// Captures the inputs of a snapshot without building it.
std::shared_ptr<CapturedRuntimeInputs const> capture_runtime_inputs(bool populate_keychain);

} // namespace palavo::config
