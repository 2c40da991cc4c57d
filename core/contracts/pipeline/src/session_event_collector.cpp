/*
 * Appends a copy of each event to a list under the mutex and refuses presentation requests at once
 * with an unavailable error.
 */
#include <palavo/pipeline_contracts/session_event_collector.h>

namespace palavo::pipeline {

Result<void> SessionEventCollector::on_consultation_completed(CompletedConsultationPresentation const&)
{
    return err(ErrorKind::unavailable, "{}", consultation_destination_unavailable);
}

PresentationWait SessionEventCollector::wait_presentation_published(std::string_view, std::uint64_t)
{
    return ready_presentation_wait(err(ErrorKind::unavailable, "{}", presentation_owner_unavailable));
}

void SessionEventCollector::on_event(EngineEvent const& event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
}

std::vector<EngineEvent> SessionEventCollector::events() const
{
    std::lock_guard lock(m_mutex);
    // The copy is finished before the lock is released, so the caller's list is unaffected by
    // events that arrive later.
    return m_events;
}

} // namespace palavo::pipeline
