/*
 * Exercises how the ledger seals occurrences and composes words from committed text. An occurrence
 * becomes sealable once its evidence is qualified with speech closed, its scheduled producers have
 * returned and non-blank text is committed; the scripted words can still hold the seal back. seal
 * closes one occurrence, while seal_terminal covers a take and epoch, sealing the occurrences in
 * it and then adding a receipt that spans them. compose reads the committed occurrences lying
 * inside a range and returns words that cite their serials, or a refusal. State, trail entries and
 * the words' closed list are checked separately, since a seal touches all three.
 */
#include "ledger_fixtures.h"

namespace palavo::ledger {
namespace {

using enum SealRefusal;

TEST(Seal, RefusalOrderLeavesTheLedgerUnchanged)
{
    auto const o = occ(0, 16'000);
    using Setup = std::function<void(ScriptedLedger&)>;
    // Passing closed = false drops the sample at which speech ended, so the occurrence qualifies
    // but seal answers SpeechStillOpen.
    auto qualify = [&](ScriptedLedger& s, bool closed = true) {
        auto evidence = evidence_for(o);
        if (!closed)
            evidence.vad_close_sample.reset();
        s.ledger.qualify(evidence, calibration());
    };
    // The one scheduled producer returns at once, leaving none outstanding. Rows that need an open
    // frontier schedule a producer and leave out the return.
    auto closed_frontier = [&](ScriptedLedger& s) {
        s.ledger.schedule_frontier(o, { ObservationProducer::Apple });
        s.ledger.note_frontier_return(o, ObservationProducer::Apple);
    };
    auto commit = [&](ScriptedLedger& s, std::string label = "dzień dobry") {
        ScriptedWordAdmission::commit_label(s.ledger, apple(o), std::move(label));
    };
    struct Case {
        char const* what;
        Setup setup;
        // WordsUnsettled is expected for two different states: the occurrence sits in the words'
        // unsettled set, or a scheduled producer has not returned. DecisionsIncomplete comes from
        // noting apple(o, 1) as answered while the commit was made for apple(o).
        SealRefusal expected;
    };
    // Each row breaks two rules; the earlier check wins.
    Case const cases[] = {
        { "recovery pending, words unsettled", [&](auto& s) { qualify(s); s.ledger.require_text_recovery(o); s.words->unsettled.insert(o); }, TextRecoveryPending },
        { "words unsettled, not qualified", [&](auto& s) { s.words->unsettled.insert(o); }, WordsUnsettled },
        { "not qualified, no frontier", [&](auto& s) { commit(s); }, NotQualified },
        { "speech still open, no frontier", [&](auto& s) { qualify(s, false); commit(s); }, SpeechStillOpen },
        { "no frontier, no text", [&](auto& s) { qualify(s); }, NoFrontier },
        { "open frontier, no text", [&](auto& s) { qualify(s); s.ledger.schedule_frontier(o, { ObservationProducer::Whisper }); }, WordsUnsettled },
        { "blank text, decisions incomplete", [&](auto& s) { qualify(s); closed_frontier(s); commit(s, "   "); s.ledger.note_answered(apple(o, 1)); }, NoCommittedText },
        { "decisions incomplete, closing refuses", [&](auto& s) { qualify(s); closed_frontier(s); commit(s); s.ledger.note_answered(apple(o, 1)); s.words->finality_refusals[o] = SealMissing; }, DecisionsIncomplete },
        { "closing refuses with its own code", [&](auto& s) { qualify(s); closed_frontier(s); commit(s); s.words->finality_refusals[o] = SealMissing; }, SealMissing },
    };
    // A fresh ledger per row keeps one setup from leaking into the next. The final row satisfies
    // the other checks, so its SealMissing is the very code the words gave for finality, passed
    // through by seal.
    for (auto const& c : cases) {
        ScriptedLedger scripted;
        c.setup(scripted);
        // Taken after the setup, so the comparison below covers what seal itself did and not the
        // setup's own changes.
        auto const before = scripted.ledger.state();
        auto sealed = scripted.ledger.seal(o);
        ASSERT_FALSE(sealed) << c.what;
        EXPECT_EQ(sealed.error(), c.expected) << c.what << ": " << as_str(sealed.error());
        EXPECT_EQ(scripted.ledger.state(), before) << c.what;
        // The trail and the words live outside ledger.state(), so the equality above would not
        // notice an entry written or an occurrence closed before the refusal.
        EXPECT_EQ(scripted.trail->count("occurrence_sealed"), 0) << c.what;
        EXPECT_EQ(scripted.trail->count("slot_receipt"), 0) << c.what;
        EXPECT_TRUE(scripted.words->closed.empty()) << c.what;
    }
}

TEST(Seal, IsIdempotent)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const o = occ(0, 16'000);
    make_sealable(scripted, o);
    // An unresolved word does not block the seal; its finality is carried in the receipt instead.
    WordFinality finality;
    finality.unresolved = true;
    scripted.words->finality[o] = { finality };

    auto first = ledger.seal(o);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seal_id, "seal-occurrence-take-1-1-0-16000");
    EXPECT_EQ(first->word_finality.size(), 1u);
    EXPECT_EQ(first->layer_ordinals, std::vector<std::size_t> { 0 });
    EXPECT_EQ(first->closed_at_sample, 16'000u);
    EXPECT_TRUE(first->is_occurrence_seal());
    // The repeat hands back an equal receipt. The counts of one and the single closed entry below
    // show that it neither writes to the trail nor closes the words again.
    auto second = ledger.seal(o);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(scripted.trail->count("occurrence_sealed"), 1);
    EXPECT_EQ(scripted.trail->count("slot_receipt"), 1);
    EXPECT_EQ(scripted.words->closed, std::vector { o });
    EXPECT_TRUE(ledger.authenticates_seal(*first));
    EXPECT_EQ(ledger.seal_receipt(first->seal_id), ledger.seal_of(o));
}

TEST(SealTerminal, RefusalOrder)
{
    auto const a = occ(0, 16'000);
    auto const b = occ(16'000, 32'000);
    // Coverage is recorded for the same take and epoch 1 that seal_terminal is called with below.
    auto incomplete_coverage = [&](ScriptedLedger& s) {
        SealCoverageReceipt coverage;
        coverage.session_id = take;
        coverage.capture_epoch = 1;
        coverage.status = { SealCoverageStatus::Kind::Incomplete };
        s.ledger.record_seal_coverage(coverage);
    };
    struct Case {
        char const* what;
        std::function<void(ScriptedLedger&)> setup;
        SealRefusal expected;
    };
    Case const cases[] = {
        { "recovery pending, coverage incomplete", [&](auto& s) { make_sealable(s, a); s.ledger.require_text_recovery(a); incomplete_coverage(s); }, TextRecoveryPending },
        { "coverage incomplete, nothing qualified", [&](auto& s) { incomplete_coverage(s); }, CoverageIncomplete },
        { "nothing qualified", [](auto&) {}, NotQualified },
    };
    // The last row runs on an untouched ledger: with nothing qualified, seal_terminal refuses
    // rather than making an empty terminal receipt.
    for (auto const& c : cases) {
        ScriptedLedger scripted;
        c.setup(scripted);
        auto const before = scripted.ledger.state();
        auto sealed = scripted.ledger.seal_terminal(take, 1);
        ASSERT_FALSE(sealed) << c.what;
        EXPECT_EQ(sealed.error(), c.expected) << c.what;
        EXPECT_EQ(scripted.ledger.state(), before) << c.what;
    }

    // A refusal halfway keeps the seals made before it.
    ScriptedLedger scripted;
    // a is ready to seal, but b waits on a Whisper return that never comes. seal_terminal
    // therefore seals a, stops at b with WordsUnsettled and adds no terminal receipt. A caller
    // must not read a refusal as "nothing changed".
    make_sealable(scripted, a);
    ASSERT_TRUE(scripted.ledger.qualify(evidence_for(b), calibration()).is_qualified());
    scripted.ledger.schedule_frontier(b, { ObservationProducer::Whisper });
    auto sealed = scripted.ledger.seal_terminal(take, 1);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), WordsUnsettled);
    EXPECT_TRUE(scripted.ledger.is_sealed(a));
    EXPECT_FALSE(scripted.ledger.is_sealed(b));
    EXPECT_TRUE(scripted.ledger.state().terminal_seals.empty());
}

TEST(SealTerminal, RepeatsKeepOneReceiptAndANewOccurrenceAddsOne)
{
    std::int64_t clock = 1'700'000'000'123;
    // The clock is captured by reference, so advancing the variable later changes what the ledger
    // reads.
    ScriptedLedger scripted({}, [&] { return clock; });
    auto& ledger = scripted.ledger;
    auto const a = occ(0, 16'000);
    auto const b = occ(20'000, 30'000);
    make_sealable(scripted, a, "raz");
    auto first = ledger.seal_terminal(take, 1);
    ASSERT_TRUE(first) << as_str(first.error());
    // Five seconds pass before the repeat. An equal receipt and an unchanged terminal_sealed_at_ms
    // show that the repeat does not restamp the time.
    clock += 5'000;
    auto again = ledger.seal_terminal(take, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(ledger.state().terminal_seals.size(), 1u);
    EXPECT_EQ(ledger.state().terminal_sealed_at_ms, 1'700'000'000'123u);
    EXPECT_EQ(first->seal_id, "seal-terminal-take-1-1-0-16000");
    EXPECT_TRUE(first->frontier.scheduled.empty());

    make_sealable(scripted, b, "dwa");
    auto second = ledger.seal_terminal(take, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(ledger.state().terminal_seals.size(), 2u);
    // The terminal range runs from the first start to the last end, so 0 to 30000 includes the gap
    // between 16000 and 20000 that belongs to neither occurrence.
    EXPECT_EQ(second->occurrence, occ(0, 30'000));
    EXPECT_EQ(second->occurrences, (std::vector { a, b }));
    EXPECT_EQ(second->serials.size(), 2u);
    EXPECT_EQ(second->layer_ordinals, (std::vector<std::size_t> { 0, 1 }));
    EXPECT_EQ(second->closed_at_sample, 30'000u);
    EXPECT_EQ(ledger.state().terminal_sealed_at_ms, 1'700'000'000'123u); // the first seal's time
    EXPECT_TRUE(ledger.authenticates_seal(*first));
    EXPECT_TRUE(ledger.authenticates_seal_reference(b, second->seal_id));
    // A reference holds only if that receipt lists the occurrence. b arrived after the first
    // terminal seal, so only the second vouches for it, while a may still cite the first.
    EXPECT_FALSE(ledger.authenticates_seal_reference(b, first->seal_id));
    EXPECT_TRUE(ledger.authenticates_seal_reference(a, first->seal_id));
}

TEST(SealTerminal, ClockBeforeTheEpochLeavesTheTimeAbsent)
{
    // A negative reading cannot be stored as a time, yet the terminal seal itself still succeeds.
    ScriptedLedger scripted({}, [] { return std::int64_t { -1 }; });
    make_sealable(scripted, occ(0, 100));
    ASSERT_TRUE(scripted.ledger.seal_terminal(take, 1));
    EXPECT_FALSE(scripted.ledger.state().terminal_sealed_at_ms);
}

using Compose = OnScriptedLedger;

TEST_F(Compose, WordsCiteTheirOccurrenceSerial)
{
    auto const o = occ(1'000, 9'000);
    ledger.qualify(evidence_for(o), calibration());
    auto observation = apple(o);
    CommittedObservation committed;
    auto slot = WordSlot::of(observation, 2'000, 6'000, "dzień dobry");
    slot.confidence = WordConfidence { WordConfidenceSource::AppleSegmentConfidence, 910, 1 };
    committed.slots.push_back(slot);
    // The same slot object is reused, so each field that differs must be overwritten. Without the
    // reset below, the second slot would inherit the first one's confidence.
    slot.sample_start = 6'000;
    slot.sample_end = 8'000;
    slot.text = "państwu";
    slot.confidence.reset();
    committed.slots.push_back(slot);
    committed.recompose();
    ScriptedWordAdmission::commit(ledger, observation, committed);

    // The query range 0 to 10000 encloses the occurrence at 1000 to 9000. Two slots yield three
    // words because the first slot's text holds two.
    auto composition = ledger.compose(occ(0, 10'000));
    ASSERT_TRUE(composition);
    ASSERT_EQ(composition->words.size(), 3u);
    // std::tie yields references into composition->words, so composition must outlive these names.
    auto const& [dzien, dobry, panstwu] = std::tie(composition->words[0], composition->words[1], composition->words[2]);
    EXPECT_EQ(dzien.word, "dzień");
    EXPECT_EQ(dobry.word, "dobry");
    // A two-word slot on one source range: two coarse words, one serial, one pin.
    EXPECT_TRUE(dzien.coarse && dobry.coarse);
    EXPECT_EQ(dzien.cited_digests(), dobry.cited_digests());
    EXPECT_EQ(dzien.cited_digests(), std::vector { ledger.serial_of(o)->digest });
    // dobry keeps the slot's full range, 2000 to 6000, and its confidence; the range is not
    // divided between the two words.
    EXPECT_EQ(dobry.sample_start, 2'000u);
    EXPECT_EQ(dobry.sample_end, 6'000u);
    EXPECT_EQ(dobry.confidence, committed.slots[0].confidence);
    EXPECT_FALSE(panstwu.coarse);
    EXPECT_EQ((std::vector { dzien.word_index, dobry.word_index, panstwu.word_index }), (std::vector<std::uint64_t> { 0, 1, 2 }));

    EXPECT_TRUE(ledger.compose(occ(0, 8'999))->words.empty()); // the occurrence is not wholly inside
}

TEST_F(Compose, Refusals)
{
    auto const qualified = occ(0, 100);
    auto const unqualified = occ(200, 300);
    // Nothing committed in the range is an empty success, not a refusal.
    EXPECT_TRUE(ledger.compose(occ(0, 1'000))->words.empty());
    ledger.qualify(evidence_for(qualified), calibration());

    // Committed without slots: only a word deletion of its own excuses it.
    CommittedObservation empty;
    ScriptedWordAdmission::commit(ledger, apple(qualified), empty);
    EXPECT_EQ(ledger.compose(occ(0, 1'000)).error(), CompositionRefusal::BlankWord);
    // The same query that was just refused now succeeds, with the recorded deletion as the only
    // change.
    scripted.words->deletions.insert(qualified);
    EXPECT_TRUE(ledger.compose(occ(0, 1'000)));

    // The wide range now also takes in 200 to 300, which has text but no qualification, and that
    // one occurrence refuses the whole composition.
    ScriptedWordAdmission::commit_label(ledger, apple(unqualified), "słowo");
    EXPECT_EQ(ledger.compose(occ(0, 1'000)).error(), CompositionRefusal::NotQualified);
    // The narrower range leaves out the unqualified occurrence. The deletion recorded earlier is
    // still in place, yet it does not excuse a committed label made of spaces.
    ScriptedWordAdmission::commit_label(ledger, apple(qualified, 1), "  ");
    EXPECT_EQ(ledger.compose(occ(0, 100)).error(), CompositionRefusal::BlankWord);
}

} // namespace
} // namespace palavo::ledger
