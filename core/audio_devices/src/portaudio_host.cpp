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

std::string pa_text(PaError error) { return Pa_GetErrorText(error); }

Result<void> ensure_initialized()
{
    static std::once_flag once;
    static PaError status = paNoError;
    std::call_once(once, [] { status = Pa_Initialize(); });
    if (status != paNoError)
        return err(ErrorKind::unavailable, "PortAudio initialisation failed: {}", pa_text(status));
    return {};
}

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

int input_trampoline(void const* input, void*, unsigned long frames, PaStreamCallbackTimeInfo const*, PaStreamCallbackFlags, void* user)
{
    auto* callbacks = static_cast<InputCallbacks*>(user);
    if (input)
        callbacks->on_data(std::span<float const>(static_cast<float const*>(input), frames * callbacks->channels));
    return paContinue;
}

int output_trampoline(void const*, void* output, unsigned long frames, PaStreamCallbackTimeInfo const*, PaStreamCallbackFlags, void* user)
{
    auto* callbacks = static_cast<OutputCallbacks*>(user);
    callbacks->on_data(OutputBuffer { .data = output, .frames = frames, .channels = callbacks->config.channels, .format = callbacks->config.format });
    return paContinue;
}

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
        m_callbacks->stopping.store(true);
        if (Pa_IsStreamStopped(m_stream) == 0)
            Pa_StopStream(m_stream); // waits for the callback to return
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
    return std::string(info->name);
}

class PortAudioInput final : public InputDevice {
public:
    explicit PortAudioInput(PaDeviceIndex index)
        : m_index(index)
    {
    }
    Result<std::string> description() const override { return device_description(m_index); }
    Result<StreamConfig> default_input_config() const override
    {
        PaDeviceInfo const* info = Pa_GetDeviceInfo(m_index);
        if (!info || info->maxInputChannels <= 0)
            return err(ErrorKind::unavailable, "device {} has no input", m_index);
        // Virtual ALSA devices advertise dozens of channels; a microphone is
        // mono or stereo, and more channels only cost the downmix.
        auto const channels = static_cast<std::uint16_t>(std::clamp(info->maxInputChannels, 1, 2));
        return StreamConfig { .sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate), .channels = channels, .buffer_frames = 0, .format = SampleFormat::f32 };
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(StreamConfig const& config, InputDataCallback on_data, StreamErrorCallback on_error) override
    {
        PaDeviceInfo const* info = Pa_GetDeviceInfo(m_index);
        if (!info)
            return err(ErrorKind::unavailable, "device {} vanished", m_index);
        PaStreamParameters params {};
        params.device = m_index;
        params.channelCount = std::max<int>(config.channels, 1);
        params.sampleFormat = paFloat32;
        params.suggestedLatency = info->defaultLowInputLatency;
        auto callbacks = std::make_unique<InputCallbacks>();
        callbacks->on_data = std::move(on_data);
        callbacks->on_error = std::move(on_error);
        callbacks->channels = static_cast<std::uint16_t>(params.channelCount);
        PaStream* stream = nullptr;
        PaError error = Pa_OpenStream(&stream, &params, nullptr, config.sample_rate,
            config.buffer_frames == 0 ? paFramesPerBufferUnspecified : config.buffer_frames, paNoFlag, &input_trampoline, callbacks.get());
        if (error != paNoError)
            return err(ErrorKind::unavailable, "{}", pa_text(error));
        Pa_SetStreamFinishedCallback(stream, &finished_trampoline<InputCallbacks>);
        return std::unique_ptr<AudioStream>(std::make_unique<PortAudioStream<InputCallbacks>>(stream, std::move(callbacks)));
    }

private:
    PaDeviceIndex m_index;
};

class PortAudioOutput final : public OutputDevice {
public:
    explicit PortAudioOutput(PaDeviceIndex index)
        : m_index(index)
    {
    }
    Result<std::string> description() const override { return device_description(m_index); }
    Result<StreamConfig> default_output_config() const override
    {
        PaDeviceInfo const* info = Pa_GetDeviceInfo(m_index);
        if (!info || info->maxOutputChannels <= 0)
            return err(ErrorKind::unavailable, "device {} has no output", m_index);
        auto const channels = static_cast<std::uint16_t>(std::clamp(info->maxOutputChannels, 1, 2));
        return StreamConfig { .sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate), .channels = channels, .buffer_frames = 0, .format = SampleFormat::f32 };
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(StreamConfig const& config, OutputDataCallback on_data, StreamErrorCallback on_error) override
    {
        PaDeviceInfo const* info = Pa_GetDeviceInfo(m_index);
        if (!info)
            return err(ErrorKind::unavailable, "device {} vanished", m_index);
        PaSampleFormat const format = pa_format(config.format);
        if (format == 0)
            return err(ErrorKind::unsupported, "Unsupported sample format");
        PaStreamParameters params {};
        params.device = m_index;
        params.channelCount = std::max<int>(config.channels, 1);
        params.sampleFormat = format;
        params.suggestedLatency = info->defaultLowOutputLatency;
        auto callbacks = std::make_unique<OutputCallbacks>();
        callbacks->on_data = std::move(on_data);
        callbacks->on_error = std::move(on_error);
        callbacks->config = config;
        PaStream* stream = nullptr;
        PaError error = Pa_OpenStream(&stream, nullptr, &params, config.sample_rate,
            config.buffer_frames == 0 ? paFramesPerBufferUnspecified : config.buffer_frames, paNoFlag, &output_trampoline, callbacks.get());
        if (error != paNoError)
            return err(ErrorKind::unavailable, "{}", pa_text(error));
        Pa_SetStreamFinishedCallback(stream, &finished_trampoline<OutputCallbacks>);
        return std::unique_ptr<AudioStream>(std::make_unique<PortAudioStream<OutputCallbacks>>(stream, std::move(callbacks)));
    }

private:
    PaDeviceIndex m_index;
};

class PortAudioHost final : public AudioHost {
public:
    std::shared_ptr<InputDevice> default_input_device() override
    {
        if (!ensure_initialized())
            return nullptr;
        PaDeviceIndex const index = Pa_GetDefaultInputDevice();
        if (index == paNoDevice)
            return nullptr;
        return std::make_shared<PortAudioInput>(index);
    }
    Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override
    {
        TRY(ensure_initialized());
        PaDeviceIndex const count = Pa_GetDeviceCount();
        if (count < 0)
            return err(ErrorKind::unavailable, "{}", pa_text(count));
        std::vector<std::shared_ptr<InputDevice>> devices;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            PaDeviceInfo const* info = Pa_GetDeviceInfo(i);
            if (info && info->maxInputChannels > 0)
                devices.push_back(std::make_shared<PortAudioInput>(i));
        }
        return devices;
    }
    std::shared_ptr<OutputDevice> default_output_device() override
    {
        if (!ensure_initialized())
            return nullptr;
        PaDeviceIndex const index = Pa_GetDefaultOutputDevice();
        if (index == paNoDevice)
            return nullptr;
        return std::make_shared<PortAudioOutput>(index);
    }
};

} // namespace

std::shared_ptr<AudioHost> portaudio_host()
{
    static auto host = std::make_shared<PortAudioHost>();
    if (auto ready = ensure_initialized(); !ready)
        log::warn(log_target, "{}", ready.error());
    return host;
}

} // namespace palavo::audio_devices
