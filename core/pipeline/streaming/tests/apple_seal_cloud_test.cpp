// The cloud side of the seal state: commits at utterance ends, their time-out,
// cloud finals into the ledger, the lost lane and the coverage of the stop.
#include <gtest/gtest.h>

#include <cmath>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/streaming/apple_seal_cloud.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/speech_progress.h>
#include <palavo/testing/testing.h>

#include "log_capture.h"
#include "seal_rig.h"

namespace palavo::streaming {
namespace {

namespace ev = pipeline::events;
using P = ObservationProducer;

// Drives AppleSealCloud by hand: the tests admit the labels, read commit positions from a bounded
// channel and hand the finals back. A typical case puts an Apple and a lexicon label on a range,
// commits the cloud stream past it, then answers the commit, lets it time out or loses the lane.
// Results are read from the event sink, the cloud's counters and the ledger, which the cloud side
// shares with the seal state it is built on. Positions are multiples of the 16000 rate, so they
// read as seconds. The last test turns the seal ledger off and checks finals that are published
// directly.
constexpr std::uint32_t apple_seal_cloud_rate = 16000;
constexpr std::string_view session = "take";

// Ten seconds of loud PCM measured as speech, a calibrated seal state over a
// scripted ledger, and its cloud side armed with a commit channel.
struct AppleSealCloudRig : test::SealRig {
    // Optional because it is built from `*state`, which must already exist and have observed a
    // lane context. As a member of the derived rig it is also destroyed before the base rig and
    // its state.
    std::optional<AppleSealCloud> cloud;
    BoundedReceiver<std::uint64_t> commits;
    test::EventSink sink;

    // The capacity is a parameter so that a test can fill the channel: with 1, a second commit
    // finds no room until the first has been read.
    explicit AppleSealCloudRig(std::size_t capacity = cloud_commit_channel_capacity)
        : SealRig(10 * apple_seal_cloud_rate, false, { { 0, std::nullopt } }, apple_seal_cloud_rate, test::rig_calibration())
    {
        // The order matters: the state observes its context, the cloud is built on that state, and
        // the cloud is armed before a test admits a label, because an occurrence gets a cloud
        // observer only while the lane is armed.
        state->observe(lane_context());
        cloud.emplace(*state);
        auto [sender, receiver] = make_bounded_channel<std::uint64_t>(capacity);
        cloud->arm(std::move(sender));
        commits = std::move(receiver);
    }
    // An Apple label (and its lexicon twin) on [start, end): the frontier then waits for the cloud alone.
    OccurrenceIdentity apple_occurrence(std::uint64_t start, std::uint64_t end, std::string_view label = "hello there")
    {
        auto const r = range(start, end);
        // Apple's label comes first with Qualify and so qualifies the range, which lets the
        // lexicon twin enter Unqualified. The checks are EXPECT and not ASSERT, since a gtest
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(state->admit_ledger_label(sink.sender, LabelAdmission { r, 1, 0, P::Apple, std::string(label), QualificationMode::Qualify }));
        EXPECT_TRUE(state->admit_ledger_label(sink.sender, LabelAdmission { r, 1, 0, P::Lexicon, std::string(label), QualificationMode::Unqualified }));
        return OccurrenceIdentity(r);
    }
    // Reading empties the channel, so this call also makes room: a flush that follows can send
    // again. Positions come out in the order they were sent.
    std::vector<std::uint64_t> sent()
    {
        std::vector<std::uint64_t> out;
        while (auto p = commits.try_recv())
            out.push_back(*p);
        return out;
    }
    std::vector<EngineEvent> drain() { return sink.drain(); }
    bool sealed(OccurrenceIdentity const& o)
    {
        return with([&](AcousticLedger& l) { return l.is_sealed(o); });
    }
};

using test::of_kind;

// Builds a final over [start, end). Every final carries the same commit id, so tests tell finals
// apart by range and text alone.
asr_session::TranscriptEvent cloud_final(std::string text, std::uint64_t start, std::uint64_t end, std::vector<asr_session::CaptureWord> words = {})
{
    asr_session::TranscriptEvent event;
    event.session_id = std::string(session);
    event.text = std::move(text);
    asr_session::FinalCommit commit;
    commit.commit_id = "pl-commit-1";
    commit.commit_start = start;
    commit.commit_end = end;
    commit.sample_rate = apple_seal_cloud_rate;
    // Read before `words` is moved from on the next line; after the move its emptiness would no
    // longer tell whether words were placed.
    commit.no_words_placed = words.empty();
    commit.words = std::move(words);
    event.commit = std::move(commit);
    return event;
}

TEST(AppleSealCloud, AnOccurrenceWaitsForTheCloudUntilItsCommitIsAnswered)
{
    AppleSealCloudRig rig;
    // The occurrence covers 16000..32000. The commit at 32100 lies 100 samples past its end and
    // therefore covers it. The observer first sits in observers(), moves out with the commit, and
    // comes back when the final answers that commit.
    auto const occurrence = rig.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate);
    EXPECT_EQ(rig.cloud->observers().count(occurrence), 1u);
    EXPECT_FALSE(rig.sealed(occurrence));

