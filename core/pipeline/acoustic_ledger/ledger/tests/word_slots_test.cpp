/*
 * Sends whole labels through admit_word_slots and checks the answer together with what stays
 * behind: committed slots, retained alternatives, slot operations, word choices and the decision
 * trail. A label is a list of pins under one observation, and a word that cannot take its place is
 * normally kept with a reason, so many cases assert the reason as well as the text. The sample
 * rate, qualification, speech evidence and earlier words must be in place before the admission
 * they are meant to affect. Earlier words come from a prior admission or, where a case needs an
 * exact starting state, from a direct commit. Tables of rows build a fresh ledger for each row so
 * that histories do not mix.
 */
#include "anchor_fixtures.h"
#include "word_slots_golden.h"

#include <algorithm>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// reach tells how far the audio has been measured. Below it, a stretch without an anchor counts as
// measured and without speech, which differs from not yet measured. The identity uses capture
// epoch 1, since anchors of another capture would not apply to these occurrences.
energy::SpeechAnchorEvidence anchor_evidence(std::vector<energy::SpeechAnchor> anchors, std::uint64_t reach)
{
    energy::SpeechAnchorEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(reach);
    evidence.identity = { take, 1 };
    evidence.anchors = std::move(anchors);
    return evidence;
}

// Searches everything held since the ledger was made, so it shows that a reason occurred but not
// how often or for which word. Use reasons() where order or count matters.
bool has_alternative(AcousticLedger const& ledger, std::string_view reason)
{
    auto const& held = ledger.slot_alternatives();
    return std::any_of(held.begin(), held.end(), [&](SlotAlternative const& a) { return a.reason == reason; });
}

// Counts over the ledger's whole history, so an expected number has to include the operations of
// earlier admissions in the same test.
std::size_t operations_with(AcousticLedger const& ledger, std::string_view rule)
{
    auto const& operations = ledger.slot_operations();
    return std::size_t(std::count_if(operations.begin(), operations.end(), [&](SlotOperationReceipt const& r) { return r.rule_id == rule; }));
}

// The receipt includes the occurrence, so comparing with it also fails when the right reason is
// given for the wrong occurrence.
MutationReceipt refused(OccurrenceIdentity const& occurrence, RefuseReasonCode code)
{
    return { MutationReceipt::Refuse { occurrence, code } };
}

// ledger is a reference into plain, so plain has to stay declared before it: members are
// initialised in declaration order.
struct WordSlots : ::testing::Test {
    PlainLedger plain;
    AcousticLedger& ledger = plain.ledger;
    OccurrenceIdentity const owner = occ(0, 48000);

    void SetUp() override
    {
        // Setup is done here and not in a constructor because a fatal assertion returns from its
        // function, which a constructor does not allow.
        ledger.set_sample_rate(rate);
        ASSERT_TRUE(ledger.qualify(evidence_for(owner), calibration()).is_qualified());
    }
    // A second label from the same producer needs another request or generation number; with the
    // defaults it would have the same identity and be refused as a batch duplicate.
    static ObservationIdentity of(P producer, OccurrenceIdentity const& occurrence, std::uint64_t request = 1, std::uint64_t generation = 0)
    {
        return { producer, request, generation, occurrence };
    }
};

