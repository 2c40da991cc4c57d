// `CapturedInputsRecord`: the serialisable, secret-free form of a runtime
// snapshot's inputs, so that a recorded session can be replayed with exactly
// the configuration it ran with. The speech keys appear only as
// "<redacted:present>" (or null), language-model keys only as presence flags,
// and the user settings are written so that a reader can tell an absent setting
// from a default one.
//
//   auto record = CapturedInputsRecord::redacted(*snapshot->captured);
//   auto json = TRY(record.to_json_text());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config_snapshot/runtime_snapshot.h>

namespace palavo::config {

// {"state": "set", "value": …}, {"state": "absent"} or {"state": "not_unicode"}.
using RecordedOverride = CapturedEnvValue;

struct RecordedCredential {
    bool api_key_present { false };
    bool signed_in { false };
    bool operator==(RecordedCredential const&) const = default;
};

struct CapturedInputsRecord {
    explicit CapturedInputsRecord(calibration::SealedEnergyCalibration calibration)
        : energy_calibration(std::move(calibration))
    {
    }

    Config values; // the speech keys replaced by "<redacted:present>"
    UserSettings user_settings;
    std::string settings_path;
    std::optional<std::string> settings_text;
    std::vector<std::string> env_overlay_keys;
    std::uint64_t loaded_at_unix_ms { 0 };
    std::string energy_calibration_path;
    calibration::SealedEnergyCalibration energy_calibration;
    std::map<std::string, RecordedOverride> overrides;
    std::map<std::string, RecordedCredential> credentials;
    CapturedRuntimePrompts prompts;
    RepairReceipt repair_receipt;

    static CapturedInputsRecord redacted(CapturedRuntimeInputs const& inputs);
    // The record's JSON object, keys in their fixed order; deterministic.
    Result<std::string> to_json_text(bool pretty = true) const;
};

// The "user_settings" value: the settings' flat JSON form in which every key
// that a reader would fill by default but that the settings did not hold is
// written as null.
Result<std::string> exact_user_settings(UserSettings const& settings);

} // namespace palavo::config