    // The utterance's end commits the stream through it and carries the observer.
    rig.cloud->commit_cloud_close(rig.sink.sender, 2 * apple_seal_cloud_rate + 100, false);
    EXPECT_EQ(rig.sent(), std::vector<std::uint64_t> { 2 * apple_seal_cloud_rate + 100 });
    EXPECT_TRUE(rig.cloud->observers().empty());
    EXPECT_TRUE(rig.cloud->cloud_commit_covers(occurrence));
    // Discards the events of the label admissions, so the mutation and the seal counted below can
    // come only from the final.
    rig.drain();

    // Its final comes back: the cloud's label enters and the frontier closes.
    rig.cloud->admit_cloud_final(rig.sink.sender, cloud_final("  hello there ", 0, 2 * apple_seal_cloud_rate + 100));
    auto const events = rig.drain();
    // One CloudLive mutation is enough here, while the seal must come exactly once; how many
    // mutations a final causes is left open.
    bool cloud_mutation = false;
    for (auto const& m : of_kind<ev::LedgerMutation>(events))
        cloud_mutation = cloud_mutation || m.identity.producer == P::CloudLive;
    EXPECT_TRUE(cloud_mutation);
    EXPECT_EQ(of_kind<ev::LedgerSeal>(events).size(), 1u);
    EXPECT_TRUE(rig.sealed(occurrence));
    EXPECT_TRUE(rig.cloud->pending().empty());
    EXPECT_EQ(rig.cloud->counters().unmatched_final, 0u);
}

TEST(AppleSealCloud, CommitsAreQueuedOncePerPositionAndKeepTheirOrderThroughAFullChannel)
{
    // With room for one position, 16000 fills the channel at once. The repeated close at 16000
    // must not add a second pending commit, or one of the two would wait for a final that never
    // comes.
    AppleSealCloudRig rig(1);
    rig.cloud->commit_cloud_close(rig.sink.sender, apple_seal_cloud_rate, false);
    rig.cloud->commit_cloud_close(rig.sink.sender, apple_seal_cloud_rate, false);
    EXPECT_EQ(rig.cloud->pending().size(), 1u);
    // The channel is full: the next position waits in the queue.
    rig.cloud->commit_cloud_close(rig.sink.sender, 2 * apple_seal_cloud_rate, false);
    rig.cloud->commit_cloud_close(rig.sink.sender, 3 * apple_seal_cloud_rate, false);
    EXPECT_EQ(rig.cloud->queued().size(), 2u);
    EXPECT_EQ(rig.sent(), std::vector<std::uint64_t> { apple_seal_cloud_rate });
    // sent() has just freed the single slot, so each flush can move one position: 32000 goes out
    // first and 48000 needs the second flush. Overtaking would send the stream a position behind
    // its last commit.
    rig.cloud->flush_cloud_commits(rig.sink.sender);
    EXPECT_EQ(rig.sent(), std::vector<std::uint64_t> { 2 * apple_seal_cloud_rate });
    rig.cloud->flush_cloud_commits(rig.sink.sender);
    EXPECT_EQ(rig.sent(), std::vector<std::uint64_t> { 3 * apple_seal_cloud_rate });
    EXPECT_EQ(rig.cloud->last_commit(), 3 * apple_seal_cloud_rate);
    // Behind the last commit, or skipped: nothing.
    rig.cloud->commit_cloud_close(rig.sink.sender, 2 * apple_seal_cloud_rate, false);
    rig.cloud->commit_cloud_close(rig.sink.sender, 4 * apple_seal_cloud_rate, true);
    rig.cloud->flush_cloud_commits(rig.sink.sender);
    EXPECT_TRUE(rig.sent().empty());
    // Being sent is not being answered: 16000, 32000 and 48000 still wait for their finals. The
    // close at 32000 lies behind the last commit and the one at 64000 was skipped, so neither adds
    // an entry.
    EXPECT_EQ(rig.cloud->pending().size(), 3u);
}

TEST(AppleSealCloud, APendingCommitTimesOutThreeSecondsAfterItsPosition)
{
    // captured_log() hands out a reference to a log that outlives one test, so it is cleared
    // before lines are counted.
    auto& log = test::captured_log();
    log.clear();
    AppleSealCloudRig rig;
    auto const occurrence = rig.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate);
    rig.cloud->commit_cloud_close(rig.sink.sender, 3 * apple_seal_cloud_rate, false);
    // The commit sits at 48000, so its limit is 48000 + 3 * 16000 = 96000. At 95999 it must still
    // be pending; at 96000 exactly it is given up. The clock is the sample position passed in, not
    // wall time.
    rig.cloud->time_out_pending(rig.sink.sender, 6 * apple_seal_cloud_rate - 1);
    EXPECT_EQ(rig.cloud->pending().size(), 1u);
    rig.drain();
    rig.cloud->time_out_pending(rig.sink.sender, 6 * apple_seal_cloud_rate);
    EXPECT_TRUE(rig.cloud->pending().empty());
    EXPECT_EQ(rig.cloud->counters().timed_out, 1u);
    EXPECT_EQ(log.count("disposition=cloud_live_timed_out"), 1u);
    // Given up by the cloud, the occurrence seals from the other producers.
    EXPECT_EQ(of_kind<ev::LedgerSeal>(rig.drain()).size(), 1u);
    EXPECT_TRUE(rig.sealed(occurrence));
}