// Late words never enter the sealed text. They collect in a separate visible text, and each
// receipt returns all of it so far, with the reason that fits the latest producer. This needs its
// own ledger, prepared for sealing, in place of the fixture's.
TEST_F(WordSlots, ALateWordOnASealedOccurrenceIsKeptVisibleAfterTheEarlierLateText)
{
    PlainLedger other;
    make_sealable(other, owner);
    ASSERT_TRUE(other.ledger.seal(owner).has_value());
    auto first = other.ledger.admit_word_slots(of(P::Whisper, owner, 2), { pin(100, 200, "ala") });
    EXPECT_EQ(first, (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala", NoAuthorityReason::LateWhisperWordSealedOwner } }));
    auto second = other.ledger.admit_word_slots(of(P::Whisper, owner, 3), { pin(300, 400, "ma"), pin(400, 500, "kota") });
    EXPECT_EQ(second,
        (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala ma kota", NoAuthorityReason::LateWhisperWordSealedOwner } }));
    // Whichever late reason came before, the text accumulates.
    auto cloud = other.ledger.admit_word_slots(of(P::CloudLive, owner, 4), { pin(500, 600, "!") });
    EXPECT_EQ(cloud,
        (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala ma kota !", NoAuthorityReason::LateCloudLiveWordSealedOwner } }));
    // The committed text is the one set up before sealing; three late labels have left it alone.
    EXPECT_EQ(other.ledger.text_of(owner), "dzień dobry");
}

TEST_F(WordSlots, NewWordsAreInsertedAndTheSameIdentityTwiceIsABatchDuplicate)
{
    auto const observation = of(P::Apple, owner);
    auto receipt = ledger.admit_word_slots(observation, { pin(16000, 24000, "ala"), pin(26000, 40000, "ma") });
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Insert { owner } }));
    EXPECT_EQ(texts(ledger.slots_of(owner)), (std::vector<std::string> { "ala", "ma" }));
    auto const before = ledger.slots_of(owner);
    // The text differs from the first label's, so the refusal rests on the repeated observation
    // identity and not on repeated content.
    EXPECT_EQ(ledger.admit_word_slots(observation, { pin(16000, 24000, "ola") }), refused(owner, RefuseReasonCode::BatchDuplicate));
    EXPECT_EQ(ledger.slots_of(owner), before);
}

TEST_F(WordSlots, EveryPinCutAtTheLiveEdgeIsDeferredAndTheLabelRejected)
{
    // The voiced stretch [16000, 32000) was still open when the decode ended with it.
    ledger.record_speech_anchor_evidence(anchor_evidence({ anchor(16000, 32000, true) }, 32000));
    // This occurrence ends at 32000, as do the decode and the open voiced stretch. It is not
    // owner, so it needs its own qualification.
    auto const cut = occ(0, 32000);
    ASSERT_TRUE(ledger.qualify(evidence_for(cut), calibration()).is_qualified());
    auto const observation = of(P::Whisper, cut);
    // The pin stops at 31000, short of the end, but it lies in a stretch that was still voiced
    // where the decode stopped, so the word may be incomplete.
    auto receipt = ledger.admit_word_slots(observation, { pin(16500, 31000, "kot", Range(0, 32000)) });
    EXPECT_EQ(receipt, refused(cut, RefuseReasonCode::SlotAdmissionRejected));
    auto const& deferred = ledger.state().word_adjudication.deferred_anchor_words;
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].occurrence, cut);
    // The deferred entry waits for the whole voiced stretch [16000, 32000), while slot_target
    // below keeps the pin's own [16500, 31000) to identify the word.
    EXPECT_EQ(deferred[0].target_range, occ(16000, 32000));
    EXPECT_EQ(deferred[0].slot_target, (SlotTarget { observation, 16500, 31000 }));
    ASSERT_FALSE(ledger.word_choices().empty());
    EXPECT_EQ(ledger.word_choices().back().reason, "live_edge_cut_pending");
    EXPECT_FALSE(ledger.word_choices().back().accepted);
    EXPECT_TRUE(has_alternative(ledger, "live_edge_cut_pending"));
    // The word is not in the text, so the occurrence must report that recovery is still pending;
    // otherwise nothing here would show that a word is owed.
    EXPECT_TRUE(ledger.text_recovery_pending(cut));
    EXPECT_EQ(ledger.slots_of(cut), std::vector<WordSlot> {});
}

TEST_F(WordSlots, AnExactWhisperRepeatChangesNothingAndIsSlotCommitted)
{
    ledger.record_speech_anchor_evidence(anchor_evidence({ anchor(16000, 25600), anchor(28800, 41600) }, 48000));
    std::vector<WordPin> const pins { pin(16000, 25600, "ala", Range(0, 48000)), pin(28800, 41600, "ma", Range(0, 48000)) };
    auto first = ledger.admit_word_slots(of(P::Whisper, owner, 1), pins);
    EXPECT_EQ(first, (MutationReceipt { MutationReceipt::Insert { owner } }));
    auto const committed = ledger.slots_of(owner);
    ASSERT_EQ(texts(committed), (std::vector<std::string> { "ala", "ma" }));

    // A new request and generation get this label past the batch duplicate check, so it is refused
    // for repeating the same words over the same ranges.
    auto const again = of(P::Whisper, owner, 2, 1);
    EXPECT_EQ(ledger.admit_word_slots(again, pins), refused(owner, RefuseReasonCode::ReplayedRangeIdentity));
    EXPECT_EQ(ledger.slots_of(owner), committed);
    // The refused repeat is still recorded as slotted, so its observation counts as dealt with
    // although no slot changed.
    EXPECT_TRUE(ledger.state().slotted_observations.contains(again));
    // The count runs over both admissions: two receipts for two words.
    EXPECT_EQ(operations_with(ledger, "speech_anchor_agreement/v2"), 2u);
}

// The dictation hears nothing, and that silence is evidence only for the range it listened to.
// "ala" at [1000, 8000) lies inside [0, 16000) and is marked absent, while "kota" starts at 30000
// and keeps its default witness. Both words stay committed.
TEST_F(WordSlots, ADictationWitnessMarksTheUnwitnessedWordsAbsent)
{
    auto const committed = of(P::Apple, owner);
    commit_slots(ledger, committed, { WordSlot::of(committed, 1000, 8000, "ala"), WordSlot::of(committed, 30000, 40000, "kota") });
    auto const dictation = of(P::AppleDictation, owner, 5);
    // The range bound here, not the observation's occurrence, limits the absence: owner reaches
    // 48000 but the provider's range ends at 16000.
    ledger.bind_word_provider(WordProviderBinding::describe({ 7, { take, 1, 0, 16000 } }, "apple_dictation", "apple_dictation",
        "final", "exact_sample_range"));
    // The empty pin list is the point of the case; the effect is read from the slots and
    // operations, not from the receipt.
    ledger.admit_word_slots(dictation, {});
    auto const slots = ledger.slots_of(owner);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].witness, (SlotWitness { SlotWitness::Absent { occ(0, 16000) } }));
    EXPECT_EQ(slots[1].witness, SlotWitness {}); // outside the dictation's range
    EXPECT_EQ(operations_with(ledger, "witness_absence_preserves_speech/v1"), 1u);
}

