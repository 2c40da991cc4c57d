// The event sink of one replay run: everything goes to the run's presentation
// emitter (consultation results included), and the code of every engine
// warning is collected, so the run can say which warnings the session raised.
//
// Threading: the session calls it from its task and worker threads; the
// warning set has its own mutex, taken only to insert and to read.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::presentation {
class PresentationEmitter;
}

namespace palavo::production_replay {

class RecordedTakeSink final : public pipeline::EventSink {
public:
    explicit RecordedTakeSink(std::shared_ptr<presentation::PresentationEmitter> emitter);

    std::size_t consultation_destinations() const override { return 1; }
    Result<void> on_consultation_completed(pipeline::CompletedConsultationPresentation const& completion) override;
    void on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_formatter_pending(bool) override { }
    pipeline::PresentationWait wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_event(pipeline::EngineEvent const& event) override;

    // Waits for every paint sent so far, then lets the emitter go (its worker
    // ends when the last holder drops it).
    void finish();
    std::set<std::string> warning_codes() const;

private:
    std::shared_ptr<presentation::PresentationEmitter> m_emitter;
    mutable std::mutex m_mutex;
    std::set<std::string> m_warning_codes;
};

} // namespace palavo::production_replay
