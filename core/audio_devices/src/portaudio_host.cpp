// PortAudio behind the device interface. PortAudio is initialised once per
// process and never terminated: streams may be built from any thread at any
// time, and terminating while another thread enumerates would be a race.
#include <palavo/audio_devices/device.h>

#include <palavo/base/log.h>

#include <portaudio.h>

#include <atomic>
#include <mutex>

namespace palavo::audio_devices {

namespace {

constexpr std::string_view log_target = "palavo::audio::device";

// Pa_GetErrorText returns static text; copying it into a string lets callers format it without
// caring about its lifetime.
std::string pa_text(PaError error) { return Pa_GetErrorText(error); }

// The outcome is kept in a static, so a failed Pa_Initialize is not retried: later calls return
// the same error for the rest of the process. Callers on other threads block inside call_once
// until the first call has finished, so they read a settled status.
Result<void> ensure_initialized()
{
    static std::once_flag once;
    static PaError status = paNoError;
    std::call_once(once, [] { status = Pa_Initialize(); });
    if (status != paNoError)
        return err(ErrorKind::unavailable, "PortAudio initialisation failed: {}", pa_text(status));
    return {};
}

// PortAudio holds a raw pointer to this struct as its user data. The address must therefore stay
// fixed while the stream is open, which is why it lives behind a unique_ptr.
struct InputCallbacks {
    InputDataCallback on_data;
    StreamErrorCallback on_error;
    std::uint16_t channels { 1 };
    std::atomic<bool> stopping { false };
};

struct OutputCallbacks {
    OutputDataCallback on_data;
    StreamErrorCallback on_error;
    StreamConfig config;
    std::atomic<bool> stopping { false };
};

// Runs on PortAudio's callback thread. The frame count is per channel, so the span length
// multiplies it: 256 frames of stereo give 512 interleaved floats. The stream has to be opened as
// interleaved paFloat32 for the cast to hold.
int input_trampoline(void const* input, void*, unsigned long frames, PaStreamCallbackTimeInfo const*, PaStreamCallbackFlags, void* user)
{
    auto* callbacks = static_cast<InputCallbacks*>(user);
    // PortAudio may pass a null input buffer. Such a call is skipped and the stream goes on.
    if (input)
        callbacks->on_data(std::span<float const>(static_cast<float const*>(input), frames * callbacks->channels));
    return paContinue;
}

int output_trampoline(void const*, void* output, unsigned long frames, PaStreamCallbackTimeInfo const*, PaStreamCallbackFlags, void* user)
{
    auto* callbacks = static_cast<OutputCallbacks*>(user);
    // Output keeps the frame count per channel and passes the buffer untyped; the receiver needs
    // channels and format from this struct to work out its size.
    callbacks->on_data(OutputBuffer { .data = output, .frames = frames, .channels = callbacks->config.channels, .format = callbacks->config.format });
    return paContinue;
}

// PortAudio calls this when a stream becomes inactive, including after a requested stop. The
// stopping flag tells the two apart, so a normal shutdown reports no error.
template<typename Callbacks>
void finished_trampoline(void* user)
{
    auto* callbacks = static_cast<Callbacks*>(user);
    // A stream that ends while nobody stopped it lost its device.
    if (!callbacks->stopping.load() && callbacks->on_error)
        callbacks->on_error("audio device stopped delivering (device lost)");
}

template<typename Callbacks>
class PortAudioStream final : public AudioStream {
public:
    PortAudioStream(PaStream* stream, std::unique_ptr<Callbacks> callbacks)
        : m_stream(stream)
        , m_callbacks(std::move(callbacks))
    {
    }
    ~PortAudioStream() override
    {
        // Must be set before the stop, because stopping triggers finished_trampoline, which would
        // otherwise report a lost device.
        m_callbacks->stopping.store(true);
        // Pa_IsStreamStopped gives 1 for a stopped or not yet started stream, 0 for one that is
        // not stopped and a negative code on error. Stopping is attempted just for 0.
        if (Pa_IsStreamStopped(m_stream) == 0)
            Pa_StopStream(m_stream); // waits for the callback to return
        // The stream is closed in the destructor body, ahead of the release of m_callbacks, so
        // PortAudio has let go of the pointer by the time the struct is freed.
        Pa_CloseStream(m_stream);
    }
    Result<void> play() override
    {
        if (PaError error = Pa_StartStream(m_stream); error != paNoError)
            return err(ErrorKind::unavailable, "{}", pa_text(error));
        return {};
    }

private:
    PaStream* m_stream;
    std::unique_ptr<Callbacks> m_callbacks;
};

// Zero means the format has no PortAudio counterpart here; build_output_stream turns it into an
// unsupported error before opening anything.
PaSampleFormat pa_format(SampleFormat format)
{
    switch (format) {
    case SampleFormat::i16:
        return paInt16;
    case SampleFormat::u16:
        return 0;
    case SampleFormat::f32:
        return paFloat32;
    case SampleFormat::other:
        break;
    }
    return 0;
}

Result<std::string> device_description(PaDeviceIndex index)
{
    PaDeviceInfo const* info = Pa_GetDeviceInfo(index);
    if (!info || !info->name)
        return err(ErrorKind::unavailable, "device {} has no description", index);
    // The name belongs to PortAudio's device table, so the caller gets a copy.
    return std::string(info->name);
}

// The device's own rate in 32-bit float; `channels` names its input or output count.
Result<StreamConfig> default_config(PaDeviceIndex index, int PaDeviceInfo::*channels, char const* direction)
{
    PaDeviceInfo const* info = Pa_GetDeviceInfo(index);
    // The member pointer lets one function serve both directions: an output-only device has
    // maxInputChannels 0 and is refused as an input.
    if (!info || info->*channels <= 0)
        return err(ErrorKind::unavailable, "device {} has no {}", index, direction);
    // Virtual ALSA devices advertise dozens of channels; a microphone is
    // mono or stereo, and more channels only cost the downmix.
    auto const count = static_cast<std::uint16_t>(std::clamp(info->*channels, 1, 2));
    // A device advertising 32 channels yields 2, and one with 1 yields 1. A buffer_frames of 0
    // leaves the buffer size to PortAudio, as open_stream maps it to paFramesPerBufferUnspecified.
    return StreamConfig { .sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate), .channels = count, .buffer_frames = 0, .format = SampleFormat::f32 };
}

// A channel count of 0 is raised to 1, so the opened stream can differ from the config. Value
// initialisation leaves the host-specific info pointer null.
PaStreamParameters stream_parameters(PaDeviceIndex index, StreamConfig const& config, PaSampleFormat format, PaTime latency)
{
    PaStreamParameters params {};
    params.device = index;
    params.channelCount = std::max<int>(config.channels, 1);
    params.sampleFormat = format;
    params.suggestedLatency = latency;
    return params;
}

// Opens one direction (the other's parameters are null); the stream owns the callbacks.
template <class Callbacks>
Result<std::unique_ptr<AudioStream>> open_stream(PaStreamParameters const* input, PaStreamParameters const* output,
    StreamConfig const& config, PaStreamCallback* trampoline, std::unique_ptr<Callbacks> callbacks)
{
    PaStream* stream = nullptr;
    // PortAudio gets the raw callbacks pointer while this function still owns the struct. If
    // opening fails, the unique_ptr frees it on return and no stream refers to it.
    PaError error = Pa_OpenStream(&stream, input, output, config.sample_rate,
        config.buffer_frames == 0 ? paFramesPerBufferUnspecified : config.buffer_frames, paNoFlag, trampoline, callbacks.get());
    if (error != paNoError)
        return err(ErrorKind::unavailable, "{}", pa_text(error));
    // Set between opening and starting, since PortAudio accepts a finished callback just while the
    // stream is stopped.
    Pa_SetStreamFinishedCallback(stream, &finished_trampoline<Callbacks>);
    // Moving the unique_ptr transfers ownership without moving the struct, so the address given to
    // Pa_OpenStream stays valid.
    return std::unique_ptr<AudioStream>(std::make_unique<PortAudioStream<Callbacks>>(stream, std::move(callbacks)));
}

template <class Callbacks, class DataCallback>
std::unique_ptr<Callbacks> callbacks_for(DataCallback on_data, StreamErrorCallback on_error)
{
    auto callbacks = std::make_unique<Callbacks>();
    callbacks->on_data = std::move(on_data);
    callbacks->on_error = std::move(on_error);
    return callbacks;
}

// A device by its PortAudio index, named as PortAudio names it.
template <class Device>
class PortAudioDevice : public Device {
public:
    explicit PortAudioDevice(PaDeviceIndex index)
        : m_index(index)
    {
    }
    Result<std::string> description() const override { return device_description(m_index); }

protected:
    // Fetches the device info again at build time because the stream needs its default latency.
    // The pointer stays PortAudio's property.
    Result<PaDeviceInfo const*> still_there() const
    {
        PaDeviceInfo const* info = Pa_GetDeviceInfo(m_index);
        if (!info)
            return err(ErrorKind::unavailable, "device {} vanished", m_index);
        return info;
    }

