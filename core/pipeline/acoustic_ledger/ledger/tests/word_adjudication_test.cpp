/*
 * Checks how the ledger chooses between the current words of a range and a candidate's words for
 * the same samples, and what it keeps while the choice stays open. The tests write into the
 * ledger's state directly and then call adjudicate_word_sources, which returns 2 when it does not
 * take the case up, 0 when the current words stay and 1 when the candidate is accepted. After 0 or
 * 1 the last choice receipt gives the reason. Later tests build hypotheses and components without
 * a verdict, and the last one seals them: finality is read first, then the components are closed.
 */
#include "ledger_fixtures.h"

#include <palavo/acoustic_ledger/word_comparison.h>

namespace palavo::ledger {
namespace {

using enum ObservationProducer;

// Shared by the observations made through the fixture. Occurrences from 5'000'000 on lie outside
// it, so components placed there belong to something else.
OccurrenceIdentity const owner = occ(0, 3'200'000);

struct Adjudication : OnScriptedLedger {
    // A reference into the live ledger: what a test writes here is what the next ledger call sees,
    // without passing through admission.
    LedgerState& state = ScriptedWordAdmission::mutable_state(ledger);

    ObservationIdentity observation(ObservationProducer producer, std::uint64_t request, std::uint64_t generation = 0)
    {
        return { producer, request, generation, owner };
    }
    // A Whisper word decoded whole in `window`: word by word, with its decoded range recorded.
    WordSlot whisper_word(ObservationIdentity const& o, std::uint64_t start, std::uint64_t end, std::string text, SampleWindow window)
    {
        state.slotted_observations.insert(o);
        state.decode_windows[o] = window;
        state.word_decode_ranges[o].emplace_back(start, end);
        return WordSlot::of(o, start, end, std::move(text));
    }
    // Needs at least one slot, since the producer is taken from the first. It replaces whatever
    // was committed for the owner, and recompose runs once slots and producer are in place.
    void commit(std::vector<WordSlot> slots)
    {
        CommittedObservation committed;
        committed.slots = std::move(slots);
        committed.producer = committed.slots.front().producer;
        committed.recompose();
        state.committed[owner] = std::move(committed);
    }
    // Valid only after a choice has been recorded, as back() on an empty list is undefined.
    WordChoiceReceipt const& last_choice() const { return ledger.word_choices().back(); }
};

// Three pairings return 2: a cloud word as current, a lexicon candidate, and a coarse Apple word
// as current. They must leave neither a receipt nor a component, which the two checks at the end
// cover for all three calls together.
TEST_F(Adjudication, ProducersJudgedElsewhereAreNotAdjudicated)
{
    auto const cloud = observation(CloudLive, 1);
    auto const current = WordSlot::of(cloud, 0, 8000, "dom");
    // Marks the cloud word as slotted, unlike the Apple word further down, which is left out of
    // this set and so counts as coarse.
    state.slotted_observations.insert(cloud);
    EXPECT_EQ(ledger.adjudicate_word_sources(observation(Apple, 2), { current }, { WordSlot::of(observation(Apple, 2), 0, 8000, "dym") }), 2);
    auto const whisper = whisper_word(observation(Whisper, 3), 0, 8000, "dom", { 0, 48000 });
    EXPECT_EQ(ledger.adjudicate_word_sources(observation(Lexicon, 4), { whisper }, { WordSlot::of(observation(Lexicon, 4), 0, 8000, "Dom") }), 2);
    // All-coarse current words of the same polarity, no dictation match.
    auto const coarse = WordSlot::of(observation(Apple, 5), 0, 8000, "dom");
    EXPECT_EQ(ledger.adjudicate_word_sources(observation(Whisper, 6), { coarse }, { WordSlot::of(observation(Whisper, 6), 0, 8000, "dym") }), 2);
    EXPECT_TRUE(ledger.word_choices().empty());
    EXPECT_TRUE(ledger.word_components().empty());
}

TEST_F(Adjudication, NegationNeedsLexicalEvidence)
{
    auto const current = whisper_word(observation(Whisper, 1), 16000, 24000, "działa", { 0, 48000 });
    commit({ current });
    auto const candidate = observation(Apple, 2);
    // The Apple candidate does not go through whisper_word, so its decode window is set by hand.
    state.decode_windows[candidate] = { 0, 48000 };
    // The candidate splits the same samples in two, [16000, 19000) and [19000, 24000), and the
    // added "nie" reverses the meaning. Timing and window cannot settle that, so the current word
    // stays and the component is left unresolved.
    auto verdict = ledger.adjudicate_word_sources(candidate, { current },
        { WordSlot::of(candidate, 16000, 19000, "nie"), WordSlot::of(candidate, 19000, 24000, "działa") });
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(last_choice().reason, "negation_requires_lexical_evidence");
    EXPECT_FALSE(last_choice().accepted);
    EXPECT_EQ(last_choice().selected_label, "działa");
    ASSERT_EQ(ledger.word_components().size(), 1u);
    EXPECT_TRUE(ledger.word_components()[0].unresolved);
}

TEST_F(Adjudication, StaleAppleGenerationMovesTheComponentLast)
{
    auto const current = whisper_word(observation(Whisper, 1), 16000, 24000, "dom", { 0, 48000 });
    commit({ current });
    auto const candidate = observation(Apple, 2, 3);
    WordAdjudication stale;
    stale.occurrence = owner;
    // The component targets the current word and already holds "dym" from this very observation,
    // generation 3. Hearing it again from the same generation brings nothing new.
    stale.targets = { SlotTarget::from(current) };
    WordHypothesis seen;
    seen.observation = candidate;
    seen.original_text = "dym";
    stale.live = { seen };
    WordAdjudication other;
    other.occurrence = occ(5'000'000, 6'000'000);
    // The stale component starts in front. After the call it must be at the back, with the count
    // still two, so it was moved and not added a second time.
    state.word_adjudication.components = { stale, other };

    EXPECT_EQ(ledger.adjudicate_word_sources(candidate, { current }, { WordSlot::of(candidate, 16000, 24000, "dym") }), 0);
    EXPECT_EQ(last_choice().reason, "stale_apple_generation");
    ASSERT_EQ(ledger.word_components().size(), 2u);
    EXPECT_EQ(ledger.word_components().back().targets, stale.targets);
}

TEST_F(Adjudication, CapacityRefusesANewComponent)
{
    auto const current = whisper_word(observation(Whisper, 1), 16000, 24000, "dom", { 0, 48000 });
    commit({ current });
    WordAdjudication elsewhere;
    elsewhere.occurrence = occ(5'000'000, 6'000'000);
    // Fills the list to its limit with components for another occurrence, so the new dispute finds
    // none to join. The refusal must leave the count as it is.
    state.word_adjudication.components.assign(WordAdjudicationState::max_components, elsewhere);
    auto const candidate = observation(Whisper, 2);
    EXPECT_EQ(ledger.adjudicate_word_sources(candidate, { current }, { whisper_word(candidate, 16000, 24000, "dym", { 8000, 40000 }) }), 0);
    EXPECT_EQ(last_choice().reason, "evidence_capacity");
    EXPECT_EQ(ledger.word_components().size(), WordAdjudicationState::max_components);
}

TEST_F(Adjudication, WeakContextDecodeStaysOutsideThePublicationBand)
{
    auto const current = whisper_word(observation(Whisper, 1), 499'999, 600'000, "dom", { 400'000, 700'000 });
    commit({ current });
    auto const candidate = observation(Whisper, 2);
    // The word has 499'999 samples before it in the window and 2'400'000 after it, and the
    // expected q is the smaller margin. The current word's smaller margin is only 99'999, yet the
    // candidate is still refused: a better margin alone does not win.
    auto const word = whisper_word(candidate, 499'999, 600'000, "dym", { 0, 3'000'000 });
    EXPECT_EQ(ledger.hypothesis(candidate, { current }, { word }).q, 499'999u);
    EXPECT_EQ(ledger.adjudicate_word_sources(candidate, { current }, { word }), 0);
    EXPECT_EQ(last_choice().reason, "outside_publication_band");
}

TEST_F(Adjudication, RespellingTowardTheWindowFence)
{
    // 'sklep' sits 800 samples from the end of its window (weak), 'sklepy' centred in another.
    auto const current = whisper_word(observation(Whisper, 1), 40000, 48000, "sklep", { 0, 48800 });
    commit({ current });
    auto const heard = observation(Apple, 7);
    // A third observation, from Apple, also heard "sklepy" against the current word, so the
    // candidate's spelling does not stand alone.
    state.slot_alternatives.push_back({ heard, "sklepy", { current }, "protected_source" });
    auto const candidate = observation(Whisper, 2);
    // The margins are 20000 samples on both sides, against 800 at the end of the current word's
    // window, and the receipt names the window position as the reason.
    auto const word = whisper_word(candidate, 40000, 48000, "sklepy", { 20000, 68000 });
    EXPECT_EQ(ledger.adjudicate_word_sources(candidate, { current }, { word }), 1);
    EXPECT_EQ(last_choice().reason, "window_position");
    EXPECT_TRUE(last_choice().lexical_resolved);
    EXPECT_EQ(last_choice().selected_label, "sklepy");
    EXPECT_FALSE(ledger.word_components().back().unresolved);
}

// A current cloud word would normally give 2 without a receipt. With a staged trial whose target,
// samples 9 to 10 of the candidate itself, is not the current word, the result is 0 with a
// receipt, so the trial check runs before the producer check.
TEST_F(Adjudication, TrialTargetMismatchComesFirst)
{
    auto const current = WordSlot::of(observation(CloudLive, 1), 0, 8000, "dom");
    auto const candidate = observation(Whisper, 2);
    WordEvidenceInput input;
    input.observation = candidate;
    input.trial = WordTrial { 1, owner, { SlotTarget { candidate, 9, 10 } }, {}, 0, false };
    state.word_trials.staged_word_evidence = input;
    EXPECT_EQ(ledger.adjudicate_word_sources(candidate, { current }, { WordSlot::of(candidate, 0, 8000, "dym") }), 0);
    ASSERT_EQ(ledger.word_choices().size(), 1u);
    EXPECT_EQ(last_choice().reason, "trial_target_mismatch");
    EXPECT_FALSE(last_choice().lexical_resolved);
}

TEST_F(Adjudication, SameLabelWithTheSameRangesIsAccepted)
{
    auto const current = whisper_word(observation(Whisper, 1), 16000, 24000, "dom", { 0, 48000 });
    commit({ current });
    auto const candidate = observation(Whisper, 2);
    // "Dom," and "dom" count as the same label, so case and the comma do not matter. The ranges
    // are equal and only the windows differ.
    EXPECT_EQ(ledger.adjudicate_word_sources(candidate, { current }, { whisper_word(candidate, 16000, 24000, "Dom,", { 8000, 40000 }) }), 1);
    EXPECT_EQ(last_choice().reason, "same_label_evidence");
}

// ---- Hypotheses and components ----

TEST_F(Adjudication, HypothesisCompletenessFollowsTimingAndWindow)
{
    auto const o = observation(AppleDictation, 1);
    auto word = WordSlot::of(o, 16000, 24000, "dom");
    WordEvidenceInput input;
    input.observation = o;
    SourceWord staged;
    staged.sample_start = 16000;
    staged.sample_end = 24000;
    staged.surface = "dom";
    staged.original_text = "dom";
    staged.decode = SampleWindow { 0, 48000 };
    input.words = { staged };
    input.timing = "exact_sample_range";
    // The state gets a copy, so the later steps change the staged evidence through the state and
    // not through input.
    state.word_trials.staged_word_evidence = input;
    auto h = ledger.hypothesis(o, { word }, { word });
    EXPECT_TRUE(h.complete);
    EXPECT_TRUE(h.acoustic_boundaries_complete);
    EXPECT_EQ(h.timing, "exact_sample_range");

    // Only the timing label changes here; range, text and window stay as they were, so the label
    // alone makes the hypothesis incomplete.
    state.word_trials.staged_word_evidence->timing = "synthetic";
    EXPECT_FALSE(ledger.hypothesis(o, { word }, { word }).complete);

    // A non-Whisper window starting exactly at the first pin: complete, not bounded.
    state.word_trials.staged_word_evidence->timing = "capture_word_pins";
    state.word_trials.staged_word_evidence->words[0].decode = SampleWindow { 16000, 48000 };
    h = ledger.hypothesis(o, { word }, { word });
    EXPECT_TRUE(h.complete);
    EXPECT_FALSE(h.acoustic_boundaries_complete);
}

TEST_F(Adjudication, TwoObservationsGiveNoOriginalText)
{
    auto const a = whisper_word(observation(Whisper, 1), 16000, 24000, "dzień", { 0, 48000 });
    auto const b = whisper_word(observation(Whisper, 2), 24000, 32000, "dobry", { 0, 48000 });
    auto const single = ledger.component_for_sources(owner, { a });
    EXPECT_TRUE(single.hypothesis.complete);
    EXPECT_TRUE(single.hypothesis.acoustic_boundaries_complete); // decoded word ranges, no fence test
    // Both words are decoded whole in equal windows, but they come from different requests. No
    // single observation said the pair, so there is no original text and neither completeness flag
    // holds.
    auto const component = ledger.component_for_sources(owner, { a, b });
    EXPECT_EQ(component.hypothesis.original_text, std::nullopt);
    EXPECT_FALSE(component.hypothesis.complete);
    EXPECT_FALSE(component.hypothesis.acoustic_boundaries_complete);
}

TEST_F(Adjudication, ProjectionNeedsOnePinPerTarget)
{
    auto const o = observation(Whisper, 1);
    std::vector<WordSlot> three { whisper_word(o, 0, 10, "a", { 0, 100 }), whisper_word(o, 10, 20, "b", { 0, 100 }),
        whisper_word(o, 20, 30, "c", { 0, 100 }) };
    auto h = ledger.hypothesis(o, three, three);
    // Index 1 picks the second target together with its pin, so the text narrows from three words
    // to "b".
    auto const narrowed = ledger.project_word_hypothesis(h, three, 1);
    EXPECT_EQ(narrowed.surface, "b");
    EXPECT_EQ(narrowed.targets, std::vector { SlotTarget::from(three[1]) });
    // Two pins now face three targets. Pin 1 still exists, but pins and targets can no longer be
    // paired by position, so the projection comes back empty with q at 0.
    h.pins.pop_back();
    auto const mismatched = ledger.project_word_hypothesis(h, three, 1);
    EXPECT_TRUE(mismatched.pins.empty());
    EXPECT_EQ(mismatched.surface, "");
    EXPECT_EQ(mismatched.q, 0u);
    // Out of range: an empty hypothesis, never an abort.
    auto const beyond = ledger.project_word_hypothesis(h, three, 3);
    EXPECT_TRUE(beyond.targets.empty());
    EXPECT_TRUE(beyond.pins.empty());
}

TEST_F(Adjudication, AbsorbedSupportOfOneAppleAnswerMerges)
{
    auto const w = observation(Whisper, 1);
    auto const a = whisper_word(w, 16000, 24000, "dzień", { 0, 48000 });
    auto const b = whisper_word(w, 24000, 32000, "dobry", { 0, 48000 });
    auto const heard = observation(Apple, 2);
    // Builds one part of an Apple answer standing on a given Whisper word. Both parts share the
    // observation, which is what lets them be joined later.
    auto apple_word = [&](WordSlot const& target, std::string text, bool complete) {
        WordHypothesis h;
        h.observation = heard;
        SourceWord pin;
        pin.sample_start = target.sample_start;
        pin.sample_end = target.sample_end;
        pin.surface = text;
        pin.original_text = text;
        h.pins = { pin };
        h.targets = { SlotTarget::from(target) };
        h.original_text = text;
        h.surface = text;
        h.decode = SampleWindow { 0, 48000 };
        h.complete = complete;
        return h;
    };
    WordAdjudication first;
    first.occurrence = owner;
    first.targets = { SlotTarget::from(a) };
    first.live = { apple_word(a, "dzień", true) };
    WordAdjudication second = first;
    second.targets = { SlotTarget::from(b) };
    second.live = { apple_word(b, "dobre", false) };
    second.unresolved = true;
    state.word_adjudication.components = { first, second };

    // The two parts become one live hypothesis with the texts joined by a space and the pins and
    // targets of both. One incomplete part makes the whole incomplete, and one unresolved
    // component makes the merged one unresolved.
    auto const merged = ledger.component_for_sources(owner, { a, b });
    EXPECT_TRUE(merged.unresolved);
    ASSERT_EQ(merged.live.size(), 1u);
    EXPECT_EQ(merged.live[0].surface, "dzień dobre");
    EXPECT_EQ(merged.live[0].pins.size(), 2u);
    EXPECT_EQ(merged.live[0].targets.size(), 2u);
    EXPECT_FALSE(merged.live[0].complete);

    // A component that already has the slots' targets is returned unchanged.
    state.word_adjudication.components = { merged };
    EXPECT_EQ(ledger.group_word_trial_component(0, { a, b }), 0u);
    EXPECT_EQ(ledger.word_components().front(), merged);
}

TEST_F(Adjudication, SealingReportsComponentsThenDeferredWords)
{
    auto const a = whisper_word(observation(Whisper, 1), 16000, 24000, "dzień", { 0, 48000 });
    auto const b = whisper_word(observation(Whisper, 1), 24000, 32000, "dobry", { 0, 48000 });
    state.word_adjudication.components = { ledger.component_for_sources(owner, { a }), ledger.component_for_sources(owner, { b }) };
    DeferredAnchorWord deferred;
    deferred.occurrence = owner;
    // The deferred word follows the two components in time, [32000, 40000) after [24000, 32000),
    // and has no component of its own.
    deferred.slot_target = SlotTarget { observation(Whisper, 1), 32000, 40000 };
    state.word_adjudication.deferred_anchor_words = { deferred };
    // Puts a receipt in place, so the final check that choices are empty has something to clear.
    ledger.record_word_choice(observation(Whisper, 1), { a }, { a }, "live_edge_cut_pending", false);

    // The qualified name calls PlainWordAdmission's own version, even if the scripted object
    // overrides it.
    auto const finality = scripted.words->PlainWordAdmission::word_finality(ledger, owner);
    ASSERT_TRUE(finality);
    ASSERT_EQ(finality->size(), 3u);
    EXPECT_FALSE((*finality)[0].unresolved);
    // Index 2 is the deferred word, after the two components. It is reported unresolved and
    // carries just its own slot target.
    EXPECT_TRUE((*finality)[2].unresolved);
    EXPECT_EQ((*finality)[2].targets, std::vector { deferred.slot_target });
    // Closing comes after the finality has been read, because it drops the owner's components and
    // its receipts too.
    ledger.close_word_components(owner);
    EXPECT_TRUE(ledger.word_components().empty());
    EXPECT_TRUE(ledger.word_choices().empty());
}

} // namespace
} // namespace palavo::ledger
