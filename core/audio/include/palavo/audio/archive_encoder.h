// Encodes an archived take's WAV into AAC in an M4A container for the daily
// archive. The encoder is an outside program run in a private staging folder
// with a deadline; any refusal leaves the caller free to archive the WAV itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include <palavo/base/error.h>

namespace palavo::audio {

namespace fs = std::filesystem;

class ArchiveEncoder {
public:
    virtual ~ArchiveEncoder() = default;
    // Fills `output` (an open, empty regular file) with the M4A encoding of the
    // WAV in `input` (read from its start). Both must be regular files and
    // different files.
    virtual Result<void> encode_wav_to_m4a(int input, int output) = 0;
};

// The encoder on Linux: ffmpeg with a bare environment and no standard streams.
struct FfmpegEncoderOptions {
    fs::path program { "/usr/bin/ffmpeg" };
    std::chrono::milliseconds deadline { std::chrono::seconds(15) };
    std::chrono::milliseconds poll_interval { 10 };
};

class FfmpegArchiveEncoder final : public ArchiveEncoder {
public:
    explicit FfmpegArchiveEncoder(FfmpegEncoderOptions options = {})
        : m_options(std::move(options))
    {
    }
    Result<void> encode_wav_to_m4a(int input, int output) override;

private:
    FfmpegEncoderOptions m_options;
};

// Removes the staging folders ("palavo-encoder-*" in $TMPDIR, else /tmp) that
// encodings of a process that died mid-way left behind: only private folders
// of this user untouched for `older_than`, holding no more than the two files
// an encoding makes (a folder with anything else stays). Returns how many went.
std::size_t remove_stale_encoder_staging(std::chrono::seconds older_than,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The process's encoder (ffmpeg with the default options).
ArchiveEncoder& default_archive_encoder();

} // namespace palavo::audio
