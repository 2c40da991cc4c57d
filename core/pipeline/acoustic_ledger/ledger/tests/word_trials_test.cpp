/*
 * Checks how the ledger opens, refuses and closes trials for contested words. The fixture commits
 * three adjoining Whisper words, and the tests then write adjudications straight into the ledger's
 * mutable state instead of producing them through admission. select_word_trial picks an eligible
 * adjudication and marks it as on trial, and close_word_trial records the outcome and clears that
 * mark. For a trial decode, evidence is staged first, the trial is staged on it, and
 * word_trial_input_refusal then judges the pins. The later tests cover the queries that read the
 * same adjudications, such as source scope and unresolved groups.
 */
#include "anchor_fixtures.h"

#include <palavo/acoustic_ledger/word_comparison.h>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

// Sets both completeness flags, so the result counts as a complete decode. A test that needs an
// incomplete word builds its WordHypothesis by hand, as SelectionTests does for its live word.
WordHypothesis decode_hypothesis(ObservationIdentity const& observation, SampleWindow window, std::uint32_t q, std::string text)
{
    WordHypothesis h;
    h.observation = observation;
    h.decode = window;
    h.complete = true;
    h.acoustic_boundaries_complete = true;
    h.q = q;
    // This copy has to come before the move into surface, which leaves text in an unspecified
    // state.
    h.original_text = text;
    h.surface = std::move(text);
    return h;
}

// Three committed Whisper words of one occurrence, each under its own adjudication.
struct Trials : OnScriptedLedger {
    OccurrenceIdentity const owner = occ(0, 48000);
    ObservationIdentity const whisper { P::Whisper, 1, 0, owner };
    // The three words touch without a gap: each starts on the sample where the one before ends.
    // Tests on windows and pins rely on those shared edges at 7400 and 13800.
    WordSlot const ala = WordSlot::of(whisper, 1000, 7400, "ala");
    WordSlot const ma = WordSlot::of(whisper, 7400, 13800, "ma");
    WordSlot const kota = WordSlot::of(whisper, 13800, 20000, "kota");

    LedgerState& state() { return ScriptedWordAdmission::mutable_state(ledger); }
    // Returns the ledger's own list, so a change made here is seen by the next ledger call. Tests
    // index it afresh each time, because a push_back can move the elements.
    std::vector<WordAdjudication>& components() { return state().word_adjudication.components; }

