/*
 * Checks what the ledger does with words after they are committed: keeping open the adjudications
 * they start, settling words whose audio was cut, stamping them with another provider's witness,
 * and finding decode windows for corrections and replay. The tests build ledger state by hand,
 * through commit_slots, add_record and the mutable state, then call one ledger method and compare
 * what changed. Admission is not run, so each case must supply the decode ranges, windows and
 * anchor records its method needs. Positions are samples in half-open ranges.
 */
#include "anchor_fixtures.h"

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

// The tests share one owner and one Whisper observation and give further observations other
// request or generation numbers, because the ledger files words and windows under the whole
// identity.
struct Settling : OnScriptedLedger {
    OccurrenceIdentity const owner = occ(0, 48000);
    ObservationIdentity const whisper { P::Whisper, 1, 0, owner };

    // Returns the ledger's own state by reference, so whatever a test writes is what the next
    // ledger call reads, with no admission checks in between.
    LedgerState& state() { return ScriptedWordAdmission::mutable_state(ledger); }
    std::vector<WordAdjudication>& components() { return state().word_adjudication.components; }
};

// Each commit is followed by remember_word_outputs with the observation that made it. The cases
// run on one ledger in sequence, so each starts from the slots and components the one before left.
TEST_F(Settling, RememberingOpensOneAdjudicationPerNewWordUpToTheCap)
{
    auto const ala = WordSlot::of(whisper, 1000, 7400, "ala");
    auto const ma = WordSlot::of(whisper, 7400, 13800, "ma");
    commit_slots(ledger, whisper, { ala, ma });
    ledger.remember_word_outputs(whisper);
    ASSERT_EQ(components().size(), 2u);
    EXPECT_EQ(components()[0].targets, std::vector<SlotTarget> { SlotTarget::from(ala) });
    EXPECT_EQ(components()[0].occurrence, owner);
    // Both words already have a component, so a repeated call for the same observation must add
    // nothing.
    ledger.remember_word_outputs(whisper);
    EXPECT_EQ(components().size(), 2u);

    // A slot operation merging both words carries their adjudication to the one output.
    WordAdjudication both;
    both.occurrence = owner;
    both.targets = { SlotTarget::from(ala), SlotTarget::from(ma) };
    WordHypothesis heard;
    heard.targets = both.targets;
    both.decodes = { heard };
    // Replaces the two single-word components with one that holds both targets, so the merge has a
    // shared adjudication to carry over.
    components() = { both };
    ObservationIdentity const lexicon { P::Lexicon, 2, 1, owner };
    auto const merged = WordSlot::of(lexicon, 1000, 13800, "alama");
    // The output spans both sources exactly: [1000, 7400) and [7400, 13800) give [1000, 13800).
    ASSERT_TRUE(ledger.commit_slot_operation({ lexicon, { ala, ma }, { merged }, { occ(1000, 13800) }, "rule", SlotOperationKind::Merge }));
    ledger.remember_word_outputs(lexicon);
    ASSERT_EQ(components().size(), 1u);
    EXPECT_EQ(components()[0].targets, std::vector<SlotTarget> { SlotTarget::from(merged) });
    EXPECT_EQ(components()[0].decodes[0].targets, both.targets); // counts differ: not rewritten

    // Words that left the committed text take their adjudications with them; a full ledger opens none.
    ObservationIdentity const later { P::Whisper, 3, 2, owner };
    auto const kot = WordSlot::of(later, 1000, 13800, "kot");
    ASSERT_TRUE(ledger.commit_slot_operation({ later, { merged }, { kot }, { occ(1000, 13800) }, "", SlotOperationKind::Correct }));
    WordAdjudication filler;
    // The filler lies outside owner's [0, 48000), so dropping owner's stale components cannot free
    // a place and hide the cap.
    filler.occurrence = occ(50000, 60000);
    components().assign(WordAdjudicationState::max_components, filler);
    ledger.remember_word_outputs(later);
    EXPECT_EQ(components().size(), WordAdjudicationState::max_components);
    // One free place is enough: the next call opens the component for "kot" and appends it at the
    // back.
    components().pop_back();
    ledger.remember_word_outputs(later);
    ASSERT_EQ(components().size(), WordAdjudicationState::max_components);
    EXPECT_EQ(components().back().targets, std::vector<SlotTarget> { SlotTarget::from(kot) });
}