TEST(AppleSealCloud, AnUnmatchedFinalIsCountedAndStillAdmitted)
{
    AppleSealCloudRig rig;
    auto const occurrence = rig.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate);
    rig.drain();
    // No commit was asked for: the final (a session's closing commit) matches none.
    rig.cloud->admit_cloud_final(rig.sink.sender, cloud_final("hello there", 0, 3 * apple_seal_cloud_rate));
    EXPECT_EQ(rig.cloud->counters().unmatched_final, 1u);
    auto const events = rig.drain();
    std::size_t cloud_mutations = 0;
    for (auto const& m : of_kind<ev::LedgerMutation>(events))
        cloud_mutations += m.identity.producer == P::CloudLive;
    EXPECT_GE(cloud_mutations, 1u);
    // No observer was returned: the occurrence still waits.
    EXPECT_TRUE(of_kind<ev::LedgerSeal>(events).empty());
    EXPECT_EQ(rig.cloud->observers().count(occurrence), 1u);
}

TEST(AppleSealCloud, WordsOrOnePhraseEnterTheLedger)
{
    struct Case {
        std::string name;
        std::string text;
        std::vector<asr_session::CaptureWord> words;
        // The phrase replaces Apple's label; word pins meet Apple's words slot by slot (the ledger's call).
        std::optional<std::string> committed;
        std::size_t words_offered;
    };
    // In the second case "hello" lies on 16100..23000 and "world" on 24000..31900, both inside the
    // occurrence 16000..32000 and clear of each other, so each word can be pinned by itself.
    std::vector<Case> const cases {
        { "wordless final is one trimmed phrase", "  hello world  ", {}, "hello world", 0 },
        { "placed words are word pins", "hello world",
            { { "hello", std::nullopt, apple_seal_cloud_rate + 100, apple_seal_cloud_rate + 7000 }, { "world", 0.9f, apple_seal_cloud_rate + 8000, 2 * apple_seal_cloud_rate - 100 } }, std::nullopt, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AppleSealCloudRig rig;
        // Apple's label differs from the cloud's text on purpose: if "hello world" is committed
        // afterwards, it can only have come from the final.
        auto const occurrence = rig.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate, "hollow word");
        rig.cloud->commit_cloud_close(rig.sink.sender, 2 * apple_seal_cloud_rate, false);
        rig.drain();
        rig.cloud->admit_cloud_final(rig.sink.sender, cloud_final(c.text, apple_seal_cloud_rate, 2 * apple_seal_cloud_rate, c.words));
        std::size_t cloud_mutations = 0;
        for (auto const& m : of_kind<ev::LedgerMutation>(rig.drain()))
            cloud_mutations += m.identity.producer == P::CloudLive;
        EXPECT_GE(cloud_mutations, 1u);
        if (c.committed) {
            EXPECT_EQ(rig.cloud->counters().admitted, 1u);
            EXPECT_EQ(rig.ledger->with_lock([&](AcousticLedger& l) { return l.text_of(occurrence); }), c.committed);
        }
        // Counts the ledger's trail entries made by the cloud. The bound is 1 only where words
        // were offered, so this check binds the word pin case; the phrase case is held by the
        // committed text above.
        auto const staged = rig.ledger->with_lock([&](AcousticLedger& l) {
            std::size_t n = 0;
            for (auto const& d : l.layer_trail())
                n += d.observation.producer == P::CloudLive;
            return n;
        });
        EXPECT_GE(staged, c.words_offered > 0 ? 1u : 0u);
        // Either way the commit is answered and the occurrence seals.
        EXPECT_TRUE(rig.sealed(occurrence));
    }
    // A blank final admits nothing but still answers its commit.
    AppleSealCloudRig blank;
    // Three spaces trim to nothing, so the admitted counter stays 0. The commit at 48000 is still
    // matched and its observer returned, which leaves the Apple and lexicon labels to seal the
    // occurrence.
    auto const occurrence = blank.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate);
    blank.cloud->commit_cloud_close(blank.sink.sender, 3 * apple_seal_cloud_rate, false);
    blank.cloud->admit_cloud_final(blank.sink.sender, cloud_final("   ", 0, 3 * apple_seal_cloud_rate));
    EXPECT_EQ(blank.cloud->counters().admitted, 0u);
    EXPECT_TRUE(blank.sealed(occurrence));
}

