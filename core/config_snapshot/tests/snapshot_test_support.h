// The captured inputs the snapshot tests start from.
#pragma once

#include <filesystem>
#include <memory>

#include <palavo/config_snapshot/captured_inputs.h>

namespace palavo::config::test_support {

// Inputs captured from `directory`'s settings and calibration at a fixed time,
// with nothing else set.
inline std::shared_ptr<CapturedRuntimeInputs> snapshot_inputs(std::filesystem::path const& directory)
{
    auto inputs = std::make_shared<CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(directory / "energy-calibration.json"));
    inputs->settings_path = directory / "settings.json";
    inputs->energy_calibration_path = directory / "energy-calibration.json";
    inputs->loaded_at_unix_ms = 1'700'000'000'000;
    return inputs;
}

} // namespace palavo::config::test_support