TEST_F(WordSlots, MeasuredAnchorsWithNoneUnderTheLabelKeepItVisibleWithoutARange)
{
    // The only anchor lies past owner's end at 48000, and measurement reaches 80000, so the pin's
    // [16000, 24000) is known to hold no measured speech.
    ledger.record_speech_anchor_evidence(anchor_evidence({ anchor(60000, 70000) }, 80000));
    auto const observation = of(P::Apple, owner);
    auto receipt = ledger.admit_word_slots(observation, { pin(16000, 24000, "ala") });
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::KeepVisibleUnanchored { owner, "ala", NoAuthorityReason::NoRange } }));
    EXPECT_TRUE(has_alternative(ledger, "no_measured_speech_under_declaration"));
    // Being kept visible is not a commit: the words live in the receipt and the alternatives, and
    // the occurrence still has no text.
    EXPECT_EQ(ledger.text_of(owner), std::nullopt);
}

TEST_F(WordSlots, APinPastItsDecodeWindowIsAnsweredAloneOnAFreshObservation)
{
    auto const observation = of(P::Apple, owner);
    // The first pin fills its window exactly, which is allowed. The second ends at 32001, one
    // sample past its window, and only that word is dropped while the rest of the label goes on.
    auto receipt = ledger.admit_word_slots(observation,
        { pin(16000, 24000, "ala", Range(16000, 24000)), pin(24000, 32001, "ma", Range(24000, 32000)) });
    EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Insert { owner } }));
    EXPECT_EQ(texts(ledger.slots_of(owner)), (std::vector<std::string> { "ala" }));
    EXPECT_TRUE(has_alternative(ledger, "contradictory_decode_bounds"));
    auto const& decisions = ledger.layer_trail();
    // Looked up by text because the refusal is not filed under the label's observation, which
    // already carries the Insert for "ala".
    auto const answer = std::find_if(decisions.begin(), decisions.end(), [](LayerDecisionReceipt const& d) {
        return d.candidate_label == "ma";
    });
    ASSERT_NE(answer, decisions.end());
    EXPECT_NE(answer->observation, observation);
    // The word's own observation has the pin's range as its occurrence, including the sample past
    // the window.
    EXPECT_EQ(answer->observation.occurrence, occ(24000, 32001));
    EXPECT_EQ(answer->verdict, refused(occ(24000, 32001), RefuseReasonCode::SlotAdmissionRejected));
}


