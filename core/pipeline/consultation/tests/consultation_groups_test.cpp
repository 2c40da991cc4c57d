/*
 * Exercises the path from committed ledger words to an answered consultation turn, first in pieces
 * and then through a running runtime. Boundaries in a queue cut the capture into groups, and a
 * group whose interval is fully observed and sealed becomes an input with its text, members and
 * turn id. The input is then held as a prepared group, checked once more against the ledger,
 * authorized, answered and at last acknowledged, which is what moves the queue on. The steps
 * depend on that order, and an input whose source has changed in between has to be refused.
 * Helpers at the top script a ledger and stand in for the owner's side of the one-shot channels.
 */
#include <palavo/agent/consultation_groups.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/agent/consultation_runtime.h>
#include <palavo/energy/capture_energy.h>

#include "consultation_fixture.h"

#include <gtest/gtest.h>

namespace palavo::agent {
namespace {

using ledger::AcousticLedger;
using ledger::OccurrenceIdentity;
using ledger::testing::ScriptedLedger;
using ledger::testing::ScriptedWordAdmission;

constexpr char take[] = "take-1";

// The 1 is the capture epoch and matches the epoch that queue_with and the from_ledger calls below
// use; an occurrence of another epoch would not belong to these groups.
OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end) { return { take, 1, start, end }; }

// Depends on the occurrence alone, so two commits for one occurrence come from the same
// observation. The tests use this to change a word after its group was prepared.
ledger::ObservationIdentity apple(OccurrenceIdentity const& occurrence)
{
    return { ledger::ObservationProducer::Apple, 1, 0, occurrence };
}

// Speech of the take measured over `ranges`, observed up to `reach`.
energy::AcousticSpeechEvidence speech(std::vector<std::pair<std::uint64_t, std::uint64_t>> const& ranges, std::uint64_t reach)
{
    return ledger::testing::speech_evidence(take, ranges, reach);
}

// Qualified, Apple returned, `label` committed; sealed unless told otherwise.
void commit(AcousticLedger& ledger, OccurrenceIdentity const& occurrence, std::string label, bool seal = true,
    bool close_frontier = true)
{
    // A fatal assertion leaves only this helper, not the test that called it, so after a failure
    // here the test goes on with a half-built ledger and later messages may mislead.
    ASSERT_TRUE(ledger.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 }).is_qualified());
    ledger.schedule_frontier(occurrence, { ledger::ObservationProducer::Apple });
    if (close_frontier)
        ledger.note_frontier_return(occurrence, ledger::ObservationProducer::Apple);
    // Committed even when the frontier was left open, so that a case can have a label in place and
    // still not be ready.
    ScriptedWordAdmission::commit_label(ledger, apple(occurrence), std::move(label));
    if (seal) {
        ASSERT_TRUE(ledger.seal(occurrence));
    }
}

// Each boundary ends one group and starts the next, the first group starting at sample 0: { 200,
// 400 } gives the groups 0 to 200 and 200 to 400. The expectation on every append requires
// strictly rising, nonzero boundaries.
ConsultationInputQueue queue_with(std::initializer_list<std::uint64_t> boundaries)
{
    auto queue = ConsultationInputQueue::create(take, 1).value();
    for (auto boundary : boundaries)
        EXPECT_TRUE(queue.append_boundary(boundary).value());
    return queue;
}

