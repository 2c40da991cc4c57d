// The event sink of one take and what it keeps: the presentation emitter
// handles each engine event first; a final transcript that arrives 2 s or
// more after the stop is noted in the take's late-final receipt; then the
// event goes on to the controller's outward sinks (the IPC broadcast, the
// delivery tagger) while the presentation is still live.
//
// Also the take's transcription profile: the pacing and painting values the
// live session reads, fixed at the take's start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/streaming/session_services.h>

namespace palavo::presentation {
class PresentationEmitter;
}

namespace palavo::controller {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether the finals of a stopped take came late, and how many words the
// late final added to the text that was already delivered.
class LateFinalReceipt {
public:
    // The stop of `take_id` began at `stopped_at`.
    void begin(std::string take_id, std::uint64_t capture_epoch, SteadyTime stopped_at);
    // Ignored when done or for another take. A wait that timed out binds the
    // delivered text and tries to emit; otherwise the finals were in time.
    void settle(std::string_view take_id, bool timed_out, std::string delivered);
    // Notes a final that arrived `elapsed` after the stop; true when kept
    // (not done, none kept yet, a stop instant, at least 2 whole seconds).
    bool note_final(std::string_view text, SteadyTime now);
    // With the bound text, the late final and the take: logs the words the
    // late final has beyond the bound text and closes. Answers that count.
    std::optional<std::size_t> emit_if_ready();

    std::optional<std::string> const& take_id() const { return m_take_id; }
    std::optional<std::string> const& late_text() const { return m_late_text; }
    std::optional<std::uint64_t> late_after_ms() const { return m_late_after_ms; }
    bool done() const { return m_done; }

private:
    std::optional<std::string> m_take_id;
    std::uint64_t m_capture_epoch { 0 };
    std::optional<SteadyTime> m_stopped_at;
    std::optional<std::string> m_bound_text;
    std::optional<std::string> m_late_text;
    std::optional<std::uint64_t> m_late_after_ms;
    bool m_done { false };
};

struct SharedLateFinalReceipt {
    std::mutex mutex;
    LateFinalReceipt receipt;
};
using LateFinalReceiptHandle = std::shared_ptr<SharedLateFinalReceipt>;

// The words of `late` beyond their longest common run with `bound` (markers
// stripped, whitespace-separated words, exact equality).
std::size_t late_final_words_after_bound(std::string_view bound, std::string_view late);

class TakeExternalEventSink final : public pipeline::EventSink {
public:
    TakeExternalEventSink(LateFinalReceiptHandle receipt, std::shared_ptr<presentation::PresentationEmitter> emitter,
        std::shared_ptr<pipeline::EventSink> external, std::function<SteadyTime()> clock);

    std::size_t consultation_destinations() const override { return 0; }
    Result<void> on_consultation_completed(pipeline::CompletedConsultationPresentation const& completion) override;
    pipeline::PresentationWait wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_event(pipeline::EngineEvent const& event) override;

private:
    LateFinalReceiptHandle m_receipt;
    std::shared_ptr<presentation::PresentationEmitter> m_emitter;
    std::shared_ptr<pipeline::EventSink> m_external;
    std::function<SteadyTime()> m_clock;
};

// The profile of a take: the settings' values (defaults 280 ms, 90 cps, 2
// words, 1.2 s); a dictation take with the overlay off buffers interims for 8 s.
streaming::TranscriptionProfile transcription_profile(config::RuntimeSettingsSnapshot const& snapshot, bool assistive);
// "overlay=0 buffer_delay_ms=280 typing_cps=90 emit_words_max=2 buffered_interim_sec=8".
std::string describe(streaming::TranscriptionProfile const& profile);

} // namespace palavo::controller
