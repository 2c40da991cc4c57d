// The live formatter lane: exact delivery of proposals and the formatter
// work retained beyond the acoustic session.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/ai_formatting/formatting_lane.h>
#include <palavo/ai_formatting/take_chain.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/streaming/formatter_lane.h>
#include <palavo/testing/testing.h>

#include "log_capture.h"

namespace palavo::streaming {
namespace {

using ledger::OccurrenceIdentity;

// Records what reached the sink, in order.
class RecordingSink final : public pipeline::EventSink {
public:
    // Only occurrence labels are recorded with their text; any other event becomes the bare word
    // "event", so an unexpected one still shows up in the sequence.
    void on_event(pipeline::EngineEvent const& event) override
    {
        std::lock_guard lock(m_mutex);
        if (auto const* label = event.get_if<pipeline::events::OccurrenceLabel>())
            m_seen.push_back("label:" + label->proposal.label);
        else
            m_seen.push_back("event");
    }
    void on_formatter_pending(bool pending) override
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(pending ? "pending" : "settled");
    }
    // Returns a copy made under the lock, so the caller can compare it while deliveries may still
    // be arriving.
    std::vector<std::string> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    // Guards m_seen, since the retained runner may deliver from another thread while the test
    // holds the same sink.
    std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// The request is fixed at epoch 1, samples 16000 to 32000 of "take"; only the proposal's range
// comes from the caller. A mismatch between the two is therefore made by the argument alone.
FormatterCompletion completion_for(OccurrenceIdentity proposal_range, std::string label)
{
    FormatterCompletion c { { "take", 1, 16000, 32000 }, {} };
    c.proposal.occurrence = std::move(proposal_range);
    c.proposal.label = std::move(label);
    return c;
}

TEST(FormatterLane, AProposalIsDeliveredOnlyForItsRequestsExactRange)
{
    // Each refused row differs from the request in a single field, so a check that skipped that
    // field would fail on its own named case.
    struct Case {
        std::string_view name;
        OccurrenceIdentity range;
        bool delivered;
    };
    std::vector<Case> const cases {
        { "exact", { "take", 1, 16000, 32000 }, true },
        { "one sample later", { "take", 1, 16001, 32000 }, false },
        { "one sample shorter", { "take", 1, 16000, 31999 }, false },
        { "another epoch", { "take", 2, 16000, 32000 }, false },
        { "another session", { "other", 1, 16000, 32000 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        EXPECT_EQ(deliver_formatter_completion(completion_for(c.range, "Hello."), sink, std::nullopt), c.delivered);
        // A refusal must also leave the sink untouched, not merely return false.
        EXPECT_EQ(sink.seen(), c.delivered ? std::vector<std::string> { "label:Hello." } : std::vector<std::string> {});
    }
    // An empty request range is never delivered.
    RecordingSink sink;
    auto empty = completion_for({ "take", 1, 16000, 16000 }, "x");
    // Makes the request 16000 to 16000 as well, so both ranges are equal again and the refusal can
    // come only from their being empty.
    empty.request.sample_end = 16000;
    EXPECT_FALSE(deliver_formatter_completion(empty, sink, std::nullopt));
}

// Doubling 1500 ms gives 3000 ms. The largest duration stays at the maximum instead of wrapping
// round, and a negative budget becomes zero, not -10 ms.
TEST(FormatterLane, TheRetainedDeadlineIsTwiceTheBudgetAndSaturates)
{
    EXPECT_EQ(retained_formatter_deadline(std::chrono::milliseconds(1500)), std::chrono::milliseconds(3000));
    EXPECT_EQ(retained_formatter_deadline(std::chrono::milliseconds::max()), std::chrono::milliseconds::max());
    EXPECT_EQ(retained_formatter_deadline(std::chrono::milliseconds(-5)), std::chrono::milliseconds(0));
}

// The value is stored before the promise goes out of scope, and the shared state keeps it, so the
// returned future is ready from the start.
std::future<std::optional<FormatterCompletion>> ready_job(FormatterCompletion completion)
{
    std::promise<std::optional<FormatterCompletion>> promise;
    promise.set_value(std::move(completion));
    return promise.get_future();
}

// With no jobs and an empty queue there is nothing to wait for: retain gives back no runner, and
// the sink hears "settled" without a "pending" before it.
TEST(FormatterLane, NothingLeftTellsTheSinkAtOnce)
{
    auto sink = std::make_shared<RecordingSink>();
    auto requests = std::make_shared<FormatterRequestQueue>();
    RetainedFormatterJobs retained { {}, requests, {}, sink };
    EXPECT_FALSE(RetainedFormatterJobs::retain(std::move(retained)));
    EXPECT_EQ(sink->seen(), (std::vector<std::string> { "settled" }));
}

// A clean log, a recording sink and the request channel the retained jobs drain.
struct RetainedRig {
    // The log capture is shared between tests, so it is cleared as the rig is built; otherwise
    // lines from an earlier test could satisfy the mentions checked later.
    testing::LogCapture& log = cleared(test::captured_log());
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<FormatterRequestQueue> requests = std::make_shared<FormatterRequestQueue>();

    static testing::LogCapture& cleared(testing::LogCapture& log)
    {
        log.clear();
        return log;
    }
    // Shares the rig's queue and sink with the retained jobs, so the test can still inspect both
    // after retain has taken the rest. The job callback and the budget stay at their defaults
    // unless a test sets them.
    RetainedFormatterJobs retained_with(std::future<std::optional<FormatterCompletion>> job) const
    {
        RetainedFormatterJobs retained;
        retained.jobs.push_back(std::move(job));
        retained.requests = requests;
        retained.sink = sink;
        return retained;
    }
};

TEST(FormatterLane, RetainedJobsSettleAndTheSinkHearsPendingFalseLast)
{
    RetainedRig rig;
    auto& [log, sink, requests] = rig;
    // Must be queued before retain, which closes the channel; this is the one request the runner
    // has to drain itself.
    ASSERT_EQ(requests->try_send(FormatterRequest { { "take", 1, 40000, 48000 }, "second", {} }), FormatterRequestQueue::Offer::Sent);
    auto retained = rig.retained_with(ready_job(completion_for({ "take", 1, 16000, 32000 }, "First.")));
    retained.job = [](FormatterRequest const& request, std::chrono::steady_clock::time_point) -> std::optional<FormatterCompletion> {
        FormatterCompletion c { request.occurrence, {} };
        // The proposal repeats the request's exact range, because delivery refuses any other.
        c.proposal.occurrence = request.occurrence;
        c.proposal.label = "Second.";
        return c;
    };
    auto runner = RetainedFormatterJobs::retain(std::move(retained));
    ASSERT_TRUE(runner);
    // The channel takes no new request once retained.
    EXPECT_EQ(requests->try_send(FormatterRequest {}), FormatterRequestQueue::Offer::Closed);
    // Joining first means the runner has finished, so the sequence and log checked below are
    // complete.
    runner->join();
    // The job already in flight is delivered before the queued request, and "settled" closes the
    // sequence.
    EXPECT_EQ(sink->seen(), (std::vector<std::string> { "pending", "label:First.", "label:Second.", "settled" }));
    // A deadline of 60000 ms is what the doubling rule gives for a budget of 30000 ms.
    EXPECT_TRUE(log.mentions("Formatter text jobs retained beyond the acoustic session jobs=1 requests=1 deadline_ms=60000"));
    EXPECT_TRUE(log.mentions("Retained formatter text jobs settled after the acoustic session"));
}

TEST(FormatterLane, RetainedJobsPastTheDeadlineKeepTheRawLabels)
{
    RetainedRig rig;
    auto& [log, sink, requests] = rig;
    ASSERT_EQ(requests->try_send(FormatterRequest { { "take", 1, 40000, 48000 }, "queued", {} }), FormatterRequestQueue::Offer::Sent);
    // Must stay alive until the runner is joined: destroying an unfulfilled promise makes its
    // future ready with an error, and the job would no longer look unfinished.
    std::promise<std::optional<FormatterCompletion>> never; // a formatter turn that does not come back
    auto retained = rig.retained_with(never.get_future());
    // A plain bool is enough, as it is read only after the join.
    bool ran = false;
    retained.job = [&](FormatterRequest const&, std::chrono::steady_clock::time_point) -> std::optional<FormatterCompletion> {
        ran = true;
        return std::nullopt;
    };
    // Five milliseconds of budget give a ten millisecond deadline, which keeps the wait short.
    retained.formatting_budget = std::chrono::milliseconds(5);
    auto runner = RetainedFormatterJobs::retain(std::move(retained));
    ASSERT_TRUE(runner);
    runner->join();
    // Once the deadline has passed, the queued request is dropped without being started, and the
    // sink gets no label for either piece of work.
    EXPECT_FALSE(ran);
    EXPECT_EQ(sink->seen(), (std::vector<std::string> { "pending", "settled" }));
    EXPECT_TRUE(log.mentions("Retained formatter text jobs hit the owner deadline; raw labels kept jobs=1 requests=1"));
}

// A formatter that records the order its passes start and end in, and waits
// for `release` before it answers (never, when none is given).
struct OrderedFormatter {
    // The trace, its mutex and the release flag are shared pointers, so a callable made by
    // function() keeps using the same ones and a test can flip release after handing it over. The
    // status is copied instead, so it has to be set before function() is called.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(true);
    llm::FormattingStatus status { llm::FormattingStatus::Applied };
    FormatText function() const
    {
        // The lambda is a coroutine, and its captures live in the closure, not in the coroutine
        // frame. The callable must therefore outlive every pass started from it.
        return [m = mutex, trace = trace, release = release, status = status](llm::FormatRequest const& request) -> boost::asio::awaitable<llm::AiFormatResult> {
            // Copied before the first suspension, because request is only a reference and the text
            // is needed again after the wait.
            std::string const text = request.text;
            {
                std::lock_guard lock(*m);
                trace->push_back("start:" + text);
            }
            // Waits on a timer instead of blocking, so the executor can run other work between
            // checks. The lock above is already released, so it is not held across a suspension.
            while (!release->load()) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            {
                std::lock_guard lock(*m);
                trace->push_back("end:" + text);
            }
            co_return llm::AiFormatResult { "<" + text + ">", std::nullopt, status };
        };
    }
};

// Each call creates its own formatter chain, so only jobs given the same context take turns with
// each other. The directory is static and shared by all contexts; the paths in it are set here but
// no file is written.
FormatterJobContext context_with(FormatText format)
{
    static palavo::testing::TempDir const dir;
    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(dir.path() / "energy-calibration.json"));
    inputs->settings_path = dir.path() / "settings.json";
    inputs->energy_calibration_path = dir.path() / "energy-calibration.json";
    auto settings = std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(std::move(inputs)));
    settings->formatting_lane.model = "model-a";
    return FormatterJobContext { settings, "en", llm::TakeFormatterChain::create(), std::move(format) };
}

// Spans 8000 samples from start and repeats the range in the source observation. The request
// number 7 is a marker that a test looks for in the proposal.
FormatterRequest request_for(std::uint64_t start, std::string text)
{
    ledger::ObservationIdentity source;
    source.occurrence = { "take", 1, start, start + 8000 };
    source.request = 7;
    return FormatterRequest { { "take", 1, start, start + 8000 }, std::move(text), source };
}

TEST(FormatterLane, JobsOfOneTakeRunOneTurnAtATimeAndBindTheirReplyToTheRequest)
{
    OrderedFormatter formatter;
    auto context = context_with(formatter.function());
    boost::asio::io_context io;
    int done = 0;
    // Both jobs are handed over before io.run(), and share one context and so one chain. The trace
    // must show the first pass ending before the second starts.
    auto first = formatter_job(request_for(0, "one"), context, io.get_executor(), [&] { ++done; });
    auto second = formatter_job(request_for(8000, "two"), context, io.get_executor(), [&] { ++done; });
    io.run();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(*formatter.trace, (std::vector<std::string> { "start:one", "end:one", "start:two", "end:two" }));
    // Does not block: both completion callbacks have already been counted after io.run() returned.
    auto const a = first.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->proposal.label, "<one>");
    EXPECT_EQ(a->proposal.source_label, "one");
    EXPECT_EQ(a->proposal.formatter, "model-a");
    EXPECT_TRUE(a->proposal.format_applied);
    EXPECT_EQ(a->proposal.occurrence, (OccurrenceIdentity { "take", 1, 0, 8000 }));
    EXPECT_EQ((std::tuple { a->request.session, a->request.capture_epoch, a->request.sample_start, a->request.sample_end }), (std::tuple { std::string("take"), 1ull, 0ull, 8000ull }));
    ASSERT_TRUE(a->proposal.source);
    EXPECT_EQ(a->proposal.source->request, 7u);
    ASSERT_TRUE(second.get());
}

TEST(FormatterLane, AFailedPassProposesTheRawTextUnapplied)
{
    OrderedFormatter formatter;
    // Set before function() copies it. The pass still answers with "<one>", so it is the status,
    // not a missing text, that leaves the proposal unapplied.
    formatter.status = llm::FormattingStatus::Failed;
    boost::asio::io_context io;
    auto job = formatter_job(request_for(0, "one"), context_with(formatter.function()), io.get_executor());
    io.run();
    auto const completion = job.get();
    ASSERT_TRUE(completion);
    EXPECT_FALSE(completion->proposal.format_applied);
    EXPECT_EQ(completion->proposal.note, "Failed");
}

TEST(FormatterLane, AJobWhoseExecutorGoesFirstGivesNothingAndStillWakesItsOwner)
{
    OrderedFormatter formatter;
    formatter.release->store(false);
    // Declared outside the block so that the future outlives the io_context that runs its job.
    std::future<std::optional<FormatterCompletion>> job;
    int woken = 0;
    {
        boost::asio::io_context io;
        job = formatter_job(request_for(0, "one"), context_with(formatter.function()), io.get_executor(), [&] { ++woken; });
        // Runs a single handler, which leaves the job unfinished as the formatter is not released.
        // Leaving the block then destroys the context with the work still pending.
        io.run_one();
    }
    // A zero wait only looks at the state, so a job that never settled fails here instead of
    // blocking in get().
    ASSERT_EQ(job.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(job.get());
    EXPECT_EQ(woken, 1);
    // The retained runner's form gives up at its deadline.
    auto blocking = blocking_formatter_job(context_with(formatter.function()));
    // The formatter is still held, so the call has to come back empty through its 20 ms deadline.
    EXPECT_FALSE(blocking(request_for(0, "one"), std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    formatter.release->store(true);
    // The callable built before the release sees the change through the shared flag. The maximum
    // time point stands for no deadline and must not be treated as already past.
    auto const answered = blocking(request_for(0, "two"), std::chrono::steady_clock::time_point::max());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->proposal.label, "<two>");
}

} // namespace
} // namespace palavo::streaming