// A word cut at [10, 90) waits; complete words of another decode settle it once they cover it.
TEST_F(Settling, DeferredWordSettlesWhenCoveredOrDeleted)
{
    ObservationIdentity const cut { P::Whisper, 7, 0, owner };
    DeferredAnchorWord deferred;
    deferred.hypothesis.observation = cut;
    deferred.occurrence = owner;
    // target_range is the audio that has to be covered, while slot_target names the cut word
    // itself; here both are [10, 90).
    deferred.target_range = occ(10, 90);
    deferred.slot_target = { cut, 10, 90 };

    struct Row {
        std::uint64_t split_end;
        std::uint64_t second_start;
        bool settled;
    };
    // In the first row [0, 50) and [60, 100) leave ten samples of [10, 90) uncovered, so the word
    // keeps waiting. In the second, [0, 60) and [60, 100) meet and cover it together, though
    // neither does alone.
    for (auto const& row : { Row { 50, 60, false }, Row { 60, 60, true } }) {
        ScriptedLedger fresh;
        auto& l = fresh.ledger;
        auto& s = ScriptedWordAdmission::mutable_state(l);
        ObservationIdentity const decode { P::Whisper, 8, 1, owner };
        auto const first = WordSlot::of(decode, 0, row.split_end, "raz");
        auto const second = WordSlot::of(decode, row.second_start, 100, "dwa");
        commit_slots(l, decode, { first, second });
        // The measured ranges, the decode window and the two anchor records are what make these
        // complete words of their decode; committed slots alone would not show that.
        s.word_decode_ranges[decode] = { { 0, row.split_end }, { row.second_start, 100 } };
        s.decode_windows[decode] = { 0, 100 };
        add_record(l, anchor_record(first, { occ(0, 100) }, 0, row.split_end));
        add_record(l, anchor_record(second, { occ(0, 100) }, row.second_start, 100));
        s.word_adjudication.deferred_anchor_words = { deferred };
        // The cut word is also owed as returned text. Settling has to clear both entries together,
        // or a word already covered would still be owed.
        s.returned_word_debt[owner] = { WordSlot::of(cut, 10, 90, "trzy") };
        l.settle_closed_edge_words(owner);
        EXPECT_EQ(s.word_adjudication.deferred_anchor_words.empty(), row.settled) << row.split_end;
        EXPECT_EQ(s.returned_word_debt.contains(owner), !row.settled) << row.split_end;
    }

    // A verdict deleting the word's range settles it with nothing covering it.
    state().word_adjudication.deferred_anchor_words = { deferred };
    // The deletion spans [0, 100) and so contains the cut word's [10, 90). No words are committed
    // in this ledger, so only the deletion can settle it.
    scripted.words->deleted_words = { WordDeletion { owner, occ(0, 100), {} } };
    ledger.settle_closed_edge_words(occ(0, 1)); // another occurrence: untouched
    EXPECT_EQ(state().word_adjudication.deferred_anchor_words.size(), 1u);
    ledger.settle_closed_edge_words(owner);
    EXPECT_TRUE(state().word_adjudication.deferred_anchor_words.empty());
}

// The stamps are written into the vector passed in. One label over [0, 100) can confirm both words
// inside it, and quotes, capitals and the final full stop do not count as differences.
TEST_F(Settling, WitnessStampsOnlyAcrossFamilies)
{
    ObservationIdentity const apple_label { P::Apple, 2, 0, owner };
    auto const witness = WordSlot::of(apple_label, 0, 100, "\"Ala ma\"");
    std::vector<WordSlot> stamped { WordSlot::of(whisper, 0, 50, "ala"), WordSlot::of(whisper, 50, 100, "ma.") };
    ledger.stamp_word_witness(whisper, { witness }, stamped);
    EXPECT_EQ(stamped[0].witness, SlotWitness { SlotWitness::Confirmed {} });
    EXPECT_EQ(stamped[1].witness, SlotWitness { SlotWitness::Confirmed {} });

    std::vector<WordSlot> other { WordSlot::of(whisper, 0, 50, "ola") };
    ledger.stamp_word_witness(whisper, { witness }, other);
    // Contested carries the stamped word's own text and range [0, 50), not the label's [0, 100).
    EXPECT_EQ(other[0].witness, (SlotWitness { SlotWitness::Contested { "ola", occ(0, 50) } }));

    // The texts differ here too, but both come from Whisper, so the witness stays at its default
    // instead of becoming contested.
    std::vector<WordSlot> same_family { WordSlot::of(whisper, 0, 50, "ola") };
    ledger.stamp_word_witness(whisper, { WordSlot::of(whisper, 0, 50, "ala") }, same_family);
    EXPECT_EQ(same_family[0].witness, SlotWitness {});
}