    // Contested by two complete decodes of different windows, with the given key.
    WordAdjudication contested(std::vector<WordSlot> const& slots, std::uint32_t q = 600'000)
    {
        WordAdjudication c;
        c.occurrence = owner;
        for (auto const& slot : slots)
            c.targets.push_back(SlotTarget::from(slot));
        // Together with two decodes that disagree ("x" and "y"), this makes the adjudication
        // eligible. Its attempt flags and decode_windows keep their defaults, and tests that need
        // them set them by hand.
        c.unresolved = true;
        ObservationIdentity const d1 { P::Whisper, 2, 0, owner };
        ObservationIdentity const d2 { P::Whisper, 3, 0, owner };
        c.decodes = { decode_hypothesis(d1, { 0, 16000 }, q, "x"), decode_hypothesis(d2, { 0, 24000 }, q, "y") };
        return c;
    }

    // Targets have to match committed slots to be selected, so the words are committed before each
    // test adds adjudications over them.
    void SetUp() override { commit_slots(ledger, whisper, { ala, ma, kota }); }
};

TEST_F(Trials, OpeningAndClosingOnce)
{
    components().push_back(contested({ ala }));
    // The arguments are the requested range, the decode window, the horizon and whether the trial
    // decodes afresh. The maximum horizon lies past every occurrence's end, so it never holds a
    // trial back.
    auto trial = ledger.select_word_trial(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->id, 1u);
    EXPECT_EQ(trial->owner, owner);
    EXPECT_EQ(trial->targets, std::vector<SlotTarget> { SlotTarget::from(ala) });
    EXPECT_EQ(trial->source_ranges, std::vector<OccurrenceIdentity> { occ(1000, 7400) });
    EXPECT_EQ(trial->q, 600'000u);
    EXPECT_EQ(components()[0].open_trial, trial);
    // The attempt is marked on opening, not on closing.
    EXPECT_TRUE(components()[0].trial_attempted);
    EXPECT_EQ(scripted.trail->count("word_trial_opened"), 1);

    // On trial, and then tried in this mode: no second trial either way.
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false));
    ledger.close_word_trial(*trial, "unresolved");
    // The first close wins: this second one neither adds a trail entry nor replaces the reason
    // "unresolved" with "resolved".
    ledger.close_word_trial(*trial, "resolved");
    EXPECT_EQ(scripted.trail->count("word_trial_closed"), 1);
    ASSERT_EQ(scripted.trail->closed_trials.size(), 1u);
    EXPECT_EQ(scripted.trail->closed_trials[0].reason, "unresolved");
    EXPECT_EQ(components()[0].trial_receipt, (WordTrialReceipt { *trial, "unresolved" }));
    EXPECT_FALSE(components()[0].open_trial);
    EXPECT_TRUE(components()[0].trial_attempted); // still unresolved after the trial
    // A closed trial leaves only its digest under its id, and the open list is emptied.
    EXPECT_EQ(ledger.state().word_trials.closed_word_trials.at(1), trial_digest(*trial));
    EXPECT_TRUE(ledger.state().word_trials.open_word_trials.empty());
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false));

    // A fresh decode is another mode; after it neither mode is offered.
    auto fresh = ledger.select_word_trial(std::nullopt, TrialDecodeWindow { 1600, 0, 48000 }, 48000, true);
    // The earlier attempt does not block this one, because plain and fresh trials are tracked by
    // separate flags, trial_attempted and fresh_decode_attempted.
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->id, 2u);
    EXPECT_TRUE(fresh->fresh_decode);
    ledger.close_word_trial(*fresh, "unresolved");
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, TrialDecodeWindow { 1600, 0, 48000 }, 48000, true));

    // Settled while on trial: offered again later.
    components()[0].trial_attempted = false;
    components()[0].fresh_decode_attempted = false;
    auto again = ledger.select_word_trial(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false);
    ASSERT_TRUE(again);
    // The adjudication settles between opening and closing. Closing then clears trial_attempted,
    // whereas the first close above left it set because the word was still unresolved. A conflict
    // that comes back later can therefore be tried again.
    components()[0].unresolved = false;
    ledger.close_word_trial(*again, "resolved");
    EXPECT_FALSE(components()[0].trial_attempted);
}

TEST_F(Trials, SelectionTests)
{
    auto const any = std::numeric_limits<std::uint64_t>::max();
    {
        // Equal keys: the later adjudication gets the trial.
        components() = { contested({ ala }), contested({ kota }) };
        // Both adjudications carry the default key of 600'000, so position alone decides and kota,
        // the last one, wins.
        auto trial = ledger.select_word_trial(std::nullopt, std::nullopt, any, false);
        ASSERT_TRUE(trial);
        EXPECT_EQ(trial->targets, std::vector<SlotTarget> { SlotTarget::from(kota) });
    }
    {
        // A higher key wins wherever it is.
        components() = { contested({ ala }, 900'000), contested({ kota }) };
        // ala comes first and would lose a tie, so its win here is due to 900'000 beating 600'000.
        // Assigning a new list also dropped the adjudication left on trial by the block above.
        auto trial = ledger.select_word_trial(std::nullopt, std::nullopt, any, false);
        ASSERT_TRUE(trial);
        EXPECT_EQ(trial->targets, std::vector<SlotTarget> { SlotTarget::from(ala) });
    }
    // Each row starts from one adjudication that would be selected and breaks it in one way, so a
    // refusal can be traced to that change.
    struct Row {
        char const* name;
        std::function<void(std::vector<WordAdjudication>&)> change;
    };
    Row const rows[] = {
        { "resolved", [](auto& c) { c[0].unresolved = false; } },
        { "one plain decode", [](auto& c) { c[0].decodes.pop_back(); } },
        { "open trial elsewhere", [this](auto& c) {
             auto other = contested({ ma });
             // An empty trial is enough, since what counts is that open_trial holds a value.
             other.open_trial = WordTrial {};
             c.push_back(other);
             // Widening the first adjudication to ma makes it share a word with the one already on
             // trial.
             c[0].targets = { SlotTarget::from(ala), SlotTarget::from(ma) };
         } },
        { "targets no longer committed", [this](auto& c) { c[0].targets = { SlotTarget::from(WordSlot::of(whisper, 1, 2, "x")) }; } },
    };
    for (auto const& row : rows) {
        components() = { contested({ ala }) };
        row.change(components());
        EXPECT_FALSE(ledger.select_word_trial(std::nullopt, std::nullopt, any, false)) << row.name;
    }

    // One complete decode is enough against an incomplete live word with an original text.
    components() = { contested({ ala }) };
    // With one decode left this is the "one plain decode" row, which is refused. The live word
    // added below is what tips it to eligible.
    components()[0].decodes.pop_back();
    WordHypothesis live;
    live.observation = { P::Apple, 9, 0, owner };
    live.original_text = "ola";
    components()[0].live = { live };
    EXPECT_TRUE(ledger.select_word_trial(std::nullopt, std::nullopt, any, false));

    // Before the horizon reaches the occurrence's end, or once sealed: none.
    components() = { contested({ ala }) };
    // The occurrence ends at 48000, so this horizon is one sample short. The refusal opens
    // nothing, which leaves the adjudication untried for the seal check that follows.
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, std::nullopt, 47999, false));
    // The presence of an entry for the owner is what seals it; the receipt itself can be empty.
    state().seals[owner] = LedgerSealReceipt {};
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, std::nullopt, any, false));
}

