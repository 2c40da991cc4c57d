/*
 * Builds a plausible capture receipt and derives a calibration profile from it through the
 * production code, so tests can vary one property at a time.
 */
#pragma once

#include <optional>
#include <string>

#include <palavo/calibration/calibration_file.h>
#include <palavo/energy/capture_level.h>

namespace calibration_fixtures {

// By default 96000 active samples at 48000 Hz give two seconds of speech, twice the required
// minimum.
inline palavo::energy::CaptureLevelReceipt receipt(std::string device = "Mic", std::uint32_t rate = 48000,
    float median = -20.0f, float noise = -50.0f, std::uint64_t active = 96000, std::uint16_t channels = 1)
{
    palavo::energy::CaptureLevelReceipt r;
    r.device = std::move(device);
    r.sample_rate = rate;
    r.channels = channels;
    r.sample_count = active + 4800;
    r.digital_zero_samples = 4800;
    r.active_speech_samples = active;
    r.active_speech_median_db = median;
    r.noise_floor_db = noise;
    r.all_audio_median_db = median - 3.0f;
    r.peak_db = -3.0f;
    r.threshold_db = -52.0f;
    return r;
}

inline palavo::calibration::EnergyCalibrationProfile profile(std::string device = "Mic", std::uint64_t measured_at = 1'700'000'000'000,
    std::uint32_t rate = 48000, std::uint16_t channels = 1, float median = -20.0f, float noise = -50.0f)
{
    auto derived = palavo::calibration::EnergyCalibrationProfile::derive(receipt(std::move(device), rate, median, noise, 96000, channels),
        measured_at, palavo::calibration::guided_capture_source);
    // Throws if derivation refuses, so the arguments must describe an acceptable capture. The
    // defaults give a floor of -35.9, well above the noise at -50.
    return derived.value();
}

} // namespace calibration_fixtures
