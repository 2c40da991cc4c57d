// Speech progress of a live session: measured Silero speech that Apple has not
// yet answered with new words is debt; debt that stood while it reached
// 1200 ms is overdue; ranges whose labels were refreshed are covered. All
// positions are sample indices of the capture clock, every range list sorted
// and disjoint.
//
//   progress.bind(session, epoch, rate);
//   progress.observe_silero(ingress.acoustic_speech_evidence(), rate, flag);
//   progress.observe_apple_progress(text, segments);
//   progress.debt_ms(rate);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/energy/capture_energy.h>
#include <palavo/pipeline_contracts/transcript.h>

namespace palavo::streaming {

using ProgressRange = std::pair<std::uint64_t, std::uint64_t>;

// Debt at or above this many milliseconds is overdue.
inline constexpr std::uint64_t speech_debt_overdue_ms = 1200;

// Sorts by start and merges every range that starts at or before the previous one's end.
void normalize_progress_ranges(std::vector<ProgressRange>& ranges);
// The parts of each range not covered by `minus` (both sorted and disjoint).
std::vector<ProgressRange> subtract_progress_ranges(std::span<ProgressRange const> ranges, std::span<ProgressRange const> minus);

struct ValidatedObservation {
    bool valid { false };
    std::uint64_t observed { 0 };
};

class SpeechProgress {
public:
    void bind(std::string session_id, std::uint64_t capture_epoch, std::uint32_t rate);

    ValidatedObservation validated_observed_samples(energy::AcousticSpeechEvidence const& evidence) const;
    // The words of an Apple partial or final: split on white space, each kept
    // to its alphanumeric characters and lower-cased, empty ones dropped.
    static std::vector<std::string> observe_apple(std::string_view text);
    std::uint64_t debt_ms(std::uint32_t rate) const;

    // One accepted Silero observation of the worker (after the voice-activity step).
    void observe_silero(energy::AcousticSpeechEvidence const& evidence, std::uint32_t worker_rate, bool worker_flag);
    // An Apple partial or final with its segments (seconds on the capture clock).
    void observe_apple_progress(std::string_view text, std::span<pipeline::TranscriptSegment const> segments);
    // A refreshed occurrence label over [start, end).
    void note_label_refreshed(energy::AcousticSpeechEvidence const& evidence, std::string_view session_id,
        std::uint64_t capture_epoch, std::uint64_t start, std::uint64_t end);

    std::vector<ProgressRange> const& debt() const { return m_debt; }
    std::vector<ProgressRange> const& overdue() const { return m_overdue; }
    std::vector<ProgressRange> const& covered() const { return m_covered; }
    std::vector<std::string> const& apple_words() const { return m_words; }
    std::uint64_t progress_cursor() const { return m_cursor; }
    std::uint64_t observed() const { return m_observed; }
    std::uint64_t furthest_apple_end() const { return m_furthest_end; }
    bool measured() const { return m_measured; }
    bool worker_flag() const { return m_worker_flag; }
    std::uint32_t rate() const { return m_rate; }

private:
    std::string m_session_id;
    std::uint64_t m_capture_epoch { 0 };
    std::uint32_t m_rate { 0 };
    std::vector<std::string> m_words;
    std::vector<ProgressRange> m_debt;
    std::vector<ProgressRange> m_overdue;
    std::vector<ProgressRange> m_covered;
    std::uint64_t m_cursor { 0 };
    std::uint64_t m_observed { 0 };
    std::uint64_t m_furthest_end { 0 };
    bool m_measured { false };
    bool m_worker_flag { false };
};

} // namespace palavo::streaming
