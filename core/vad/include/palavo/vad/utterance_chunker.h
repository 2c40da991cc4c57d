// The utterance chunker: cuts a live capture into utterances while the user
// speaks. The capture worker owns one SpeechSession per capture and feeds it
// every block of native-rate PCM:
//
//   auto session = TRY(SpeechSession::new_utterance(48000));
//   auto events = session.feed(block);
//   for (auto const& boundary : session.take_vad_boundaries()) ...
//   for (auto const& event : events) ...   // interim emissions, segment ends
//
// The session scores 16 kHz windows with a detector and runs the Silero
// speech-timestamp iteration over the probabilities (threshold and negative
// threshold, minimum silence, minimum speech, maximum speech split at the last
// long pause). All sample indices are on the native clock unless a name says
// 16 kHz.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/vad/resampler.h>

namespace palavo::vad {

// Scores one 512-sample window at 16 kHz. The real one is the embedded Silero
// detector; tests script probabilities.
class WindowDetector {
public:
    virtual ~WindowDetector() = default;
    virtual Result<float> predict(std::span<float const> window) = 0;
};

// A detector built on SileroVad with the default configuration.
Result<std::unique_ptr<WindowDetector>> make_silero_window_detector();

struct VadBoundaryEvidence {
    enum Kind : std::uint8_t { speech_start = 0, speech_end = 1 };

    std::uint64_t sample { 0 };
    float speech_probability { 0.0f };
    std::uint8_t kind { speech_start };

    bool operator==(VadBoundaryEvidence const&) const = default;
};

enum class VadGateMode : std::uint8_t { Supervisor };

struct UtteranceCloseReceipt {
    enum Reason : std::uint8_t { silence = 0, forced = 1, end_of_input = 2 };

    std::uint64_t closed_end_raw { 0 };
    std::uint8_t end_reason { silence };

    bool operator==(UtteranceCloseReceipt const&) const = default;
};

enum class SpeechEvent : std::uint8_t { interim = 0, segment_end = 1 };

// One emitted event with what the worker needs to act on it. The audio is cut
// out of the raw buffer when the event is made, before the buffer is trimmed.
struct SpeechEventRecord {
    SpeechEvent code { SpeechEvent::interim };
    // 16 kHz samples of this stretch that the detector scored as speech.
    std::uint64_t speech_vad_samples { 0 };
    // Native range [start, end) of the event: cursor to received for an
    // interim emission, the utterance's pending start to its segment end for a
    // segment end.
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    // The samples of that range still held (the oldest may have been trimmed
    // after an interim emission).
    std::vector<float> audio;
    std::optional<UtteranceCloseReceipt> close;
};

// The speech-timestamp iteration, on the 16 kHz clock (0 means unset).
struct VadIterState {
    std::uint64_t min_silence_samples { 8800 };
    std::uint64_t min_speech_samples { 1024 };
    std::uint64_t window_size_samples { 512 };
    std::uint64_t min_silence_samples_at_max_speech { 1568 };
    float threshold { 0.5f };
    float max_speech_samples { 189440.0f };
    std::uint64_t current_sample { 0 };
    std::uint64_t temp_end { 0 };
    std::uint64_t next_start { 0 };
    std::uint64_t prev_end { 0 };
    std::uint64_t current_speech_start { 0 };
    bool triggered { false };

    // Continues speech as a new segment from `start`; returns how long ago
    // (16 kHz samples) that start was.
    float arm_continued_segment(std::uint64_t start);
};

struct SpeechSessionStats {
    std::uint64_t windows { 0 };
    std::uint64_t speech_windows { 0 };
    // Windows without a probability: no detector, or a failed prediction.
    std::uint64_t unmeasured_no_detector { 0 };
    std::uint64_t unmeasured_errors { 0 };
    float max_probability_since_segment { 0.0f };
    float utterance_max_probability { 0.0f };
    float latest_probability { 0.0f };
};

class SpeechSession {
public:
    static constexpr std::size_t max_boundaries = 512;

    // Reads PALAVO_BUFFERED_INTERIM_SEC, PALAVO_BUFFERED_SILENCE_SEC and
    // PALAVO_BUFFERED_MAX_UTTERANCE_SEC, and loads the embedded detector (on
    // failure the session runs without one: nothing is ever measured). A native
    // rate of 0 is refused ("vad_invalid_sample_rate: ..."). A given interim
    // cadence (a take's own, clamped to 1..30 s) takes the place of the variable.
    static Result<SpeechSession> new_utterance(std::uint32_t native_rate, std::optional<float> interim_sec = std::nullopt);
    // As new_utterance, with the given detector (none: every window unmeasured).
    static Result<SpeechSession> with_detector(std::uint32_t native_rate, std::unique_ptr<WindowDetector> detector,
        std::optional<float> interim_sec = std::nullopt);

