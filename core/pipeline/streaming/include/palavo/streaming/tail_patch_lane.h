// The local tail-patch lane: each accepted Whisper refinement request of a
// live session runs as one job on its own "local-stt" thread (the window is
// transcribed by the tail provider and patched against the live text), and
// its result travels back to the stream worker as a `TailPatchCompletion`.
// At the end of the session the lane's counts become the
// `TailPatchSessionReceipt`.
//
//   auto owner = std::make_shared<LocalExecutionOwner>();
//   AppleTailPatchLane lane(owner, 48000, "pl", setting, factory);
//   lane.push_request(std::move(request));
//   if (auto done = lane.poll_ready()) ... lane.finish_for_worker(in_flight, *done)
//
// Threading: the owner's retained list is guarded by its mutex; jobs share the
// control's cancel flag and drain deadline. The lane itself belongs to the
// session task.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/stt_tail/contracts.h>
#include <palavo/stt_execution/execution_control.h>
#include <palavo/stt_tail/patcher.h>

namespace palavo::pipeline {
class EventSink;
}

namespace palavo::streaming {

using ledger::TailSampleRange;
using stt::LocalExecutionControl;

// How the take's Layer-1 decision disposes of the local tail patch.
enum class TailPatchDisposition : std::uint8_t { NotApplicable, ArmedDefault, ArmedPhase, DegradedExplicitOff, DegradedInvalidOverride };
// "not_applicable", "armed_default", "armed_phase", "degraded_explicit_off", "degraded_invalid_override".
std::string_view as_str(TailPatchDisposition disposition);
std::optional<TailPatchDisposition> parse_tail_patch_disposition(std::string_view token);
bool is_armed(TailPatchDisposition disposition);

struct TailPatchRequest {
    TailSampleRange window;
    std::vector<float> samples;
    std::optional<std::string> language; // filled in by the lane
    std::uint64_t request_number { 0 };  // window start / (3 s of samples) + 1
    std::uint32_t sample_rate { 0 };
    std::string context_prompt;
    std::vector<TailSampleRange> owner_ranges;
    std::uint64_t submission_sequence { 0 };
};

struct TailPatchInFlight {
    stt::TailRequestIdentity identity;
    std::uint64_t submission_sequence { 0 };
    std::uint64_t request_number { 0 };
    std::vector<TailSampleRange> owner_ranges;

    static TailPatchInFlight of(TailPatchRequest const& request);
};

struct TailPatchJobResult {
    stt::TailProviderPayload payload;
    // None for a direct decode (no patch step).
    std::optional<stt::TailPatchOutcome> outcome;
    // The window held digital zero only: it was not transcribed (a decoder
    // invents words over dead input) and the payload carries no text.
    bool digital_zero { false };

    // The patch outcome's token, "digital_zero", or "direct" without a patch step.
    std::string_view outcome_token() const;
};

struct TailPatchCompletion {
    TailPatchInFlight in_flight;
    std::expected<TailPatchJobResult, std::string> result;
};

// "patches", "no_change", "skipped", "under_commit", "digital_zero".
std::string_view tail_patch_outcome_token(stt::TailPatchOutcome const& outcome);

// A job's result slot: set once by the job thread, read by the lane.
struct LocalJobSlot {
    std::mutex mutex;
    std::optional<std::expected<TailPatchJobResult, std::string>> result;
    bool closed { false }; // the job ended without a result
    std::function<void()> wake;

    void set(std::expected<TailPatchJobResult, std::string> value);
    void close();
};

// The owner of the session's local threads.
class LocalExecutionOwner {
public:
    LocalExecutionOwner() = default;
    explicit LocalExecutionOwner(LocalExecutionControl control)
        : m_control(std::move(control))
    {
    }
    // Cancels the control, then joins every retained thread.
    ~LocalExecutionOwner();
    LocalExecutionOwner(LocalExecutionOwner const&) = delete;
    LocalExecutionOwner& operator=(LocalExecutionOwner const&) = delete;

    LocalExecutionControl const& control() const { return m_control; }
    LocalExecutionControl& control() { return m_control; }

    // Refused with the control's error (no thread started) once cancelled or
    // past the drain deadline; otherwise reaps finished threads and starts the
    // job on a new "local-stt" thread.
    Result<void> spawn(std::function<void(LocalExecutionControl const&)> job);
    // Joins every retained thread.
    void join_retained();
    // Retained threads that have not yet finished.
    std::size_t running() const;
    std::size_t retained() const;

private:
    struct Retained {
        std::thread thread;
        std::shared_ptr<std::atomic<int>> state; // 0 running, 1 finished, 2 ended abnormally
    };
    void join_one(Retained& retained, std::string_view warning);

