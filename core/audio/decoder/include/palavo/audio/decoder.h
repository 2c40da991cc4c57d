// Decoding audio files (any container and codec FFmpeg knows: WAV, MP3,
// MP4/M4A, CAF, FLAC, Ogg, Matroska) into mono 32-bit float samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::audio {

namespace fs = std::filesystem;

// The most mono samples one decode or one resampling may produce (2^29, 2 GiB
// of floats), so a long or hostile file cannot exhaust memory.
inline constexpr std::uint64_t sample_output_budget = 536870912;

// The largest single allocation FFmpeg may make once this decoder has run: a
// header field can ask FFmpeg for gigabytes (a metadata chunk's declared
// size), and audio decoding never needs one block this large. The cap is
// process-wide, as FFmpeg's allocator is.
inline constexpr std::size_t ffmpeg_allocation_cap = std::size_t(64) << 20;

struct DecodedAudio {
    std::vector<float> samples; // mono: the mean of each frame's channels
    std::uint32_t sample_rate { 0 };
};

// Mono samples as a plain 16-bit integer PCM WAV of one channel holds them:
// each is worth pcm16_to_float (palavo/base/pcm16.h) of itself, in half the
// memory of the floats.
struct DecodedPcm16 {
    std::vector<std::int16_t> samples;
    std::uint32_t sample_rate { 0 };
};

// A file's samples in the smaller form that loses nothing.
using CompactAudio = std::variant<DecodedPcm16, DecodedAudio>;

struct DecodeOptions {
    // Output samples allowed; the container's declared length is checked
    // against it before decoding, and the output is reserved once.
    std::uint64_t max_samples { sample_output_budget };
    // Resample the mono signal to this rate; 0 keeps the file's own rate.
    std::uint32_t target_rate { 0 };
    // The file's own rate must lie in this range (inclusive).
    std::uint32_t min_source_rate { 1 };
    std::uint32_t max_source_rate { UINT32_MAX };
};

// Opens a local audio file for reading: without blocking (a FIFO cannot stall
// the open), without following a final symbolic link, regular files only. A
// path holding a NUL byte is refused rather than cut short at it.
Result<UniqueFd> open_audio_file(fs::path const& path);

// Decodes the first audio track of an open file. `name` appears in errors and
// gives the format probe its extension hint. A non-regular file, a WAV chunk
// (other than the sample data) that claims more bytes than the file holds, or
// a declared length beyond the budget are refused before decoding. A last
// packet that holds only part of a sample ends the audio: every whole sample
// is kept. A file with no decodable audio is an error.
Result<DecodedAudio> decode_audio(int fd, fs::path const& name, DecodeOptions const& options = {});

// decode_audio's samples, kept as the file's 16-bit integers when it is a
// plain mono 16-bit PCM WAV at its own rate (the samples decode_audio reads
// straight from the file), else as decode_audio gives them.
Result<CompactAudio> decode_audio_compact(int fd, fs::path const& name, DecodeOptions const& options = {});

// open_audio_file, then decode_audio.
Result<DecodedAudio> decode_audio_file(fs::path const& path, DecodeOptions const& options = {});

} // namespace palavo::audio
