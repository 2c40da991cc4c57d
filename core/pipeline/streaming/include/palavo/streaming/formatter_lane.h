// The live formatter lane: each sealed occurrence's committed text is offered
// once to the formatting service, whose reply reaches the presentation as a
// label proposal for exactly that PCM range. Jobs still running when the
// acoustic session ends are retained and settled within a deadline.
//
//   auto requests = std::make_shared<FormatterRequestQueue>();
//   ledger.with_lock([&](AcousticLedger& l) { schedule_formatter_for_sealed_label(l, requests.get(), scheduled, occurrence); });
//   deliver_formatter_completion(completion, sink, std::nullopt);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/streaming/lane_queue.h>
#include <palavo/pipeline_contracts/label_proposal.h>

namespace palavo::config {
struct RuntimeSettingsSnapshot;
enum class FormattingPolicy : std::uint8_t;
}
namespace palavo::ledger {
class AcousticLedger;
}
namespace palavo::llm {
struct FormatRequest;
struct AiFormatResult;
class TakeFormatterChain;
}
namespace palavo::pipeline {
class EventSink;
}

namespace palavo::streaming {

// Formatter requests wait in a channel of this many; the session queues at most this many jobs.
inline constexpr std::size_t formatter_request_capacity = 8;
inline constexpr std::size_t formatter_job_limit = 8;

// A sealed occurrence, its committed text and the observation it was committed from.
struct FormatterRequest {
    ledger::OccurrenceIdentity occurrence;
    std::string text;
    ledger::ObservationIdentity source;
    bool operator==(FormatterRequest const&) const = default;
};

// The formatter request channel between the worker and the session task:
// bounded, and neither end ever waits. Thread-safe.
class FormatterRequestQueue : public LaneQueue<FormatterRequest> {
public:
    explicit FormatterRequestQueue(std::size_t capacity = formatter_request_capacity)
        : LaneQueue(capacity)
    {
    }
    // A refused request is dropped.
    Offer try_send(FormatterRequest request) { return LaneQueue::try_send(request); }
};

// The request's exact PCM identity and the formatter's proposal for it.
struct FormatterCompletion {
    ledger::OccurrenceIdentity request;
    pipeline::OccurrenceLabelProposal proposal;
};

// Capture intent 0, policy correction or smart, and text formatting available under the settings.
bool live_formatter_lane_is_armed(std::uint8_t capture_intent, config::FormattingPolicy policy, config::RuntimeSettingsSnapshot const* settings);

// Offers a sealed occurrence's text once. Reserves a slot without waiting: a
// full channel schedules nothing and leaves the occurrence unmarked. Caller
// holds the ledger lock. True when the request was sent.
bool schedule_formatter_for_sealed_label(ledger::AcousticLedger const& ledger, FormatterRequestQueue* requests,
    std::set<ledger::OccurrenceIdentity>& scheduled, ledger::OccurrenceIdentity const& occurrence);

// Delivers the proposal when it names exactly the request's PCM range; a proposal for any other range is dropped.
bool deliver_formatter_completion(FormatterCompletion const& completion, pipeline::EventSink& sink,
    std::optional<std::filesystem::path> const& stream_log_path);

// Twice the formatting time budget, saturating.
std::chrono::milliseconds retained_formatter_deadline(std::chrono::milliseconds formatting_budget);

// One formatter turn for a request, run to its end or to `deadline`; none when it gave nothing to deliver.
using FormatterJob = std::function<std::optional<FormatterCompletion>(FormatterRequest const& request, std::chrono::steady_clock::time_point deadline)>;

// One formatting pass: `llm::format_text_with_status_for_policy` in production.
using FormatText = std::function<boost::asio::awaitable<llm::AiFormatResult>(llm::FormatRequest const&)>;

// What every formatter turn of a take shares.
struct FormatterJobContext {
    std::shared_ptr<config::RuntimeSettingsSnapshot const> settings;
    std::optional<std::string> language;
    std::shared_ptr<llm::TakeFormatterChain> chain;
    // Empty: `llm::format_text_with_status_for_policy`.
    FormatText format;
};

// One turn of the take's formatter chain: formats the request's text under
// the settings' policy and binds the reply to the request's occurrence.
boost::asio::awaitable<std::optional<FormatterCompletion>> run_formatter_turn(FormatterRequest request, FormatterJobContext context);

// The turn started on `executor`; `done` is called once the future is ready
// (the owner's wake-up). The future never throws: a turn that fails or is
// dropped with its executor gives none.
std::future<std::optional<FormatterCompletion>> formatter_job(FormatterRequest request, FormatterJobContext context,
    boost::asio::any_io_executor executor, std::function<void()> done = {});

// The same turn run to its end or deadline on the calling thread, on an
// executor of its own (the retained runner outlives the session's runtime).
FormatterJob blocking_formatter_job(FormatterJobContext context);

// Formatter work that outlives the acoustic session: the jobs already
// running, the requests still queued, and what runs the next turn.
struct RetainedFormatterJobs {
    std::deque<std::future<std::optional<FormatterCompletion>>> jobs;
    std::shared_ptr<FormatterRequestQueue> requests;
    FormatterJob job;
    std::shared_ptr<pipeline::EventSink> sink;
    std::chrono::milliseconds formatting_budget { std::chrono::seconds(30) };

    // Closes the request channel to new requests and settles what is left on
    // a thread of its own (returned for the owner to join); none when nothing
    // was left. The sink hears `on_formatter_pending(false)` last.
    static std::optional<std::thread> retain(RetainedFormatterJobs retained);
    // `retain` with the runner kept by the process's retained-runner owner,
    // which joins it; true when a runner was started.
    static bool retain_owned(RetainedFormatterJobs retained);
};

// Waits until every runner `retain_owned` started has settled and joins them
// (shutdown and tests).
void settle_retained_formatter_runners();

} // namespace palavo::streaming
