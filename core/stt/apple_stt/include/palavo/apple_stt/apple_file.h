// Windowed file transcription through the speech bridge, for unattended tools:
// the file is cut at the pauses the voice-activity model finds (windows of at
// most 20 s), each window is sent as its own WAV in one bridge request as soon
// as the part of the file scored so far decides it, and the answers are joined
// in the file's order on its clock. A window that fails or answers
// doubtfully fails the whole file with "recognition_incomplete: {json}", which
// carries everything that was recognised, so a partial transcript is never
// passed off as complete.
//
//   TRY(ensure_noninteractive_ready("en-US"));
//   auto result = TRY(transcribe_file_with_backend("talk.wav", "en-US"));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/apple_stt/protocol.h>
#include <palavo/base/error.h>

namespace palavo::apple_stt {

inline constexpr double apple_file_pause_seconds = 0.5;
inline constexpr double apple_file_maximum_window_seconds = 20.0;

struct AppleFileResult {
    std::string text;
    std::vector<TranscriptSegment> segments;
    // The backend that answered the first window that named one.
    std::optional<AppleSttBackend> backend;
};

// Refuses a run that would need a permission prompt or an asset download.
Result<void> ensure_noninteractive_ready(std::optional<std::string_view> language);

// The file at `path`, read under an audio read lease on the data directory.
Result<AppleFileResult> transcribe_file_with_backend(std::filesystem::path const& path,
    std::optional<std::string_view> language);
// The same for decoded mono samples at `sample_rate`.
Result<AppleFileResult> transcribe_pcm_with_backend(std::vector<float> samples, std::uint32_t sample_rate,
    std::optional<std::string_view> language);
// The same for 16-bit PCM samples, each worth pcm16_to_float of itself
// (palavo/base/pcm16.h): the answer for their floats, from half the memory.
Result<AppleFileResult> transcribe_pcm16_with_backend(std::vector<std::int16_t> samples, std::uint32_t sample_rate,
    std::optional<std::string_view> language);

// A pause in seconds.
struct AppleFilePause {
    double start { 0 };
    double end { 0 };
};

// A window of samples [start, end).
struct AppleFileWindow {
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    bool operator==(AppleFileWindow const&) const = default;
};

// The end of the window that starts at `start` and may run to `bound`: the
// bound when it lies within `maximum` samples, else the middle of the least
// speech-like half-second block of the five seconds before the nominal cut.
// `probabilities` hold one speech probability per half second.
std::uint64_t apple_file_window_end(std::span<float const> probabilities, std::uint64_t start, std::uint64_t bound,
    std::uint64_t maximum, std::uint32_t sample_rate);

// Windows between the pauses of at least half a second (and the one that
// reaches the end of the file, whatever its length), none over a pause.
std::vector<AppleFileWindow> plan_apple_file_windows(std::span<float const> probabilities,
    std::span<AppleFilePause const> pauses, std::uint64_t maximum, std::uint32_t sample_rate, std::uint64_t length);

// The pauses in half-second speech probabilities: the runs of blocks under
// the detector's threshold, on a file of `duration` seconds.
std::vector<AppleFilePause> apple_file_pauses(std::span<float const> probabilities, double duration);

// The windows the first blocks of a file of `length` samples already decide,
// whatever the rest holds: always the start of the plan of the whole file
// (`scored` its first probabilities), and the whole plan once every
// half-second block is scored.
std::vector<AppleFileWindow> settled_apple_file_windows(std::span<float const> scored, std::uint64_t maximum,
    std::uint32_t sample_rate, std::uint64_t length);

} // namespace palavo::apple_stt
