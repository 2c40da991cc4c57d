// The live consultation lane on the worker's side: captured speech becomes
// consultation inputs, each is assessed, prepared as a group, authorized
// against the ledger and answered; every failure becomes one latched
// refusal, and the transcript itself is never changed by this lane.
//
//   LiveConsultationCapture capture(consultation_inputs_of(std::move(queue)), returns, commands);
//   capture.observe(frame_suspended, boundary);   // each frame
//   capture.tick(ledger, silero_evidence, sink);   // each worker pass
//
// Threading: the capture belongs to the worker thread; the two queues are
// thread-safe and shared with the session task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/agent/consultation_groups.h>
#include <palavo/base/error.h>
#include <palavo/energy/capture_energy.h>
#include <palavo/streaming/lane_queue.h>
#include <palavo/streaming/live_channels.h>

namespace palavo::llm {
class FormattingAgent;
}
namespace palavo::config {
struct RuntimeSettingsSnapshot;
}
namespace palavo::pipeline {
class EventSink;
}

namespace palavo::streaming {

// What the lane asks of the capture's consultation input queue.
class ConsultationInputs {
public:
    virtual ~ConsultationInputs() = default;
    virtual Result<bool> append_boundary(std::uint64_t sample) = 0;
    virtual bool skip_measured_silence(ledger::AcousticLedger const& ledger, energy::AcousticSpeechEvidence const& evidence) = 0;
    virtual Result<std::optional<agent::SealedConsultationInput>> ready(ledger::AcousticLedger const& ledger,
        energy::AcousticSpeechEvidence const& evidence) const = 0;
    virtual Result<agent::PendingConsultationGroup> authorize(agent::PreparedConsultationGroup prepared, ledger::AcousticLedger const& ledger,
        energy::AcousticSpeechEvidence const& evidence) const = 0;
    virtual Result<void> acknowledge(agent::SealedConsultationInput const& input) = 0;
};

// The capture's own input queue behind the lane's interface.
std::unique_ptr<ConsultationInputs> consultation_inputs_of(agent::ConsultationInputQueue queue);

// Worker to session task.
namespace consultation_command {
struct AssessReadiness {
    agent::SealedConsultationInput input;
};
struct PrepareGroup {
    agent::SealedConsultationInput input;
};
struct AnswerGroup {
    agent::PendingConsultationGroup group;
};
} // namespace consultation_command
using LiveConsultationCommand = std::variant<consultation_command::AssessReadiness, consultation_command::PrepareGroup, consultation_command::AnswerGroup>;

// Session task to worker.
namespace consultation_return {
struct Readiness {
    agent::SealedConsultationInput input;
    Result<bool> ready;
};
struct Prepared {
    Result<agent::PreparedConsultationGroup> group;
};
struct Acknowledged {
    Result<void> outcome;
};
} // namespace consultation_return
using LiveConsultationReturn = std::variant<consultation_return::Readiness, consultation_return::Prepared, consultation_return::Acknowledged>;

inline constexpr std::size_t consultation_command_capacity = 16;
// Returns in flight are bounded by the commands: one assessment, one
// preparation and at most 16 answers; the queue has room to spare.
inline constexpr std::size_t consultation_return_capacity = 64;

class LiveConsultationCapture {
public:
    // More answers than this in flight stop new assessments.
    static constexpr std::size_t answers_in_flight_limit = 15;
    // Silero's evidence of the capture, when it is measured.
    using SileroEvidence = std::function<std::optional<energy::AcousticSpeechEvidence>()>;

    LiveConsultationCapture(std::unique_ptr<ConsultationInputs> inputs, std::shared_ptr<LaneQueue<LiveConsultationReturn>> returns,
        std::shared_ptr<LaneQueue<LiveConsultationCommand>> commands);

    // The frame's suspension and a capture boundary it closed.
    void observe(bool suspended, std::optional<std::uint64_t> boundary);
    // Once per worker pass.
    void tick(ledger::LedgerHandle const& handle, SileroEvidence const& silero, EngineEventSender const& sink);
    // The first refusal is reported; the lane is refused for the rest of the session.
    void report_refusal(EngineEventSender const& sink);

    bool refused() const { return m_refused; }
    bool awaiting() const { return m_awaiting; }
    std::size_t answers_in_flight() const { return m_answers_in_flight; }

private:
    void handle_prepared(consultation_return::Prepared prepared, ledger::LedgerHandle const& handle, SileroEvidence const& silero, EngineEventSender const& sink);

    std::unique_ptr<ConsultationInputs> m_inputs;
    std::shared_ptr<LaneQueue<LiveConsultationReturn>> m_returns;
    std::shared_ptr<LaneQueue<LiveConsultationCommand>> m_commands;
    std::optional<agent::SealedConsultationInput> m_last_offered;
    std::size_t m_answers_in_flight { 0 };
    bool m_awaiting { false };
    bool m_suspended { false };
    bool m_refused { false };
    bool m_append_failed { false };
};

// What a consultation job of the session task yields.
using ConsultationResult = std::variant<consultation_return::Readiness, consultation_return::Prepared, Result<agent::ConsultationGroupAnswer>>;

// The session task's consultation jobs: readiness assessments and group
// answers run as futures on the task's executor, group preparations on
// threads of their own; each kind is delivered in the order it started.
// `wake` is called whenever a result becomes ready. Owned by the session task.
class ConsultationJobs {
public:
    enum class Kind : std::uint8_t { Readiness, Prepared, Answer };

    // `agent` may be empty: then only group answers run.
    ConsultationJobs(std::shared_ptr<llm::FormattingAgent> agent, std::shared_ptr<config::RuntimeSettingsSnapshot const> settings,
        boost::asio::any_io_executor executor, std::function<void()> wake);
    ConsultationJobs(ConsultationJobs const&) = delete;
    ConsultationJobs& operator=(ConsultationJobs const&) = delete;
    // Joins the preparation threads.
    ~ConsultationJobs();

    // Starts the command's job; false when it was dropped (no agent).
    bool start(LiveConsultationCommand command);
    // The oldest result of that kind, once it is ready.
    std::optional<ConsultationResult> poll(Kind kind);
    bool empty() const { return m_readiness.empty() && m_prepared.empty() && m_answers.empty(); }

private:
    struct Preparation {
        std::thread thread;
        std::future<ConsultationResult> result;
    };

    std::shared_ptr<llm::FormattingAgent> m_agent;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> m_settings;
    boost::asio::any_io_executor m_executor;
    std::function<void()> m_wake;
    std::deque<std::future<ConsultationResult>> m_readiness;
    std::deque<Preparation> m_prepared;
    std::deque<std::future<ConsultationResult>> m_answers;
};

// A readiness result and a prepared group go back to the worker unchanged; a
// group answer is presented by the sink and the sink's acknowledgement goes
// back (a failed answer as an error). False when the worker's return queue
// has gone (the result is dropped with a warning).
bool deliver_consultation_result(ConsultationResult result, LaneQueue<LiveConsultationReturn>& returns, pipeline::EventSink& sink);

} // namespace palavo::streaming
