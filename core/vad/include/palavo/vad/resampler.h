// A streaming linear resampler from any input rate to 16 kHz mono. It keeps its
// place across calls, so a stream cut into chunks of any sizes yields the same
// samples as the whole stream in one call:
//
//   auto resampler = TRY(Resampler::create(48000));
//   std::vector<float> out;
//   resampler.resample_into(first_chunk, out);
//   resampler.resample_into(second_chunk, out);
//   resampler.finish_into(out);   // out.size() == resampled_length(n, 48000)
//
// A whole stream of n input samples yields exactly ceil(n * 16000 / rate)
// outputs: output k sits at input position k * rate / 16000 and interpolates
// between its two neighbouring input samples; outputs past the last input
// sample repeat it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::vad {

class Resampler {
public:
    static constexpr std::uint32_t output_rate = 16000;

    // Refuses an input rate of 0 ("vad_invalid_sample_rate: ...", kind
    // invalid_argument); every other 32-bit rate is served.
    static Result<Resampler> create(std::uint32_t input_rate);

    // Appends the outputs that the chunk completes; an empty chunk changes nothing.
    void resample_into(std::span<float const> chunk, std::vector<float>& out);
    std::vector<float> resample(std::span<float const> chunk);

    // Appends the last outputs of the stream (those past the final input
    // sample). Call once at the end of a stream; a later chunk continues it.
    void finish_into(std::vector<float>& out);
    std::vector<float> finish();

    // Back to the start of a new stream at the same rate.
    void reset();

    std::uint32_t input_rate() const { return m_input_rate; }
    // Input samples taken so far.
    std::uint64_t consumed() const { return m_consumed; }

private:
    explicit Resampler(std::uint32_t input_rate)
        : m_input_rate(input_rate)
    {
    }

    std::uint32_t m_input_rate;
    std::uint64_t m_consumed { 0 };
    // The next output's position in the input, as m_index + m_fraction / 16000.
    std::uint64_t m_index { 0 };
    std::uint64_t m_fraction { 0 };
    std::optional<float> m_last;
};

// ceil(input_samples * 16000 / input_rate): the number of outputs a whole
// stream yields, computed without overflow. Nothing when the rate is 0 or the
// count does not fit in 64 bits.
std::optional<std::uint64_t> resampled_length(std::uint64_t input_samples, std::uint32_t input_rate);

} // namespace palavo::vad