// Returns the reasons in the order they were held and with repeats, so comparing the whole list
// also shows that nothing else was held.
std::vector<std::string> reasons(AcousticLedger const& ledger)
{
    std::vector<std::string> out;
    for (auto const& alternative : ledger.slot_alternatives())
        out.push_back(alternative.reason);
    return out;
}

// Refusals recorded for a word on an observation other than the label's.
std::size_t word_refusals(AcousticLedger const& ledger, ObservationIdentity const& label, std::string_view word)
{
    auto const& decisions = ledger.layer_trail();
    return std::size_t(std::count_if(decisions.begin(), decisions.end(), [&](LayerDecisionReceipt const& d) {
        // Excluding the label's own observation matters for labels of one word, where the text of
        // the label's decision equals the word and would be counted too.
        return d.observation != label && d.candidate_label == word && std::holds_alternative<MutationReceipt::Refuse>(d.verdict.value);
    }));
}

// Both rows give the same receipts and the same slots. What depends on the source of the speech
// evidence is the rule used, so only the operation count tells them apart.
TEST_F(WordSlots, ARepeatHeardInTheSameVoicedBurstIsReplayedOnlyUnderSileroBoundaries)
{
    struct Row {
        std::string source;
        std::size_t burst_operations;
    };
    for (auto const& row : { Row { "silero_boundaries", 1 }, Row { "capture_energy", 0 } }) {
        SCOPED_TRACE(row.source);
        PlainLedger fresh;
        auto& l = fresh.ledger;
        l.set_sample_rate(rate);
        ASSERT_TRUE(l.qualify(evidence_for(owner), calibration()).is_qualified());
        l.record_speech_anchor_evidence(anchor_evidence({ anchor(16000, 25600) }, 48000));
        // The measured burst [15000, 26000) contains the word's anchor [16000, 25600), so both
        // decodes heard the word within one stretch of speech.
        l.record_speech_evidence(measured_speech({ { 15000, 26000 } }, 48000, row.source));
        EXPECT_EQ(l.admit_word_slots(of(P::Whisper, owner, 1), { pin(16000, 25600, "tak", Range(0, 40000)) }),
            (MutationReceipt { MutationReceipt::Insert { owner } }));
        auto const committed = l.slots_of(owner);
        // A second decode over an overlapping but different window hears the same word.
        auto const again = of(P::Whisper, owner, 2, 1);
        // The windows [0, 40000) and [8000, 48000) share [8000, 40000), which holds the word. They
        // are not equal, so this is not an exact repeat of the first decode.
        EXPECT_EQ(l.admit_word_slots(again, { pin(16000, 25600, "tak", Range(8000, 48000)) }),
            refused(owner, RefuseReasonCode::ReplayedRangeIdentity));
        EXPECT_EQ(l.slots_of(owner), committed);
        EXPECT_EQ(operations_with(l, "overlapping_decode_same_voiced_burst/v1"), row.burst_operations);
    }
}

