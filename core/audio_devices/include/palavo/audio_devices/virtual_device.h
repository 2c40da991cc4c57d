// Virtual devices for tests and machines without sound hardware.
//
// A VirtualInputDevice plays a source (a WAV file, samples in memory or a
// generator) on its own thread in buffers of `buffer_frames` frames, paced in
// real time, N times real time, or as fast as it can; after the source it
// delivers silence in real time, as a microphone in a quiet room would.
//
// A NullOutputDevice pulls buffers from the player at the pace of its rate
// (or as fast as it can) and discards them, counting the frames.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include <palavo/audio_devices/device.h>

namespace palavo::audio_devices {

// Interleaved 32-bit float frames.
struct VirtualSource {
    std::uint32_t sample_rate { 48000 };
    std::uint16_t channels { 1 };
    // Total frames of the source.
    std::uint64_t frames { 0 };
    // Fills `out` (frames x channels samples) with the frames from `first_frame` on.
    std::function<void(std::uint64_t first_frame, std::span<float> out)> fill;

    static VirtualSource from_samples(std::vector<float> interleaved, std::uint32_t sample_rate, std::uint16_t channels);
    // 16-, 24- or 32-bit integer or 32-bit float PCM WAV, read whole (at most
    // `max_samples` samples).
    static Result<VirtualSource> from_wav(std::filesystem::path const& path, std::uint64_t max_samples = std::uint64_t { 1 } << 28);
};

struct VirtualPace {
    // 1 real time, N times real time, 0 as fast as possible.
    double speed { 1.0 };
    // Frames per buffer; 0 gives 10 ms at the source rate.
    std::uint32_t buffer_frames { 0 };
};

// Parses PALAVO_TEST_MIC_SPEED-style text ("1", "4", "0", "max"); nothing when invalid.
std::optional<double> parse_virtual_speed(std::string_view text);

class VirtualInputDevice final : public InputDevice, public std::enable_shared_from_this<VirtualInputDevice> {
public:
    VirtualInputDevice(std::string name, VirtualSource source, VirtualPace pace = {});

    Result<std::string> description() const override { return m_name; }
    Result<StreamConfig> default_input_config() const override;
    Result<std::unique_ptr<AudioStream>> build_input_stream(StreamConfig const& config, InputDataCallback on_data, StreamErrorCallback on_error) override;

    // Source frames delivered by the streams of this device so far.
    std::uint64_t source_frames_delivered() const { return m_source_frames_delivered.load(); }
    // Waits until the source has been delivered whole; false on timeout.
    bool wait_source_done(std::chrono::milliseconds timeout) const;
    // Makes the running stream report `error` to its error callback (as a
    // device removed mid-capture would) and stop delivering.
    void inject_error(std::string error);
    // The next default_input_config fails (as a device that cannot be read).
    void fail_config(std::optional<std::string> error) { std::lock_guard lock(m_mutex); m_config_error = std::move(error); }

private:
    friend class VirtualInputStream;
    std::string m_name;
    VirtualSource m_source;
    VirtualPace m_pace;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_config_error;
    std::optional<std::string> m_injected_error;
    std::atomic<std::uint64_t> m_source_frames_delivered { 0 };
};

// An input device whose buffers the caller pushes in on its own thread (a
// benchmark or a test that needs exact control of every callback).
class ManualInputDevice final : public InputDevice {
public:
    ManualInputDevice(std::string name, StreamConfig config)
        : m_name(std::move(name))
        , m_config(config)
    {
    }
    Result<std::string> description() const override { return m_name; }
    Result<StreamConfig> default_input_config() const override { return m_config; }
    Result<std::unique_ptr<AudioStream>> build_input_stream(StreamConfig const& config, InputDataCallback on_data, StreamErrorCallback on_error) override;

    // Runs the playing stream's data callback with the buffer; false when no stream plays.
    bool push(std::span<float const> interleaved);
    // Runs the playing stream's error callback.
    bool fail(std::string const& error);

private:
    friend class ManualInputStream;
    std::string m_name;
    StreamConfig m_config;
    std::mutex m_mutex;
    InputDataCallback m_on_data;
    StreamErrorCallback m_on_error;
    bool m_playing { false };
};

class NullOutputDevice final : public OutputDevice {
public:
    explicit NullOutputDevice(StreamConfig config = { .sample_rate = 48000, .channels = 2, .buffer_frames = 480, .format = SampleFormat::f32 }, double speed = 1.0, std::string name = "Null Output");

    Result<std::string> description() const override { return m_name; }
    Result<StreamConfig> default_output_config() const override { return m_config; }
    Result<std::unique_ptr<AudioStream>> build_output_stream(StreamConfig const& config, OutputDataCallback on_data, StreamErrorCallback on_error) override;

    // Frames pulled by streams of this device, and the last samples rendered
    // on its first channel (kept up to `keep_frames`, as doubles in [-1, 1]).
    std::uint64_t frames_rendered() const { return m_frames.load(); }
    std::vector<double> first_channel() const;
    void keep_frames(std::size_t frames) { std::lock_guard lock(m_mutex); m_keep = frames; }

private:
    friend class NullOutputStream;
    std::string m_name;
    StreamConfig m_config;
    double m_speed;
    std::atomic<std::uint64_t> m_frames { 0 };
    mutable std::mutex m_mutex;
    std::size_t m_keep { 0 };
    std::vector<double> m_first_channel;
};

// A host made of given devices, optionally falling back on another host
// (PortAudio) for devices it does not hold itself.
class VirtualHost final : public AudioHost {
public:
    struct Devices {
        std::vector<std::shared_ptr<InputDevice>> inputs;
        // The default input: this one, else the fallback's, else the first input.
        std::shared_ptr<InputDevice> default_input;
        std::shared_ptr<OutputDevice> default_output;
        std::shared_ptr<AudioHost> fallback;
    };
    explicit VirtualHost(Devices devices)
        : m_devices(std::move(devices))
    {
    }

    std::shared_ptr<InputDevice> default_input_device() override;
    Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;
    std::shared_ptr<OutputDevice> default_output_device() override;

private:
    Devices m_devices;
};

} // namespace palavo::audio_devices
