// The Audio pane's view of the input hardware: the microphones, the saved
// one and the one the recorder would open now (the recorder's own matching,
// without opening a stream), and the microphone permission.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <palavo/audio_devices/device.h>

#include "capture/capture_records.h"
#include "frame/types.h"

namespace palavo::bridge::capture {

// Trimmed; an empty name is no device.
std::optional<std::string> normalized_device_name(std::optional<std::string> const& name);

// The snapshot over a host, the saved device and the recorder's preference.
PlResult<PlAudioInputSnapshot> audio_input_snapshot_on(audio_devices::AudioHost& host, std::optional<std::string> configured,
    std::optional<std::string> preference);
PlResult<PlAudioInputSnapshot> audio_input_snapshot();

bool mic_permission_granted();
// On this platform the request has no prompt: it answers the stored status.
bool request_mic_permission();

} // namespace palavo::bridge::capture
