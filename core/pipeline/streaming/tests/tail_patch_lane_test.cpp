// The local tail-patch lane: jobs on "local-stt" threads, their results, and
// the session receipt.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <palavo/streaming/session_conservation.h>
#include <palavo/streaming/tail_patch_lane.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/testing.h>

#include "fake_tail_provider.h"
#include "log_capture.h"

namespace palavo::streaming {
namespace {

// Each entry under /proc/self/task is one live thread of this process, and its comm file holds
// that thread's name on a single line. The match is exact, so a thread renamed even slightly is
// not counted. A thread that exits between the listing and the open leaves the line empty and adds
// nothing for a non-empty name.
std::size_t threads_named(std::string_view name)
{
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name ? 1 : 0;
    }
    return count;
}

// Stands in for a speech provider with one fixed behaviour per instance: it either throws on every
// call or answers every request with the same text.
class FixtureProvider final : public test::FakeTailProvider {
public:
    FixtureProvider(std::string text, bool throws)
        : m_text(std::move(text))
        , m_throws(throws)
    {
    }
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        // Throws instead of returning an error Result, so the job ends through an exception and
        // the lane has to turn that into a failed result itself.
        if (m_throws)
            throw std::runtime_error("provider crashed");
        auto payload = test::fake_payload(request);
        // Only the text is replaced. Everything else stays as fake_payload built it from this
        // request.
        payload.text = m_text;
        return payload;
    }

private:
    std::string m_text;
    bool m_throws;
};

// Lets the test thread sleep until a lane signals. Rings are counted rather than kept as a flag,
// so a waiter compares against the count it saw and nobody has to reset anything between jobs.
struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    int rings = 0;
    void ring()
    {
        // The count changes under the same mutex the waiter holds while testing its predicate, so
        // a ring cannot slip in between that test and the sleep.
        std::lock_guard lock(mutex);
        ++rings;
        cv.notify_all();
    }
};

// Blocks until the given lane has a finished job, successful or failed, and hands over its result.
// It polls before sleeping, so a result that is already there is returned at once. Several lanes
// may share one Wake: a ring meant for another lane only causes one more poll of this one.
std::expected<TailPatchJobResult, std::string> wait_ready(AppleTailPatchLane& lane, Wake& wake)
{
    for (;;) {
        if (auto ready = lane.poll_ready())
            return std::move(*ready);
        std::unique_lock lock(wake.mutex);
        int const seen = wake.rings;
        // The return value is ignored on purpose of the loop: a new ring and a timeout both lead
        // back to poll_ready, which alone decides whether there is a result.
        wake.cv.wait_for(lock, std::chrono::seconds(30), [&] { return wake.rings != seen; });
    }
}

// Builds a request whose sample count equals the window length, so end must not be below start, as
// the unsigned difference would wrap. For 48000 to 49600 it holds 1600 samples, which is 0.1 s at
// 16000 Hz.
TailPatchRequest request_for(std::uint64_t start, std::uint64_t end)
{
    TailPatchRequest request;
    request.window = { "take", 1, start, end };
    // Quiet but not digital zero, so the provider is asked.
    request.samples.assign(end - start, 0.01f);
    // Tests place their windows 48000 samples apart, so starts of 0, 48000 and 96000 give the
    // request numbers 1, 2 and 3.
    request.request_number = start / 48000 + 1;
    request.sample_rate = 16000;
    // Differs from the provider's "hello world" by one letter, which is what makes the first job's
    // outcome "patches".
    request.context_prompt = "hello wrld";
    return request;
}

TEST(LocalExecutionOwner, CancelledControlRefusesSpawnWithoutAThread)
{
    LocalExecutionOwner owner;
    // Cancelled before the spawn, so the refusal comes from the control's state and not from a job
    // that was stopped midway.
    owner.control().cancel();
    bool ran = false;
    auto spawned = owner.spawn([&](LocalExecutionControl const&) { ran = true; });
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().to_string(), "local execution cancelled or drain deadline expired");
    // Together with ran staying false, this shows that a refused task is neither run nor kept by
    // the owner.
    EXPECT_EQ(owner.retained(), 0u);
    EXPECT_FALSE(ran);

    LocalExecutionOwner expired;
    // A fresh owner that is never cancelled, so the deadline lying one second in the past is the
    // only reason left to refuse.
    expired.control().set_drain_deadline(LocalExecutionControl::Clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(expired.spawn([](LocalExecutionControl const&) { }));
}

