/*
 * Formats the text of sealed occurrences and hands the results to the event sink as label
 * proposals. A request is queued at most once per occurrence, runs as a coroutine turn on the
 * take's chain, and its result comes back through a future. When the acoustic session ends, the
 * remaining jobs and queued requests pass to a runner thread that settles them, jobs first, until
 * a shared deadline. The sink is told that work is pending before that thread starts and that none
 * is left as the runner's last step. Runners are owned either by the caller or by a process-wide
 * list that joins them.
 */
#include <palavo/streaming/formatter_lane.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/ai_formatting/formatting_lane.h>
#include <palavo/ai_formatting/take_chain.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/streaming/live_events.h>

namespace palavo::streaming {

namespace {

constexpr std::string_view log_target = "palavo::streaming::formatter_lane";

using ledger::MutationReceipt;

// The observation whose label the occurrence's committed text came from: its
// latest decision that changed the text.
std::optional<ledger::ObservationIdentity> committed_label_source(ledger::AcousticLedger const& ledger, ledger::OccurrenceIdentity const& occurrence)
{
    auto const& histories = ledger.state().owner_histories;
    auto it = histories.find(occurrence);
    if (it == histories.end())
        return std::nullopt;
    auto const& decisions = ledger.layer_trail();
    // The walk goes from the last ordinal back. With ordinals 0, 3, 5, where 5 left the text alone
    // and 3 is a Correct, the observation of decision 3 is returned. An ordinal past the end of
    // the trail is skipped, not read.
    for (auto ordinal = it->second.decision_ordinals.rbegin(); ordinal != it->second.decision_ordinals.rend(); ++ordinal) {
        if (*ordinal >= decisions.size())
            continue;
        auto const& decision = decisions[*ordinal];
        if (std::holds_alternative<MutationReceipt::Insert>(decision.verdict.value) || std::holds_alternative<MutationReceipt::Correct>(decision.verdict.value))
            return decision.observation;
    }
    return std::nullopt;
}

} // namespace

bool live_formatter_lane_is_armed(std::uint8_t capture_intent, config::FormattingPolicy policy, config::RuntimeSettingsSnapshot const* settings)
{
    // The null check must precede the last line, which dereferences settings. Only a capture
    // intent of 0 can arm the lane.
    if (capture_intent != 0 || !settings)
        return false;
    if (policy != config::FormattingPolicy::Correction && policy != config::FormattingPolicy::Smart)
        return false;
    // The callee returns a reason when formatting can't be used, so an empty answer means armed.
    return !llm::text_formatting_unavailable_reason(*settings);
}

bool schedule_formatter_for_sealed_label(ledger::AcousticLedger const& ledger, FormatterRequestQueue* requests,
    std::set<ledger::OccurrenceIdentity>& scheduled, ledger::OccurrenceIdentity const& occurrence)
{
    // Every false return leaves the scheduled set unchanged, so the same occurrence may be offered
    // again, for instance once it is sealed.
    if (!requests || !ledger.is_sealed(occurrence) || scheduled.contains(occurrence))
        return false;
    auto text = ledger.text_of(occurrence);
    if (!text || is_blank(*text))
        return false;
    auto source = committed_label_source(ledger, occurrence);
    if (!source)
        return false;
    // A full channel schedules nothing: the occurrence stays unmarked for a later offer.
    if (requests->try_send(FormatterRequest { occurrence, std::move(*text), std::move(*source) }) != FormatterRequestQueue::Offer::Sent)
        return false;
    // Marking comes only after the queue took the request; marked earlier, an occurrence refused
    // by a full queue would never be offered again.
    scheduled.insert(occurrence);
    return true;
}

bool deliver_formatter_completion(FormatterCompletion const& completion, pipeline::EventSink& sink,
    std::optional<std::filesystem::path> const& stream_log_path)
{
    auto const& occurrence = completion.proposal.occurrence;
    auto const& requested = completion.request;
    // Two empty identities compare equal, so emptiness is tested as well. Turns run by
    // run_formatter_turn copy both identities from one request and pass; the check matters for
    // completions built elsewhere.
    bool const exact = occurrence == requested && !requested.is_empty();
    if (!exact) {
        log::debug(log_target,
            "Formatter completion refused — proposal changed exact PCM identity request={}:{}:{}..{} proposal={}:{}:{}..{}", requested.session,
            requested.capture_epoch, requested.sample_start, requested.sample_end, occurrence.session, occurrence.capture_epoch,
            occurrence.sample_start, occurrence.sample_end);
        return false;
    }
    deliver_event(EngineEvent { pipeline::events::OccurrenceLabel { completion.proposal } }, sink, stream_log_path);
    return true;
}

std::chrono::milliseconds retained_formatter_deadline(std::chrono::milliseconds formatting_budget)
{
    // Doubles the budget without overflow: 1500 ms gives 3000 ms, -5 ms gives 0, and anything
    // above half the largest value gives the largest value, which retained_runner turns into no
    // practical time limit.
    auto const budget = std::max<std::chrono::milliseconds::rep>(formatting_budget.count(), 0);
    constexpr auto largest = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    return std::chrono::milliseconds(budget > largest / 2 ? largest : budget * 2);
}

boost::asio::awaitable<std::optional<FormatterCompletion>> run_formatter_turn(FormatterRequest request, FormatterJobContext context)
{
    // Both parameters are taken by value so that they live in the coroutine frame across
    // suspensions. References to the caller's objects could dangle once formatter_job has
    // returned.
    if (!context.settings || !context.chain)
        co_return std::nullopt;
    FormatText format = context.format ? context.format : FormatText([](llm::FormatRequest const& r) {
        return llm::format_text_with_status_for_policy(r);
    });
    // The chain's lock makes this one formatter turn at a time per take.
    auto turn = [&](llm::TakeChainRef chain) -> boost::asio::awaitable<std::optional<llm::AiFormatResult>> {
        // The text is copied, not moved, because the proposal below still needs it as its source
        // label.
        llm::FormatRequest formatting { .text = request.text, .snapshot = context.settings, .language = context.language, .chain = std::move(chain) };
        co_return co_await format(formatting);
    };
    auto result = co_await context.chain->next_turn(turn);
    if (!result)
        co_return std::nullopt;
    pipeline::OccurrenceLabelProposal proposal;
    proposal.label = std::move(result->text);
    proposal.source_label = request.text;
    proposal.formatter = context.settings->formatting_lane.model;
    proposal.source = request.source;
    proposal.occurrence = request.occurrence;
    proposal.request = request.source.request;
    // A result that was not applied still yields a proposal, with the status name as its note.
    // Only a missing result ends the turn without a completion.
    proposal.format_applied = result->status == llm::FormattingStatus::Applied;
    if (!proposal.format_applied)
        proposal.note = std::string(llm::debug_name(result->status));
    co_return FormatterCompletion { request.occurrence, std::move(proposal) };
}

std::future<std::optional<FormatterCompletion>> formatter_job(FormatterRequest request, FormatterJobContext context,
    boost::asio::any_io_executor executor, std::function<void()> done)
{
    // Set exactly once: by the turn's end, or by its frame's destruction when
    // the executor goes first (the future then gives none, never a broken promise).
    struct Settle {
        std::promise<std::optional<FormatterCompletion>> promise;
        std::function<void()> done;
        bool set { false };
        void operator()(std::optional<FormatterCompletion> value)
        {
            // Makes the first call win, so the destructor does nothing after a normal end. A
            // second set_value would throw.
            if (std::exchange(set, true))
                return;
            promise.set_value(std::move(value));
            // Called after the value is set, so whoever it wakes finds the future ready. It can
            // also run from the destructor, so it must not throw.
            if (done)
                done();
        }
        ~Settle() { (*this)(std::nullopt); }
    };
    // The completion handler shares this object. If the executor is destroyed before the turn
    // ends, the last share goes with the handler and the destructor settles the future.
    auto settle = std::make_shared<Settle>();
    settle->done = std::move(done);
    auto future = settle->promise.get_future();
    boost::asio::co_spawn(executor, run_formatter_turn(std::move(request), std::move(context)),
        [settle](std::exception_ptr failure, std::optional<FormatterCompletion> completion) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (std::exception const& e) {
                    log::warn(log_target, "live formatter turn failed: {}", e.what());
                } catch (...) {
                    log::warn(log_target, "live formatter turn failed");
                }
                // A failed turn looks like one without a result: the exception is logged and the
                // future gives none instead of throwing.
                completion.reset();
            }
            (*settle)(std::move(completion));
        });
    return future;
}

