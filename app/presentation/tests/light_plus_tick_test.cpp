/*
 * Runs run_light_plus_tick on a fake clock over a capture of two occurrences, then checks what
 * reached the reducer, the ledger and a recording publisher. A candidate list asks for an
 * incremental tick, whose results arrive through publish and paint; no list asks for a full tick,
 * which hands back a commit. FakeTime tells the tick's thread from the caller's, so a test can
 * move the document or the clock while the work is under way. The other cases end without a change
 * from the tick: literal delivery, a spent budget, slow work and a document that moved.
 */
#include <palavo/presentation/light_plus_tick.h>

#include "presentation_fixtures.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace palavo::presentation {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct RecordingPublisher final : TickPublisher {
    std::vector<TranscriptRevision> published;
    std::vector<std::uint64_t> painted;
    std::vector<std::string> rows;
    std::vector<std::pair<std::string, std::string>> warnings;
    std::vector<bool> authenticated;

    void publish(ledger::AcousticLedger const& ledger, TranscriptRevision const& revision) override
    {
        // Asked at the moment of publication, against the ledger as it stands then; asking after
        // the run could give another answer. Entry i belongs to published[i].
        authenticated.push_back(revision.authenticates_publication(ledger, take));
        published.push_back(revision);
    }
    void paint(TranscriptRevision const& revision) override { painted.push_back(revision.revision); }
    // The 7 is this publisher's own source revision, unrelated to the reducer, which stands at 2
    // in these tests. It reappears as source_raw_revision in the expected row.
    void append_deadline_row(std::uint64_t elapsed_ms) override { rows.push_back(light_plus_deadline_row(take, 7, elapsed_ms)); }
    void warn(std::string_view code, std::string_view message) override { warnings.emplace_back(code, message); }
};

// One fake time for both clocks of a budget; a hook runs when the tick thread reads it.
struct FakeTime {
    // Atomic because the hook may write it on the tick thread while the caller reads it.
    std::atomic<std::int64_t> now_ms { 0 };
    std::function<void()> on_tick_thread;
    // Taken at construction, so the rig has to be built on the thread that later runs the tick;
    // otherwise the hook would fire for the caller too.
    std::thread::id caller = std::this_thread::get_id();

    std::chrono::nanoseconds read()
    {
        // The hook runs before the load below, so a time it sets is already seen by the read that
        // triggered it.
        if (on_tick_thread && std::this_thread::get_id() != caller)
            on_tick_thread();
        return std::chrono::milliseconds(now_ms.load());
    }
    // The budget starts at the current now_ms. Both lambdas keep a pointer to this object, which
    // must therefore outlive the budget and stay in place.
    TickBudget schedule()
    {
        return TickBudget::schedule([this] { return read(); },
            [this] { return std::chrono::steady_clock::time_point(read()); });
    }
};

// Linux keeps at most 15 characters of a thread name, and "light-plus-tick" is exactly 15; a
// longer name would be cut and never match here. A thread that exits before its comm file is read
// yields an empty or failed line and counts as gone.
bool tick_thread_listed()
{
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "light-plus-tick")
            return true;
    }
    return false;
}