TEST(AppleTailPatchLane, JobsPatchAgainstTheContextAndLeaveNoThreadBehind)
{
    auto& log = test::captured_log();
    Wake wake;
    {
        // Both lanes share this owner, so cancelling its control below affects either of them. The
        // inner scope ends the lanes and the owner before the threads are counted.
        auto owner = std::make_shared<LocalExecutionOwner>();
        AppleTailPatchLane lane(owner, 16000, "en", 0, [](LocalExecutionControl const&) { return std::make_unique<FixtureProvider>("hello world", false); });
        lane.set_wake([&] { wake.ring(); });
        auto request = request_for(0, 1600);
        // Taken before the request is moved into the lane, since finish_for_worker needs it later
        // to pair the result with its request.
        auto in_flight = TailPatchInFlight::of(request);
        lane.push_request(std::move(request));
        auto result = wait_ready(lane, wake);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->payload.text, "hello world");
        ASSERT_TRUE(result->outcome);
        EXPECT_EQ(tail_patch_outcome_token(*result->outcome), "patches");
        auto completion = lane.finish_for_worker(in_flight, std::move(result));
        EXPECT_EQ(completion.in_flight.request_number, 1u);
        // The callback returns true to accept the completion, and the forwarding call reports that
        // acceptance back.
        EXPECT_TRUE(forward_completion_to_worker([](TailPatchCompletion) { return true; }, std::move(completion)));

        // A job that ends abnormally closes its result and is logged when reaped.
        AppleTailPatchLane crashing(owner, 16000, "en", 0, [](LocalExecutionControl const&) { return std::make_unique<FixtureProvider>("", true); });
        crashing.set_wake([&] { wake.ring(); });
        crashing.push_request(request_for(48000, 49600));
        auto failed = wait_ready(crashing, wake);
        ASSERT_FALSE(failed);
        // Only the prefix is compared, which leaves the wording after it free.
        EXPECT_TRUE(failed.error().starts_with("tail patch worker task failed: ")) << failed.error();

        // After cancellation a finished job's result is replaced by the control's error.
        lane.push_direct_decode(request_for(96000, 97600));
        // The job pushed just above may be running or already done at this point. The expected
        // error is the same in both cases, so the test does not depend on the timing.
        owner->control().cancel();
        auto cancelled = wait_ready(lane, wake);
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error(), "local execution cancelled or drain deadline expired");
        // A push after cancellation still produces a ready result carrying the error, so a caller
        // waiting on the lane is not left hanging.
        lane.push_request(request_for(0, 10));
        auto refused = wait_ready(lane, wake);
        EXPECT_EQ(refused.error(), "local execution cancelled or drain deadline expired");
    }
    // Has to follow the closing scope: while a lane or the owner is alive, a job thread could
    // still be there to count.
    EXPECT_EQ(threads_named("local-stt"), 0u);
    EXPECT_GE(log.count("local execution worker panicked"), 1u);
}

