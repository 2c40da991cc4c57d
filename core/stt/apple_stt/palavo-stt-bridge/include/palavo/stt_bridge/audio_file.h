// Reading audio files (any container and codec FFmpeg knows) as mono float samples.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::stt_bridge {

// The most samples one file may decode to (about 2.3 hours at 16 kHz); longer
// files are refused instead of filling memory.
inline constexpr std::size_t audio_sample_limit = std::size_t(1) << 27;

struct DecodedAudio {
    double sample_rate { 0 };
    // Mono: the channels are averaged.
    std::vector<float> samples;

    std::size_t frames() const { return samples.size(); }
    // Length in seconds; a rate of 1 or less counts as 1.
    double seconds() const { return double(samples.size()) / (sample_rate > 1 ? sample_rate : 1); }
};

// Decodes a local file (only the file protocol: a path never reaches the
// network or another FFmpeg protocol). With `target_rate`, the samples are
// resampled to it. The error names the path.
Result<DecodedAudio> read_audio_file(std::string const& path, std::optional<double> target_rate = std::nullopt);

// Converts interleaved float frames at any rate into mono 16-bit samples at
// another rate, block by block (live audio).
class StreamResampler {
public:
    static Result<std::unique_ptr<StreamResampler>> create(double input_rate, int channels, double output_rate);
    ~StreamResampler();
    std::vector<float> convert(float const* interleaved, std::size_t frames);
    // What is still buffered inside the resampler.
    std::vector<float> flush();

private:
    StreamResampler() = default;
    struct State;
    State* m_state { nullptr };
    int m_channels { 1 };
};

} // namespace palavo::stt_bridge
