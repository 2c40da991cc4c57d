// The controller the bridge's tests and benchmarks build: the given desktop
// and accessibility (none: the controller's default), a data directory of the
// test's, no local models, no prewarm, retention maintenance or sounds.
#pragma once

#include <filesystem>
#include <memory>

#include <palavo/controller/recording_controller.h>

namespace palavo::bridge::testing {

inline controller::RecordingControllerDeps controller_deps(std::shared_ptr<os::Desktop> desktop, std::shared_ptr<os::Accessibility> accessibility,
    std::filesystem::path data_dir)
{
    controller::RecordingControllerDeps d;
    d.desktop = std::move(desktop);
    d.accessibility = std::move(accessibility);
    d.data_dir = std::move(data_dir);
    d.list_local_models = []() -> Result<std::vector<std::string>> { return std::vector<std::string> {}; };
    d.prewarm = [](config::RuntimeSettingsSnapshot const&) -> Result<void> { return {}; };
    d.start_retention_maintenance = [] { };
    d.play_sound = [](std::string_view, float) { };
    return d;
}

} // namespace palavo::bridge::testing