TEST(AppleSealCloud, ALostLaneReturnsEveryOutstandingObserver)
{
    auto& log = test::captured_log();
    log.clear();
    AppleSealCloudRig rig;
    // The commit at 32010 covers only the first occurrence, which ends at 32000; the other two end
    // at 64000 and 96000. The loss is counted per observer and not per commit, which gives 1 + 2 =
    // 3 for the counter, the log lines and the seals.
    std::vector<OccurrenceIdentity> const occurrences { rig.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate), rig.apple_occurrence(3 * apple_seal_cloud_rate, 4 * apple_seal_cloud_rate),
        rig.apple_occurrence(5 * apple_seal_cloud_rate, 6 * apple_seal_cloud_rate) };
    // One rides a pending commit, two still wait in the set.
    rig.cloud->commit_cloud_close(rig.sink.sender, 2 * apple_seal_cloud_rate + 10, false);
    rig.drain();
    rig.cloud->handle_cloud_notice(rig.sink.sender, CloudLaneLost {});
    EXPECT_EQ(rig.cloud->counters().lane_lost, 3u);
    EXPECT_EQ(log.count("disposition=cloud_live_lane_lost"), 3u);
    EXPECT_EQ(of_kind<ev::LedgerSeal>(rig.drain()).size(), 3u);
    for (auto const& o : occurrences)
        EXPECT_TRUE(rig.sealed(o));
    // Disarmed for good: later commits are ignored, no observer is registered.
    EXPECT_FALSE(rig.cloud->armed());
    // Eight seconds is inside the ten second capture and ahead of the earlier commit, so only the
    // disarmed lane can explain that nothing becomes pending.
    rig.cloud->commit_cloud_close(rig.sink.sender, 8 * apple_seal_cloud_rate, false);
    EXPECT_TRUE(rig.cloud->pending().empty());
    rig.cloud->log_take_summary();
    EXPECT_EQ(log.count("cloud_live_take cloud_live_admitted=0"), 1u);
    EXPECT_EQ(log.count("cloud_live_lane_lost=3"), 1u);
}

