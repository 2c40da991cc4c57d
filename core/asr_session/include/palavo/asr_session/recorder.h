// The recorder's Layer-1 lane: owns the take's provider, feeds it capture PCM
// with half a second of holdback, commits it through capture positions, takes
// its events through the session's ingest filter and degrades (drops the
// provider) on any failure without stopping the take.
//
//   auto lane = RecorderLayer1Lane::open(std::move(decision), { id, "pl", 16000 });
//   lane.offer_pcm(frame);
//   lane.commit_through(utterance_end);
//   lane.poll();
//   for (auto& final : lane.take_unforwarded_finals()) ...
//   auto outcome = lane.stop();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <palavo/asr_session/decision.h>
#include <palavo/asr_session/events.h>
#include <palavo/asr_session/provider.h>

namespace palavo::asr_session {

// What the ingest made of an event.
enum class IngestOutcome : std::uint8_t { accepted, duplicate, out_of_order, after_final, foreign_session };

// The session's filter: one session, rising sequence ids, one final per utterance.
class SessionIngest {
public:
    explicit SessionIngest(std::string session_id)
        : m_session_id(std::move(session_id))
    {
    }
    IngestOutcome ingest(AsrSessionEvent const& event);

    std::uint64_t duplicates() const { return m_duplicates; }
    std::uint64_t out_of_order() const { return m_out_of_order; }
    std::uint64_t after_final() const { return m_after_final; }
    std::uint64_t foreign_session() const { return m_foreign; }

private:
    std::string m_session_id;
    std::optional<AsrSessionEvent> m_last;
    std::map<std::uint64_t, TranscriptEvent> m_finals;
    std::uint64_t m_duplicates { 0 };
    std::uint64_t m_out_of_order { 0 };
    std::uint64_t m_after_final { 0 };
    std::uint64_t m_foreign { 0 };
};

struct Layer1Degrade {
    Layer1DegradeReason reason { Layer1DegradeReason::open_failed };
    AsrSessionError code { AsrSessionError::transport };
    bool operator==(Layer1Degrade const&) const = default;
};

struct Layer1SessionOutcome {
    std::vector<TranscriptEvent> all_finals;
    std::uint64_t offered_chunks { 0 };
    std::uint64_t pushed_frames { 0 };
    std::uint64_t overflow_refusals { 0 };
    std::uint64_t accepted_partials { 0 };
    std::uint64_t accepted_finals { 0 };
    std::uint64_t rejected_events { 0 };
    std::uint64_t provider_errors { 0 };
    std::optional<Layer1Degrade> first_degrade;

    std::vector<TranscriptEvent> const& finals() const { return all_finals; }
};

// What `offer_pcm`, `push_samples` and `flush_holdback` did with the samples.
enum class PushCode : std::uint8_t { held_or_pushed = 0, dropped = 1, not_forwarded = 2 };

class RecorderLayer1Lane {
public:
    enum class State : std::uint8_t { off, active, degraded, stopped };

    // Opens the decision's provider, if any; a failed open degrades the lane
    // (open_failed) and leaves it a no-op.
    static RecorderLayer1Lane open(Layer1Decision decision, SessionInput const& input);
    RecorderLayer1Lane(RecorderLayer1Lane&&) noexcept = default;
    RecorderLayer1Lane& operator=(RecorderLayer1Lane&&) noexcept = default;

    PushCode offer_pcm(std::span<float const> samples);
    PushCode push_samples(std::span<float const> samples);
    PushCode flush_holdback();
    // (late, lag in samples).
    std::pair<bool, std::uint64_t> commit_through(std::uint64_t position);
    void poll();
    void route_event(AsrSessionEvent const& event);
    void note_sleep_wake();
    void note_final_after_worker_exit();
    // Blocks for at most the provider's close deadline.
    Layer1SessionOutcome stop();

    Layer1RefinerMode refiner_mode() const;
    std::uint64_t unforwarded_finals() const;
    std::vector<TranscriptEvent> take_unforwarded_finals();
    std::optional<Layer1Degrade> take_degrade_notice();

    State state() const { return m_state; }
    std::optional<Layer1DegradeReason> degrade_reason() const { return m_degrade_reason; }
    std::uint64_t forwarded_samples() const { return m_forwarded_samples; }
    std::size_t held_back() const { return m_holdback.size(); }
    SessionIngest const& ingest() const { return m_ingest; }
    Layer1SessionOutcome const& counters() const { return m_outcome; }

private:
    explicit RecorderLayer1Lane(std::string session_id, std::uint32_t sample_rate);
    void degrade_dropping_provider(Layer1DegradeReason reason, AsrSessionError code);
    void note_degrade(Layer1DegradeReason reason, AsrSessionError code);
    void provider_commit(std::uint64_t position);
    PushCode push_slices(std::span<float const> samples);

    SessionIngest m_ingest;
    std::unique_ptr<AsrSessionProvider> m_provider;
    State m_state { State::off };
    std::optional<Layer1DegradeReason> m_degrade_reason;
    std::vector<float> m_holdback;
    std::size_t m_holdback_window { 1 };
    bool m_holdback_enabled { false };
    std::uint64_t m_forwarded_samples { 0 };
    std::vector<TranscriptEvent> m_unforwarded;
    std::uint64_t m_finals_after_worker_exit { 0 };
    std::uint32_t m_consecutive_overflows { 0 };
    std::optional<Layer1Degrade> m_notice;
    // The counters, the first degrade and every accepted final.
    Layer1SessionOutcome m_outcome;
};

// The recorder's one lifecycle event (sleep/wake) applied to the lane.
void apply_recorder_lifecycle_event(RecorderLayer1Lane& lane);

} // namespace palavo::asr_session