TEST_F(WordSlots, AWhisperCorrectionOfOneCloudLiveWordNeedsCorrectionContext)
{
    struct Row {
        Range window;
        bool held;
    };
    // A window tight around the word gives no context; a wide one does.
    for (auto const& row : { Row { { 16000, 24000 }, true }, Row { { 0, 48000 }, false } }) {
        SCOPED_TRACE(row.held);
        PlainLedger fresh;
        auto& l = fresh.ledger;
        l.set_sample_rate(rate);
        ASSERT_TRUE(l.qualify(evidence_for(owner), calibration()).is_qualified());
        auto const cloud = of(P::CloudLive, owner, 1);
        // Committed directly, so the slot is certain to be Cloud Live's, whatever admission would
        // have made of it.
        commit_slots(l, cloud, { WordSlot::of(cloud, 16000, 24000, "kot") });
        l.admit_word_slots(of(P::Whisper, owner, 2), { pin(16000, 24000, "kod", row.window) });
        auto const held = reasons(l);
        EXPECT_EQ(std::count(held.begin(), held.end(), "outside_publication_band"), row.held ? 1 : 0);
        // The wide row only shows that this reason no longer applies; whether "kod" then replaces
        // "kot" is left open here.
        if (row.held) {
            EXPECT_EQ(l.text_of(owner), "kot");
        }
    }
}

TEST_F(WordSlots, TwoWhisperWordsOverOneCloudLiveWordWithoutContextAreHeld)
{
    auto const cloud = of(P::CloudLive, owner, 1);
    commit_slots(ledger, cloud, { WordSlot::of(cloud, 16000, 32000, "samochód") });
    auto const whisper = of(P::Whisper, owner, 2);
    // Both pins share a window equal to the committed word's range, so "samo" has no audio before
    // it and "chód" none after it.
    ledger.admit_word_slots(whisper, { pin(16000, 24000, "samo", Range(16000, 32000)), pin(24000, 32000, "chód", Range(16000, 32000)) });
    // Each word targets the one Cloud Live word: the publication band holds both before any regrouping.
    EXPECT_EQ(reasons(ledger), (std::vector<std::string> { "outside_publication_band", "outside_publication_band" }));
    EXPECT_EQ(ledger.text_of(owner), "samochód");
    // Held words are kept as debt under the occurrence, in label order, so they can still be
    // returned later.
    auto const& held = ledger.state().returned_word_debt.at(owner);
    EXPECT_EQ(texts(held), (std::vector<std::string> { "samo", "chód" }));
    // A word that is owed back gets no refusal of its own in the trail.
    EXPECT_EQ(word_refusals(ledger, whisper, "samo"), 0u);
}