// A thread that has answered may still be leaving the kernel's task list (a
// joined one briefly, an abandoned one once it returns); one that stays for
// ten seconds was left behind.
bool tick_thread_alive()
{
    // Real time, not FakeTime: the wait is for the kernel, and the fake clock does not advance by
    // itself.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tick_thread_listed()) {
        if (std::chrono::steady_clock::now() > give_up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct TickRig : Capture {
    std::mutex reducer_mutex;
    RecordingPublisher publisher;
    FakeTime time;

    TickRig()
    {
        // These two additions bring the reducer to revision 2, the starting point for the revision
        // numbers expected below.
        add(occ(0, 16000), "myślę że to działa");
        add(occ(16000, 32000), "wiem że dobrze");
    }
    std::optional<UserRevisionCommit> run(std::optional<std::vector<OccurrenceIdentity>> candidates, bool literal = false)
    {
        // Each run schedules a new budget, so a second run in the same test does not inherit time
        // spent by the first.
        return run_light_plus_tick(LightPlusTick { reducer, reducer_mutex, ledger, publisher, time.schedule(), take,
            std::move(candidates), 0.7f, literal });
    }
};

TEST(LightPlusTick, LiteralDeliveryDoesNothing)
{
    TickRig rig;
    // Compared as a before and after pair, so threads started by earlier tests in the process do
    // not matter.
    auto const threads = light_plus_tick_threads_started();
    EXPECT_FALSE(rig.run(std::vector { occ(0, 16000) }, true));
    EXPECT_EQ(light_plus_tick_threads_started(), threads);
    EXPECT_TRUE(rig.publisher.published.empty());
    EXPECT_EQ(rig.reducer.revision(), 2u);
}

TEST(LightPlusTick, ExpiredBudgetStartsNoThreadAndRecordsTheDeadline)
{
    TickRig rig;
    auto budget = rig.time.schedule();
    // Scheduled at 0 and read at 2000, the budget has used exactly its 2000 ms; reaching the limit
    // already counts as expired.
    rig.time.now_ms = 2000;
    EXPECT_TRUE(budget.expired());
    auto const threads = light_plus_tick_threads_started();
    EXPECT_FALSE(run_light_plus_tick(LightPlusTick { rig.reducer, rig.reducer_mutex, rig.ledger, rig.publisher, budget, take,
        std::vector { occ(0, 16000) }, 0.7f, false }));
    EXPECT_EQ(light_plus_tick_threads_started(), threads);
    EXPECT_EQ(rig.reducer.revision(), 2u);
    ASSERT_EQ(rig.publisher.rows.size(), 1u);
    EXPECT_EQ(rig.publisher.rows[0],
        R"({"budget_ms":2000,"delivered":"unchanged_raw","elapsed_ms":2000,"schema":"palavo.light-plus-tick.v1",)"
        R"("session_id":"take-1","source_raw_revision":7,"status":"deadline_exceeded"})");
    ASSERT_EQ(rig.publisher.warnings.size(), 1u);
    EXPECT_EQ(rig.publisher.warnings[0].first, "light_plus_tick_deadline");
    EXPECT_EQ(rig.publisher.warnings[0].second, "Light+ skipped after 2000 ms from scheduling; delivered unchanged Raw.");
    // A budget scheduled now, at 2000, still has its whole allowance and runs the work: the limit
    // counts from scheduling, not from the clock's zero.
    EXPECT_EQ(rig.time.schedule().prepare<int>([](TickBudget const&) { return 1; }), 1);
}

TEST(LightPlusTick, IncrementalTickPublishesShapingAndRecordsNoLedgerTrail)
{
    TickRig rig;
    // A copy, so the comparison after the tick is with the old counts and not with the live ones.
    auto const counts = rig.scripted.trail->counts;
    // False although two revisions are published: an incremental tick reports through the
    // publisher and returns no commit.
    EXPECT_FALSE(rig.run(std::vector { occ(0, 16000), occ(16000, 32000) }));
    ASSERT_EQ(rig.publisher.published.size(), 2u);
    for (auto const& revision : rig.publisher.published)
        EXPECT_TRUE(std::holds_alternative<action::ApplyIncrementalShaping>(revision.action));
    EXPECT_EQ(rig.publisher.authenticated, (std::vector { true, true }));
    // One revision for each candidate, numbered on from the 2 of the setup.
    EXPECT_EQ(rig.publisher.painted, (std::vector<std::uint64_t> { 3, 4 }));
    EXPECT_EQ(rig.reducer.committed_rendered_text(), "Myślę, że to działa wiem, że dobrze");
    EXPECT_EQ(rig.reducer.revision(), 4u);
    EXPECT_FALSE(rig.reducer.trail_disabled());
    EXPECT_EQ(rig.scripted.trail->counts, counts);
    EXPECT_TRUE(rig.publisher.rows.empty());
    // Nothing left to shape: nothing more is published.
    EXPECT_FALSE(rig.run(std::vector { occ(0, 16000) }));
    EXPECT_EQ(rig.publisher.published.size(), 2u);
    EXPECT_EQ(rig.reducer.revision(), 4u);
}

TEST(LightPlusTick, FullTickCommitsTheDocumentEdit)
{
    TickRig rig;
    auto commit = rig.run(std::nullopt);
    ASSERT_TRUE(commit);
    // The full tick adds the closing period but neither the commas nor the capital that
    // incremental shaping gives the same words.
    EXPECT_EQ(commit->committed_text, "myślę że to działa wiem że dobrze.");
    EXPECT_EQ(commit->source_revision, 2u);
    EXPECT_EQ(commit->revision, 3u);
    EXPECT_TRUE(commit->receipt.receipt_id.starts_with("light-plus-"));
    ASSERT_EQ(rig.publisher.authenticated, (std::vector { true }));
}

TEST(LightPlusTick, MovedLiveReducerKeepsItsDocument)
{
    TickRig rig;
    bool moved = false;
    rig.time.on_tick_thread = [&] {
        // The hook fires at every clock read on the tick thread; the exchange lets only the first
        // one add the marker.
        if (std::exchange(moved, true))
            return;
        // The tick shares this mutex and it is not recursive, so the tick thread must not hold it
        // when it first reads the clock.
        std::lock_guard lock(rig.reducer_mutex);
        rig.reducer.record_context_marker(0, "[Mail]");
    };
    EXPECT_FALSE(rig.run(std::vector { occ(0, 16000) }));
    EXPECT_TRUE(moved);
    EXPECT_TRUE(rig.publisher.published.empty());
    // A moved document is not a timeout: the result is dropped without a deadline row.
    EXPECT_TRUE(rig.publisher.rows.empty());
    EXPECT_EQ(rig.reducer.committed_rendered_text(), "[Mail] myślę że to działa wiem że dobrze");
    EXPECT_TRUE(rig.reducer.shaping_receipts().empty());
    EXPECT_TRUE(rig.ledger.state().incremental_shapings.empty());
}

TEST(LightPlusTick, SlowWorkRecordsTheDeadlineAndLeavesNoThread)
{
    TickRig rig;
    // The first read on the tick thread jumps to 2500, past the 2000 ms limit, and the row reports
    // those 2500 ms rather than the limit.
    rig.time.on_tick_thread = [&] { rig.time.now_ms = 2500; };
    EXPECT_FALSE(rig.run(std::vector { occ(0, 16000) }));
    EXPECT_FALSE(tick_thread_alive());
    EXPECT_TRUE(rig.publisher.published.empty());
    ASSERT_EQ(rig.publisher.rows.size(), 1u);
    EXPECT_NE(rig.publisher.rows[0].find(R"("elapsed_ms":2500)"), std::string::npos);
    ASSERT_EQ(rig.publisher.warnings.size(), 1u);
    EXPECT_EQ(rig.reducer.committed_rendered_text(), "myślę że to działa wiem że dobrze");
    EXPECT_TRUE(rig.ledger.state().incremental_shapings.empty());
}

} // namespace
} // namespace palavo::presentation