FormatterJob blocking_formatter_job(FormatterJobContext context)
{
    // The context is copied on each call, so one job can serve many requests.
    return [context = std::move(context)](FormatterRequest const& request, std::chrono::steady_clock::time_point deadline) {
        // Each call has its own executor, driven by the calling thread. run_until returns when the
        // turn has finished or at the deadline, whichever comes first.
        boost::asio::io_context io;
        auto future = formatter_job(request, context, io.get_executor());
        io.run_until(deadline);
        // A turn still running at the deadline is dropped with its executor.
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? future.get() : std::nullopt;
    };
}

namespace {

// The runner of a retained take: settles its jobs, then its requests, within the deadline.
std::function<void()> retained_runner(RetainedFormatterJobs retained, std::deque<FormatterRequest> requests, std::chrono::milliseconds deadline)
{
    // std::function needs a copyable callable, so the state sits behind shared pointers. The
    // runner consumes that state and is meant to run once.
    auto shared = std::make_shared<RetainedFormatterJobs>(std::move(retained));
    auto queued = std::make_shared<std::deque<FormatterRequest>>(std::move(requests));
    return [shared, queued, deadline] {
        auto& retained = *shared;
        auto const now = std::chrono::steady_clock::now();
        // Adding a very large deadline to now would overflow the time point, so it is capped at
        // the clock's maximum. The time starts when the runner runs, not when it was prepared.
        auto const until = deadline >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)
            ? std::chrono::steady_clock::time_point::max()
            : now + deadline;
        auto& sink = *retained.sink;
        bool timed_out = false;
        // The jobs already running settle first, in order; then one turn per queued request.
        while (!retained.jobs.empty()) {
            auto& front = retained.jobs.front();
            // One deadline covers all jobs. The first job not ready by then ends the loop and
            // stays in the queue with those behind it, to be counted in the warning.
            if (front.wait_until(until) != std::future_status::ready) {
                timed_out = true;
                break;
            }
            std::optional<FormatterCompletion> completion;
            try {
                completion = front.get();
            } catch (std::exception const& e) {
                log::warn(log_target, "retained formatter job ended without its result: {}", e.what());
            }
            if (completion)
                deliver_formatter_completion(*completion, sink, std::nullopt);
            // A job that threw is removed too, so one failure doesn't stop the jobs behind it.
            retained.jobs.pop_front();
        }
        std::size_t requests_left = 0;
        for (auto const& request : *queued) {
            // A timeout among the jobs carries over, so the requests are then only counted. With
            // two jobs left and three requests waiting, the warning reports jobs=2 requests=3.
            // Having no job function to run requests is treated the same way.
            if (timed_out || std::chrono::steady_clock::now() >= until || !retained.job) {
                timed_out = true;
                ++requests_left;
                continue;
            }
            if (auto completion = retained.job(request, until))
                deliver_formatter_completion(*completion, sink, std::nullopt);
        }
        if (timed_out)
            log::warn(log_target, "Retained formatter text jobs hit the owner deadline; raw labels kept jobs={} requests={}", retained.jobs.size(),
                requests_left);
        else
            log::info(log_target, "Retained formatter text jobs settled after the acoustic session");
        // Unfinished jobs are dropped before the sink hears that nothing is pending.
        retained.jobs.clear();
        sink.on_formatter_pending(false);
    };
}