TEST(ConsultationInputQueue, BoundariesAndJoins)
{
    EXPECT_EQ(ConsultationInputQueue::create(" ", 1).error().message(), "consultation input requires capture identity");
    EXPECT_EQ(ConsultationInputQueue::create(take, 0).error().message(), "consultation input requires capture identity");

    auto queue = ConsultationInputQueue::create(take, 1).value();
    // An append has three outcomes: true when the boundary was added, false when it repeats the
    // current position, and an error when it lies behind it. Here the position goes 0, 100, then
    // 99 is refused.
    EXPECT_FALSE(queue.append_boundary(0).value()) << "0 is where the capture starts";
    EXPECT_TRUE(queue.append_boundary(100).value());
    EXPECT_FALSE(queue.append_boundary(100).value());
    EXPECT_EQ(queue.append_boundary(99).error().message(), "consultation boundary moved backwards");
    EXPECT_EQ(queue.boundaries(), std::deque<std::uint64_t> { 100 });
    // Joining needs a second group to merge with; the single boundary at 100 offers none.
    EXPECT_EQ(queue.join_front().error().message(), "no following consultation group yet");

    // Adds 200 to 1600, fifteen boundaries on top of the 100 already there, which fills the queue
    // to its limit of 16. The refused 1700 must change neither the size nor the last boundary.
    for (std::uint64_t b = 2; b <= 16; ++b)
        ASSERT_TRUE(queue.append_boundary(b * 100).value());
    EXPECT_EQ(queue.append_boundary(1700).error().message(), "consultation input queue is full");
    EXPECT_EQ(queue.boundaries().size(), 16u);
    EXPECT_EQ(queue.last_boundary(), 1600u);

    auto three = queue_with({ 100, 200, 300 });
    // Joining removes the first boundary only: the groups 0 to 100 and 100 to 200 become one group
    // 0 to 200. Nothing counts as consumed by it.
    ASSERT_TRUE(three.join_front());
    EXPECT_EQ(three.boundaries(), (std::deque<std::uint64_t> { 200, 300 }));
    EXPECT_EQ(three.consumed(), 0u);
}

TEST(SealedConsultationInput, SealsCommittedSealedOccurrences)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    commit(ledger, occ(100, 200), "raz,");
    commit(ledger, occ(200, 300), "dwa");
    auto const evidence = speech({ { 100, 300 } }, 400);

    // The interval 50 to 350 is wider than the two occurrences, and the evidence reaches 400, past
    // its end. Both are needed for a sealed result: whole occurrences inside, and observation up
    // to the end.
    auto input = SealedConsultationInput::from_ledger(ledger, take, 1, 50, 350, evidence);
    ASSERT_TRUE(input) << input.error().to_string();
    ASSERT_TRUE(*input);
    // Labels are joined with one space and keep their own punctuation, so "raz," and "dwa" give
    // "raz, dwa".
    EXPECT_EQ((*input)->text, "raz, dwa");
    ASSERT_EQ((*input)->members.size(), 2u);
    EXPECT_EQ((*input)->members[0].occurrence, occ(100, 200));
    EXPECT_EQ((*input)->members[0].source_label, "raz,");
    EXPECT_EQ((*input)->members[1].seal_receipt, ledger.seal_of(occ(200, 300))->seal_id);
    // The number before the session id is its length, 6 for "take-1" and 2 for "ab" below. The
    // rest is epoch, start and end; the text has no part in the id.
    EXPECT_EQ((*input)->turn_id_for_group(), "capture-group:6:take-1:1:50:350");
    // Compared as exact text, with sorted keys and no spaces, because this string is what the
    // journal stores for the group.
    EXPECT_EQ(group_provenance_text(**input),
        R"({"capture_epoch":1,"members":[{"capture_epoch":1,"sample_end":200,"sample_start":100,"seal_receipt":")"
            + (*input)->members[0].seal_receipt
            + R"(","session_id":"take-1","source_label":"raz,"},{"capture_epoch":1,"sample_end":300,"sample_start":200,"seal_receipt":")"
            + (*input)->members[1].seal_receipt + R"(","session_id":"take-1","source_label":"dwa"}],"sample_end":350,"sample_start":50,"session_id":"take-1"})");

    SealedConsultationInput ab;
    ab.session_id = "ab";
    ab.capture_epoch = 1;
    ab.sample_start = 100;
    ab.sample_end = 200;
    EXPECT_EQ(ab.turn_id_for_group(), "capture-group:2:ab:1:100:200");
}