// The arguments of make are armed, submitted, applied, skipped, timed out, abandoned and the drain
// disposition. The four buckets must add up to submitted, and make books any difference either
// way.
TEST(TailPatchSessionReceipt, BucketsBalanceAgainstSubmitted)
{
    auto& log = test::captured_log();
    auto shortfall = TailPatchSessionReceipt::make(true, 5, 2, 1, 0, 0, TailPatchDrainDisposition::Completed);
    // Of 5 submitted jobs, 2 + 1 + 0 + 0 = 3 are accounted for. The missing 2 are added to
    // abandoned, and that also turns the drain from Completed into Abandoned.
    EXPECT_EQ(shortfall.abandoned, 2u);
    EXPECT_EQ(shortfall.drain, TailPatchDrainDisposition::Abandoned);
    EXPECT_EQ(shortfall.overcount, 0u);

    auto over = TailPatchSessionReceipt::make(true, 5, 4, 2, 1, 0, TailPatchDrainDisposition::Completed);
    // Here 4 + 2 + 1 + 0 = 7 against 5 submitted. The excess of 2 is recorded and logged while the
    // buckets keep their values, as the message below shows.
    EXPECT_EQ(over.overcount, 2u);
    EXPECT_EQ(log.count("tail-patch terminal buckets over-count submitted jobs"), 1u);

    auto const event = over.as_event();
    // The pointer refers into event, so event has to stay alive while warning is used.
    auto const* warning = event.get_if<pipeline::events::Warning>();
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->code, "tail_patch_session_receipt");
    EXPECT_EQ(warning->message, "armed=true submitted=5 applied=4 skipped=2 timed_out=1 abandoned=0 overcount=2 drain=completed");

    // The counts are applied, skipped and timed out, in that order. Without counts, every accepted
    // job becomes abandoned, so 3 accepted give 3 abandoned, while 0 accepted still count as
    // completed. With 2 applied and 1 timed out of 3, nothing is missing, but the drain reads
    // "timed_out".
    struct Case {
        bool armed;
        std::uint64_t accepted;
        std::optional<TailPatchOutcomeCounts> counts;
        std::uint64_t abandoned;
        std::string_view drain;
    };
    for (auto const& c : std::vector<Case> {
             { false, 0, std::nullopt, 0, "not_armed" },
             { true, 0, std::nullopt, 0, "completed" },
             { true, 3, std::nullopt, 3, "abandoned" },
             { true, 3, TailPatchOutcomeCounts { 2, 0, 1 }, 0, "timed_out" },
             { true, 2, TailPatchOutcomeCounts { 2, 0, 0 }, 0, "completed" },
         }) {
        auto r = tail_patch_receipt_after_stop(c.armed, c.accepted, c.counts, std::nullopt);
        EXPECT_EQ(r.abandoned, c.abandoned);
        EXPECT_EQ(as_str(r.drain), c.drain);
    }
}

// Answers with a scripted payload and counts how often it was built.
class ScriptedProvider final : public test::FakeTailProvider {
public:
    explicit ScriptedProvider(std::function<stt::TailProviderPayload(stt::TailProviderRequest const&)> answer)
        : m_answer(std::move(answer))
    {
    }
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        // Calls the script afresh for each request, so a script that captures by reference sees
        // the values current at that moment.
        return m_answer(request);
    }

private:
    std::function<stt::TailProviderPayload(stt::TailProviderRequest const&)> m_answer;
};

TEST(AppleTailPatchLane, DigitalZeroWindowsAreNotTranscribedAndInvalidPayloadsFail)
{
    // The wake, the counter and the segment count are declared before the lane because its
    // callbacks capture them by reference. Destruction runs in reverse, so they outlive the lane.
    Wake wake;
    auto owner = std::make_shared<LocalExecutionOwner>();
    // Atomic because the factory can run on a job thread while the test thread reads the count.
    std::atomic<int> built { 0 };
    // Read by the script on each transcription. The test changes it only after collecting the
    // previous result, when no job is using it.
    std::size_t segments = 1;
    AppleTailPatchLane lane(owner, 16000, "en", 0, [&](LocalExecutionControl const&) {
        ++built;
        return std::make_unique<ScriptedProvider>([&](stt::TailProviderRequest const& request) {
            stt::TailProviderPayload payload;
            // The payload echoes the identity of the request it answers, so the segment count
            // stays the only thing varied between the jobs.
            payload.identity = request.identity;
            payload.text = "thank you";
            payload.provider_id = stt::TailProviderId::Fake;
            for (std::size_t i = 0; i < segments; ++i)
                payload.segments.push_back({ "thank you", request.identity.range, stt::TailSegmentGrain::Phrase, std::nullopt });
            return payload;
        });
    });
    lane.set_wake([&] { wake.ring(); });

    // Dead input: no provider, an empty payload echoing the request, "digital_zero".
    auto dead = request_for(0, 1600);
    dead.samples.assign(1600, 0.0f);
    // Tiny but not equal to zero, and negative: the check for dead input must go by magnitude
    // within a tolerance, not by comparing with 0.0f.
    dead.samples[7] = -1e-9f;
    // Copied out before the request is moved, to compare with the payload the lane makes up on its
    // own.
    auto const identity = TailPatchInFlight::of(dead).identity;
    lane.push_request(std::move(dead));
    auto zero = wait_ready(lane, wake);
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_TRUE(zero->digital_zero);
    EXPECT_EQ(zero->outcome_token(), "digital_zero");
    EXPECT_EQ(zero->payload.identity, identity);
    EXPECT_TRUE(zero->payload.text.empty());
    EXPECT_TRUE(zero->payload.segments.empty());
    // Zero means that not even the factory ran, which is stronger than a provider that was built
    // and then not called.
    EXPECT_EQ(built.load(), 0);

    // One audible sample is enough for the provider to be asked.
    auto faint = request_for(48000, 49600);
    faint.samples.assign(1600, 0.0f);
    // With -1e-9 treated as silence and 1e-4 as sound, the limit lies somewhere between these two
    // magnitudes.
    faint.samples[800] = 1e-4f;
    lane.push_request(std::move(faint));
    auto heard = wait_ready(lane, wake);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_FALSE(heard->digital_zero);
    EXPECT_EQ(heard->payload.text, "thank you");
    EXPECT_EQ(built.load(), 1);

    // A payload past the segment bound never reaches the worker.
    segments = stt::tail_max_segments + 1;
    lane.push_request(request_for(96000, 97600));
    auto refused = wait_ready(lane, wake);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "tail provider returned too many segments");
}