TEST(AppleSealCloud, AClosedChannelLosesTheLaneAndTheSessionEndReturnsTheRest)
{
    auto& log = test::captured_log();
    log.clear();
    {
        AppleSealCloudRig rig;
        rig.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate);
        // Assigning an empty receiver drops the one the rig held and closes the channel. The loss
        // is then discovered by the failing send inside commit_cloud_close, with no CloudLaneLost
        // notice.
        rig.commits = BoundedReceiver<std::uint64_t> {};
        rig.cloud->commit_cloud_close(rig.sink.sender, 3 * apple_seal_cloud_rate, false);
        EXPECT_FALSE(rig.cloud->armed());
        EXPECT_EQ(rig.cloud->counters().lane_lost, 1u);
    }
    AppleSealCloudRig rig;
    auto const occurrence = rig.apple_occurrence(apple_seal_cloud_rate, 2 * apple_seal_cloud_rate);
    // Ending the session returns the observer just as a loss does, so the occurrence seals, but
    // under its own disposition: lane_lost must stay 0.
    rig.cloud->return_outstanding_cloud(rig.sink.sender);
    EXPECT_EQ(log.count("disposition=cloud_live_session_end"), 1u);
    EXPECT_TRUE(rig.sealed(occurrence));
    EXPECT_EQ(rig.cloud->counters().lane_lost, 0u);
}

TEST(AppleSealCloud, TheUncommittedSpanFollowsTheCaptureHead)
{
    AppleSealCloudRig rig;
    // 8000 samples at 16000 per second are 500 ms. Nothing has been committed yet, so the span
    // counts from sample 0.
    rig.cloud->observe_cloud_capture_head(apple_seal_cloud_rate / 2);
    EXPECT_EQ(rig.cloud->uncommitted_span_ms(), 500u);
    rig.cloud->commit_cloud_close(rig.sink.sender, apple_seal_cloud_rate, false);
    // The head at 20000 is only 4000 samples, or 250 ms, past the commit, yet 1000 is expected:
    // the reading keeps the 16000 samples that lay before the commit and does not fall back to the
    // current distance.
    rig.cloud->observe_cloud_capture_head(apple_seal_cloud_rate + apple_seal_cloud_rate / 4);
    EXPECT_EQ(rig.cloud->uncommitted_span_ms(), 1000u);
    // The largest possible position guards the conversion to milliseconds: a product that wrapped
    // round could come out small, so the result must stay above 1000.
    rig.cloud->observe_cloud_capture_head(std::numeric_limits<std::uint64_t>::max());
    EXPECT_GT(rig.cloud->uncommitted_span_ms(), 1000u);
}

