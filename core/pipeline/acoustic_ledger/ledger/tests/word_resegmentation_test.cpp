// Groups of committed words that a new label cuts differently, driven end to
// end through the word-slot pipeline with the ledger's own word admission:
// when a wider decode regroups them, and which reason holds a group back.
#include "anchor_fixtures.h"

#include <algorithm>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using Range = std::pair<std::uint64_t, std::uint64_t>;

OccurrenceIdentity const resegmentation_owner = occ(0, 48000);

ObservationIdentity of(P producer, std::uint64_t request, std::uint64_t generation = 0)
{
    return { producer, request, generation, resegmentation_owner };
}

// A qualified occurrence on a ledger with the plain word admission (no doubles).
struct Take {
    AcousticLedger ledger;

    Take()
    {
        ledger.set_sample_rate(rate);
        EXPECT_TRUE(ledger.qualify(evidence_for(resegmentation_owner), calibration()).is_qualified());
    }
    LedgerState& state() { return ScriptedWordAdmission::mutable_state(ledger); }

    // The words as an earlier admission committed them, each observation slot-committed.
    void commit(std::vector<WordSlot> slots)
    {
        CommittedObservation committed;
        committed.slots = slots;
        committed.producer = slots.back().producer;
        committed.generation = slots.back().observation.generation;
        committed.recompose();
        ScriptedWordAdmission::commit(ledger, slots.back().observation, std::move(committed));
        for (auto const& slot : slots)
            state().slotted_observations.insert(slot.observation);
    }

    std::vector<SlotOperationReceipt> operations_with(std::string_view rule) const
    {
        std::vector<SlotOperationReceipt> out;
        for (auto const& operation : ledger.slot_operations()) {
            if (operation.rule_id == rule)
                out.push_back(operation);
        }
        return out;
    }
    bool chose(std::string_view reason, bool accepted) const
    {
        auto const& choices = ledger.word_choices();
        return std::any_of(choices.begin(), choices.end(),
            [&](WordChoiceReceipt const& c) { return c.reason == reason && c.accepted == accepted; });
    }
    bool holds(SlotAlternative const& alternative) const
    {
        auto const& held = ledger.slot_alternatives();
        return std::find(held.begin(), held.end(), alternative) != held.end();
    }
    // Word-slot refusals: the word refused on an observation minted for it, not the label's.
    std::size_t refusals_of(ObservationIdentity const& label, std::string_view word) const
    {
        auto const& decisions = ledger.layer_trail();
        return std::size_t(std::count_if(decisions.begin(), decisions.end(), [&](LayerDecisionReceipt const& d) {
            return d.observation != label && d.candidate_label == word
                && d.verdict == MutationReceipt { MutationReceipt::Refuse { d.observation.occurrence, RefuseReasonCode::SlotAdmissionRejected } };
        }));
    }
    std::vector<std::string> rejected_pins() const
    {
        auto const& debt = ledger.state().returned_word_debt;
        auto it = debt.find(resegmentation_owner);
        return it == debt.end() ? std::vector<std::string> {} : texts(it->second);
    }
};

TEST(WordResegmentation, AWiderWhisperDecodeMergesTwoOlderWhisperWordsOnlyWhenItHearsWider)
{
    // Two single Whisper words of an older decode; a later decode hears them as one word with the same letters.
    auto const older = of(P::Whisper, 1, 0);
    auto const samo = WordSlot::of(older, 16000, 24000, "samo");
    auto const chod = WordSlot::of(older, 24000, 32000, "chód");
    auto const newer = of(P::Whisper, 2, 1);
    std::vector<WordPin> const pins { pin(16000, 32000, "samochód", Range { 0, 48000 }) }; // margin 16000 around the pair

    struct Row {
        char const* name;
        Range older_window;
        bool merged;
    };
    Row const rows[] {
        { "the older window is narrower", { 14000, 34000 }, true },
        { "the same margin is not wider", { 0, 48000 }, false },
        { "the older window does not hold the pair", { 20000, 48000 }, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Take take;
        take.commit({ samo, chod });
        take.state().decode_windows[older] = row.older_window;
        take.state().word_decode_ranges[older] = { { 16000, 24000 }, { 24000, 32000 } };

        auto const receipt = take.ledger.admit_word_slots(newer, pins);
        auto const merges = take.operations_with("acoustic_resegmentation/decode-window/v1");
        if (row.merged) {
            EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Correct { resegmentation_owner, P::Whisper, P::Whisper } }));
            EXPECT_EQ(take.ledger.text_of(resegmentation_owner), "samochód");
            auto const now = take.ledger.slots_of(resegmentation_owner);
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(now[0].observation, newer);
            EXPECT_EQ(Range(now[0].sample_start, now[0].sample_end), Range(16000, 32000));
            EXPECT_TRUE(take.chose("retokenized_by_wider_decode", true));
            ASSERT_EQ(merges.size(), 1u);
            EXPECT_EQ(merges[0].kind, SlotOperationKind::Merge);
            EXPECT_EQ(merges[0].observation, newer);
            EXPECT_EQ(merges[0].sources, (std::vector<WordSlot> { samo, chod }));
            EXPECT_EQ(texts(merges[0].outputs), std::vector<std::string> { "samochód" });
            EXPECT_EQ(merges[0].source_ranges, (std::vector<OccurrenceIdentity> { occ(16000, 24000), occ(24000, 32000), occ(16000, 32000) }));
            // The replaced words stay as an alternative of their own decode.
            EXPECT_TRUE(take.holds({ older, "samo chód", { samo, chod }, "resegmentation_source_label" }));
        } else {
            EXPECT_EQ(take.ledger.text_of(resegmentation_owner), "samo chód");
            EXPECT_TRUE(merges.empty());
            EXPECT_FALSE(take.chose("retokenized_by_wider_decode", true));
            EXPECT_TRUE(take.holds({ newer, "samochód", { samo, chod }, "resegmentation_unaccounted_speech" }));
            EXPECT_EQ(take.refusals_of(newer, "samochód"), 1u);
        }
    }
}

