// Encodes an archived take's WAV into AAC in an M4A container for the daily
// archive. The encoder is an outside program run in a private staging folder
// with a deadline; any refusal leaves the caller free to archive the WAV itself.
#pragma once

#include <chrono>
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

// The process's encoder (ffmpeg with the default options).
ArchiveEncoder& default_archive_encoder();

} // namespace palavo::audio
