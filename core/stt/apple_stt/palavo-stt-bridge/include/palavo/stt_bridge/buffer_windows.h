// Recognition of a file as if it were spoken live: the audio is played into an
// audio-buffer request in windows of at most 12 seconds that overlap by 0.4 s.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <palavo/stt_bridge/bridge.h>

namespace palavo::stt_bridge {

struct WindowPlanEntry {
    std::size_t start { 0 };
    std::size_t length { 0 };
    double time_offset { 0 };
};
// The windows of a file of `frames` frames at `sample_rate`.
std::vector<WindowPlanEntry> plan_windows(std::size_t frames, double sample_rate);

// max(window seconds + 25, 20).
double window_deadline_seconds(double window_seconds);
// window seconds x 0.05 + 1.2, limited to 1.5 to 4.0.
double window_settle_delay_seconds(double window_seconds);

BridgeResult<TranscriptionPayload> transcribe_with_sf_speech_audio_buffer(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, std::optional<std::vector<std::string>> const& contextual_strings);

// "transcribe_live": the transcriber when its locale assets are installed, else the windows.
BridgeResult<TranscriptionPayload> transcribe_live_buffered(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, std::optional<std::vector<std::string>> const& contextual_strings);

} // namespace palavo::stt_bridge
