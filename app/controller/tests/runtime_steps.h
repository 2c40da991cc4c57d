// What the controller's tests share: a body run on the test's own runtime to
// its end, and a streaming recorder on one virtual microphone.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/streaming/streaming_recorder.h>

namespace palavo::controller::test_steps {

// Runs `body` on `runtime` (a runtime::Runtime) to its end; a body that did
// not run or failed is a test failure.
template<typename Runtime, typename T>
T run_to_end(Runtime& runtime, boost::asio::awaitable<T> body)
{
    auto done = runtime.handle().block_on(std::move(body));
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(done->has_value());
    if constexpr (!std::is_void_v<T>)
        return std::move(**done);
}

// A streaming recorder on `mic` alone (auto-silence off), its take files in
// `takes`, on the global runtime unless `deps` names an executor.
inline Result<std::unique_ptr<streaming::StreamingRecorder>> recorder_on(std::shared_ptr<audio_devices::InputDevice> mic,
    std::filesystem::path const& takes, streaming::StreamingRecorderDeps deps = {})
{
    audio_devices::RecorderDeps recorder_deps;
    recorder_deps.host = std::make_shared<audio_devices::VirtualHost>(
        audio_devices::VirtualHost::Devices { .inputs = { mic }, .default_input = mic, .default_output = nullptr, .fallback = nullptr });
    recorder_deps.input_preference = [] { return std::optional<std::string> {}; };
    recorder_deps.takes_dir = [takes] { return Result<std::filesystem::path>(takes); };
    auto config = audio_devices::RecorderConfig::defaults();
    config.auto_silence = false;
    deps.takes_dir = recorder_deps.takes_dir;
    if (!deps.executor)
        deps.executor = { .block_on = runtime::application_runtime::block_on,
            .spawn_blocking = runtime::application_runtime::spawn_blocking_detached };
    return streaming::StreamingRecorder::create(std::move(deps), config, std::move(recorder_deps));
}

} // namespace palavo::controller::test_steps