// from_ledger has two ways to give no input: an error for an interval that can never be valid as
// asked, and an empty optional for one that may become ready later. Each case breaks one condition
// and says which of the two it expects.
TEST(SealedConsultationInput, NotReadyAndRefused)
{
    struct Case {
        char const* name;
        std::function<void(AcousticLedger&)> build;
        std::uint64_t start, end;
        energy::AcousticSpeechEvidence evidence;
        char const* error; // nullptr: not ready
    };
    auto sealed_pair = [](AcousticLedger& ledger) {
        commit(ledger, occ(100, 200), "raz");
        commit(ledger, occ(200, 300), "dwa");
    };
    // Worked intervals: 0 to 250 cuts the occurrence 200 to 300, and 150 to 300 starts inside 100
    // to 200, so both are errors. Evidence up to 299 is one sample short of the end at 300, and
    // speech at 320 to 380 has no occurrence to account for it, so both are merely not ready.
    Case const cases[] = {
        { "interval cuts the second occurrence", sealed_pair, 0, 250, speech({ { 100, 300 } }, 400),
            "consultation interval crosses or overlaps an occurrence" },
        { "interval starts inside the first", sealed_pair, 150, 300, speech({ { 100, 300 } }, 400),
            "consultation interval crosses or overlaps an occurrence" },
        { "empty interval", sealed_pair, 300, 300, speech({}, 400), "invalid consultation capture interval" },
        { "seal receipt missing",
            [](AcousticLedger& ledger) {
                commit(ledger, occ(100, 200), "raz");
                commit(ledger, occ(200, 300), "dwa", false);
            },
            0, 300, speech({ { 100, 300 } }, 400), nullptr },
        { "frontier still open", [](AcousticLedger& ledger) { commit(ledger, occ(100, 200), "raz", false, false); }, 0,
            300, speech({ { 100, 200 } }, 400), nullptr },
        { "coverage not observed to the end", sealed_pair, 0, 300, speech({ { 100, 300 } }, 299), nullptr },
        { "uncovered speech inside", sealed_pair, 0, 400, speech({ { 100, 300 }, { 320, 380 } }, 400), nullptr },
        { "no occurrence", [](AcousticLedger&) {}, 0, 300, speech({}, 400), nullptr },
        { "qualified, nothing committed",
            [](AcousticLedger& ledger) {
                // Qualifies the occurrence without scheduling a frontier or committing a label, so
                // the ledger knows of it but has no text for it.
                ASSERT_TRUE(ledger.qualify(ledger::testing::evidence_for(occ(100, 200)), { "v3@16000hz", 0.5, 160 }).is_qualified());
            },
            0, 300, speech({}, 400), nullptr },
    };
    for (auto const& c : cases) {
        // A fresh ledger per case, since each build function adds to it and occurrences left from
        // an earlier case would change the result.
        ScriptedLedger scripted;
        c.build(scripted.ledger);
        auto input = SealedConsultationInput::from_ledger(scripted.ledger, take, 1, c.start, c.end, c.evidence);
        if (c.error) {
            ASSERT_FALSE(input) << c.name;
            EXPECT_EQ(input.error().message(), c.error) << c.name;
        } else {
            // The outer check is on the Result and the inner one on the optional it carries;
            // testing only the first would take "not ready" for a sealed input.
            ASSERT_TRUE(input) << c.name << ": " << input.error().to_string();
            EXPECT_FALSE(*input) << c.name;
        }
    }
}

TEST(ConsultationInputQueue, SkipsOnlyObservedSilence)
{
    ScriptedLedger scripted;
    commit(scripted.ledger, occ(300, 400), "raz");

    struct Case {
        char const* name;
        energy::AcousticSpeechEvidence evidence;
        bool skipped;
    };
    // The front group is 0 to 200. Evidence up to 150 leaves its last 50 samples unobserved, a
    // range from 190 overlaps it by 10 samples, and epoch 2 is not the queue's epoch 1; each alone
    // is enough to keep the group.
    Case const cases[] = {
        { "silent and observed past the end", speech({ { 300, 400 } }, 500), true },
        { "observed only up to inside the group", speech({}, 150), false },
        { "a measured range touches the group", speech({ { 190, 250 }, { 300, 400 } }, 500), false },
        { "evidence of another capture", [] {
             auto e = speech({}, 500);
             e.identity.capture_epoch = 2;
             return e;
         }(), false },
    };
    for (auto const& c : cases) {
        auto queue = queue_with({ 200, 400 });
        // A skip consumes the front group alone: consumed goes from 0 to 200 and the boundary at
        // 400 stays. A refused skip leaves both values as they were.
        EXPECT_EQ(queue.skip_measured_silence(scripted.ledger, c.evidence), c.skipped) << c.name;
        EXPECT_EQ(queue.consumed(), c.skipped ? 200u : 0u) << c.name;
        EXPECT_EQ(queue.boundaries().size(), c.skipped ? 1u : 2u) << c.name;
    }

    // The second group holds an occurrence: never skipped, sealed instead.
    auto queue = queue_with({ 200, 400 });
    auto const evidence = speech({ { 300, 400 } }, 500);
    ASSERT_TRUE(queue.skip_measured_silence(scripted.ledger, evidence));
    EXPECT_FALSE(queue.skip_measured_silence(scripted.ledger, evidence));
    // The group starts where the skip ended, at 200, so the skipped silence is not part of the
    // sealed interval.
    auto input = queue.ready(scripted.ledger, evidence).value();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->sample_start, 200u);
    EXPECT_EQ(input->text, "raz");
}

