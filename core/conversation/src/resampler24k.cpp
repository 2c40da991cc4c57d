/*
 * Converts audio to the model rate by linear interpolation, each call starting at its own first
 * sample. The returned span points into m_output and holds only until the next resample call.
 */
#include <palavo/conversation/resampler24k.h>

#include <cmath>

namespace palavo::conversation {

Result<Resampler24k> Resampler24k::create(std::uint32_t input_rate)
{
    if (input_rate == 0)
        return err(ErrorKind::invalid_argument, "resampler input rate must be above 0 Hz");
    return Resampler24k(static_cast<float>(model_sample_rate) / static_cast<float>(input_rate), input_rate);
}

Resampler24k::Resampler24k(float ratio, std::uint32_t input_rate)
    : m_ratio(ratio)
    , m_input_rate(input_rate)
{
    m_output.reserve(3840);
}

std::span<float const> Resampler24k::resample(std::span<float const> input)
{
    if (std::fabs(m_ratio - 1.0f) < 0.001f) {
        m_output.assign(input.begin(), input.end());
        return m_output;
    }
    auto const n = input.size();
    // At 48000 Hz the ratio is 0.5, so 3840 samples give 1920 and the step is 2 input samples.
    auto const out_len = static_cast<std::size_t>(std::floor(static_cast<double>(m_ratio) * static_cast<double>(n)));
    m_output.resize(out_len);
    double const step = 1.0 / static_cast<double>(m_ratio);
    for (std::size_t i = 0; i < out_len; ++i) {
        double const x = static_cast<double>(i) * step;
        auto const k = static_cast<std::size_t>(x);
        if (k >= n) {
            m_output[i] = 0.0f;
            continue;
        }
        auto const t = static_cast<float>(x - static_cast<double>(k));
        // The last input sample has no right neighbour and is blended with itself: 2 samples at
        // 16000 Hz give 3, and i = 2 falls at x = 1.33, past input[1].
        m_output[i] = (1.0f - t) * input[k] + t * input[std::min(k + 1, n - 1)];
    }
    return m_output;
}

} // namespace palavo::conversation