// Starts the runner when work is left; none (the sink told) when nothing is.
std::optional<std::function<void()>> prepare_retained(RetainedFormatterJobs retained)
{
    std::deque<FormatterRequest> requests;
    if (retained.requests) {
        // Closing before draining keeps a late request from entering the queue after it was
        // emptied.
        retained.requests->close();
        while (auto request = retained.requests->try_recv())
            requests.push_back(std::move(*request));
    }
    // Without a sink there is nobody to deliver to, so the drained requests and the jobs are
    // dropped.
    if (!retained.sink)
        return std::nullopt;
    if (retained.jobs.empty() && requests.empty()) {
        retained.sink->on_formatter_pending(false);
        return std::nullopt;
    }
    // Sent on the calling thread before any runner exists, so the runner's closing false can't
    // arrive ahead of it.
    retained.sink->on_formatter_pending(true);
    auto const deadline = retained_formatter_deadline(retained.formatting_budget);
    log::info(log_target, "Formatter text jobs retained beyond the acoustic session jobs={} requests={} deadline_ms={}", retained.jobs.size(),
        requests.size(), deadline.count());
    return retained_runner(std::move(retained), std::move(requests), deadline);
}

// The process's retained runners: finished ones are joined as new ones
// start, the rest on `settle` and at exit (each bounded by its deadline).
class RetainedRunners {
public:
    // Destroying a thread that is still joinable would terminate the process, so the remaining
    // runners are joined first.
    ~RetainedRunners() { settle(); }

