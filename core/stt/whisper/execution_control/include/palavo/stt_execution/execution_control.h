// The identity of a tail request, what one in-process execution knows about
// itself, and the cancel/drain handle that local inference checks between steps.
//
//   LocalExecutionControl control;            // fresh: not cancelled, no deadline
//   auto worker_copy = control;               // copies share all state
//   control.cancel();
//   worker_copy.check();                      // error: cancelled
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/base/error.h>

namespace palavo::stt {

// The request identity is the ledger's own: the tail names a request exactly as
// the ledger records it.
using TailSampleRange = ledger::TailSampleRange;
using TailRequestIdentity = ledger::TailRequestIdentity;

// What an in-process execution knows about itself; immutable once made and
// shared read-only.
struct TailExecutionObservation {
    std::string execution_id; // random (version 4) UUID, one per execution
    TailRequestIdentity identity;
    std::uint64_t source_input_samples { 0 };
    std::uint32_t source_sample_rate_hz { 0 };
    std::uint64_t vad_selected_samples { 0 };

    // A fresh execution id for the given request.
    static TailExecutionObservation make(TailRequestIdentity identity, std::uint64_t source_input_samples,
        std::uint32_t source_sample_rate_hz, std::uint64_t vad_selected_samples);
};

inline constexpr std::string_view local_execution_stopped_message
    = "local execution cancelled or drain deadline expired";

// The cancel and drain handle shared by the owner of local inference jobs and
// the code that runs them. Copies share the cancel flag, the drain deadline and
// the observation. Thread-safe: the owner cancels or sets the deadline while
// workers check.
class LocalExecutionControl {
public:
    using Clock = std::chrono::steady_clock;

    LocalExecutionControl();

    // Fails with kind `cancelled` and "local execution cancelled or drain
    // deadline expired" once cancelled, or when a deadline is set and the
    // monotonic clock is at or past it.
    Result<void> check() const;
    void cancel();
    bool is_cancelled() const;

    void set_drain_deadline(std::optional<Clock::time_point> deadline);
    std::optional<Clock::time_point> drain_deadline() const;

    // Attaches an observation to this copy only (copies made afterwards share it).
    void set_observation(std::shared_ptr<TailExecutionObservation const> observation);
    std::shared_ptr<TailExecutionObservation const> const& observation() const { return m_observation; }

private:
    struct Deadline {
        mutable std::mutex mutex;
        std::optional<Clock::time_point> at;
    };
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    std::shared_ptr<Deadline> m_deadline;
    std::shared_ptr<TailExecutionObservation const> m_observation;
};

} // namespace palavo::stt
