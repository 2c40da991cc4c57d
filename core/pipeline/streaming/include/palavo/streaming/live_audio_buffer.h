// The recent audio of one PCM stream of a live session, and the finished take
// as the recorder wrote it, loaded once into memory. Both answer windows on
// the capture clock, and only when they hold the whole window.
//
//   LiveAudioBuffer buffer(120 * rate);
//   buffer.push(frame);
//   auto window = buffer.window_by_samples(start, end);    // none unless fully held
//   auto owned = TRY(OwnedTerminalPcm::load(archive, expected));
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <palavo/audio/speech_input.h>
#include <palavo/base/error.h>
#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

struct ResolvedAudioWindow {
    std::vector<float> samples;
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
};

// The seal state keeps 120 seconds of each stream.
inline constexpr std::uint32_t live_audio_buffer_seconds = 120;

class LiveAudioBuffer {
public:
    explicit LiveAudioBuffer(std::size_t capacity_samples);
    // A buffer of `live_audio_buffer_seconds` at the rate (at least one sample).
    static LiveAudioBuffer for_rate(std::uint32_t rate);

    void push(std::span<float const> samples);
    // None when end < start, either bound lies beyond the samples pushed, or
    // start is before the oldest sample still held.
    std::optional<ResolvedAudioWindow> window_by_samples(std::uint64_t start, std::uint64_t end) const;

    std::size_t capacity() const { return m_capacity; }
    std::uint64_t first_sample() const { return m_first; }
    std::uint64_t total_pushed() const { return m_total; }
    std::size_t held() const { return m_samples.size(); }

private:
    std::deque<float> m_samples;
    std::size_t m_capacity;
    std::uint64_t m_first { 0 };
    std::uint64_t m_total { 0 };
};

// What the terminal archive must match.
struct TerminalArchiveExpectation {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint32_t sample_rate { 0 };
    std::uint64_t sample_count { 0 };
};

// The finished take in memory, each 16-bit sample divided by 32767 (so
// -32768 reads slightly below -1).
class OwnedTerminalPcm {
public:
    // Checks the archive against the capture: "terminal archive must be
    // recorder-native mono i16 at capture rate", "terminal archive
    // identity/rate/sample-count mismatch", "terminal archive WAV length mismatch".
    static Result<OwnedTerminalPcm> load(FinalizedPcmArchive const& archive, TerminalArchiveExpectation const& expected);

    // None when end < start or end exceeds the owned samples.
    std::optional<ResolvedAudioWindow> window(std::uint64_t start, std::uint64_t end) const;

    std::vector<float> const& samples() const { return m_samples; }
    std::uint64_t sample_count() const { return m_samples.size(); }
    std::uint32_t sample_rate() const { return m_rate; }
    std::string const& session_id() const { return m_session_id; }
    std::uint64_t capture_epoch() const { return m_capture_epoch; }

private:
    std::vector<float> m_samples;
    std::uint32_t m_rate { 0 };
    std::string m_session_id;
    std::uint64_t m_capture_epoch { 0 };
};

// The speech input's archive of an enhanced capture: the projection spooled
// as a mono 32-bit float WAV at 48 kHz, one sample per capture sample, kept
// by the speech input once its input has ended.
inline constexpr std::uint32_t speech_input_archive_rate = 48000;

// Reads [start, end) of the speech input archive of a capture of
// `capture_samples` samples. Fails with "speech input archive range outside
// capture" (also while the archive is not there yet), "speech input archive
// format/count mismatch" or "speech input archive truncated".
Result<ResolvedAudioWindow> speech_input_archive_window(audio::ArchiveSlot& archive, std::uint64_t capture_samples, std::uint64_t start,
    std::uint64_t end);

} // namespace palavo::streaming