TEST_F(WordSlots, WordsThatMayNotTakeTheirTargetAreRefusedWithTheirReason)
{
    struct Row {
        char const* name;
        P committed_by;
        bool word_level;
        Range candidate;
        char const* reason;
    };
    // The first candidate has exactly the manual word's range and is still refused, so coverage
    // does not help against a protected source. The second covers [16000, 20000), half of the
    // coarse word's [16000, 24000), and taking that word would lose its other half.
    Row const rows[] {
        { "over a manual word", P::ManualHuman, true, { 16000, 24000 }, "protected_source" },
        { "half of a coarse word", P::Apple, false, { 16000, 20000 }, "word_partition_requires_coverage" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        PlainLedger fresh;
        auto& l = fresh.ledger;
        l.set_sample_rate(rate);
        ASSERT_TRUE(l.qualify(evidence_for(owner), calibration()).is_qualified());
        auto const by = of(row.committed_by, owner, 1);
        if (row.word_level) {
            commit_slots(l, by, { WordSlot::of(by, 16000, 24000, "kot") });
        } else {
            // The coarse row is committed by hand because it needs a slot that is not marked as
            // word level. recompose comes after the slots are set and before the observation is
            // moved into the ledger.
            CommittedObservation committed;
            committed.slots = { WordSlot::of(by, 16000, 24000, "kot") };
            committed.producer = by.producer;
            committed.recompose();
            ScriptedWordAdmission::commit(l, by, std::move(committed));
        }
        auto const dictation = of(P::AppleDictation, owner, 2);
        l.admit_word_slots(dictation, { pin(row.candidate.first, row.candidate.second, "kod") });
        // Comparing the full list shows that the row's reason is the only one given.
        EXPECT_EQ(reasons(l), std::vector<std::string> { row.reason });
        EXPECT_EQ(l.text_of(owner), "kot");
    }
}

TEST_F(WordSlots, ALateAppleWordOverACompleteWhisperWordIsRefusedAndItsChoiceRecorded)
{
    auto const whisper = of(P::Whisper, owner, 1);
    commit_slots(ledger, whisper, { WordSlot::of(whisper, 16000, 24000, "ala") });
    // Without this measured range the Whisper word would not count as complete, and the case would
    // not test what a late overlap does to a complete word.
    ScriptedWordAdmission::mutable_state(ledger).word_decode_ranges[whisper] = { { 16000, 24000 } };
    // The pin shares [22000, 24000) with the committed word and runs 2000 samples past it, so it
    // neither matches that word nor stands clear of it.
    ledger.admit_word_slots(of(P::Apple, owner, 2), { pin(22000, 26000, "ma") });
    EXPECT_EQ(reasons(ledger), std::vector<std::string> { "late_apple_overlap_requires_partition" });
    ASSERT_FALSE(ledger.word_choices().empty());
    // The same reason appears in the held alternatives and in the recorded choice, so both
    // histories explain the refusal.
    EXPECT_EQ(ledger.word_choices().back().reason, "late_apple_overlap_requires_partition");
    EXPECT_EQ(ledger.text_of(owner), "ala");
}

TEST_F(WordSlots, ANewWordRepeatingTheLastWordBeforeTheBoundaryIsHeld)
{
    // The occurrences meet at 16000, and the one anchor [12000, 20000) runs across that boundary,
    // so a single spoken word can be reported on both sides.
    auto const previous = occ(0, 16000);
    ASSERT_TRUE(ledger.qualify(evidence_for(previous), calibration()).is_qualified());
    auto const next = occ(16000, 48000);
    ASSERT_TRUE(ledger.qualify(evidence_for(next), calibration()).is_qualified());
    ledger.record_speech_anchor_evidence(anchor_evidence({ anchor(12000, 20000) }, 48000));
    auto const before = of(P::Apple, previous, 1);
    auto const tak = WordSlot::of(before, 12000, 16000, "tak");
    commit_slots(ledger, before, { tak });
    // Ties the committed word to measured audio up to the boundary, which the comparison with the
    // next occurrence's first word needs.
    add_record(ledger, anchor_record(tak, { occ(12000, 16000) }, 12000, 16000));

    // The pin [14000, 18000) also crosses 16000 and overlaps the earlier word by 2000 samples;
    // "Tak" matches "tak" despite the capital.
    ledger.admit_word_slots(of(P::Apple, next, 2), { pin(14000, 18000, "Tak") });
    EXPECT_EQ(reasons(ledger), std::vector<std::string> { "duplicate_pcm_edge_token" });
    // Nothing has been committed to the next occurrence, so a missing text and an empty one are
    // both accepted.
    EXPECT_EQ(ledger.text_of(next).value_or(""), "");
}

} // namespace
} // namespace palavo::ledger