    void start(std::function<void()> runner)
    {
        std::lock_guard lock(m_mutex);
        reap_finished();
        auto& entry = m_runners.emplace_back();
        // The thread holds its own share of the flag and needs no access to the list entry, which
        // other calls change under the lock.
        auto finished = entry.finished;
        entry.thread = std::thread([runner = std::move(runner), finished] {
            runner();
            // Set as the thread's last act, so the join in reap_finished, made under the lock, has
            // next to nothing to wait for.
            finished->store(true);
        });
    }

    void settle()
    {
        std::list<Entry> runners;
        {
            std::lock_guard lock(m_mutex);
            // The list is taken under the lock but joined outside it, so start isn't blocked
            // meanwhile. A runner started after the swap is not waited for by this call.
            runners.swap(m_runners);
        }
        for (auto& entry : runners)
            if (entry.thread.joinable())
                entry.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished { std::make_shared<std::atomic<bool>>(false) };
    };
    void reap_finished()
    {
        for (auto it = m_runners.begin(); it != m_runners.end();) {
            if (!it->finished->load()) {
                ++it;
                continue;
            }
            it->thread.join();
            it = m_runners.erase(it);
        }
    }

    std::mutex m_mutex;
    std::list<Entry> m_runners;
};

RetainedRunners& retained_runners()
{
    // Built on first use and destroyed at normal process exit, where its destructor waits for the
    // runners.
    static RetainedRunners runners;
    return runners;
}

} // namespace

std::optional<std::thread> RetainedFormatterJobs::retain(RetainedFormatterJobs retained)
{
    auto runner = prepare_retained(std::move(retained));
    if (!runner)
        return std::nullopt;
    // The caller owns this thread and must join or detach it; the process-wide list knows nothing
    // of it.
    return std::thread(std::move(*runner));
}

bool RetainedFormatterJobs::retain_owned(RetainedFormatterJobs retained)
{
    auto runner = prepare_retained(std::move(retained));
    if (!runner)
        return false;
    // The list takes the thread over, so the caller has nothing to join. False above means that no
    // runner was needed or there was no sink.
    retained_runners().start(std::move(*runner));
    return true;
}

// Blocks until the runners listed at the time of the call have ended.
void settle_retained_formatter_runners() { retained_runners().settle(); }

} // namespace palavo::streaming