TEST_F(Trials, AWindowThatWouldCutAnotherAdjudicationOpensNone)
{
    // A coarse committed word's source range reaches under "ma", which belongs to a two-word adjudication.
    components() = { contested({ ala }), contested({ ma, kota }) };
    // Being resolved keeps this adjudication from being selected itself, but its targets still
    // limit the window of the other one.
    components()[1].unresolved = false;
    // The slot of ala ends at 7400, but this operation gives it the source range 1000 to 9000,
    // which takes in the first 1600 samples of ma.
    state().slot_operations.push_back({ whisper, {}, { ala }, { occ(1000, 9000) }, "", SlotOperationKind::Correct });
    // The index maps an owner to positions in slot_operations, so it is filled right after the
    // push, when the new entry is the last one.
    state().slot_operation_index[owner].push_back(state().slot_operations.size() - 1);
    EXPECT_FALSE(ledger.word_trial_sources(0, false));
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false));
    // The same window over both words of the other adjudication is clean.
    components()[1].targets = { SlotTarget::from(ma) };
    // The first argument is the adjudication's position in the list. With ma as its only target,
    // the second adjudication now falls wholly among the sources, so nothing is split and ma
    // simply joins ala.
    auto sources = ledger.word_trial_sources(0, false);
    ASSERT_TRUE(sources);
    EXPECT_EQ(*sources, (std::vector<WordSlot> { ala, ma }));
}

TEST_F(Trials, RequestAndWindowTests)
{
    auto const any = std::numeric_limits<std::uint64_t>::max();
    components() = { contested({ ma }) };
    // The adjudication already holds the decode of this range.
    components()[0].decode_windows = { { 0, 16000 } };
    EXPECT_FALSE(ledger.select_word_trial(occ(0, 16000), std::nullopt, any, false));
    // The word ends at the request's end: its end is not proven.
    EXPECT_FALSE(ledger.select_word_trial(occ(0, 13800), std::nullopt, any, false));
    // Padded span inside the request.
    EXPECT_FALSE(ledger.select_word_trial(occ(6000, 20000), TrialDecodeWindow { 1600, 0, 48000 }, any, false));
    // The padded span of ma is 7400 - 1600 = 5800 to 13800 + 1600 = 15400. It fits a request
    // starting at 5000 but not the one above starting at 6000.
    auto trial = ledger.select_word_trial(occ(5000, 20000), TrialDecodeWindow { 1600, 0, 48000 }, any, false);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->targets, std::vector<SlotTarget> { SlotTarget::from(ma) });

    // A window that does not hold the words, or whose padded span was already decoded.
    components() = { contested({ ma }) };
    // This window starts at 8000, after ma has begun at 7400.
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, TrialDecodeWindow { 0, 8000, 48000 }, any, true));
    components()[0].decode_windows = { { 5800, 15400 } };
    EXPECT_FALSE(ledger.select_word_trial(std::nullopt, TrialDecodeWindow { 1600, 0, 48000 }, any, true));
    // Padding of 1000 gives 6400 to 14800, which differs from the recorded 5800 to 15400, so it
    // counts as a new decode.
    EXPECT_TRUE(ledger.select_word_trial(std::nullopt, TrialDecodeWindow { 1000, 0, 48000 }, any, true));
}