namespace palavo::ledger {
namespace {

// One admission must open and close its trace exactly once, since an unmatched start or end would
// make the trail unreadable for whoever pairs them up.
TEST(WordSlotsTrail, TheSlotTraceOpensOnTheStagedEvidenceAndClosesOnTheAnswer)
{
    PlainLedger plain;
    auto& ledger = plain.ledger;
    ledger.set_sample_rate(rate);
    auto const owner = occ(0, 48000);
    ledger.qualify(evidence_for(owner), calibration());
    // The provider has to be bound before the admission, because the staged evidence takes its
    // backend name from this binding.
    ledger.bind_word_provider(WordProviderBinding::describe({ 7, { take, 1, 0, 48000 } }, "sidecar", "whisper", "final",
        "exact_sample_range"));
    ObservationIdentity const whisper { ObservationProducer::Whisper, 7, 0, owner };
    WordPin word(16000, 24000, "kot");
    word.decode_start = 0;
    word.decode_end = 48000;
    ledger.admit_word_slots(whisper, { word });
    EXPECT_EQ(plain.trail->count("slot_start"), 1);
    EXPECT_EQ(plain.trail->count("slot_end"), 1);
    EXPECT_EQ(plain.trail->slot_trace_inputs, std::vector<std::string> { "words" });

    // The trace opened once the decode's words were staged from the bound provider.
    auto const* staged = ledger.word_evidence_input(whisper);
    ASSERT_NE(staged, nullptr);
    // The backend name joins the binding's first two names with a colon.
    EXPECT_EQ(staged->backend, "sidecar:whisper");
    EXPECT_EQ(staged->words.size(), 1u);
}

// The whole Outcome is compared at once, so a changed receipt, reason, policy or order fails the
// test even when the final text is the same.
TEST(WordSlotsGolden, ApplePinsAWhisperDecodeAndACloudLiveLabelGiveTheFixedOutcome)
{
    // The identity events are off in this program; the events test runs the same take with them on.
    EXPECT_EQ(golden::run_take(), golden::expected());
}

TEST_F(WordSlots, ALongDecodeLeavesTheComponentsItAdjudicatedLastInTheOrderItTookThem)
{
    // Thirty Apple words on their own anchors, then a Whisper decode of the first twenty (long enough for the
    // component index) hearing every other one differently: the first nineteen are adjudicated in order (the
    // twentieth, ending at the window's edge, leaves its component where it is), so the untouched words'
    // components come first and the nineteen follow in the order they were taken.
    constexpr std::uint64_t word = 1600;
    // The stretch runs from 48000 to 96000 and starts where owner ends, so the two occurrences
    // share no audio.
    OccurrenceIdentity const stretch = occ(48000, 48000 + 30 * word);
    ASSERT_TRUE(ledger.qualify(evidence_for(stretch), calibration()).is_qualified());
    std::vector<energy::SpeechAnchor> anchors;
    std::vector<WordPin> apple;
    std::vector<WordPin> whisper;
    // Twenty words of 1600 samples make the window [48000, 80000).
    SampleWindow const window { stretch.sample_start, stretch.sample_start + 20 * word };
    for (std::uint64_t k = 0; k < 30; ++k) {
        // Each word is 1200 samples long with 200 free on either side, so neighbouring anchors lie
        // 400 samples apart. The twentieth ends at 79800, only 200 samples before the window's
        // end.
        auto const start = stretch.sample_start + k * word + 200;
        anchors.push_back(anchor(start, start + 1200));
        apple.push_back(pin(start, start + 1200, "w" + std::to_string(k)));
        // Even words change from "w" to "v" and odd ones keep their text, so ten of the twenty
        // differ from Apple's.
        if (k < 20)
            whisper.push_back(pin(start, start + 1200, (k % 2 == 0 ? "v" : "w") + std::to_string(k), window));
    }
    ledger.record_speech_anchor_evidence(anchor_evidence(anchors, stretch.sample_end));
    ledger.admit_word_slots(of(P::Apple, stretch, 10), apple);
    // Confirms the starting state, one component per Apple word, before the Whisper decode can
    // reorder them.
    ASSERT_EQ(ledger.word_components().size(), 30u);

    ledger.admit_word_slots(of(P::Whisper, stretch, 11), whisper);
    std::vector<std::uint64_t> order;
    for (auto const& component : ledger.word_components()) {
        // A fatal check, because front() on an empty target list would be undefined.
        ASSERT_EQ(component.targets.size(), 1u);
        // Integer division turns the start back into the word's index by dropping the 200 sample
        // offset: for the twentieth word, 30600 / 1600 gives 19.
        order.push_back((component.targets.front().sample_start - stretch.sample_start) / word);
    }
    std::vector<std::uint64_t> expected;
    // Indices 19 to 29 are the eleven components left in place; with the nineteen moved behind
    // them they make up the thirty.
    for (std::uint64_t k = 19; k < 30; ++k)
        expected.push_back(k);
    for (std::uint64_t k = 0; k < 19; ++k)
        expected.push_back(k);
    EXPECT_EQ(order, expected);
}

} // namespace
} // namespace palavo::ledger
