// The per-device energy calibration file "energy-calibration.json" in the
// settings directory: its records, the capture-path fingerprint that binds a
// profile to a device, rate and channel count, and the SHA-256 digest over the
// compact form that protects the file. A file that cannot be trusted is refused
// as a whole, never partly used.
//
//   auto loaded = EnergyCalibrationArtifact::load(energy_calibration_path());
//   if (!loaded) ...refused: loaded.error().display()
//   else if (!*loaded) ...no file yet
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/calibration/refusal.h>

namespace palavo::energy {
struct CaptureLevelReceipt;
}

namespace palavo::calibration {

inline constexpr std::string_view calibration_schema = "palavo.energy-calibration.v2";
inline constexpr std::string_view calibration_file_name = "energy-calibration.json";
inline constexpr std::string_view validity_policy = "monthly-capture-path-v1";
inline constexpr std::uint64_t validity_max_age_ms = 2'592'000'000; // 30 days
inline constexpr std::string_view profile_version_prefix = "cal2-";
inline constexpr std::string_view derivation_rule = "itu-t-p56-method-b-activity-margin-v1";
inline constexpr float activity_margin_db = 15.9f;
inline constexpr float separation_margin_db = 6.0f;
inline constexpr float minimum_active_speech_seconds = 1.0f;
inline constexpr std::uint32_t min_region_ms = 64;
inline constexpr std::uint32_t min_valley_ms = 300;
inline constexpr std::string_view guided_capture_source = "guided_capture";

template<typename T>
using CalibrationResult = std::expected<T, EnergyCalibrationRefusal>;

struct CalibrationCapturePath {
    std::string device_name;
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 0 };

    // Lowercase hex SHA-256 of "palavo.capture-path.v1" NUL, the name, NUL,
    // the rate (4 bytes LE) and the channels (2 bytes LE).
    std::string fingerprint() const;
    bool operator==(CalibrationCapturePath const&) const = default;
};

struct CalibrationMeasurement {
    std::string source;
    std::uint64_t sample_count { 0 };
    std::uint64_t active_speech_samples { 0 };
    float active_speech_median_dbfs { 0.0f };
    std::optional<float> noise_floor_dbfs;
    float peak_dbfs { 0.0f };
    bool operator==(CalibrationMeasurement const&) const = default;
};

struct CalibrationDerivation {
    std::string rule { derivation_rule };
    float activity_margin_db { calibration::activity_margin_db };
    std::uint32_t min_region_ms { calibration::min_region_ms };
    std::uint32_t min_valley_ms { calibration::min_valley_ms };
    bool operator==(CalibrationDerivation const&) const = default;
};

struct CalibrationFloors {
    float existence_threshold_dbfs { 0.0f };
    bool operator==(CalibrationFloors const&) const = default;
};

struct CalibrationValidity {
    std::string policy { validity_policy };
    std::uint64_t max_age_ms { validity_max_age_ms };
    std::string capture_path_fingerprint;
    bool operator==(CalibrationValidity const&) const = default;
};

struct EnergyCalibrationProfile {
    std::string version;
    std::uint64_t measured_at_unix_ms { 0 };
    CalibrationCapturePath capture_path;
    CalibrationMeasurement measurement;
    CalibrationDerivation derivation;
    CalibrationFloors floors;
    CalibrationValidity validity;

    // nullopt when valid, else the reason.
    std::optional<std::string> validate() const;

    // Turns a guided take's level receipt into a profile, or refuses it with a
    // reason the user can act on. Pure.
    static CalibrationResult<EnergyCalibrationProfile> derive(energy::CaptureLevelReceipt const& receipt,
        std::uint64_t measured_at_unix_ms, std::string_view source);

    bool operator==(EnergyCalibrationProfile const&) const = default;
};

// The slug of a device name used in profile versions ("macbook-pro-microphone").
std::string device_slug(std::string_view device_name);

struct EnergyCalibrationArtifact {
    std::string schema { calibration_schema };
    std::uint64_t updated_at_unix_ms { 0 };
    std::vector<EnergyCalibrationProfile> profiles; // sorted by device name bytes
    std::string digest;

    static EnergyCalibrationArtifact empty(std::uint64_t now_unix_ms);
    // Recomputes `digest` over the compact form with an empty digest.
    void seal();
    std::string compact_json() const;
    // Two-space indented, no final line feed: the file's form.
    std::string indented_json() const;

    // `path` only names the file in refusals.
    static CalibrationResult<EnergyCalibrationArtifact> from_bytes(std::string_view bytes, std::filesystem::path const& path);
    // nullopt when the file does not exist.
    static CalibrationResult<std::optional<EnergyCalibrationArtifact>> load(std::filesystem::path const& path);
    // Seals, then replaces the file atomically (unique 0600 temporary, fsync,
    // rename, directory fsync) inside the app-data gate; creates the parent
    // directory when missing.
    Result<void> save(std::filesystem::path const& path);

    // Replaces the device's profile, keeps the list sorted, stamps and seals.
    void upsert_profile(EnergyCalibrationProfile profile, std::uint64_t now_unix_ms);
    EnergyCalibrationProfile const* profile_for_device(std::string_view device_name) const;
    std::vector<std::string> device_names() const;

    // Validates the profile and stores it in the file at `path`, replacing the
    // device's earlier profile. A refused (but readable) file is first copied to
    // "{name}.bak-{UTC time}-{uuid}" and then replaced by a fresh artifact.
    static CalibrationResult<EnergyCalibrationArtifact> record_profile(std::filesystem::path const& path,
        EnergyCalibrationProfile const& profile, std::uint64_t now_unix_ms);

    bool operator==(EnergyCalibrationArtifact const&) const = default;
};

// settings_dir() / "energy-calibration.json".
std::filesystem::path energy_calibration_path();

} // namespace palavo::calibration