TEST_F(Trials, InputRefusal)
{
    components() = { contested({ ma }) };
    auto trial = ledger.select_word_trial(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false);
    ASSERT_TRUE(trial);
    ObservationIdentity const decode { P::Whisper, 5, 1, owner };
    // Stages the same pins it then asks about, evidence before trial, so every call starts over
    // for this one decode.
    auto refusal = [&](std::vector<WordPin> const& pins) {
        ledger.stage_word_evidence(decode, pins);
        EXPECT_TRUE(ledger.stage_word_trial(decode, *trial).has_value());
        return ledger.word_trial_input_refusal(decode, pins);
    };
    // The pin lies inside ma (7400 to 13800) without matching its edges, and that is enough to
    // cover the target.
    EXPECT_EQ(refusal({ WordPin(7500, 13000, "ma") }), std::nullopt);
    EXPECT_EQ(refusal({}), "trial_target_mismatch");
    EXPECT_EQ(refusal({ WordPin(1500, 7000, "ala") }), "trial_target_mismatch");

    // Without a trial staged there is nothing to refuse.
    ledger.stage_word_evidence(decode, {});
    // The same empty pins were a mismatch above while a trial was staged. Staging evidence again
    // therefore drops the trial staged earlier for this decode.
    EXPECT_EQ(ledger.word_trial_input_refusal(decode, {}), std::nullopt);

    // A pin inside a coarse non-target word is a mismatch; one that only touches it is not.
    ObservationIdentity const apple_label { P::Apple, 6, 0, owner };
    auto coarse = WordSlot::of(apple_label, 20000, 30000, "i psa");
    auto& committed = state().committed.at(owner);
    committed.slots.push_back(coarse);
    // The slots were changed by hand, so the committed observation has to be recomposed before the
    // ledger reads it.
    committed.recompose();
    EXPECT_EQ(refusal({ WordPin(7500, 13000, "ma"), WordPin(21000, 25000, "psa") }), "trial_target_mismatch");
    // Matching a committed non-target word exactly is refused too: the trial covers ma alone.
    EXPECT_EQ(refusal({ WordPin(7500, 13000, "ma"), WordPin(13800, 20000, "kota") }), "trial_target_mismatch");
    EXPECT_EQ(refusal({ WordPin(7500, 13000, "ma"), WordPin(19000, 20000, "ta") }), "trial_target_mismatch");
    // Ranges are half-open, so a pin starting at 30000 lies outside the coarse word that ends
    // there.
    EXPECT_EQ(refusal({ WordPin(7500, 13000, "ma"), WordPin(30000, 31000, "x") }), std::nullopt);

    // Stale: another occurrence, a target that left, the trial no longer open, a sealed owner.
    ObservationIdentity const elsewhere { P::Whisper, 5, 1, occ(0, 47000) };
    // Staged by hand because the refusal helper is tied to the other decode. The pins do cover ma,
    // which leaves the different occurrence as the cause.
    ledger.stage_word_evidence(elsewhere, { WordPin(7500, 13000, "ma") });
    ASSERT_TRUE(ledger.stage_word_trial(elsewhere, *trial).has_value());
    EXPECT_EQ(ledger.word_trial_input_refusal(elsewhere, { WordPin(7500, 13000, "ma") }), "stale_target");
    components()[0].open_trial.reset();
    EXPECT_EQ(refusal({ WordPin(7500, 13000, "ma") }), "stale_target");
    // The trial is put back so that the next refusal comes from the seal alone.
    components()[0].open_trial = *trial;
    state().seals[owner] = LedgerSealReceipt {};
    EXPECT_EQ(refusal({ WordPin(7500, 13000, "ma") }), "stale_target");
}