TEST(WordResegmentation, AHeldGroupKeepsItsNewWordsOutUnderTheOutcomeReason)
{
    // A Whisper decode hears the committed "kot" as two words; in the first rows "kot" is contested
    // together with the manual word before it, so the group holds both old words.
    auto const manual = of(P::ManualHuman, 1);
    auto const apple = of(P::Apple, 2);
    auto const ala = WordSlot::of(manual, 8000, 16000, "ala");
    auto const kot = WordSlot::of(apple, 16000, 32000, "kot");
    auto const whisper = of(P::Whisper, 3);
    std::vector<WordPin> const pins { pin(16000, 24000, "ko", Range { 0, 48000 }), pin(24000, 32000, "ta", Range { 0, 48000 }) };

    struct Row {
        char const* name;
        bool manual_in_group;
        bool trial_over_kot_alone;
        char const* reason;
        bool retained; // the refused words are kept as rejected pins owed back to the text
    };
    Row const rows[] {
        { "a manual word in the group and no verdict", true, false, "protected_source", true },
        { "a manual word in the group and a disagreement", true, true, "lexical_disagreement", false },
        { "an Apple word heard as two other words", false, false, "lexical_disagreement", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Take take;
        std::vector<WordSlot> old { kot };
        if (row.manual_in_group) {
            old = { ala, kot };
            WordAdjudication contested;
            contested.occurrence = resegmentation_owner;
            contested.targets = SlotTarget::from_slots(old);
            contested.unresolved = true;
            take.state().word_adjudication.components.push_back(contested);
        }
        take.commit(old);
        if (row.trial_over_kot_alone) {
            // A word trial opened for "kot" alone cannot speak for the group: its adjudication keeps the old words.
            WordTrial trial { 1, resegmentation_owner, { SlotTarget::from(kot) }, { occ(16000, 32000) }, 0, false };
            WordAdjudication single;
            single.occurrence = resegmentation_owner;
            single.targets = trial.targets;
            single.open_trial = trial;
            take.state().word_adjudication.components.push_back(single);
            take.ledger.stage_word_evidence(whisper, pins);
            ASSERT_TRUE(take.ledger.stage_word_trial(whisper, trial).has_value());
        }
        auto const text_before = take.ledger.text_of(resegmentation_owner);

        auto const receipt = take.ledger.admit_word_slots(whisper, pins);
        EXPECT_EQ(receipt, (MutationReceipt { MutationReceipt::Refuse { resegmentation_owner, RefuseReasonCode::SlotAdmissionRejected } }));
        EXPECT_EQ(take.ledger.text_of(resegmentation_owner), text_before);
        // One alternative for the whole group, with the new words composed.
        EXPECT_TRUE(take.holds({ whisper, "ko ta", old, row.reason }));
        EXPECT_EQ(take.refusals_of(whisper, "ko"), 1u);
        EXPECT_EQ(take.refusals_of(whisper, "ta"), 1u);
        EXPECT_EQ(take.rejected_pins(), (row.retained ? std::vector<std::string> { "ko", "ta" } : std::vector<std::string> {}));
        EXPECT_TRUE(take.operations_with("acoustic_resegmentation/pin-coverage/v1").empty());
    }
}

TEST(WordResegmentation, NewWordsOverAManualWordAreRefusedOneByOneBeforeAnyRegrouping)
{
    // Two new words over one manual word never form a group: each overlaps the manual word and is
    // refused on its own with the manual word as its alternative.
    Take take;
    auto const manual = of(P::ManualHuman, 1);
    auto const kot = WordSlot::of(manual, 16000, 32000, "kot");
    take.commit({ kot });
    auto const whisper = of(P::Whisper, 2);
    take.ledger.admit_word_slots(whisper, { pin(16000, 24000, "ko", Range { 0, 48000 }), pin(24000, 32000, "ta", Range { 0, 48000 }) });
    EXPECT_EQ(take.ledger.text_of(resegmentation_owner), "kot");
    EXPECT_TRUE(take.holds({ whisper, "ko", { kot }, "protected_source" }));
    EXPECT_TRUE(take.holds({ whisper, "ta", { kot }, "protected_source" }));
    EXPECT_FALSE(take.holds({ whisper, "ko ta", { kot }, "protected_source" }));
}

} // namespace
} // namespace palavo::ledger
