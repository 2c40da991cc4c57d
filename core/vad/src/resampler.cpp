/*
 * Converts a stream to 16 kHz by stepping a read position through the input and interpolating
 * linearly at each stop. The position is kept as a whole index plus a remainder in 16000ths, so
 * integer arithmetic carries it across calls without drift. Chunks go through the resampling call
 * in stream order, and the finishing call then emits the outputs still waiting for a right
 * neighbour.
 */
#include <palavo/vad/resampler.h>

#include <limits>

namespace palavo::vad {

namespace {
constexpr std::uint64_t out_rate = Resampler::output_rate;
}

Result<Resampler> Resampler::create(std::uint32_t input_rate)
{
    if (input_rate == 0)
        return err(ErrorKind::invalid_argument, "vad_invalid_sample_rate: resampling requires a nonzero input rate");
    return Resampler(input_rate);
}

void Resampler::resample_into(std::span<float const> chunk, std::vector<float>& out)
{
    if (chunk.empty())
        return;
    std::uint64_t const first = m_consumed;
    std::uint64_t const total = m_consumed + chunk.size();
    if (auto expected = resampled_length(chunk.size(), m_input_rate))
        out.reserve(out.size() + *expected + 1);

    while (true) {
        // A position between two samples also needs the one after it. At 44100 Hz the second
        // output sits at 2 + 12100 / 16000, so after a 3-sample chunk it waits, then blends the
        // remembered sample with the next chunk's first.
        std::uint64_t const needed = m_fraction != 0 ? m_index + 1 : m_index;
        if (needed >= total)
            break;
        // The first output of a chunk may interpolate from the previous chunk's
        // final sample; every earlier position was served by earlier calls.
        float const a = m_index >= first ? chunk[m_index - first] : *m_last;
        float sample = a;
        // On an exact sample the right neighbour is not read, as it may lie past the end of the
        // chunk.
        if (m_fraction != 0) {
            float const b = chunk[m_index + 1 - first];
            float const f = static_cast<float>(m_fraction) / static_cast<float>(out_rate);
            sample = (1.0f - f) * a + f * b;
        }
        out.push_back(sample);
        m_fraction += m_input_rate;
        m_index += m_fraction / out_rate;
        m_fraction %= out_rate;
    }
    // Updated only after the loop, which still needs the previous chunk's count and last sample.
    m_consumed = total;
    m_last = chunk.back();
}

std::vector<float> Resampler::resample(std::span<float const> chunk)
{
    std::vector<float> out;
    resample_into(chunk, out);
    return out;
}

void Resampler::finish_into(std::vector<float>& out)
{
    if (!m_last)
        return;
    // Positions below the end of the input have no right neighbour left: hold
    // the final sample.
    while (m_index < m_consumed) {
        out.push_back(*m_last);
        m_fraction += m_input_rate;
        m_index += m_fraction / out_rate;
        m_fraction %= out_rate;
    }
}

std::vector<float> Resampler::finish()
{
    std::vector<float> out;
    finish_into(out);
    return out;
}

void Resampler::reset()
{
    m_consumed = 0;
    m_index = 0;
    m_fraction = 0;
    m_last.reset();
}

std::optional<std::uint64_t> resampled_length(std::uint64_t input_samples, std::uint32_t input_rate)
{
    if (input_rate == 0)
        return std::nullopt;
    unsigned __int128 const scaled = static_cast<unsigned __int128>(input_samples) * out_rate;
    // Adding the rate less one rounds up: 100 samples at 44100 Hz give 36.28, hence 37.
    unsigned __int128 const length = (scaled + input_rate - 1) / input_rate;
    if (length > std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

} // namespace palavo::vad