    // Feeds one block of native PCM and returns the events it produced, in
    // order; each event also has one entry in event_speech_samples().
    std::vector<SpeechEventRecord> feed(std::span<float const> block);

    void record_vad_boundary(VadBoundaryEvidence boundary);
    std::vector<VadBoundaryEvidence> take_vad_boundaries();
    void push_event_with_speech_vad_samples(std::vector<SpeechEventRecord>& events, SpeechEvent code);
    void finish_pending_segment(std::vector<SpeechEventRecord>& events);
    void trim_raw_buffer(std::uint64_t absolute_index);

    // Native index of a 16 kHz index, rounded half up, saturating.
    std::uint64_t to_native(std::uint64_t index_16k) const;

    std::optional<std::uint64_t> pending_start() const { return m_pending_start; }
    std::uint64_t cursor() const { return m_cursor; }
    std::uint64_t received() const { return m_received; }
    bool segment_open() const { return m_segment_open; }
    std::uint64_t segment_end() const { return m_segment_end; }
    std::deque<float> const& raw() const { return m_raw; }
    std::uint64_t raw_base() const { return m_raw_base; }
    // Samples [from, to) of the raw buffer, clipped to what it still holds.
    std::vector<float> raw_range(std::uint64_t from, std::uint64_t to) const;

    // Per event, the 16 kHz samples of its stretch scored as speech.
    std::deque<std::uint64_t>& event_speech_samples() { return m_event_speech_samples; }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_segment() const { return m_last_segment; }
    std::optional<UtteranceCloseReceipt> last_close() const { return m_last_close; }
    std::optional<UtteranceCloseReceipt> pending_close() const { return m_pending_close; }

    VadIterState const& iter() const { return m_iter; }
    SpeechSessionStats const& stats() const { return m_stats; }
    bool has_detector() const { return m_detector != nullptr; }
    VadGateMode gate() const { return VadGateMode::Supervisor; }
    std::uint32_t native_rate() const { return m_native_rate; }
    std::uint64_t max_utterance_samples() const { return m_max_utterance_samples; }
    std::uint64_t interim_samples() const { return m_interim_samples; }
    std::uint64_t pre_roll_samples() const { return m_pre_roll_samples; }
    std::uint64_t post_roll_samples() const { return m_post_roll_samples; }
    float threshold() const { return m_threshold; }
    float negative_threshold() const { return m_negative_threshold; }

private:
    SpeechSession() = default;
    void window_step(std::span<float const> window, std::vector<SpeechEventRecord>& events);
    void start_speech(std::uint64_t start_16k, float probability);
    void close_at(std::uint64_t end_16k, std::uint8_t reason, bool reopen, float probability);
    void split_at_max_speech(std::uint64_t start_16k, float probability);
    void interim_and_max_utterance(std::vector<SpeechEventRecord>& events);
    void heartbeat();

    std::unique_ptr<WindowDetector> m_detector;
    std::optional<Resampler> m_resampler;
    std::vector<float> m_pending_16k;
    std::size_t m_pending_16k_begin { 0 };
    VadIterState m_iter;

    std::optional<std::uint64_t> m_pending_start;
    // A speech start seen while the closed utterance still waits for its
    // post-roll: it becomes the pending start once that segment finishes.
    std::optional<std::uint64_t> m_queued_start;
    bool m_segment_open { false };
    std::uint64_t m_segment_end { 0 };
    std::deque<float> m_raw;
    std::uint64_t m_raw_base { 0 };
    std::uint64_t m_received { 0 };
    std::uint64_t m_cursor { 0 };
    std::deque<std::uint64_t> m_event_speech_samples;
    std::uint64_t m_speech_vad_samples { 0 };
    std::deque<VadBoundaryEvidence> m_boundaries;

    std::uint64_t m_max_utterance_samples { 0 };
    std::uint64_t m_interim_samples { 0 };
    std::uint64_t m_pre_roll_samples { 0 };
    std::uint64_t m_post_roll_samples { 0 };
    float m_threshold { 0.5f };
    float m_negative_threshold { 0.35f };
    std::uint32_t m_native_rate { 0 };

    std::optional<std::pair<std::uint64_t, std::uint64_t>> m_last_segment;
    std::optional<UtteranceCloseReceipt> m_pending_close;
    std::optional<UtteranceCloseReceipt> m_last_close;
    bool m_reopen { false };

    SpeechSessionStats m_stats;
    std::uint64_t m_heartbeat_windows { 0 };
    std::uint64_t m_heartbeat_speech { 0 };
    std::int64_t m_last_heartbeat_ms { 0 };
    bool m_logged_missing_detector { false };
};

} // namespace palavo::vad