TEST(ConsultationInputQueue, AcknowledgesOnlyTheFront)
{
    ScriptedLedger scripted;
    commit(scripted.ledger, occ(0, 100), "raz");
    commit(scripted.ledger, occ(100, 200), "dwa");
    auto const evidence = speech({ { 0, 200 } }, 300);
    auto queue = queue_with({ 100, 200 });
    // The first value() unwraps the Result and the second the optional, so the test stops here if
    // the group is refused or not ready.
    auto first = queue.ready(scripted.ledger, evidence).value().value();

    auto stale = first;
    // One sample off the true start of 0 is enough to be refused: an acknowledgement has to name
    // exactly the interval at the front.
    stale.sample_start = 1;
    EXPECT_EQ(queue.acknowledge(stale).error().message(), "consultation acknowledgement is stale or out of order");
    auto other = first;
    other.capture_epoch = 2;
    EXPECT_EQ(queue.acknowledge(other).error().message(), "consultation acknowledgement names a different capture");
    EXPECT_EQ(queue.consumed(), 0u);

    ASSERT_TRUE(queue.acknowledge(first));
    EXPECT_EQ(queue.consumed(), 100u);
    // Acknowledging the same input twice fails, because the front now starts at 100. A repeated
    // reply therefore cannot consume the following group.
    EXPECT_EQ(queue.acknowledge(first).error().message(), "consultation acknowledgement is stale or out of order");
    auto second = queue.ready(scripted.ledger, evidence).value().value();
    EXPECT_EQ(second.text, "dwa");
    ASSERT_TRUE(queue.acknowledge(second));
    // With both boundaries used up there is no group to offer, which is reported as not ready and
    // not as an error.
    EXPECT_FALSE(queue.ready(scripted.ledger, evidence).value());
}

// A prepared group as the runtime hands it out, with the owner's ends.
struct HeldGroup {
    PreparedConsultationGroup prepared;
    // Dropping this end plays an owner that is gone before the authorization; authorize() then
    // fails.
    OneShotReceiver<ConsultationAuthorization> authorization;
    // Dropping this end unsent plays an owner that stops before it replies; finish() then fails.
    OneShotSender<Result<ConsultationAnswer>> answer;
};

// Splits two one-shot channels between the sides: the prepared group keeps the authorization
// sender and the answer receiver, and the caller gets the opposite ends to act as the owner. An
// answer has to carry the thread id "c1" set here to be accepted.
HeldGroup hold(boost::asio::io_context& io, SealedConsultationInput input)
{
    auto [auth_tx, auth_rx] = make_oneshot<ConsultationAuthorization>(io.get_executor());
    auto [answer_tx, answer_rx] = make_oneshot<Result<ConsultationAnswer>>(io.get_executor());
    return { PreparedConsultationGroup(PendingConsultationGroup("c1", std::move(input), std::move(answer_rx)), std::move(auth_tx)),
        std::move(auth_rx), std::move(answer_tx) };
}

// Runs one task to its end on the given io_context. Callers send on or drop the other end of the
// channel first, since nothing else in these tests would wake a task that waits on it.
template<typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task)
{
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        // Thrown from inside the completion handler, the exception leaves through io.run() and so
        // reaches the test.
        if (e)
            std::rethrow_exception(e);
        out = std::move(value);
    });
    // An earlier run() that ran out of work leaves the io_context stopped, and without the restart
    // the next run() would return at once.
    io.restart();
    io.run();
    return std::move(*out);
}

