// Sample conversions of the capture path. Every function here writes into
// storage the caller owns, so the audio thread can use them without allocating;
// the vector forms are for everyone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace palavo::audio {

// Mono frames a chunk of `samples` interleaved samples of `channels` channels
// makes: a trailing partial frame counts as one.
std::size_t mono_frames(std::size_t samples, std::uint16_t channels);

// With fewer than two channels a copy; otherwise each frame becomes the mean
// of its channels (a trailing partial frame the mean of the samples it has).
// `out` must hold mono_frames(in.size(), channels); returns the frames written.
std::size_t downmix_to_mono(std::span<float const> in, std::uint16_t channels, std::span<float> out);
std::vector<float> downmix_to_mono(std::span<float const> in, std::uint16_t channels);

// Clamp to [-1, 1], times 32767, truncated toward zero; NaN becomes 0.
inline std::int16_t f32_to_i16(float sample)
{
    if (!(sample == sample))
        return 0;
    if (sample > 1.0f)
        sample = 1.0f;
    else if (sample < -1.0f)
        sample = -1.0f;
    return static_cast<std::int16_t>(sample * 32767.0f);
}

// `out` must be at least as long as `in`.
void convert_mono_f32_to_i16(std::span<float const> in, std::span<std::int16_t> out);
std::vector<std::int16_t> convert_mono_f32_to_i16(std::span<float const> in);

} // namespace palavo::audio
