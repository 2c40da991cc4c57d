// Speech playback on the default output device, stoppable at once from
// anywhere: every playback captures the process-wide playback generation it
// started under, and as soon as that counter moves on the render callback
// outputs silence and the waiting `play` returns false.
//
//   auto generation = playback::begin();             // stops any earlier playback
//   auto played = TRY(playback::play(samples, 24000, generation));
//   playback::stop();                                // from any thread
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::audio {
class SpeechDuck;
}
namespace palavo::audio_devices {
class AudioHost;
}

namespace palavo::llm::speech::playback {

// Moves the generation on and returns the new value.
std::uint64_t begin();
// Whether `generation` is still the current one.
bool current(std::uint64_t generation);
// Moves the generation on: every running playback goes silent and returns.
void stop();

struct PlayOptions {
    // The host whose default output plays; `default_audio_host()` when null.
    std::shared_ptr<audio_devices::AudioHost> host;
    // The duck armed for the clip's length; the process-wide one when null.
    audio::SpeechDuck* duck { nullptr };
    // How long past the clip's own length the wait may last.
    std::chrono::milliseconds grace { 5000 };
};

// Plays mono samples; blocks. True when the whole clip was handed to the
// device, false when the generation was superseded before or during it.
// Errors: "No audio output device", "Unsupported audio output format",
// "Speech audio output failed", "Speech audio output timed out", and those
// of building or starting the stream.
Result<bool> play(std::span<float const> samples, std::uint32_t sample_rate, std::uint64_t generation,
    PlayOptions const& options = {});

// Linear interpolation to the device rate: ceil(to x n / from) samples;
// output j reads position p = j x from / to, a + (b - a) x (p - i).
std::vector<float> resample_for_device(std::span<float const> samples, std::uint32_t from_rate, std::uint32_t to_rate);

} // namespace palavo::llm::speech::playback
