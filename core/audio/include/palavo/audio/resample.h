// Resampling whole signals to the 16 kHz the recognisers take, through the
// voice-activity detector's streaming resampler, within the sample budget.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <palavo/audio/audio_file.h>
#include <palavo/base/error.h>

namespace palavo::audio {

struct ResampleError {
    enum class Kind : unsigned char { OutputTooLarge };
    Kind kind { Kind::OutputTooLarge };
    std::uint64_t input_samples { 0 };
    std::uint32_t input_rate { 0 };

    // "resampling {n} samples from {rate} Hz to 16 kHz exceeds the 536870912 sample output budget"
    std::string to_string() const;
    // "OutputTooLarge { input_samples: {n}, input_rate: {rate} }"
    std::string debug_string() const;
    Error to_error() const;
};

// ceil(samples x 16000 / rate), computed without overflow; 0 for rate 0.
std::uint64_t resampled_length(std::uint64_t samples, std::uint32_t rate);

// A copy for no samples, rate 0 or 16000; otherwise the 16 kHz signal, or
// OutputTooLarge (checked before anything is allocated) when it would exceed
// `sample_output_budget` samples.
std::expected<std::vector<float>, ResampleError> resample_to_16k(std::span<float const> samples, std::uint32_t rate);

} // namespace palavo::audio