    LocalExecutionControl m_control;
    mutable std::mutex m_mutex;
    std::vector<Retained> m_retained;
};

// Builds the tail provider a job transcribes with, under the job's control.
using TailProviderFactory = std::function<std::unique_ptr<stt::TailProvider>(LocalExecutionControl const&)>;
// The configured transport (STT_TAIL_PROVIDER) with in-process fallback.
TailProviderFactory configured_tail_provider_factory();

class AppleTailPatchLane {
public:
    AppleTailPatchLane(std::shared_ptr<LocalExecutionOwner> owner, std::uint32_t rate, std::optional<std::string> language,
        std::uint8_t setting, TailProviderFactory factory, stt::TailPatchConfig limits = stt::TailPatchConfig::from_env());

    // Called when a queued job's result arrives (the task's doorbell).
    void set_wake(std::function<void()> wake) { m_wake = std::move(wake); }

    void push_request(TailPatchRequest request);
    // A direct decode (no patch step) of the request's window.
    void push_direct_decode(TailPatchRequest request);
    // The front job's result once it is ready, in push order.
    std::optional<std::expected<TailPatchJobResult, std::string>> poll_ready();
    bool has_pending() const { return !m_jobs.empty(); }

    TailPatchCompletion finish_for_worker(std::optional<TailPatchInFlight> in_flight, std::expected<TailPatchJobResult, std::string> result) const;
    std::shared_ptr<LocalExecutionOwner> const& owner() const { return m_owner; }

private:
    void push(TailPatchRequest request, bool patch);

    struct Job {
        std::shared_ptr<LocalJobSlot> slot;
        std::optional<std::string> spawn_error;
    };
    std::deque<Job> m_jobs;
    std::optional<std::string> m_language;
    std::shared_ptr<LocalExecutionOwner> m_owner;
    std::uint32_t m_rate;
    std::uint8_t m_setting;
    TailProviderFactory m_factory;
    stt::TailPatchConfig m_limits;
    std::function<void()> m_wake;
};

// False when the worker has gone.
bool forward_completion_to_worker(std::function<bool(TailPatchCompletion)> const& send, TailPatchCompletion completion);

enum class TailPatchDrainDisposition : std::uint8_t { NotArmed, Completed, TimedOut, Abandoned };
// "not_armed", "completed", "timed_out", "abandoned".
std::string_view as_str(TailPatchDrainDisposition disposition);

struct TailPatchOutcomeCounts {
    std::uint64_t applied { 0 };
    std::uint64_t skipped { 0 };
    std::uint64_t timed_out { 0 };
};

struct TailPatchSessionReceipt {
    bool armed { false };
    std::uint64_t submitted { 0 };
    std::uint64_t applied { 0 };
    std::uint64_t skipped { 0 };
    std::uint64_t timed_out { 0 };
    std::uint64_t abandoned { 0 };
    std::uint64_t overcount { 0 };
    TailPatchDrainDisposition drain { TailPatchDrainDisposition::NotArmed };
    std::optional<pipeline::SessionConservationReceipt> conservation;

    // Balances the buckets against `submitted` (saturating): a shortfall is
    // abandoned work; an excess is the overcount (and a warning).
    static TailPatchSessionReceipt make(bool armed, std::uint64_t submitted, std::uint64_t applied, std::uint64_t skipped,
        std::uint64_t timed_out, std::uint64_t abandoned, TailPatchDrainDisposition drain);
    // "armed={} submitted={} applied={} skipped={} timed_out={} abandoned={} overcount={} drain={}".
    std::string figures() const;
    // The conservation receipt's figures, "windows_admitted={} … energy_lookups_without_voiced_hop={}";
    // empty without a receipt built from the ledger.
    std::string conservation_figures() const;
    pipeline::EngineEvent as_event() const;
    bool operator==(TailPatchSessionReceipt const&) const = default;
};

TailPatchSessionReceipt tail_patch_receipt_after_stop(bool armed, std::uint64_t accepted, std::optional<TailPatchOutcomeCounts> counts,
    std::optional<pipeline::SessionConservationReceipt> conservation);
// Exactly one line: overcount, degraded, unexercised, starved or the plain receipt.
void log_tail_patch_session_receipt(TailPatchSessionReceipt const& receipt);
void emit_session_finalised(pipeline::EventSink& sink, std::string_view session_id, pipeline::LayerSummary summary);

} // namespace palavo::streaming
