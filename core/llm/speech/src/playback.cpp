/*
 * Plays a mono float clip on an output device and blocks until it has ended, been stopped or
 * failed. One counter decides who may sound: begin takes a new number, stop moves the counter on
 * without handing one out, and a clip whose number no longer matches falls silent. play fits the
 * samples to the device rate and gives them to a stream, whose callback runs render. The callbacks
 * and the waiting caller share one Playback, and its atomic state carries the result back.
 */
#include <palavo/speech/playback.h>

#include <palavo/audio/ducking.h>
#include <palavo/audio_devices/device.h>
#include <palavo/base/log.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace palavo::llm::speech::playback {

namespace {

constexpr std::string_view log_target = "palavo::speech::playback";

std::atomic<std::uint64_t> generation_counter { 0 };

enum : std::uint8_t { playing = 0, finished = 1, failed = 2 };

// What the render callback reads: immutable samples, its own position, the
// captured generation. Nothing in it blocks, allocates or locks.
struct Playback {
    std::vector<float> samples;
    std::uint64_t generation { 0 };
    std::size_t position { 0 }; // audio thread only
    std::atomic<std::uint8_t> state { playing };
};

float next_sample(Playback& playback)
{
    // Read for each sample, so a stop takes effect in the middle of a buffer.
    bool live = generation_counter.load() == playback.generation;
    float value = 0.0f;
    if (live && playback.position < playback.samples.size())
        value = playback.samples[playback.position];
    // Moves on past the end and after a stop too, so render can tell from the position that the
    // clip has run out.
    ++playback.position;
    return value;
}

void render(Playback& playback, audio_devices::OutputBuffer const& buffer)
{
    // Tested before the buffer is filled, so finished is set one callback after the last sample
    // was copied. With 1000 samples and 480-frame buffers the position reads 0, 480, 960, then
    // 1440, and the fourth call reports the end.
    if (playback.position >= playback.samples.size())
        playback.state.store(finished, std::memory_order_release);
    auto const channels = std::max<std::uint16_t>(buffer.channels, 1);
    for (std::size_t frame = 0; frame < buffer.frames; ++frame) {
        float sample = next_sample(playback);
        for (std::uint16_t channel = 0; channel < channels; ++channel) {
            auto index = frame * channels + channel;
            switch (buffer.format) {
            case audio_devices::SampleFormat::f32:
                static_cast<float*>(buffer.data)[index] = sample;
                break;
            case audio_devices::SampleFormat::i16: {
                // Full scale would overflow: 1.0 gives 32768 and is clamped to 32767, while -1.0
                // fits as -32768.
                auto value = std::clamp(std::trunc(static_cast<double>(sample) * 32768.0), -32768.0, 32767.0);
                static_cast<std::int16_t*>(buffer.data)[index] = static_cast<std::int16_t>(value);
                break;
            }
            case audio_devices::SampleFormat::u16: {
                auto value = std::clamp(std::trunc(static_cast<double>(sample) * 32768.0), -32768.0, 32767.0);
                // Unsigned samples rest at 32768, so silence is written as 32768, -1.0 as 0 and
                // 1.0 as 65535.
                static_cast<std::uint16_t*>(buffer.data)[index] = static_cast<std::uint16_t>(static_cast<int>(value) + 32768);
                break;
            }
            case audio_devices::SampleFormat::other:
                break;
            }
        }
    }
}

} // namespace

std::uint64_t begin() { return generation_counter.fetch_add(1) + 1; }
bool current(std::uint64_t generation) { return generation_counter.load() == generation; }
void stop() { generation_counter.fetch_add(1); }

std::vector<float> resample_for_device(std::span<float const> samples, std::uint32_t from_rate, std::uint32_t to_rate)
{
    if (from_rate == 0 || to_rate == 0 || samples.empty())
        return {};
    auto const n = samples.size();
    // Rounds up so that a fractional last frame is kept: 3 samples from 24000 to 44100 Hz make
    // 5.5, hence 6.
    auto const count = static_cast<std::size_t>((static_cast<std::uint64_t>(to_rate) * n + from_rate - 1) / from_rate);
    std::vector<float> out(count);
    for (std::size_t j = 0; j < count; ++j) {
        double p = static_cast<double>(j) * from_rate / to_rate;
        auto i = static_cast<std::size_t>(std::floor(p));
        float a = i < n ? samples[i] : 0.0f;
        // Past the last input sample there is nothing to blend with, so that sample is held: in
        // the same case j = 5 falls at 2.72 and yields samples[2].
        float b = i + 1 < n ? samples[i + 1] : a;
        out[j] = static_cast<float>(a + (b - a) * (p - static_cast<double>(i)));
    }
    return out;
}

Result<bool> play(std::span<float const> samples, std::uint32_t sample_rate, std::uint64_t generation, PlayOptions const& options)
{
    if (!current(generation))
        return false;
    auto host = options.host ? options.host : audio_devices::default_audio_host();
    auto device = host ? host->default_output_device() : nullptr;
    if (!device)
        return err(ErrorKind::unavailable, "No audio output device");
    auto config = TRY(device->default_output_config());
    if (config.format == audio_devices::SampleFormat::other)
        return err(ErrorKind::unsupported, "Unsupported audio output format");

    auto playback = std::make_shared<Playback>();
    playback->generation = generation;
    if (config.sample_rate != sample_rate)
        playback->samples = resample_for_device(samples, sample_rate, config.sample_rate);
    else
        playback->samples.assign(samples.begin(), samples.end());
    // A NaN or infinity has no 16-bit value; it sounds as silence.
    for (auto& sample : playback->samples)
        if (!std::isfinite(sample))
            sample = 0.0f;
    auto const device_rate = std::max<std::uint32_t>(config.sample_rate, 1);
    auto const clip = std::chrono::milliseconds(static_cast<std::int64_t>(playback->samples.size() * 1000 / device_rate));
    // Counted from before the stream is built, so the time taken to open the device comes out of
    // the grace.
    auto const deadline = std::chrono::steady_clock::now() + clip + options.grace;

    auto stream = TRY(device->build_output_stream(
        config,
        [playback](audio_devices::OutputBuffer const& buffer) { render(*playback, buffer); },
        [playback](std::string const&) { playback->state.store(failed, std::memory_order_release); }));
    // Opening the device can take a while; a clip stopped meanwhile leaves before the duck is
    // armed or sound starts.
    if (!current(generation))
        return false;
    // Rounded up, so that even a clip shorter than a millisecond ducks the capture.
    auto const clip_ms_up = static_cast<std::int64_t>((playback->samples.size() * 1000 + device_rate - 1) / device_rate);
    auto duck_length = std::min<std::int64_t>(clip_ms_up, 3600 * 1000);
    auto& duck = options.duck ? *options.duck : audio::speech_duck();
    duck.arm_for(std::chrono::milliseconds(duck_length));
    TRY(stream->play());
    while (current(generation) && playback->state.load(std::memory_order_acquire) == playing
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stream.reset();

    // A stop wins over whatever the callbacks reported: it is returned as false, not as an error.
    if (!current(generation))
        return false;
    switch (playback->state.load(std::memory_order_acquire)) {
    case finished: return true;
    case failed: return err(ErrorKind::io, "Speech audio output failed");
    default:
        log::warn(log_target, "Speech playback of {} ms did not drain", clip.count());
        return err(ErrorKind::timeout, "Speech audio output timed out");
    }
}

} // namespace palavo::llm::speech::playback
