// Consumers of pipeline events. Sinks are shared (held through shared_ptr) and
// must be callable from any thread; their own locking decides the rest.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/pipeline_contracts/label_proposal.h>
#include <palavo/pipeline_contracts/transcript_delta.h>

namespace palavo::pipeline {

using PresentationWait = std::future<Result<void>>;

inline constexpr std::string_view presentation_owner_unavailable = "presentation completion owner unavailable";

// A future that is already resolved.
PresentationWait ready_presentation_wait(Result<void> result);

class EventSink {
public:
    virtual ~EventSink() = default;

    // How many consultation presentations this sink accepts (0 or 1 in practice).
    virtual std::size_t consultation_destinations() const { return 0; }
    // Presents a completed Vez consultation. Only sinks that accept one are asked.
    virtual Result<void> on_consultation_completed(CompletedConsultationPresentation const&) { return {}; }
    // A capture was opened for this sink.
    virtual void on_capture_opened(std::string_view /*session_id*/, std::uint64_t /*capture_epoch*/) { }
    // Whether a formatter result is still outstanding.
    virtual void on_formatter_pending(bool /*pending*/) { }
    // Resolves once this sink's presentation of the capture is published. The
    // default fails at once: this sink owns no presentation.
    virtual PresentationWait wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch);
    // Consumes one event. A sink logs and drops what it cannot use.
    virtual void on_event(EngineEvent const& event) = 0;
};

// Receives each change of the presentation's visible text.
class DeltaSink {
public:
    virtual ~DeltaSink() = default;
    virtual void apply(TranscriptDelta const& delta) = 0;
};

// Forwards to an ordered list of sinks fixed at construction, on the caller's
// thread, one after the other. Holds no lock of its own.
class FanoutEventSink final : public EventSink {
public:
    explicit FanoutEventSink(std::vector<std::shared_ptr<EventSink>> sinks);

    std::vector<std::shared_ptr<EventSink>> const& sinks() const { return m_sinks; }

    // The sum of the sinks' answers, saturating.
    std::size_t consultation_destinations() const override;
    // Routed to the one sink that accepts consultations; refused unless exactly one does.
    Result<void> on_consultation_completed(CompletedConsultationPresentation const& completion) override;
    void on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_event(EngineEvent const& event) override;

private:
    std::vector<std::shared_ptr<EventSink>> m_sinks;
};

} // namespace palavo::pipeline
