// The neighbours of the controller's benchmarks: the real streaming recorder
// on the virtual "Test Mic" (its source, then real-time silence) with take
// archives in `takes` and a scripted live session, and a chrome that shows
// nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/streaming/streaming_recorder.h>

#include "../tests/virtual_mic.h"

namespace palavo::controller::bench {

class QuietChrome final : public ControllerChrome {
public:
    void hide_badge() override { }
    void set_tray_idle() override { }
    std::uint64_t take_token() override { return 1; }
    void update_voice(std::uint64_t, pipeline::CursorVoice) override { }
    void show_badge(os::HoldBadgeConfig) override { }
    void set_tray_indicator_mode(os::BadgeMode) override { }
    void set_tray_assistive_session(bool) override { }
    void paint_overlay(std::uint64_t, std::string_view) override { }
};

using RecorderFactory = std::function<Result<std::unique_ptr<streaming::StreamingRecorder>>()>;

inline RecorderFactory test_mic_recorder(std::filesystem::path takes, std::size_t samples, audio_devices::VirtualPace pace,
    std::function<Result<void>(streaming::LiveSessionInputs)> run_session)
{
    std::filesystem::create_directories(takes);
    auto mic = std::make_shared<audio_devices::VirtualInputDevice>("Test Mic",
        audio_devices::VirtualSource::from_samples(std::vector<float>(samples, 0.01f), 16000, 1), pace);
    return [mic, takes, run_session]() -> Result<std::unique_ptr<streaming::StreamingRecorder>> {
        streaming::StreamingRecorderDeps deps;
        deps.live_session.record_replay_card = [](streaming::LiveSessionInputs const&) { };
        deps.live_session.run_session = run_session;
        return test_steps::recorder_on(mic, takes, std::move(deps));
    };
}

} // namespace palavo::controller::bench
