/*
 * Passes a session's events and presentation calls straight to one shared emitter, while keeping
 * the distinct warning codes that went by. Codes enter through on_event and leave as a copy
 * through warning_codes, both under one mutex. Finish waits for the emitter's painting to end.
 */
#include <palavo/production_replay/recorded_take_sink.h>

#include <palavo/base/log.h>
#include <palavo/presentation/presentation_emitter.h>

namespace palavo::production_replay {

RecordedTakeSink::RecordedTakeSink(std::shared_ptr<presentation::PresentationEmitter> emitter)
    : m_emitter(std::move(emitter))
{
}

Result<void> RecordedTakeSink::on_consultation_completed(pipeline::CompletedConsultationPresentation const& completion)
{
    return m_emitter->on_consultation_completed(completion);
}

void RecordedTakeSink::on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch)
{
    m_emitter->on_capture_opened(session_id, capture_epoch);
}

pipeline::PresentationWait RecordedTakeSink::wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch)
{
    return m_emitter->wait_presentation_published(session_id, capture_epoch);
}

void RecordedTakeSink::on_event(pipeline::EngineEvent const& event)
{
    // The emitter runs before the lock is taken, so its work never holds up a reader of the codes.
    m_emitter->on_event(event);
    if (auto const* warning = event.get_if<pipeline::events::Warning>()) {
        std::lock_guard lock(m_mutex);
        // A set keeps a repeated code once; the warning's message is not stored.
        m_warning_codes.insert(warning->code);
    }
}

void RecordedTakeSink::finish()
{
    if (!m_emitter)
        return;
    auto published = m_emitter->wait_paint_published();
    if (!published.get())
        log::warn("palavo::production_replay", "Emitter cmd worker failed: {}", "the paint worker ended early");
}

std::set<std::string> RecordedTakeSink::warning_codes() const
{
    std::lock_guard lock(m_mutex);
    return m_warning_codes;
}

} // namespace palavo::production_replay
