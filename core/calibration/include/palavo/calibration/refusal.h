// The one error of everything about energy calibration: reading and trusting
// the calibration file, deriving a profile from a guided take and selecting a
// profile for a capture. Each variant has a fixed display text that the user
// sees as the explanation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace palavo::calibration {

namespace refusals {

struct DigitalSilence {
    std::string device_name;
    std::uint64_t samples { 0 };
    bool operator==(DigitalSilence const&) const = default;
};
struct NoActiveSpeech {
    bool operator==(NoActiveSpeech const&) const = default;
};
struct InsufficientSpeech {
    float measured_seconds { 0.0f };
    float required_seconds { 0.0f };
    bool operator==(InsufficientSpeech const&) const = default;
};
struct InsufficientSeparation {
    float threshold_dbfs { 0.0f };
    float noise_floor_dbfs { 0.0f };
    bool operator==(InsufficientSeparation const&) const = default;
};
struct NonFinite {
    std::string value; // the name of the measured value
    bool operator==(NonFinite const&) const = default;
};
struct InvalidSampleRate {
    std::uint32_t sample_rate { 0 };
    bool operator==(InvalidSampleRate const&) const = default;
};
struct ClockUnavailable {
    std::string reason;
    bool operator==(ClockUnavailable const&) const = default;
};
struct ClockAnomaly {
    std::string evidence;
    std::uint64_t evidence_unix_ms { 0 };
    std::uint64_t now_unix_ms { 0 };
    bool operator==(ClockAnomaly const&) const = default;
};
struct Stale {
    std::uint64_t measured_at_unix_ms { 0 };
    std::uint64_t now_unix_ms { 0 };
    std::uint64_t max_age_ms { 0 };
    bool operator==(Stale const&) const = default;
};
struct TimelineRollbackUnverifiedStream {
    std::string device_name;
    std::uint64_t measured_at_unix_ms { 0 };
    std::uint64_t artifact_updated_at_unix_ms { 0 };
    bool operator==(TimelineRollbackUnverifiedStream const&) const = default;
};
struct CapturePathGenerationMismatch {
    std::string device_name;
    std::uint32_t expected_sample_rate { 0 };
    std::uint32_t actual_sample_rate { 0 };
    std::uint16_t expected_channels { 0 };
    std::uint16_t actual_channels { 0 };
    bool operator==(CapturePathGenerationMismatch const&) const = default;
};
struct Unreadable {
    std::filesystem::path path;
    std::string reason;
    bool operator==(Unreadable const&) const = default;
};
struct Malformed {
    std::filesystem::path path;
    std::string reason;
    bool operator==(Malformed const&) const = default;
};
struct UnknownSchema {
    std::filesystem::path path;
    std::string schema;
    bool operator==(UnknownSchema const&) const = default;
};
struct DigestMismatch {
    std::filesystem::path path;
    bool operator==(DigestMismatch const&) const = default;
};
struct InvalidProfile {
    std::filesystem::path path;
    std::string device_name;
    std::string reason;
    bool operator==(InvalidProfile const&) const = default;
};
struct Missing {
    std::filesystem::path path;
    bool operator==(Missing const&) const = default;
};
struct NoProfileForDevice {
    std::string device_name;
    std::vector<std::string> known_devices;
    bool operator==(NoProfileForDevice const&) const = default;
};
// Saving the calibration file failed (kept apart from Unreadable so a failed
// write is never reported as a read problem).
struct Unwritable {
    std::filesystem::path path;
    std::string reason;
    bool operator==(Unwritable const&) const = default;
};

} // namespace refusals

class EnergyCalibrationRefusal {
public:
    using Value = std::variant<refusals::DigitalSilence, refusals::NoActiveSpeech, refusals::InsufficientSpeech,
        refusals::InsufficientSeparation, refusals::NonFinite, refusals::InvalidSampleRate, refusals::ClockUnavailable,
        refusals::ClockAnomaly, refusals::Stale, refusals::TimelineRollbackUnverifiedStream,
        refusals::CapturePathGenerationMismatch, refusals::Unreadable, refusals::Malformed, refusals::UnknownSchema,
        refusals::DigestMismatch, refusals::InvalidProfile, refusals::Missing, refusals::NoProfileForDevice,
        refusals::Unwritable>;

    template<typename T>
        requires std::is_constructible_v<Value, T&&>
    EnergyCalibrationRefusal(T&& value)
        : m_value(std::forward<T>(value))
    {
    }

    Value const& value() const { return m_value; }
    template<typename T>
    T const* get_if() const { return std::get_if<T>(&m_value); }
    template<typename T>
    bool is() const { return std::holds_alternative<T>(m_value); }
    // The variant name ("DigestMismatch").
    std::string_view variant_name() const;

    std::string display() const;
    // Variant and field names: `DigestMismatch { path: "/x" }`.
    std::string debug() const;

    bool operator==(EnergyCalibrationRefusal const&) const = default;

private:
    Value m_value;
};

// A refused guided calibration, as the controller raises it.
struct GuidedCalibrationRefused {
    EnergyCalibrationRefusal refusal;

    // "calibration_refused: {refusal}".
    std::string display() const;
    // "GuidedCalibrationRefused({refusal debug})".
    std::string debug() const;
};

} // namespace palavo::calibration
