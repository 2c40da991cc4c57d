// The guided calibration turns a calibration take's level receipt into a
// device profile and stores it:
//
//   auto profile = EnergyCalibrationProfile::derive(receipt, now_ms, guided_capture_source);
//   if (!profile) return GuidedCalibrationRefused { profile.error() };
//   auto saved = EnergyCalibrationArtifact::record_profile(energy_calibration_path(), *profile, now_ms);
//
// Both live in calibration_file.h; this header names the flow and the
// wall-clock reading the controller uses as the measurement time.
#pragma once

#include <cstdint>

#include <palavo/calibration/calibration_file.h>

namespace palavo::calibration {

// Wall-clock Unix milliseconds; 0 when the clock is before the epoch.
std::uint64_t measurement_time_unix_ms();

} // namespace palavo::calibration