TEST_F(Settling, DictionaryWitnessesJoinWindowsHeardByEveryTarget)
{
    auto const a = WordSlot::of(whisper, 1000, 7400, "san");
    auto const b = WordSlot::of(whisper, 7400, 13800, "francisco");
    // Builds hypotheses that differ only in request, window and text, so nothing else can decide
    // which windows qualify.
    auto heard = [&](std::uint64_t request, SampleWindow window, std::string text) {
        WordHypothesis h;
        h.observation = { P::Whisper, request, 0, owner };
        h.decode = window;
        h.complete = h.acoustic_boundaries_complete = true;
        h.q = 700'000;
        h.original_text = text;
        h.pins = { SourceWord {} };
        return h;
    };
    WordAdjudication first;
    first.occurrence = owner;
    first.targets = { SlotTarget::from(a) };
    // "San" was heard over both windows but "Francisco" only over [0, 16000), so [0, 24000) drops
    // out. The texts for the shared window are joined in target order.
    first.decodes = { heard(2, { 0, 16000 }, "San"), heard(3, { 0, 24000 }, "San") };
    WordAdjudication second;
    second.occurrence = owner;
    second.targets = { SlotTarget::from(b) };
    second.decodes = { heard(2, { 0, 16000 }, "Francisco") };
    components() = { first, second };
    auto const targets = std::vector<SlotTarget> { SlotTarget::from(a), SlotTarget::from(b) };
    EXPECT_EQ(ledger.dictionary_witnesses(owner, targets), (std::map<SampleWindow, std::string> { { { 0, 16000 }, "San Francisco" } }));

    // One unresolved component withdraws the whole answer, even though the other target is still
    // settled.
    components()[1].unresolved = true;
    EXPECT_TRUE(ledger.dictionary_witnesses(owner, targets).empty());
    components()[1].unresolved = false;
    // Now one target has two readings, "San" and "Sam", for the same window, and a window with
    // conflicting texts gives no witness.
    components()[0].decodes[1].decode = SampleWindow { 0, 16000 };
    components()[0].decodes[1].original_text = "Sam";
    EXPECT_TRUE(ledger.dictionary_witnesses(owner, targets).empty());
    EXPECT_TRUE(ledger.dictionary_witnesses(owner, {}).empty());
}

TEST_F(Settling, CorrectionContextAndReplaySource)
{
    state().decode_windows[whisper] = { 0, 30000 };
    // The window leaves 10000 samples before the word and 15000 after it. The refusals below have
    // no audio before the word, an empty range, or an observation with no stored window.
    EXPECT_TRUE(ledger.whisper_has_correction_context(whisper, 10000, 15000));
    EXPECT_FALSE(ledger.whisper_has_correction_context(whisper, 0, 5000)); // at the window's edge
    EXPECT_FALSE(ledger.whisper_has_correction_context(whisper, 15000, 15000));
    EXPECT_FALSE(ledger.whisper_has_correction_context({ P::Apple, 1, 0, owner }, 10000, 15000));

    auto const ala = WordSlot::of(whisper, 1000, 7400, "ala");
    // With no anchor record for the word, the replay source is the window stored for its whole
    // observation.
    EXPECT_EQ(ledger.acoustic_replay_source(ala), SampleWindow(0, 30000));
    auto record = anchor_record(ala, { occ(0, 9000) }, 1000, 7400);
    // The record's pin carries its own decode window, and once the record exists that narrower
    // [500, 9000) replaces the observation's [0, 30000).
    record.pin.decode_start = 500;
    record.pin.decode_end = 9000;
    add_record(ledger, record);
    EXPECT_EQ(ledger.acoustic_replay_source(ala), SampleWindow(500, 9000));
    EXPECT_EQ(ledger.acoustic_replay_source(WordSlot::of({ P::Apple, 1, 0, owner }, 0, 1, "x")), std::nullopt);
}

} // namespace
} // namespace palavo::ledger
