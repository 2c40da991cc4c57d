// The real streaming recorder on one virtual microphone, for the controller's
// tests and benchmarks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/streaming/streaming_recorder.h>

namespace palavo::controller::test_steps {

// A streaming recorder on `mic` alone (auto-silence off), its take files in
// `takes`; the rest of `deps` as the caller gave it.
inline Result<std::unique_ptr<streaming::StreamingRecorder>> recorder_on(std::shared_ptr<audio_devices::InputDevice> mic,
    std::filesystem::path const& takes, streaming::StreamingRecorderDeps deps)
{
    audio_devices::RecorderDeps recorder_deps;
    recorder_deps.host = std::make_shared<audio_devices::VirtualHost>(
        audio_devices::VirtualHost::Devices { .inputs = { mic }, .default_input = mic, .default_output = nullptr, .fallback = nullptr });
    recorder_deps.input_preference = [] { return std::optional<std::string> {}; };
    recorder_deps.takes_dir = [takes] { return Result<std::filesystem::path>(takes); };
    auto config = audio_devices::RecorderConfig::defaults();
    config.auto_silence = false;
    deps.takes_dir = recorder_deps.takes_dir;
    return streaming::StreamingRecorder::create(std::move(deps), config, std::move(recorder_deps));
}

} // namespace palavo::controller::test_steps
