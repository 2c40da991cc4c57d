/*
 * Converts float samples to 16 kHz and refuses, before the output is allocated, a job whose result
 * would exceed the sample budget. Input that is empty, already at 16 kHz or has rate 0 comes back
 * as an unchanged copy.
 */
#include <palavo/audio/resample.h>
#include <palavo/vad/resampler.h>

namespace palavo::audio {

std::string ResampleError::to_string() const
{
    return fmt::format("resampling {} samples from {} Hz to 16 kHz exceeds the {} sample output budget", input_samples, input_rate,
        sample_output_budget);
}

std::string ResampleError::debug_string() const
{
    return fmt::format("OutputTooLarge {{ input_samples: {}, input_rate: {} }}", input_samples, input_rate);
}

Error ResampleError::to_error() const { return Error(to_string(), ErrorKind::too_large); }

std::uint64_t resampled_length(std::uint64_t samples, std::uint32_t rate)
{
    if (rate == 0)
        return 0;
    // The 128-bit product cannot wrap. The division rounds up: 100 samples at 48000 Hz give
    // 1600000 / 48000, which becomes 34.
    auto product = static_cast<unsigned __int128>(samples) * 16000u;
    auto length = (product + rate - 1) / rate;
    // Saturates, because a truncated length could look small enough to pass the budget check.
    return length > UINT64_MAX ? UINT64_MAX : std::uint64_t(length);
}

std::expected<std::vector<float>, ResampleError> resample_to_16k(std::span<float const> samples, std::uint32_t rate)
{
    if (samples.empty() || rate == 0 || rate == 16000)
        return std::vector<float>(samples.begin(), samples.end());
    if (resampled_length(samples.size(), rate) > sample_output_budget)
        return std::unexpected(ResampleError { ResampleError::Kind::OutputTooLarge, samples.size(), rate });
    // The rate is non-zero here, so creation cannot fail.
    auto resampler = MUST(vad::Resampler::create(rate));
    std::vector<float> out;
    out.reserve(std::size_t(resampled_length(samples.size(), rate)));
    resampler.resample_into(samples, out);
    resampler.finish_into(out);
    return out;
}

} // namespace palavo::audio
