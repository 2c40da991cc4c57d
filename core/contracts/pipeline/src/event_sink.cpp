/*
 * Supplies the default answer of a sink that owns no presentation and the fan-out that passes
 * calls to several sinks in list order. Events and capture openings reach every sink, whereas a
 * completed consultation goes to a single one and its result is returned to the caller.
 */
#include <palavo/pipeline_contracts/event_sink.h>

#include <limits>

namespace palavo::pipeline {

PresentationWait ready_presentation_wait(Result<void> result)
{
    // The value is set before the promise is destroyed, so the future keeps it and get() does not
    // block.
    std::promise<Result<void>> promise;
    promise.set_value(std::move(result));
    return promise.get_future();
}

PresentationWait EventSink::wait_presentation_published(std::string_view, std::uint64_t)
{
    return ready_presentation_wait(std::unexpected(Error(std::string(presentation_owner_unavailable), ErrorKind::unavailable)));
}

FanoutEventSink::FanoutEventSink(std::vector<std::shared_ptr<EventSink>> sinks)
    : m_sinks(std::move(sinks))
{
    // Null entries are removed here, which lets the loops below dereference each sink without a
    // check.
    std::erase(m_sinks, nullptr);
}

std::size_t FanoutEventSink::consultation_destinations() const
{
    std::size_t total = 0;
    for (auto const& sink : m_sinks) {
        auto count = sink->consultation_destinations();
        // Tested before adding, since the unsigned sum would otherwise wrap and could look like a
        // small count.
        if (count > std::numeric_limits<std::size_t>::max() - total)
            return std::numeric_limits<std::size_t>::max();
        total += count;
    }
    return total;
}

Result<void> FanoutEventSink::on_consultation_completed(CompletedConsultationPresentation const& completion)
{
    // A total of 1 means one sink answered 1 and the others 0, so the loop below has a single
    // match.
    if (consultation_destinations() != 1)
        return err(ErrorKind::invalid_argument, "consultation presentation requires exactly one destination");
    for (auto const& sink : m_sinks) {
        if (sink->consultation_destinations() == 1)
            return sink->on_consultation_completed(completion);
    }
    // Reached when a sink answers differently the second time it is asked, between the count above
    // and this loop.
    return err(ErrorKind::invalid_argument, "consultation presentation topology changed");
}

void FanoutEventSink::on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch)
{
    for (auto const& sink : m_sinks)
        sink->on_capture_opened(session_id, capture_epoch);
}

void FanoutEventSink::on_event(EngineEvent const& event)
{
    for (auto const& sink : m_sinks)
        sink->on_event(event);
}

} // namespace palavo::pipeline
