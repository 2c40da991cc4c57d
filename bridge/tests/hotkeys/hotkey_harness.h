// A process set up as the shell's would be for the hotkey surface, with a
// temporary home and data directory, the virtual microphone, a fake desktop
// (recording notifications) and the real controller built on first use.
#pragma once

#include <gtest/gtest.h>

#include <palavo/os/testing/fake_desktop.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/testing.h>

#include "../controller_deps.h"
#include "hotkeys/dispatch.h"
#include "hotkeys/slots.h"
#include "recording_listeners.h"

namespace palavo::bridge::testing {

struct HotkeyHarness {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv home { "HOME", (dir.path() / "home").string() };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    palavo::testing::ScopedEnv audio { "PALAVO_AUDIO_HOST", "virtual" };
    palavo::testing::ScopedEnv mic { "PALAVO_TEST_MIC_WAV", palavo::testing::shared_data("audio/jfk.wav").value_or("").string() };
    std::shared_ptr<os::testing::FakeDesktop> desktop = std::make_shared<os::testing::FakeDesktop>();
    std::shared_ptr<RecordingTranscriptionListener> listener = std::make_shared<RecordingTranscriptionListener>();
    std::shared_ptr<RecordingAppActionListener> actions = std::make_shared<RecordingAppActionListener>();
    // The controller's wall clock when set (before the controller is built).
    std::function<SystemTime()> clock;

    HotkeyHarness()
    {
        std::filesystem::create_directories(dir.path() / "home");
        std::filesystem::create_directories(dir.path() / "data");
        os::install_shared_desktop(desktop);
        set_controller_deps_factory([this] {
            auto d = controller_deps(desktop, nullptr, dir.path() / "data");
            if (clock)
                d.clock = clock;
            return d;
        });
    }

    // The runtime's work ends before the process's static objects (the
    // badge, the tray) go away at exit.
    ~HotkeyHarness() { (void)runtime::ApplicationRuntime::global().shutdown(); }

    runtime::RuntimeHandle runtime() { return *runtime::ApplicationRuntime::global().handle(); }
    ControllerPtr controller() { return ensure_controller(*shared_controller(), runtime()); }

    template<typename T>
    T run(boost::asio::awaitable<T> body)
    {
        auto done = runtime().block_on(std::move(body));
        EXPECT_TRUE(done.has_value());
        EXPECT_TRUE(done->has_value());
        if constexpr (!std::is_void_v<T>)
            return std::move(**done);
    }

    DispatchResult dispatch(HotkeyEvent event) { return run(dispatch_recording_with_capture_gate(event, controller())); }
};

} // namespace palavo::bridge::testing
