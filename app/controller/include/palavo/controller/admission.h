// Capture admission readiness: before the microphone opens for a take, the
// controller checks microphone permission, an input device, a sealed energy
// calibration valid for that device, an armed seal lane and a loaded voice
// activity model. The answer is a grant or one blocker with a stable code, an
// explanation and an action. The first two blockers refuse the take; the
// others let the audio be recorded while warning that its transcript cannot
// qualify.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/audio_devices/recorder.h>
#include <palavo/base/error.h>
#include <palavo/calibration/sealed_calibration.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/os/desktop.h>
#include <palavo/streaming/silero_fusion.h>

namespace palavo::controller {

enum class SealLaneSource : std::uint8_t { Settings, EnvironmentOverride };

struct AdmissionBlocker {
    enum class Kind : std::uint8_t {
        MicrophonePermissionUnavailable = 0,
        CaptureDeviceUnavailable = 1,
        CalibrationMissing = 2,
        CalibrationRefused = 3,
        CalibrationNoProfile = 4,
        CalibrationUnusable = 5,
        SealLaneDisarmed = 6,
        SealVadUnavailable = 7,
    };

    Kind kind { Kind::SealVadUnavailable };
    // The permission status, the device detail, the device or the subject.
    std::string subject;
    // The refusal's reason (CalibrationRefused, CalibrationUnusable).
    std::string reason;
    // The measured devices (CalibrationNoProfile).
    std::vector<std::string> measured;
    SealLaneSource source { SealLaneSource::Settings };

    static AdmissionBlocker microphone_permission_unavailable(os::PermissionStatus status);
    static AdmissionBlocker capture_device_unavailable(std::string detail);
    static AdmissionBlocker seal_lane_disarmed(SealLaneSource source);
    static AdmissionBlocker seal_vad_unavailable();
    // Missing → CalibrationMissing; no profile → CalibrationNoProfile; the
    // stored file's refusals → CalibrationRefused; the measurement's own
    // refusals → CalibrationUnusable.
    static AdmissionBlocker from_calibration_refusal(std::string_view device, calibration::EnergyCalibrationRefusal const& refusal);

    std::string_view code() const;
    std::string explanation() const;
    std::string_view action() const;
    // "{code}: {explanation} — {action}".
    std::string display() const;
    // "{explanation} — {action}" (the presentation status's message).
    std::string message() const;
    // Permission and device blockers refuse the take; the others only warn.
    bool refuses_take() const { return kind == Kind::MicrophonePermissionUnavailable || kind == Kind::CaptureDeviceUnavailable; }

    bool operator==(AdmissionBlocker const&) const = default;
};

struct AdmissionGrant {
    calibration::CalibrationCapturePath capture_path;
    // The sealed calibration that serves the take, when the seal ledger needs one.
    std::optional<ledger::EnergyCalibration> calibration;
};

using AdmissionResult = std::expected<AdmissionGrant, AdmissionBlocker>;

struct CalibrationStatusView {
    std::string label; // "sealed", "missing", "refused"
    std::optional<std::string> digest;
    std::vector<std::string> devices;
    std::optional<std::string> reason;
    std::optional<std::filesystem::path> path;
    bool operator==(CalibrationStatusView const&) const = default;
};
CalibrationStatusView calibration_status_view(config::RuntimeSettingsSnapshot const& snapshot);

using SnapshotRef = std::shared_ptr<config::RuntimeSettingsSnapshot const>;

// The probes of an evaluation; the defaults read the real system.
struct AdmissionDeps {
    std::function<os::PermissionStatus()> microphone_permission;
    std::function<Result<audio_devices::CapturePathProbe>(SnapshotRef const&)> probe_capture_path;
    std::function<streaming::SealLaneProbe(SnapshotRef const&)> seal_lane;
    calibration::CalibrationClock clock;

    // The default audio host with the configured input device, the seal lane
    // over the snapshot, the wall clock. The permission comes from the desktop.
    static AdmissionDeps defaults(std::shared_ptr<os::Desktop> desktop);
};

AdmissionResult evaluate_live_admission(SnapshotRef const& snapshot, AdmissionDeps const& deps);
AdmissionResult evaluate_admission_readiness(config::RuntimeSettingsSnapshot const& snapshot,
    audio_devices::CapturePathProbe const& probed, streaming::SealLaneProbe seal_lane, calibration::CalibrationClock const& clock);
AdmissionResult evaluate_probed_admission_at(config::RuntimeSettingsSnapshot const& snapshot,
    audio_devices::CapturePathProbe const& probed, streaming::SealLaneProbe seal_lane, std::uint64_t now_unix_ms);

} // namespace palavo::controller
