// The records of the capture surface (capture handles and conditional stops,
// file passes, calibration reports, admission readiness, the audio input
// snapshot) with their wire declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <palavo/controller/capture_settlement.h>

#include "config/config_records.h"
#include "frame/codec.h"

namespace palavo::bridge {

// Handed out by a successful composer start and passed back to its conditional stop, where the id
// says which capture is meant.
struct PlCaptureHandle {
    std::string capture_id;
    bool operator==(PlCaptureHandle const&) const = default;
};
// Members are listed by hand, so a field added to the struct has to be added here too.
PALAVO_WIRE_RECORD(PlCaptureHandle, &S::capture_id)

using PlConditionalStop = controller::CaptureStopOutcome;
// The bridge itself answers `AdmissionUnavailable` for a locked controller slot and
// `NoLiveCapture` for an empty one; other outcomes come from the controller.
PALAVO_PLAIN_ENUM(PlConditionalStop, 6)

struct PlTranscription {
    std::string text;
    // Derived from the configured language, not from the transcript; "und" when that language
    // gives no hint.
    std::string language;
    bool operator==(PlTranscription const&) const = default;
};
PALAVO_WIRE_RECORD(PlTranscription, &S::text, &S::language)

struct PlEnergyCalibrationReport {
    std::string device_name;
    std::uint32_t sample_rate { 0 };
    float measured_seconds { 0.0f };
    float active_speech_median_dbfs { 0.0f };
    // Optional because 0 would be a real reading: 0 dBFS is full scale.
    std::optional<float> noise_floor_dbfs;
    float peak_dbfs { 0.0f };
    float existence_threshold_dbfs { 0.0f };
    std::string version;
    std::string path;
    bool operator==(PlEnergyCalibrationReport const&) const = default;
};
PALAVO_WIRE_RECORD(PlEnergyCalibrationReport, &S::device_name, &S::sample_rate, &S::measured_seconds,
    &S::active_speech_median_dbfs, &S::noise_floor_dbfs, &S::peak_dbfs, &S::existence_threshold_dbfs, &S::version, &S::path)

struct PlAdmissionReadiness {
    // False until set, so a record that was never filled in does not report readiness.
    bool ready { false };
    std::string code;
    std::string message;
    std::optional<std::string> device_name;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::string> calibration_version;
    std::string calibration_status;
    std::string calibration_path;
    std::vector<std::string> calibrated_devices;
    bool seal_lane_armed { false };
    bool seal_lane_setting_armed { false };
    std::string seal_lane_source;
    std::string seal_lane_env;
    bool operator==(PlAdmissionReadiness const&) const = default;
};
PALAVO_WIRE_RECORD(PlAdmissionReadiness, &S::ready, &S::code, &S::message, &S::device_name, &S::sample_rate,
    &S::calibration_version, &S::calibration_status, &S::calibration_path, &S::calibrated_devices, &S::seal_lane_armed,
    &S::seal_lane_setting_armed, &S::seal_lane_source, &S::seal_lane_env)

struct PlAudioInputSnapshot {
    // Sorted without regard to case, with the default input device included when its name is
    // known.
    std::vector<std::string> devices;
    // The name as saved, untrimmed; the flags below are worked out from its trimmed form.
    std::optional<std::string> configured_device;
    // Empty only when no listed device matches a preference and the default's name is unknown too.
    std::optional<std::string> runtime_device;
    bool configured_device_available { true };
    bool fallback_to_default { false };
    // Compares the trimmed names exactly: "usb mic" and "USB Mic" differ here, although either
    // would match the same device.
    bool runtime_configuration_matches { true };
    bool operator==(PlAudioInputSnapshot const&) const = default;
};
PALAVO_WIRE_RECORD(PlAudioInputSnapshot, &S::devices, &S::configured_device, &S::runtime_device, &S::configured_device_available,
    &S::fallback_to_default, &S::runtime_configuration_matches)

} // namespace palavo::bridge
