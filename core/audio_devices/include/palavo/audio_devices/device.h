// Audio devices: the narrow interface the recorder and the player use, with
// three implementations behind it: PortAudio (ALSA/PulseAudio), a file-fed
// virtual input device ("Test Mic") and a null output device.
//
//   auto host = default_audio_host();
//   auto device = host->default_input_device();           // may be null
//   auto config = TRY(device->default_input_config());
//   auto stream = TRY(device->build_input_stream(config, on_data, on_error));
//   TRY(stream->play());
//   ...                                                     // destroying the stream stops it
//
// Callbacks run on the device's own thread. The data callback gets one
// hardware buffer of interleaved 32-bit float frames and must not block.
// Destroying a stream stops it and returns only after its last callback has
// finished.
//
// Selecting the virtual devices (tests, CI, machines without sound hardware):
//   PALAVO_TEST_MIC_WAV=<path>   adds the input device "Test Mic", which plays
//                                that WAV (16/24/32-bit integer or 32-bit float
//                                PCM, any rate and channel count) and then
//                                delivers silence; it becomes the default input.
//   PALAVO_TEST_MIC_SPEED=<x>    pace of the file: 1 real time (default), 4
//                                four times real time, 0 as fast as possible.
//                                The silence after the file is always real time.
//   PALAVO_AUDIO_HOST=virtual    leaves PortAudio out entirely; the default
//                                output is then the null device "Null Output".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::audio_devices {

enum class SampleFormat : unsigned char { i16, u16, f32, other };

std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 1 };
    // Frames per hardware buffer; 0 leaves it to the device.
    std::uint32_t buffer_frames { 0 };
    SampleFormat format { SampleFormat::f32 };

    std::string debug_string() const;
};

using InputDataCallback = std::function<void(std::span<float const> interleaved)>;
using StreamErrorCallback = std::function<void(std::string const& error)>;

// One output buffer to fill: `frames` frames of `channels` interleaved
// samples in `format` (int16_t, uint16_t or float).
struct OutputBuffer {
    void* data { nullptr };
    std::size_t frames { 0 };
    std::uint16_t channels { 1 };
    SampleFormat format { SampleFormat::f32 };
};
using OutputDataCallback = std::function<void(OutputBuffer const& buffer)>;

class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual Result<void> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // The name users see and choose by.
    virtual Result<std::string> description() const = 0;
    virtual Result<StreamConfig> default_input_config() const = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(StreamConfig const& config, InputDataCallback on_data, StreamErrorCallback on_error) = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual Result<std::string> description() const = 0;
    virtual Result<StreamConfig> default_output_config() const = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_output_stream(StreamConfig const& config, OutputDataCallback on_data, StreamErrorCallback on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Null when the host has none.
    virtual std::shared_ptr<InputDevice> default_input_device() = 0;
    virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
    virtual std::shared_ptr<OutputDevice> default_output_device() = 0;
};

// PortAudio's devices (initialised once per process, on first use).
std::shared_ptr<AudioHost> portaudio_host();

// The host the application uses, built from the environment described above.
std::shared_ptr<AudioHost> default_audio_host();

} // namespace palavo::audio_devices
