/*
 * Folds interleaved float samples into mono and turns mono floats into 16-bit integers. The vector
 * overloads size a buffer and pass it to the span overloads, which rely on the caller for enough
 * room in the output.
 */
#include <palavo/audio/pcm.h>

namespace palavo::audio {

std::size_t mono_frames(std::size_t samples, std::uint16_t channels)
{
    if (channels < 2)
        return samples;
    // Rounds up so that a trailing partial frame counts: 7 samples in 2 channels make 4 frames.
    return (samples + channels - 1) / channels;
}

std::size_t downmix_to_mono(std::span<float const> in, std::uint16_t channels, std::span<float> out)
{
    if (channels < 2) {
        std::copy(in.begin(), in.end(), out.begin());
        return in.size();
    }
    std::size_t frames = 0;
    for (std::size_t start = 0; start < in.size(); start += channels) {
        std::size_t const end = std::min(in.size(), start + channels);
        float sum = 0.0f;
        for (std::size_t i = start; i < end; ++i)
            sum += in[i];
        // Divides by the samples present, so a partial last frame is not made quieter.
        out[frames++] = sum / static_cast<float>(end - start);
    }
    return frames;
}

std::vector<float> downmix_to_mono(std::span<float const> in, std::uint16_t channels)
{
    std::vector<float> out(mono_frames(in.size(), channels));
    out.resize(downmix_to_mono(in, channels, out));
    return out;
}

void convert_mono_f32_to_i16(std::span<float const> in, std::span<std::int16_t> out)
{
    for (std::size_t i = 0; i < in.size(); ++i)
        out[i] = f32_to_i16(in[i]);
}

std::vector<std::int16_t> convert_mono_f32_to_i16(std::span<float const> in)
{
    std::vector<std::int16_t> out(in.size());
    convert_mono_f32_to_i16(in, out);
    return out;
}

} // namespace palavo::audio
