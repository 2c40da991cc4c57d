// What the controller's tests share: a body run on the test's own runtime to
// its end, and a streaming recorder on one virtual microphone.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <palavo/runtime/application_runtime.h>

#include "virtual_mic.h"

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

// The recorder of virtual_mic.h on the global runtime, unless `deps` names an
// executor.
inline Result<std::unique_ptr<streaming::StreamingRecorder>> recorder_on_global_runtime(std::shared_ptr<audio_devices::InputDevice> mic,
    std::filesystem::path const& takes, streaming::StreamingRecorderDeps deps = {})
{
    if (!deps.executor)
        deps.executor = { .block_on = runtime::application_runtime::block_on,
            .spawn_blocking = runtime::application_runtime::spawn_blocking_detached };
    return recorder_on(std::move(mic), takes, std::move(deps));
}

} // namespace palavo::controller::test_steps