TEST(OneShot, ADroppedOrOverwrittenEndClosesItsChannel)
{
    boost::asio::io_context io;
    {
        auto [tx, rx] = make_oneshot<int>(io.get_executor());
        EXPECT_TRUE(tx.is_open());
        {
            // The receiver is moved into the inner scope only to be destroyed at its end, which
            // closes the channel while the sender still lives.
            auto gone = std::move(rx);
        }
        EXPECT_FALSE(tx.is_open());
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = make_oneshot<int>(io.get_executor());
        auto [other_tx, other_rx] = make_oneshot<int>(io.get_executor());
        // The first sender, overwritten unsent, wakes its receiver with nothing.
        tx = std::move(other_tx);
        EXPECT_FALSE(run(io, rx.receive()).has_value());
        // Receiving uses the receiver up, even when it yields nothing.
        EXPECT_FALSE(rx.valid());
        // After the assignment tx is the sender of the second channel, so 7 arrives at other_rx.
        // The channel carries one value, hence the refused 8.
        EXPECT_TRUE(tx.send(7));
        EXPECT_FALSE(tx.send(8));
        EXPECT_EQ(run(io, other_rx.receive()), 7);
    }
}

TEST(ConsultationInputQueue, AuthorizesOnlyTheUnchangedInput)
{
    boost::asio::io_context io;
    ScriptedLedger scripted;
    commit(scripted.ledger, occ(0, 100), "raz");
    auto const evidence = speech({ { 0, 100 } }, 300);
    auto queue = queue_with({ 200 });
    auto input = queue.ready(scripted.ledger, evidence).value().value();

    auto held = hold(io, input);
    // The queue compares the held input with what the ledger gives now, and only on a match passes
    // the authorization to the owner, received just below.
    auto pending = queue.authorize_prepared(std::move(held.prepared), scripted.ledger, evidence);
    ASSERT_TRUE(pending) << pending.error().to_string();
    EXPECT_TRUE(run(io, held.authorization.receive()));

    // The answer is checked against the group.
    ConsultationAnswer answer { input.turn_id_for_group(), "ok", {} };
    answer.receipt.thread_id = "c1";
    struct Case {
        char const* name;
        std::function<void(ConsultationAnswer&)> change;
        char const* error;
    };
    Case const cases[] = {
        { "matching", [](auto&) {}, nullptr },
        { "other turn", [](auto& a) { a.turn_id = "t"; }, "consultation group turn mismatch" },
        { "other thread", [](auto& a) { a.receipt.thread_id = "c2"; }, "consultation group history mismatch" },
    };
    for (auto const& c : cases) {
        // Both channels serve once, so each case needs a group of its own. It is authorized
        // directly, without the queue, because only the check of the answer is tested here.
        auto again = hold(io, input);
        auto group = std::move(again.prepared).authorize().value();
        auto reply = answer;
        c.change(reply);
        // Sent before finish() runs, so the reply is already waiting in the channel when the group
        // asks for it.
        again.answer.send(std::move(reply));
        auto finished = run(io, std::move(group).finish());
        if (c.error) {
            ASSERT_FALSE(finished) << c.name;
            EXPECT_EQ(finished.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(finished) << finished.error().to_string();
            EXPECT_EQ(finished->input, input);
            EXPECT_EQ(finished->answer.text, "ok");
        }
    }
    {
        auto dropped = hold(io, input);
        auto group = std::move(dropped.prepared).authorize().value();
        dropped.answer = {};
        EXPECT_EQ(run(io, std::move(group).finish()).error().message(), "consultation owner stopped before group reply");
    }

    // A member's text changed after preparation: refused, and the held turn withdrawn.
    auto changed = hold(io, input);
    // The new label goes to the same occurrence, so the interval and turn id stay equal while the
    // text goes from "raz" to "trzy". Only a comparison of the whole input can notice it.
    ScriptedWordAdmission::commit_label(scripted.ledger, apple(occ(0, 100)), "trzy");
    auto refused = queue.authorize_prepared(std::move(changed.prepared), scripted.ledger, evidence);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "consultation assessment no longer matches current source");
    // The refused group took its authorization sender with it, so the owner's end wakes with
    // nothing; that is how an owner learns of a withdrawal.
    EXPECT_FALSE(run(io, changed.authorization.receive()));

    // The owner gone before the authorization.
    auto orphan = hold(io, input);
    orphan.authorization = {};
    EXPECT_EQ(std::move(orphan.prepared).authorize().error().message(), "consultation owner stopped before authorization");
}


