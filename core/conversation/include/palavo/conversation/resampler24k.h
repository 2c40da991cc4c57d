// Linear resampling of microphone audio to the model's 24 kHz.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::conversation {

inline constexpr std::uint32_t model_sample_rate = 24000;

class Resampler24k {
public:
    // A rate of 0 is refused.
    static Result<Resampler24k> create(std::uint32_t input_rate);

    // floor(ratio x n) samples; output i reads input position i / ratio,
    // interpolated linearly (the last sample repeats at the end). Within
    // 0.1% of 24 kHz the input is copied. Each call stands alone. The view
    // lives until the next call.
    std::span<float const> resample(std::span<float const> input);

    float ratio() const { return m_ratio; }
    std::uint32_t input_rate() const { return m_input_rate; }

private:
    Resampler24k(float ratio, std::uint32_t input_rate);
    float m_ratio;
    std::uint32_t m_input_rate;
    std::vector<float> m_output;
};

} // namespace palavo::conversation
