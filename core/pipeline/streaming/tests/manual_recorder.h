// A recorder's devices for the tests and benches of the streaming recorder:
// one manual microphone, the only input of a virtual host, and the takes it
// leaves in a folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <palavo/audio_devices/recorder.h>
#include <palavo/audio_devices/virtual_device.h>

namespace palavo::streaming::test {

// The host holds `mic` alone and no input is preferred.
inline audio_devices::RecorderDeps manual_recorder_deps(std::shared_ptr<audio_devices::ManualInputDevice> const& mic)
{
    audio_devices::RecorderDeps deps;
    deps.host = std::make_shared<audio_devices::VirtualHost>(
        audio_devices::VirtualHost::Devices { .inputs = { mic }, .default_input = mic, .default_output = nullptr, .fallback = nullptr });
    deps.input_preference = [] { return std::optional<std::string> {}; };
    return deps;
}

// The same, its takes left in `takes`.
inline audio_devices::RecorderDeps manual_recorder_deps(
    std::shared_ptr<audio_devices::ManualInputDevice> const& mic, std::filesystem::path const& takes)
{
    auto deps = manual_recorder_deps(mic);
    deps.takes_dir = [takes] { return Result<std::filesystem::path>(takes); };
    return deps;
}

// The recorder's defaults, silence never ending a take: the caller stops it.
inline audio_devices::RecorderConfig manual_recorder_config()
{
    auto config = audio_devices::RecorderConfig::defaults();
    config.auto_silence = false;
    return config;
}

// The WAV files in `dir`, in the order the folder lists them.
inline std::vector<std::filesystem::path> wavs_in(std::filesystem::path const& dir)
{
    std::vector<std::filesystem::path> out;
    for (auto const& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".wav")
            out.push_back(entry.path());
    return out;
}

} // namespace palavo::streaming::test
