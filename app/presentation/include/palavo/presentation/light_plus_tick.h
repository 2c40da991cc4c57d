// The Light+ tick: Light+ work on clones of the reducer and the ledger, run on
// a short-lived "light-plus-tick" thread under a 2-second budget counted from
// the event that scheduled it, adopted only when the live document has not
// moved meanwhile. A missed budget leaves the document as it was and is
// recorded as a "palavo.light-plus-tick.v1" row and a
// "light_plus_tick_deadline" warning.
//
//   auto budget = TickBudget::schedule(emitter_clock);
//   shared_ledger.with_lock([&](AcousticLedger& ledger) {
//       return run_light_plus_tick(LightPlusTick { reducer, reducer_mutex, ledger, publisher, budget, ... });
//   });
//
// The caller holds the ledger's lock for the whole tick; the thread never
// touches shared state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/presentation/transcript_reducer.h>

namespace palavo::presentation {

inline constexpr std::chrono::milliseconds light_plus_budget { 2000 };

// The time allowed to one tick, from the moment its event scheduled it.
class TickBudget {
public:
    // The emitter's clock: the time since the emitter was built.
    using Clock = std::function<std::chrono::nanoseconds()>;
    // A monotonic instant; default: the steady clock.
    using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

    static TickBudget schedule(Clock clock, Monotonic monotonic = {});

    // The larger of the emitter clock's and the monotonic clock's time since scheduling.
    std::chrono::nanoseconds elapsed() const;
    // Two whole seconds or more have elapsed.
    bool expired() const;

    // Runs `work` on a "light-plus-tick" thread and waits at most for the rest of the
    // budget; none when no time is left, the thread cannot start, the work gives no
    // answer, the wait times out, or the answer came after the budget expired. A
    // thread whose answer is not awaited finishes alone; its answer is dropped.
    template<typename T>
    std::optional<T> prepare(std::function<std::optional<T>(TickBudget const&)> work) const;

private:
    // A "light-plus-tick" thread running `body`; none when it cannot start.
    static std::optional<std::thread> start_thread(std::function<void()> body);
    std::chrono::nanoseconds remaining() const;

    Clock m_clock;
    Monotonic m_monotonic;
    std::chrono::nanoseconds m_scheduled_reading { 0 };
    std::chrono::steady_clock::time_point m_scheduled_at {};
};

// How many tick threads this process started.
std::uint64_t light_plus_tick_threads_started();

// Where a tick's results go: the emitter publishes, paints and warns.
class TickPublisher {
public:
    virtual ~TickPublisher() = default;
    // Publishes one revision on the bus (authenticated against the live, locked ledger)
    // and hands its evidence rows to the projection observer.
    virtual void publish(ledger::AcousticLedger const& ledger, TranscriptRevision const& revision) = 0;
    // Sends the revision's committed paint.
    virtual void paint(TranscriptRevision const& revision) = 0;
    // Under the bus's writer lock: appends `light_plus_deadline_row` for the latest
    // evidence row and re-sequences that row as "light_plus_tick_deadline"; nothing
    // without a bus or without an evidence row.
    virtual void append_deadline_row(std::uint64_t elapsed_ms) = 0;
    // Feeds the emitter its own engine warning.
    virtual void warn(std::string_view code, std::string_view message) = 0;
};

// {"budget_ms":2000,"delivered":"unchanged_raw","elapsed_ms":…,"schema":"palavo.light-plus-tick.v1",
//  "session_id":…,"source_raw_revision":…,"status":"deadline_exceeded"}
std::string light_plus_deadline_row(std::string_view session_id, std::uint64_t source_raw_revision, std::uint64_t elapsed_ms);

// The deadline row (when there is a bus) and the "light_plus_tick_deadline" warning.
void light_plus_deadline_receipt(TickBudget const& budget, TickPublisher& publisher);

// A document edit that a tick committed.
struct UserRevisionCommit {
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::string committed_text;
    ManualDocumentRevisionReceipt receipt;
    // False when the bus had lost its file: the revision shows but is not saved.
    bool persisted { true };
};

struct LightPlusTick {
    TranscriptReducer& reducer;
    std::mutex& reducer_mutex;
    ledger::AcousticLedger& ledger; // locked by the caller for the whole tick
    TickPublisher& publisher;
    TickBudget budget;
    std::string session_id;
    // Incremental from the first candidate that needs it; without candidates, a full tick.
    std::optional<std::vector<OccurrenceIdentity>> candidates;
    float sentence_pause_seconds { 0.7f };
    bool literal_delivery { false };
};

std::optional<UserRevisionCommit> run_light_plus_tick(LightPlusTick tick);

// ---- template ----

namespace detail {
// A channel of capacity one between the tick thread and its caller.
struct TickChannelBase {
    std::mutex mutex;
    std::condition_variable ready;
    bool closed { false };
};
} // namespace detail

template<typename T>
std::optional<T> TickBudget::prepare(std::function<std::optional<T>(TickBudget const&)> work) const
{
    if (remaining() <= std::chrono::nanoseconds::zero())
        return std::nullopt;
    struct Channel : detail::TickChannelBase {
        std::optional<T> value;
    };
    auto channel = std::make_shared<Channel>();
    auto const budget = *this;
    auto thread = start_thread([channel, budget, work = std::move(work)] {
        auto answer = work(budget);
        std::lock_guard lock(channel->mutex);
        channel->value = std::move(answer);
        channel->closed = true;
        channel->ready.notify_all();
    });
    if (!thread)
        return std::nullopt;
    std::unique_lock lock(channel->mutex);
    auto const left = remaining();
    bool const answered = left > std::chrono::nanoseconds::zero() && channel->ready.wait_for(lock, left, [&] { return channel->closed; });
    lock.unlock();
    if (!answered) {
        // Abandoned: it finishes its work alone and its answer goes nowhere.
        thread->detach();
        return std::nullopt;
    }
    thread->join();
    if (!channel->value || expired())
        return std::nullopt;
    return std::move(channel->value);
}

} // namespace palavo::presentation
