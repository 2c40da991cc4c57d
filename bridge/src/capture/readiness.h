// Guided energy calibration through the shared controller's recorder, and
// the read-only projection of the capture admission verdict for Settings,
// the overlay and the tray.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include <palavo/controller/admission.h>

#include "capture/capture_records.h"
#include "frame/types.h"

namespace palavo::bridge::capture {

boost::asio::awaitable<PlResult<PlEnergyCalibrationReport>> calibrate_energy(std::uint32_t seconds);
boost::asio::awaitable<PlResult<PlAdmissionReadiness>> admission_readiness();

PlAdmissionReadiness project_admission_readiness(config::RuntimeSettingsSnapshot const& snapshot, controller::AdmissionResult const& verdict);

} // namespace palavo::bridge::capture
