// The energy calibration as a runtime settings snapshot sealed it: the trusted
// artifact with its digest, or the fact that there was none, or why it was
// refused. A take asks this value, never the file, so one take sees one
// calibration from start to end.
//
//   auto sealed = SealedEnergyCalibration::load(energy_calibration_path());
//   auto ledger = sealed.for_capture("MacBook Pro Microphone", 48000);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/calibration/calibration_file.h>

namespace palavo::calibration {

namespace status {
struct Sealed {
    std::filesystem::path path;
    std::string sha256;
    std::vector<std::string> devices;
    bool operator==(Sealed const&) const = default;
};
struct Missing {
    std::filesystem::path path;
    bool operator==(Missing const&) const = default;
};
struct Refused {
    std::filesystem::path path;
    std::string reason; // the refusal's display text
    bool operator==(Refused const&) const = default;
};
} // namespace status

using EnergyCalibrationStatus = std::variant<status::Sealed, status::Missing, status::Refused>;

// Wall-clock Unix milliseconds, or ClockUnavailable.
CalibrationResult<std::uint64_t> calibration_now_unix_ms();

// The clock the selection reads; tests pass a fixed one.
using CalibrationClock = std::function<CalibrationResult<std::uint64_t>()>;

// The acoustic ledger's calibration of the profile at a sample rate.
CalibrationResult<ledger::EnergyCalibration> ledger_calibration(EnergyCalibrationProfile const& profile, std::uint32_t sample_rate);

class SealedEnergyCalibration {
public:
    // Never fails: a refused file becomes a Refused status.
    static SealedEnergyCalibration load(std::filesystem::path const& path);
    static SealedEnergyCalibration from_captured(std::filesystem::path const& path,
        CalibrationResult<std::optional<EnergyCalibrationArtifact>> const& loaded);

    EnergyCalibrationStatus const& status() const { return m_status; }
    std::optional<EnergyCalibrationArtifact> const& artifact() const { return m_artifact; }
    std::optional<std::string> sha256() const;
    // "energy_calibration=sealed:{digest}", "=missing" or "=refused:{reason}".
    std::string digest_material() const;

    // The device's profile when it is usable at `now`.
    CalibrationResult<EnergyCalibrationProfile> profile_at(std::string_view device_name, std::uint64_t now_unix_ms) const;
    CalibrationResult<ledger::EnergyCalibration> for_capture(std::string_view device_name, std::uint32_t sample_rate,
        CalibrationClock const& clock = calibration_now_unix_ms) const;
    CalibrationResult<ledger::EnergyCalibration> for_capture_at(CalibrationCapturePath const& path, std::uint64_t now_unix_ms) const;
    // Linear RMS of the existence threshold.
    CalibrationResult<float> existence_floor_rms_for_capture(std::string_view device_name, std::uint32_t sample_rate,
        CalibrationClock const& clock = calibration_now_unix_ms) const;
    // Linear RMS of the noise floor + 8 dB, or of the existence threshold without a noise floor.
    CalibrationResult<float> speech_anchor_floor_for_capture(std::string_view device_name, std::uint32_t sample_rate,
        CalibrationClock const& clock = calibration_now_unix_ms) const;

    // {"status": {"Sealed": {...}}, "artifact": {...} | null}, compact.
    std::string to_json() const;
    static Result<SealedEnergyCalibration> from_json(std::string_view text);

    bool operator==(SealedEnergyCalibration const&) const = default;

private:
    SealedEnergyCalibration(EnergyCalibrationStatus status, std::optional<EnergyCalibrationArtifact> artifact)
        : m_status(std::move(status))
        , m_artifact(std::move(artifact))
    {
    }
    CalibrationResult<EnergyCalibrationProfile> profile_now(std::string_view device_name, CalibrationClock const& clock) const;

    EnergyCalibrationStatus m_status;
    std::optional<EnergyCalibrationArtifact> m_artifact;
};

} // namespace palavo::calibration
