// Decoding audio files into mono 32-bit float samples for transcription (the
// Whisper engine, cloud file transcription, the agent's transcription tool),
// under an audio read lease. The decoding itself is palavo/audio/decoder.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <palavo/audio/decoder.h>
#include <palavo/base/error.h>

namespace palavo::audio {

namespace fs = std::filesystem;

// Decodes the first audio track of the file, under an audio read lease on the
// data directory. A file with no decodable audio is an error.
Result<DecodedAudio> load_audio_file(fs::path const& path);
// The same with an explicit lease root and, for callers that need less, a
// lower sample limit.
Result<DecodedAudio> load_audio_file(fs::path const& path, fs::path const& audio_root, std::uint64_t max_samples = sample_output_budget);
// The same in the smaller form that loses nothing (decode_audio_compact), for
// callers that hold a long file whole.
Result<CompactAudio> load_audio_file_compact(fs::path const& path, fs::path const& audio_root,
    std::uint64_t max_samples = sample_output_budget);

} // namespace palavo::audio
