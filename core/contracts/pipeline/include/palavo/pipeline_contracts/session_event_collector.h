// An event sink that only collects: every engine event is kept, in arrival
// order, for its owner to read once the session has ended. It presents
// nothing, so it takes no consultation and owns no presentation.
//
//   auto collector = std::make_shared<SessionEventCollector>();
//   ... run the session with it ...
//   auto events = collector->events();
//
// Threading: any thread may deliver; the list's mutex is taken to append and to copy.
#pragma once

#include <mutex>
#include <vector>

#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::pipeline {

inline constexpr std::string_view consultation_destination_unavailable = "consultation presentation destination unavailable";

class SessionEventCollector final : public EventSink {
public:
    std::size_t consultation_destinations() const override { return 0; }
    Result<void> on_consultation_completed(CompletedConsultationPresentation const&) override;
    PresentationWait wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_event(EngineEvent const& event) override;

    std::vector<EngineEvent> events() const;

private:
    mutable std::mutex m_mutex;
    std::vector<EngineEvent> m_events;
};

} // namespace palavo::pipeline