TEST(TailPatchSessionReceipt, CarriesTheSessionConservationFigures)
{
    // The lane's counters as a seal lane reports them.
    class CountingLane final : public LiveSealLane {
    public:
        // The three values appear in the receipt message as windows admitted, coalesced and
        // unresolved, in this order.
        std::array<std::uint64_t, 3> session_counters() const override { return { 3, 1, 2 }; }
        pipeline::ReasonMap windows_refused_before_inference() const override
        {
            return { { "decode_skipped_no_speech", 2 }, { "live_refinement_pcm_unavailable", 1 } };
        }
        std::uint64_t energy_lookups_without_voiced_hop() const override { return 4; }
    } lane;
    ledger::SharedLedger shared;
    // The span is noted and the figures are computed within one lock, so both see the same ledger
    // state.
    auto conservation = shared.with_lock([&](ledger::AcousticLedger& ledger) {
        ledger.note_covered_span(ledger::OccurrenceIdentity(TailSampleRange { "take", 1, 1600, 32000 }));
        return session_conservation(ledger, "take", 1, lane);
    });
    EXPECT_TRUE(conservation.complete);
    EXPECT_EQ(conservation.session_id, "take");
    // The single noted span runs from 1600 to 32000, so it supplies both ends of the coverage.
    EXPECT_EQ(conservation.first_covered_sample, 1600u);
    EXPECT_EQ(conservation.last_covered_sample, 32000u);

    auto receipt = tail_patch_receipt_after_stop(true, 3, TailPatchOutcomeCounts { 2, 1, 0 }, conservation);
    auto const event = receipt.as_event();
    auto const* warning = event.get_if<pipeline::events::Warning>();
    ASSERT_NE(warning, nullptr);
    // The conservation figures follow the bucket fields. A "-" marks a timestamp that was not set
    // or a reason map without entries, and reasons are written as name:count joined by commas.
    EXPECT_EQ(warning->message,
        "armed=true submitted=3 applied=2 skipped=1 timed_out=0 abandoned=0 overcount=0 drain=completed windows_admitted=3 windows_coalesced=1 "
        "windows_unresolved=2 first_covered_sample=1600 last_covered_sample=32000 transcript_seal_timestamp_ms=- delivery_timestamp_ms=- "
        "observations_admitted=0 observations_delivered=0 observations_unanchored=0 observations_refused_by_reason=- "
        "windows_refused_before_inference=decode_skipped_no_speech:2,live_refinement_pcm_unavailable:1 energy_lookups_without_voiced_hop=4");

    // A receipt the worker did not build from a ledger adds nothing.
    receipt.conservation = pipeline::SessionConservationReceipt {};
    EXPECT_EQ(receipt.as_event().get_if<pipeline::events::Warning>()->message,
        "armed=true submitted=3 applied=2 skipped=1 timed_out=0 abandoned=0 overcount=0 drain=completed");
}