TEST_F(Trials, SourceScopeAndProvisionalRevision)
{
    ObservationIdentity const decode { P::Whisper, 5, 1, owner };
    // The window holds ala and ma exactly, from 1000 to 13800. One sample less at the end, or an
    // empty window, makes the scope incomplete.
    state().decode_windows[decode] = { 1000, 13800 };
    EXPECT_TRUE(ledger.asr_source_scope_complete(decode, { ala, ma }));
    state().decode_windows[decode] = { 1000, 13799 };
    EXPECT_FALSE(ledger.asr_source_scope_complete(decode, { ala, ma }));
    state().decode_windows[decode] = { 13800, 13800 };
    EXPECT_FALSE(ledger.asr_source_scope_complete(decode, { ala, ma }));
    // A manual observation needs no decode window: none is recorded for it here.
    EXPECT_TRUE(ledger.asr_source_scope_complete({ P::ManualHuman, 5, 1, owner }, { ala }));

    // The staged evidence gives the window when none was recorded.
    ObservationIdentity const staged { P::Whisper, 6, 1, owner };
    WordPin pin(1000, 7400, "ala");
    // The pin covers only ala, but its decode window of 0 to 16000 also holds ma, and the window
    // is what is compared.
    pin.decode_start = 0;
    pin.decode_end = 16000;
    ledger.stage_word_evidence(staged, { pin });
    EXPECT_TRUE(ledger.asr_source_scope_complete(staged, { ala, ma }));

    // An Apple revision of its own staged words is provisional until a decode speaks for them.
    ObservationIdentity const apple_label { P::Apple, 7, 1, owner };
    auto const apple_ala = WordSlot::of(apple_label, 1000, 7400, "ala");
    ledger.stage_word_evidence(apple_label, { WordPin(1000, 7400, "ala") });
    EXPECT_TRUE(ledger.provisional_apple_revision(apple_label, { apple_ala }));
    EXPECT_TRUE(ledger.asr_source_scope_complete(apple_label, { apple_ala }));
    // ma is a Whisper slot that this Apple observation never staged, so the revision is no longer
    // purely its own words.
    EXPECT_FALSE(ledger.provisional_apple_revision(apple_label, { apple_ala, ma }));
    WordAdjudication heard;
    heard.occurrence = owner;
    heard.targets = { SlotTarget::from(apple_ala) };
    heard.decodes = { decode_hypothesis(decode, { 0, 16000 }, 600'000, "ala") };
    // The decode agrees with Apple's text, yet the revision stops being provisional: a decode on
    // the same target is enough.
    components().push_back(heard);
    EXPECT_FALSE(ledger.provisional_apple_revision(apple_label, { apple_ala }));
}

TEST_F(Trials, UnresolvedGroupsAndConflicts)
{
    components() = { contested({ ala }), contested({ ma, kota }) };
    // ala is unresolved as well but is not listed, because a group needs more than one target.
    EXPECT_EQ(ledger.unresolved_word_target_groups(owner),
        (std::vector<std::vector<SlotTarget>> { { SlotTarget::from(ma), SlotTarget::from(kota) } }));
    EXPECT_EQ(ledger.owners_with_unattempted_conflicts(), std::set<OccurrenceIdentity> { owner });
    EXPECT_FALSE(ledger.word_labels_settled(owner));
    // An occurrence without adjudications counts as settled.
    EXPECT_TRUE(ledger.word_labels_settled(occ(0, 1)));
    components()[1].unresolved = false;
    // ala stays unresolved, but an attempted conflict no longer puts its owner in the set.
    components()[0].trial_attempted = true;
    EXPECT_TRUE(ledger.unresolved_word_target_groups(owner).empty());
    EXPECT_TRUE(ledger.owners_with_unattempted_conflicts().empty());
    // An open trial makes the group count as unresolved again although its flag is false.
    components()[1].open_trial = WordTrial {};
    EXPECT_EQ(ledger.unresolved_word_target_groups(owner).size(), 1u);
}

} // namespace
} // namespace palavo::ledger