TEST(AppleSealCloud, FinalsCoverTheCaptureOnlyWithoutAGap)
{
    struct Case {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        std::uint64_t end;
        bool covered;
    };
    // Ranges may come in any order and may overlap, but a single missing sample breaks the cover:
    // 0..16000 followed by 16001..32000 leaves sample 16000 out. An empty capture is covered by no
    // finals at all, while one sample without a final is not.
    std::vector<Case> const cases {
        { {}, 0, true },
        { {}, 1, false },
        { { { 16000, 32000 }, { 0, 16000 } }, 32000, true },
        { { { 0, 16000 }, { 16001, 32000 } }, 32000, false },
        { { { 0, 16000 } }, 32000, false },
        { { { 0, 20000 }, { 10000, 40000 } }, 32000, true },
    };
    for (auto const& c : cases) {
        std::vector<asr_session::TranscriptEvent> finals;
        for (auto const& [start, end] : c.ranges)
            finals.push_back(cloud_final("x", start, end));
        // A partial without a commit covers nothing.
        finals.push_back(asr_session::TranscriptEvent {});
        EXPECT_EQ(cloud_stop_finals_cover_capture(finals, c.end), c.covered) << c.ranges.size() << " ranges to " << c.end;
    }
}

} // namespace
} // namespace palavo::streaming

namespace palavo::streaming {
namespace {

// Without the seal ledger the cloud is the direct source: each final is
// published over its commit, and a lost lane ends the direct transcript.
TEST(AppleSealCloud, TheDirectPathPublishesFinalsAndEndsOnALostLane)
{
    AppleSealCloudRig rig;
    rig.state->seal_ledger_enabled = false;
    rig.state->direct_source_cloud = true;
    // The direct path publishes only while this guard is set, so it is filled before the first
    // final arrives.
    rig.state->direct_end_guard().emplace(1, std::string(session), rig.sink.sender);
    rig.cloud->commit_cloud_close(rig.sink.sender, apple_seal_cloud_rate, false);
    rig.cloud->admit_cloud_final(rig.sink.sender, cloud_final(" hello ", 0, apple_seal_cloud_rate));
    // Ranges are half open: this final starts at 16000, where the first one ends, and so does not
    // overlap it. The next one starts at 8000, inside a published range, and must leave the
    // admitted counter at 2.
    rig.cloud->admit_cloud_final(rig.sink.sender, cloud_final("world", apple_seal_cloud_rate, 2 * apple_seal_cloud_rate));
    // A final over a range already published is refused.
    rig.cloud->admit_cloud_final(rig.sink.sender, cloud_final("again", apple_seal_cloud_rate / 2, 2 * apple_seal_cloud_rate));
    EXPECT_TRUE(rig.cloud->pending().empty());
    EXPECT_EQ(rig.cloud->counters().admitted, 2u);
    auto events = rig.drain();
    auto const direct = of_kind<ev::DirectTranscript>(events);
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[0].text, "hello");
    EXPECT_EQ(direct[0].identity.producer, P::CloudLive);
    EXPECT_EQ(direct[1].identity.occurrence.sample_start, apple_seal_cloud_rate);
    EXPECT_EQ(direct[1].mode, 1);

    // Losing the lane closes the direct transcript in one step: one no-speech event with its
    // reason, one end event, and an emptied guard, so nothing can be published directly
    // afterwards.
    rig.cloud->handle_cloud_notice(rig.sink.sender, CloudLaneLost {});
    events = rig.drain();
    auto const no_speech = of_kind<ev::NoSpeech>(events);
    ASSERT_EQ(no_speech.size(), 1u);
    EXPECT_EQ(no_speech[0].reason, "The selected Cloud recognizer closed before capture completed.");
    EXPECT_EQ(of_kind<ev::DirectTranscriptEnd>(events).size(), 1u);
    EXPECT_FALSE(rig.state->direct_end_guard());
}

} // namespace
} // namespace palavo::streaming