// The receipts are filled in directly, bypassing make, so each states its own overcount, the
// number after abandoned. The first also has a timed-out job, yet the overcount line is the one
// chosen. The unexercised line needs an armed session with nothing submitted, and the starved line
// appears where all 3 submitted jobs were skipped.
TEST(TailPatchSessionReceipt, LogsExactlyOneLineChosenInOrder)
{
    auto& log = test::captured_log();
    struct Case {
        TailPatchSessionReceipt receipt;
        std::string_view line;
    };
    for (auto const& c : std::vector<Case> {
             { { true, 5, 4, 2, 1, 0, 2, TailPatchDrainDisposition::Completed, {} }, "tail_patch_session_overcount: terminal buckets exceed submitted jobs" },
             { { true, 2, 0, 0, 0, 2, 0, TailPatchDrainDisposition::Abandoned, {} }, "tail_patch_session_degraded: accepted work missed the bounded stop drain" },
             { { true, 0, 0, 0, 0, 0, 0, TailPatchDrainDisposition::Completed, {} }, "tail_patch_lane_unexercised: armed session submitted zero Whisper windows" },
             { { true, 3, 0, 3, 0, 0, 0, TailPatchDrainDisposition::Completed, {} }, "tail_patch_lane_starved: every computed Whisper correction this session was rejected" },
             { { false, 0, 0, 0, 0, 0, 0, TailPatchDrainDisposition::NotArmed, {} }, "tail_patch_session_receipt armed=false" },
         }) {
        // Drops what earlier cases logged, so the count of one below covers this receipt alone.
        log.clear();
        log_tail_patch_session_receipt(c.receipt);
        auto const lines = log.take();
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        // Whichever line is chosen, it must also name the drain disposition.
        EXPECT_NE(lines[0].find(as_str(c.receipt.drain)), std::string::npos);
    }
}

TEST(TailPatchDisposition, TokensRoundTrip)
{
    for (auto d : { TailPatchDisposition::NotApplicable, TailPatchDisposition::ArmedDefault, TailPatchDisposition::ArmedPhase,
             TailPatchDisposition::DegradedExplicitOff, TailPatchDisposition::DegradedInvalidOverride })
        EXPECT_EQ(parse_tail_patch_disposition(as_str(d)), d);
    // A shared prefix of two valid tokens is not enough: parsing needs the whole token.
    EXPECT_FALSE(parse_tail_patch_disposition("armed"));
    EXPECT_TRUE(is_armed(TailPatchDisposition::ArmedPhase));
    EXPECT_FALSE(is_armed(TailPatchDisposition::DegradedExplicitOff));
}

// Pins the literal spelling of each token. A round trip alone would still pass if the printing and
// the parsing changed together.
TEST(TailPatchDisposition, EachTokenBothWays)
{
    testing::expect_names_both_ways<TailPatchDisposition>(
        {
            { TailPatchDisposition::NotApplicable, "not_applicable" },
            { TailPatchDisposition::ArmedDefault, "armed_default" },
            { TailPatchDisposition::ArmedPhase, "armed_phase" },
            { TailPatchDisposition::DegradedExplicitOff, "degraded_explicit_off" },
            { TailPatchDisposition::DegradedInvalidOverride, "degraded_invalid_override" },
        },
        [](TailPatchDisposition d) { return as_str(d); }, [](std::string_view token) { return parse_tail_patch_disposition(token); });
    // A value outside the enumerators prints as "not_applicable", so the token alone does not
    // prove that the value was NotApplicable.
    EXPECT_EQ(as_str(static_cast<TailPatchDisposition>(9)), "not_applicable");
    // Matching is case-sensitive.
    EXPECT_FALSE(parse_tail_patch_disposition("Armed_default"));
    EXPECT_FALSE(parse_tail_patch_disposition(""));
}

} // namespace
} // namespace palavo::streaming
