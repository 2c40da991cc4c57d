// The audio of a request's file, decoded once by the core decoder, and the
// resampler that turns live PCM into the recogniser's mono signal.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <palavo/audio/decoder.h>
#include <palavo/base/error.h>

namespace palavo::stt_bridge {

using audio::DecodedAudio;

// The most samples one file may decode to (about 2.3 hours at 16 kHz); longer
// files are refused before decoding instead of filling memory.
inline constexpr std::size_t audio_sample_limit = std::size_t(1) << 27;

// Sample rates the bridge takes, from a file or a stream header. Outside this
// range a rate is a mistake or an attack: 1 Hz audio resampled to 16 kHz
// multiplies every sample 16,000 times.
inline constexpr double min_audio_rate = 1000;
inline constexpr double max_audio_rate = 384000;
inline constexpr int max_audio_channels = 8;

// The rate files are decoded to: the rate the recognisers run at.
inline constexpr std::uint32_t file_decode_rate = 16000;

// Length in seconds; a rate of 0 counts as 1.
double audio_seconds(DecodedAudio const& audio);

// The file named by one request. It is opened without blocking and only as a
// regular file, and decoded (mono, at `file_decode_rate`, within
// `audio_sample_limit`) the first time any recognition path asks; every later
// ask gets the same samples or the same error. Safe to share between threads.
class RequestAudio : public std::enable_shared_from_this<RequestAudio> {
public:
    static std::shared_ptr<RequestAudio> at(std::string path);

    std::string const& path() const { return m_path; }
    Result<std::shared_ptr<DecodedAudio const>> decoded();

private:
    explicit RequestAudio(std::string path)
        : m_path(std::move(path))
    {
    }
    std::string m_path;
    std::mutex m_lock;
    std::optional<Result<std::shared_ptr<DecodedAudio const>>> m_decoded;
};

// Converts interleaved float frames at any rate into mono samples at another
// rate, block by block (live audio). Mono is the mean of the channels, as the
// file decoder makes it, so a full-scale stereo signal stays within full scale.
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