// Inside palavo::agent a plain testing means palavo::agent::testing, so the GoogleTest base needs
// the leading colons.
struct GroupsThroughRuntime : testing::ConsultationFixture, ::testing::Test { };

TEST_F(GroupsThroughRuntime, HeldUntilTheUnchangedInputIsAuthorized)
{
    ScriptedLedger scripted;
    commit(scripted.ledger, occ(0, 100), "raz");
    auto const evidence = speech({ { 0, 100 } }, 300);
    auto queue = queue_with({ 200 });
    auto input = queue.ready(scripted.ledger, evidence).value().value();
    auto runtime = start().value();
    auto group_turn = [&](SealedConsultationInput const& sealed) {
        return testing::typed_turn(sealed.turn_id_for_group(), sealed.text);
    };

    auto off = group_turn(input);
    // A single added full stop is refused: the turn must carry exactly the sealed text, as it must
    // carry exactly the group's turn id.
    off.text = "raz.";
    EXPECT_EQ(runtime.prepare_group(input, off).error().message(), "consultation group source mismatch");
    auto other = group_turn(input);
    other.turn_id = "t1";
    EXPECT_EQ(runtime.prepare_group(input, other).error().message(), "consultation group turn mismatch");
    EXPECT_FALSE(std::filesystem::exists(state_path())) << "nothing journaled";

    // Journaled with its provenance, held; a changed member withdraws it.
    auto prepared = runtime.prepare_group(input, group_turn(input));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // Read back from the journal before the io_context has run, so prepare_group itself writes the
    // entry and does not leave that to the owner.
    ASSERT_EQ(state().queued.size(), 1u);
    EXPECT_EQ(state().queued[0].group, group_provenance_text(input));
    settle();
    EXPECT_TRUE(provider->requests().empty()) << "held until authorized";
    ScriptedWordAdmission::commit_label(scripted.ledger, apple(occ(0, 100)), "trzy");
    auto refused = queue.authorize_prepared(std::move(*prepared), scripted.ledger, evidence);
    ASSERT_FALSE(refused);
    // The refusal only drops the authorization. The owner has to run before it can notice and take
    // the turn out of the journal.
    settle();
    EXPECT_EQ(state(), AdmissionState {}) << "the withdrawn turn leaves no trace";
    EXPECT_EQ(runtime.pending(), 0u);
    EXPECT_TRUE(provider->requests().empty());

    // The same group, sealed again, runs under the same turn id.
    auto resealed = queue.ready(scripted.ledger, evidence).value().value();
    // The id is built from session, epoch and interval, so the changed text keeps it. The runtime
    // can accept it a second time only because the withdrawn turn left no record.
    EXPECT_EQ(resealed.turn_id_for_group(), input.turn_id_for_group());
    auto again = runtime.prepare_group(resealed, group_turn(resealed)).value();
    auto pending = queue.authorize_prepared(std::move(again), scripted.ledger, evidence);
    ASSERT_TRUE(pending) << pending.error().to_string();
    // Scripted after the authorization but still in time, as the owner does not run until run()
    // drives the io_context.
    provider->script(testing::events_of(agent_event::TextDone { "odpowiedź" }, agent_event::ResponseDone { "r", true }));
    auto finished = run(std::move(*pending).finish());
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(finished->answer.text, "odpowiedź");
    EXPECT_EQ(finished->input, resealed);
    // Neither authorizing nor finishing moves the queue; only this acknowledgement of the answered
    // input brings consumed to 200.
    ASSERT_TRUE(queue.acknowledge(finished->input));
    EXPECT_EQ(queue.consumed(), 200u);
    EXPECT_EQ(state().completed, std::vector<std::string> { resealed.turn_id_for_group() });
}

} // namespace
} // namespace palavo::agent
