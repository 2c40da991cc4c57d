// 16-bit integer PCM samples as floats: the sample over 32768, so that each
// value has one float in [-1, 1) and comes back from it without loss. Audio
// kept as 16-bit integers takes half the memory of its floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace palavo {

inline float pcm16_to_float(std::int16_t sample) { return float(sample) / 32768.0f; }

// `out` holds at least `in.size()` values.
inline void pcm16_to_float(std::span<std::int16_t const> in, std::span<float> out)
{
    for (std::size_t i = 0; i < in.size(); ++i)
        out[i] = pcm16_to_float(in[i]);
}

} // namespace palavo
