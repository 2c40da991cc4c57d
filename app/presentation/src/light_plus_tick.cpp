/*
 * Runs one time-limited shaping pass over a transcript without holding up its live state.
 * run_light_plus_tick copies the reducer and ledger under reducer_mutex, has work_on_clones shape
 * the copies within a TickBudget, then takes the mutex again and puts the result in place only if
 * the live reducer has not moved meanwhile. Trails, publishing and painting follow once the mutex
 * is released. When the budget is found expired, the work is dropped and the publisher gets a
 * deadline row and a warning.
 */
#include <palavo/presentation/light_plus_tick.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/log.h>
#include <palavo/base/thread.h>

namespace palavo::presentation {

namespace {

std::atomic<std::uint64_t> g_threads_started { 0 };

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// What the tick thread hands back: the clones after the work and the revisions it minted.
struct TickAnswer {
    TranscriptReducer reducer;
    std::shared_ptr<ledger::AcousticLedger> ledger;
    std::vector<TranscriptRevision> revisions;
};

struct TickWork {
    TranscriptReducer reducer;
    std::shared_ptr<ledger::AcousticLedger> ledger;
    std::string session_id;
    // An empty optional means the work comes from light_plus_intent; a list, even an empty one,
    // takes the incremental route.
    std::optional<std::vector<OccurrenceIdentity>> candidates;
    float pause { 0.7f };
};

// No result means the budget ran out or a revision failed authentication. An answer without
// revisions means the work finished and minted nothing.
std::optional<TickAnswer> work_on_clones(TickWork work, TickBudget const& budget)
{
    if (budget.expired())
        return std::nullopt;
    auto& reducer = work.reducer;
    auto& ledger = *work.ledger;
    std::vector<TranscriptRevision> revisions;
    if (work.candidates) {
        auto const owner = reducer.first_incremental_shaping_owner(*work.candidates, ledger, work.pause);
        if (owner) {
            std::vector<OccurrenceIdentity> walk;
            // The keys are copied first, so no iterator into the reducer is held while the loop
            // below works on it.
            for (auto it = reducer.ledger_entries().lower_bound(*owner); it != reducer.ledger_entries().end(); ++it)
                walk.push_back(it->first);
            bool previous_changed = false;
            for (auto const& occurrence : walk) {
                if (budget.expired())
                    return std::nullopt;
                // A change carries on to the next occurrence. With owner A, then B and C: A is
                // tried at once; if it yields a revision, B is tried even when stable; if B then
                // yields none, C is tried only when unstable.
                bool const shape = occurrence == *owner || previous_changed || !reducer.owner_shaping_stable(occurrence, ledger, work.pause);
                previous_changed = false;
                if (!shape)
                    continue;
                if (auto revision = reducer.apply_incremental_shaping_with_pause(ledger, occurrence, work.pause)) {
                    revisions.push_back(std::move(*revision));
                    previous_changed = true;
                }
            }
        }
    } else if (auto intent = reducer.light_plus_intent(work.session_id)) {
        if (auto revision = reducer.apply_user_revision(ledger, *intent))
            revisions.push_back(std::move(*revision));
    }
    if (budget.expired())
        return std::nullopt;
    for (auto const& revision : revisions) {
        // One failure discards the whole batch. Each revision is checked against the ledger as it
        // stands after all of them.
        if (!revision.authenticates_publication(ledger, work.session_id))
            return std::nullopt;
    }
    return TickAnswer { std::move(reducer), std::move(work.ledger), std::move(revisions) };
}

} // namespace

// ---- TickBudget ----

TickBudget TickBudget::schedule(Clock clock, Monotonic monotonic)
{
    // Time counts from here, so waiting before the work starts uses up budget too. Without a
    // clock, only the monotonic source counts.
    TickBudget budget;
    budget.m_clock = std::move(clock);
    budget.m_monotonic = monotonic ? std::move(monotonic) : Monotonic([] { return std::chrono::steady_clock::now(); });
    budget.m_scheduled_reading = budget.m_clock ? budget.m_clock() : nanoseconds::zero();
    budget.m_scheduled_at = budget.m_monotonic();
    return budget;
}

// Takes the larger of two measures, and a source that steps back counts as zero. If the clock
// shows 300 ms and the monotonic source 1200 ms, the result is 1200 ms.
nanoseconds TickBudget::elapsed() const
{
    nanoseconds by_clock = nanoseconds::zero();
    if (m_clock) {
        auto const now = m_clock();
        by_clock = now > m_scheduled_reading ? now - m_scheduled_reading : nanoseconds::zero();
    }
    nanoseconds by_instant = nanoseconds::zero();
    if (m_monotonic) {
        auto const now = m_monotonic();
        by_instant = now > m_scheduled_at ? duration_cast<nanoseconds>(now - m_scheduled_at) : nanoseconds::zero();
    }
    return std::max(by_clock, by_instant);
}

// The cast truncates to whole seconds: 1999 ms gives 1 and is not expired, 2000 ms gives 2 and is.
bool TickBudget::expired() const { return std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count() > 1; }

nanoseconds TickBudget::remaining() const { return duration_cast<nanoseconds>(light_plus_budget) - elapsed(); }

// Returns nothing if the system cannot start a thread. A returned thread is joinable, so the
// caller must join or detach it before it is destroyed.
std::optional<std::thread> TickBudget::start_thread(std::function<void()> body)
{
    try {
        std::thread thread([body = std::move(body)] {
            set_current_thread_name("light-plus-tick");
            body();
        });
        g_threads_started.fetch_add(1, std::memory_order_relaxed);
        return thread;
    } catch (std::system_error const& error) {
        log::warn("palavo::presentation", "light-plus tick thread did not start: {}", error.what());
        return std::nullopt;
    }
}

std::uint64_t light_plus_tick_threads_started() { return g_threads_started.load(std::memory_order_relaxed); }

// ---- Deadline ----

std::string light_plus_deadline_row(std::string_view session_id, std::uint64_t source_raw_revision, std::uint64_t elapsed_ms)
{
    // Keys in key order, so readers never depend on the order they were written in.
    nlohmann::json row = nlohmann::json::object();
    row["budget_ms"] = static_cast<std::uint64_t>(light_plus_budget.count());
    row["delivered"] = "unchanged_raw";
    row["elapsed_ms"] = elapsed_ms;
    row["schema"] = "palavo.light-plus-tick.v1";
    row["session_id"] = std::string(session_id);
    row["source_raw_revision"] = source_raw_revision;
    row["status"] = "deadline_exceeded";
    // Gives one compact line. Invalid UTF-8 in the session id becomes the replacement character,
    // where the default handler would throw.
    return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void light_plus_deadline_receipt(TickBudget const& budget, TickPublisher& publisher)
{
    auto const elapsed_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(budget.elapsed()).count());
    publisher.append_deadline_row(elapsed_ms);
    publisher.warn("light_plus_tick_deadline",
        fmt::format("Light+ skipped after {} ms from scheduling; delivered unchanged Raw.", elapsed_ms));
}

// ---- The tick ----

std::optional<UserRevisionCommit> run_light_plus_tick(LightPlusTick tick)
{
    if (tick.literal_delivery)
        return std::nullopt;
    if (tick.budget.expired()) {
        light_plus_deadline_receipt(tick.budget, tick.publisher);
        return std::nullopt;
    }

    TickWork work;
    std::uint64_t remembered_revision = 0;
    std::size_t remembered_projections = 0;
    {
        std::lock_guard lock(tick.reducer_mutex);
        auto const& live = tick.reducer;
        if (live.current_projection())
            return std::nullopt;
        if (tick.candidates && !live.first_incremental_shaping_owner(*tick.candidates, tick.ledger, tick.sentence_pause_seconds))
            return std::nullopt;
        // Reducer and ledger are copied under one lock, so the two copies belong to the same
        // moment.
        work.reducer = live;
        work.reducer.set_trail_disabled(true);
        work.ledger = tick.ledger.tick_clone();
        remembered_revision = live.revision();
        remembered_projections = live.derived_projections().size();
    }
    work.session_id = tick.session_id;
    work.candidates = tick.candidates;
    work.pause = tick.sentence_pause_seconds;

    auto answer = tick.budget.prepare<TickAnswer>(
        [work = std::move(work)](TickBudget const& budget) mutable { return work_on_clones(std::move(work), budget); });
    if (!answer) {
        // A missing answer without expiry, such as after a failed authentication, leaves no
        // deadline row.
        if (tick.budget.expired())
            light_plus_deadline_receipt(tick.budget, tick.publisher);
        return std::nullopt;
    }

    // The mutex is free while the clones are worked on, so the live reducer may have changed. Call
    // this with the mutex held.
    auto unmoved = [&](TranscriptReducer const& live) {
        return live.revision() == remembered_revision && live.derived_projections().size() == remembered_projections
            && !live.current_projection();
    };
    if (answer->revisions.empty()) {
        if (tick.budget.expired()) {
            light_plus_deadline_receipt(tick.budget, tick.publisher);
            return std::nullopt;
        }
        std::lock_guard lock(tick.reducer_mutex);
        if (unmoved(tick.reducer))
            tick.reducer.adopt_shaping_bookkeeping(answer->reducer);
        return std::nullopt;
    }

    {
        std::lock_guard lock(tick.reducer_mutex);
        if (!unmoved(tick.reducer))
            return std::nullopt;
        if (tick.budget.expired()) {
            light_plus_deadline_receipt(tick.budget, tick.publisher);
            return std::nullopt;
        }
        answer->reducer.set_trail_disabled(false);
        // A swap, not a move: answer keeps the old reducer, and the expiry check below can put it
        // back before the mutex is released.
        std::swap(tick.reducer, answer->reducer);
        tick.ledger.adopt_state(*answer->ledger);
        if (tick.budget.expired()) {
            std::swap(tick.reducer, answer->reducer);
            tick.ledger.adopt_state(*answer->ledger);
            light_plus_deadline_receipt(tick.budget, tick.publisher);
            return std::nullopt;
        }
    }

    // Stays empty when the last revision is not a user revision, so incremental shaping returns
    // nothing even though its revisions are published.
    std::optional<UserRevisionCommit> commit;
    auto const& last = answer->revisions.back();
    if (auto const* edit = std::get_if<action::ApplyUserRevision>(&last.action))
        commit = UserRevisionCommit { tick.session_id, edit->receipt.source_revision, last.revision, last.rendered_text, edit->receipt };
    // Goes through the revisions in the order they were minted, with each one's trail recorded
    // before it is published and painted.
    for (auto const& revision : answer->revisions) {
        revision.record_trail();
        tick.publisher.publish(tick.ledger, revision);
        tick.publisher.paint(revision);
    }
    return commit;
}

} // namespace palavo::presentation