    PaDeviceIndex m_index;
};

class PortAudioInput final : public PortAudioDevice<InputDevice> {
public:
    using PortAudioDevice::PortAudioDevice;
    Result<StreamConfig> default_input_config() const override
    {
        return default_config(m_index, &PaDeviceInfo::maxInputChannels, "input");
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(StreamConfig const& config, InputDataCallback on_data, StreamErrorCallback on_error) override
    {
        PaDeviceInfo const* info = TRY(still_there());
        // Float is requested whatever config.format says, because input_trampoline reads the
        // buffer as floats.
        PaStreamParameters params = stream_parameters(m_index, config, paFloat32, info->defaultLowInputLatency);
        auto callbacks = callbacks_for<InputCallbacks>(std::move(on_data), std::move(on_error));
        // Taken from the parameters and not from the config, so the span length matches what
        // PortAudio delivers: a config with 0 channels opens as mono and is read as mono.
        callbacks->channels = static_cast<std::uint16_t>(params.channelCount);
        return open_stream(&params, nullptr, config, &input_trampoline, std::move(callbacks));
    }
};

class PortAudioOutput final : public PortAudioDevice<OutputDevice> {
public:
    using PortAudioDevice::PortAudioDevice;
    Result<StreamConfig> default_output_config() const override
    {
        return default_config(m_index, &PaDeviceInfo::maxOutputChannels, "output");
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(StreamConfig const& config, OutputDataCallback on_data, StreamErrorCallback on_error) override
    {
        PaDeviceInfo const* info = TRY(still_there());
        PaSampleFormat const format = pa_format(config.format);
        if (format == 0)
            return err(ErrorKind::unsupported, "Unsupported sample format");
        PaStreamParameters params = stream_parameters(m_index, config, format, info->defaultLowOutputLatency);
        auto callbacks = callbacks_for<OutputCallbacks>(std::move(on_data), std::move(on_error));
        // Copied before the stream is opened, because output_trampoline describes each buffer from
        // it.
        callbacks->config = config;
        return open_stream(nullptr, &params, config, &output_trampoline, std::move(callbacks));
    }
};

class PortAudioHost final : public AudioHost {
public:
    std::shared_ptr<InputDevice> default_input_device() override { return default_device<PortAudioInput>(&Pa_GetDefaultInputDevice); }
    Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override
    {
        TRY(ensure_initialized());
        PaDeviceIndex const count = Pa_GetDeviceCount();
        // A negative count is a PaError code, so it can go straight to pa_text.
        if (count < 0)
            return err(ErrorKind::unavailable, "{}", pa_text(count));
        std::vector<std::shared_ptr<InputDevice>> devices;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            PaDeviceInfo const* info = Pa_GetDeviceInfo(i);
            // Indices run over inputs and outputs together. Output-only devices are skipped, but i
            // remains the global PortAudio index the device needs later.
            if (info && info->maxInputChannels > 0)
                devices.push_back(std::make_shared<PortAudioInput>(i));
        }
        return devices;
    }
    std::shared_ptr<OutputDevice> default_output_device() override { return default_device<PortAudioOutput>(&Pa_GetDefaultOutputDevice); }

private:
    // None when PortAudio is not ready or has no such default.
    template <class Port>
    static std::shared_ptr<Port> default_device(PaDeviceIndex (*lookup)())
    {
        if (!ensure_initialized())
            return nullptr;
        // The lookup is passed as a function and called here, after initialisation, because
        // PortAudio queries are valid only once Pa_Initialize has succeeded.
        PaDeviceIndex const index = lookup();
        if (index == paNoDevice)
            return nullptr;
        return std::make_shared<Port>(index);
    }
};

} // namespace

// The host is created once and returned even when PortAudio failed to start. Its default devices
// are then null and input_devices returns the error, so callers need no separate null check on the
// host.
std::shared_ptr<AudioHost> portaudio_host()
{
    static auto host = std::make_shared<PortAudioHost>();
    if (auto ready = ensure_initialized(); !ready)
        log::warn(log_target, "{}", ready.error());
    return host;
}

} // namespace palavo::audio_devices
