// Decoding audio files into mono 32-bit float samples for transcription (the
// Whisper engine, cloud file transcription, the agent's transcription tool).
// Containers: WAV, MP3, MP4/M4A, CAF, FLAC, Ogg, Matroska; codecs: PCM, MP3,
// AAC, ALAC, FLAC, Vorbis.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::audio {

namespace fs = std::filesystem;

// The most mono samples one decode or one resampling may produce (2^29, 2 GiB
// of floats), so a long or hostile file cannot exhaust memory.
inline constexpr std::uint64_t sample_output_budget = 536870912;

struct DecodedAudio {
    std::vector<float> samples; // mono: the mean of each frame's channels
    std::uint32_t sample_rate { 0 };
};

// Decodes the first audio track of the file, under an audio read lease on the
// data directory. A file with no decodable audio is an error.
Result<DecodedAudio> load_audio_file(fs::path const& path);
// The same with an explicit lease root and, for callers that need less, a
// lower sample limit.
Result<DecodedAudio> load_audio_file(fs::path const& path, fs::path const& audio_root, std::uint64_t max_samples = sample_output_budget);

} // namespace palavo::audio
