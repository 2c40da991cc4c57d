/*
 * Checks how an AcousticLedger rewrites word slots: which targets an observation may operate on,
 * what a committed operation changes, and how a rewritten word is traced back to its sources. Most
 * tests commit four adjacent words over one occurrence and then pass a receipt of sources, outputs
 * and source ranges to commit_slot_operation. Resolving targets only reads the ledger, while
 * committing looks for the sources again before it changes anything. The provenance queries read
 * the operations recorded earlier in the same test, so the commits have to come first. The last
 * test stands apart and judges how dense a label is.
 */
#include "ledger_fixtures.h"

#include <palavo/acoustic_ledger/label_text.h>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using enum SlotOperationRefusal;

auto const whole = occ(16000, 32000);

// Takes the generation before the request, while ObservationIdentity lists the request first:
// observer(P::Whisper, 0, 99) is request 99 of generation 0. The default request 7 differs from
// the 99, 3 and 4 of the slot owners, so an operating observation of equal generation is still a
// different observation.
ObservationIdentity observer(P producer, std::uint64_t generation, std::uint64_t request = 7)
{
    return { producer, request, generation, whole };
}

// Four word slots of 4,000 samples over `whole`, slot i owned by `owners[i]`,
// committed by a Whisper observation that is then answered.
std::vector<WordSlot> commit_four(AcousticLedger& ledger, std::array<ObservationIdentity, 4> const& owners)
{
    static char const* const words[] = { "ala", "ma", "kota", "psa" };
    CommittedObservation committed;
    for (std::size_t i = 0; i < 4; ++i)
        committed.slots.push_back(WordSlot::of(owners[i], whole.sample_start + 4000 * i, whole.sample_start + 4000 * (i + 1), words[i]));
    committed.producer = P::Whisper;
    // Has to follow the pushes: the label is not set by hand, and the tests expect it to read "ala
    // ma kota psa" from the slots.
    committed.recompose();
    ScriptedWordAdmission::commit(ledger, observer(P::Whisper, 0, 99), committed);
    return committed.slots;
}

// Returns void because a gtest ASSERT may stand only in a function without a return value.
void seal_whole(ScriptedLedger& scripted)
{
    make_sealable(scripted, whole);
    ASSERT_TRUE(scripted.ledger.seal(whole).has_value());
}

// Where a row breaks several rules, the expected refusal is that of the earliest one. The rows pin
// down these pairs: a refused producer goes before an empty list and a seal, an answered
// observation before a seal, a seal before a gap in the run, and a missing target before a repeat.
TEST(SlotTargets, ResolutionTableAppliesItsRulesInOrder)
{
    auto const whisper = observer(P::Whisper, 0, 99);
    auto const lexicon1 = observer(P::Lexicon, 1, 3);
    auto const manual1 = observer(P::ManualHuman, 1, 4);
    struct Row {
        char const* name;
        bool sealed;
        std::array<ObservationIdentity, 4> owners;
        ObservationIdentity operating;
        std::vector<std::size_t> targets; // 9: a target naming no slot
        // Last argument of resolve_slot_targets. When set, the operating observation must outrank
        // the owners of its targets. When not, rank is not compared, as the last row shows, yet a
        // manual slot stays protected from Lexicon.
        bool authority;
        std::optional<SlotOperationRefusal> refusal;
    };
    std::array<ObservationIdentity, 4> const plain { whisper, whisper, whisper, whisper };
    // Owned by Lexicon generation 1: generation 2 may replace it, 1 and 0 may not. Whisper is
    // refused even at generation 9, because the producer weighs more than the generation.
    std::array<ObservationIdentity, 4> const lexical { lexicon1, lexicon1, lexicon1, lexicon1 };
    std::array<ObservationIdentity, 4> const guarded { whisper, manual1, whisper, whisper };
    // Targets must rise by one slot at a time: { 1, 2, 3 } resolves, while { 1, 3 } skips a slot,
    // { 1, 1 } repeats one and { 2, 1 } runs backwards.
    Row const rows[] = {
        { "formatter before empty and sealed", true, plain, observer(P::Formatter, 5), {}, true, NotPermitted },
        { "answered before sealed", true, plain, whisper, { 1 }, false, NothingToOperate },
        { "empty target list", false, plain, observer(P::Lexicon, 1), {}, false, NothingToOperate },
        { "sealed before not contiguous", true, plain, observer(P::Lexicon, 1), { 1, 3 }, false, OccurrenceSealed },
        { "manual human passes a seal", true, plain, observer(P::ManualHuman, 1), { 1, 2 }, true, std::nullopt },
        { "second and fourth", false, plain, observer(P::Lexicon, 1), { 1, 3 }, false, TargetsRejected },
        { "a repeat", false, plain, observer(P::Lexicon, 1), { 1, 1 }, false, TargetsRejected },
        { "out of order", false, plain, observer(P::Lexicon, 1), { 2, 1 }, false, TargetsRejected },
        { "missing before a repeat", false, plain, observer(P::Lexicon, 1), { 9, 1, 1 }, false, TargetMissing },
        { "contiguous run", false, plain, observer(P::Lexicon, 1), { 1, 2, 3 }, true, std::nullopt },
        { "manual slot protected without authority", false, guarded, observer(P::Lexicon, 1), { 1 }, false, ManualSlotProtected },
        { "manual over older manual", false, guarded, observer(P::ManualHuman, 2), { 1 }, true, std::nullopt },
        { "manual over equal manual", false, guarded, observer(P::ManualHuman, 1), { 1 }, true, NotPermitted },
        { "lexicon over older lexicon", false, lexical, observer(P::Lexicon, 2), { 0, 1 }, true, std::nullopt },
        { "lexicon over equal lexicon", false, lexical, observer(P::Lexicon, 1), { 0, 1 }, true, NotPermitted },
        { "lexicon over newer lexicon", false, lexical, observer(P::Lexicon, 0), { 0, 1 }, true, NotPermitted },
        { "whisper below lexicon", false, lexical, observer(P::Whisper, 9), { 0 }, true, NotPermitted },
        { "whisper below lexicon, no authority asked", false, lexical, observer(P::Whisper, 9), { 0 }, false, std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLedger scripted;
        // Sealing goes before commit_four because make_sealable brings a label of its own. The
        // four words must be the label committed last, or the targets would not match.
        if (row.sealed)
            seal_whole(scripted);
        auto slots = commit_four(scripted.ledger, row.owners);
        // Index 9 lies past the four slots and becomes a target with the bounds 1 and 2, which no
        // slot has, since the first one starts at 16000.
        std::vector<SlotTarget> targets;
        for (auto index : row.targets)
            targets.push_back(index < slots.size() ? SlotTarget::from(slots[index]) : SlotTarget { whisper, 1, 2 });
        // A copy of the whole state shows that resolving writes nothing, whether it succeeds or
        // refuses.
        auto const before = scripted.ledger.state();
        auto resolved = scripted.ledger.resolve_slot_targets(row.operating, targets, row.authority);
        EXPECT_EQ(scripted.ledger.state(), before);
        if (row.refusal) {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_EQ(resolved.error(), *row.refusal);
        } else {
            ASSERT_TRUE(resolved.has_value()) << int(resolved.error());
            ASSERT_EQ(resolved->size(), row.targets.size());
            for (std::size_t i = 0; i < row.targets.size(); ++i)
                EXPECT_EQ((*resolved)[i], slots[row.targets[i]]);
        }
    }
}

using SlotOperations = OnScriptedLedger;

// The output has the range and text of its source and differs in the owner alone. The verdict is
// therefore Preserve, but the observation is still marked answered and slotted, and the operation
// is recorded and indexed.
TEST_F(SlotOperations, UnchangedLabelIsPreservedAndStillAdvancesTheRevision)
{
    auto const whisper = observer(P::Whisper, 0, 99);
    auto slots = commit_four(ledger, { whisper, whisper, whisper, whisper });
    auto const lexicon = observer(P::Lexicon, 1);
    auto resolved = ledger.resolve_slot_targets(lexicon, { SlotTarget::from(slots[1]) }, true);
    ASSERT_TRUE(resolved.has_value());
    auto output = WordSlot::of(lexicon, slots[1].sample_start, slots[1].sample_end, "ma");
    auto const revision = ledger.state().revision;
    ASSERT_TRUE(ledger.commit_slot_operation({ lexicon, *resolved, { output }, { AcousticLedger::slot_own_range(slots[1]) },
        "lexicon-rule-1", SlotOperationKind::Correct }));

    EXPECT_EQ(ledger.state().revision, revision + 1);
    EXPECT_EQ(ledger.text_of(whole), "ala ma kota psa");
    auto const& decision = ledger.layer_trail().back();
    EXPECT_EQ(decision.verdict, (MutationReceipt { MutationReceipt::Preserve { whole, P::Lexicon } }));
    EXPECT_TRUE(ledger.state().answered.contains(lexicon));
    EXPECT_TRUE(ledger.state().slotted_observations.contains(lexicon));
    ASSERT_EQ(ledger.slot_operations().size(), 1u);
    EXPECT_EQ(ledger.state().slot_operation_index.at(whole), std::vector<std::size_t> { 0 });
    ASSERT_EQ(scripted.words->remembered.size(), 1u);
    EXPECT_EQ(scripted.words->remembered[0], ledger.slots_of(whole));
    // A second try by the same observation has nothing left to do.
    EXPECT_EQ(ledger.resolve_slot_targets(lexicon, { SlotTarget::from(output) }, true).error(), NothingToOperate);

    // A changed label is a correction from the previous committed producer.
    auto const lexicon2 = observer(P::Lexicon, 2);
    auto merged = WordSlot::of(lexicon2, slots[2].sample_start, slots[3].sample_end, "kota-psa");
    ASSERT_TRUE(ledger.commit_slot_operation({ lexicon2, { slots[2], slots[3] }, { merged }, {}, "rule", SlotOperationKind::Merge }));
    EXPECT_EQ(ledger.text_of(whole), "ala ma kota-psa");
    // The previous producer is Lexicon and not Whisper: the first operation kept the label, yet it
    // made Lexicon the committed producer.
    EXPECT_EQ(ledger.layer_trail().back().verdict, (MutationReceipt { MutationReceipt::Correct { whole, P::Lexicon, P::Lexicon } }));
    EXPECT_EQ(ledger.state().committed.at(whole).generation, 2u);
}

TEST_F(SlotOperations, ManualEditOfASealedOccurrenceSupersedesItsSeal)
{
    seal_whole(scripted);
    // Read before the edit, because the receipt has to name the seal that was superseded.
    auto const seal_id = ledger.seal_of(whole)->seal_id;
    auto const slot = ledger.slots_of(whole).front();
    // Request 12 and generation 3 differ so that the receipt id "manual-slot-12-3" shows which of
    // them comes first.
    auto const manual = ObservationIdentity { P::ManualHuman, 12, 3, whole };
    auto resolved = ledger.resolve_slot_targets(manual, { SlotTarget::from(slot) }, true);
    ASSERT_TRUE(resolved.has_value());
    ASSERT_TRUE(ledger.commit_slot_operation({ manual, *resolved, { WordSlot::of(manual, slot.sample_start, slot.sample_end, "dobry wieczór") },
        { AcousticLedger::slot_own_range(slot) }, "manual", SlotOperationKind::Correct }));
    ASSERT_EQ(ledger.state().manual_edits.size(), 1u);
    EXPECT_EQ(ledger.state().manual_edits[0],
        (ManualEditReceipt { "manual-slot-12-3", whole, seal_id, "dzień dobry", "dobry wieczór", manual }));
}

// commit_slot_operation looks for the sources as one unbroken run among the current slots, since
// the label may have changed after they were resolved. In these cases the run is not there, so it
// returns false and the state must equal the copy taken before.
TEST_F(SlotOperations, VanishedSourcesAbandonTheCommitBeforeAnyChange)
{
    auto const whisper = observer(P::Whisper, 0, 99);
    auto slots = commit_four(ledger, { whisper, whisper, whisper, whisper });
    auto const lexicon = observer(P::Lexicon, 1);
    // Same owner and range as slot 3 but "kot" in place of "psa": a source has to match in its
    // text too.
    auto stale = slots[3];
    stale.text = "kot";
    struct Case {
        char const* name;
        SlotOperationReceipt receipt;
    };
    // Nothing is committed on occ(0, 10). The pair { slots[3], slots[3] } starts at index 3 and
    // would need a fifth slot. The pair { slots[1], slots[3] } starts at index 1, where slots[2]
    // comes next.
    Case const cases[] = {
        { "no committed owner", { ObservationIdentity { P::Lexicon, 1, 1, occ(0, 10) }, { slots[0] }, {}, {}, "r", SlotOperationKind::Delete } },
        { "first source gone", { lexicon, { stale }, {}, {}, "r", SlotOperationKind::Delete } },
        { "run runs past the end", { lexicon, { slots[3], slots[3] }, {}, {}, "r", SlotOperationKind::Delete } },
        { "run no longer the sources", { lexicon, { slots[1], slots[3] }, {}, {}, "r", SlotOperationKind::Delete } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = ledger.state();
        EXPECT_FALSE(ledger.commit_slot_operation(c.receipt));
        EXPECT_EQ(ledger.state(), before);
    }
}

using SlotProvenance = OnScriptedLedger;

TEST_F(SlotProvenance, SplitPiecesStandOnThemselvesAndACorrectionOnItsSources)
{
    auto const whisper = observer(P::Whisper, 0, 99);
    auto slots = commit_four(ledger, { whisper, whisper, whisper, whisper });
    auto const original = AcousticLedger::slot_own_range(slots[0]);

    auto const lexicon = observer(P::Lexicon, 1);
    auto left = WordSlot::of(lexicon, 16000, 18000, "a");
    auto right = WordSlot::of(lexicon, 18000, 20000, "la");
    // The pieces [16000, 18000) and [18000, 20000) fill slot 0 exactly. The receipt names the
    // whole slot as source range, yet both pieces of the split answer with their own range.
    ASSERT_TRUE(ledger.commit_slot_operation({ lexicon, { slots[0] }, { left, right }, { original }, "split-rule", SlotOperationKind::Split }));
    EXPECT_EQ(ledger.slot_source_ranges(left), std::vector { AcousticLedger::slot_own_range(left) });
    EXPECT_EQ(ledger.slot_source_ranges(right), std::vector { AcousticLedger::slot_own_range(right) });

    // One output standing on two source words reports both.
    auto const lexicon2 = observer(P::Lexicon, 2);
    auto kota = WordSlot::of(lexicon2, slots[2].sample_start, slots[2].sample_end, "kotka");
    // Source slots and source ranges are separate parts of a receipt: kota replaces slots[2] alone
    // but stands on the ranges of slots 1 and 2, and slot_source_ranges returns those ranges.
    std::vector<OccurrenceIdentity> const sources { AcousticLedger::slot_own_range(slots[1]), AcousticLedger::slot_own_range(slots[2]) };
    ASSERT_TRUE(ledger.commit_slot_operation({ lexicon2, { slots[2] }, { kota }, sources, "rule", SlotOperationKind::Correct }));
    EXPECT_EQ(ledger.slot_source_ranges(kota), sources);
    EXPECT_EQ(ledger.slot_source_ranges(slots[3]), std::vector { AcousticLedger::slot_own_range(slots[3]) });

    // Descent runs from output to source and not back, and a slot counts as descended from itself.
    EXPECT_TRUE(ledger.slot_descends_from(right, slots[0]));
    EXPECT_TRUE(ledger.slot_descends_from(slots[0], slots[0]));
    EXPECT_FALSE(ledger.slot_descends_from(kota, slots[0]));
    EXPECT_FALSE(ledger.slot_descends_from(slots[0], right));
}

TEST_F(SlotProvenance, GeometryPreservingSourceFollowsSameGeometryRewritesOnly)
{
    auto const apple_word = apple(whole);
    auto slots = commit_four(ledger, { apple_word, apple_word, apple_word, apple_word });
    auto const lex1 = observer(P::Lexicon, 1);
    auto const lex2 = observer(P::Lexicon, 2);
    // first and second both keep [20000, 24000) and change only letter case, so the chain second,
    // first, slots[1] leads back to the Apple word.
    auto first = WordSlot::of(lex1, slots[1].sample_start, slots[1].sample_end, "Ma");
    auto second = WordSlot::of(lex2, slots[1].sample_start, slots[1].sample_end, "MA");
    ASSERT_TRUE(ledger.commit_slot_operation({ lex1, { slots[1] }, { first }, {}, "r1", SlotOperationKind::Correct }));
    ASSERT_TRUE(ledger.commit_slot_operation({ lex2, { first }, { second }, {}, "r2", SlotOperationKind::Correct }));
    EXPECT_EQ(ledger.geometry_preserving_word_source(second), slots[1]);
    EXPECT_EQ(ledger.geometry_preserving_word_source(slots[1]), slots[1]);

    // A rewrite that moved the word's end has no geometry-preserving source.
    auto const lex3 = observer(P::Lexicon, 3);
    auto moved = WordSlot::of(lex3, slots[2].sample_start, slots[2].sample_end - 1, "KOTA");
    ASSERT_TRUE(ledger.commit_slot_operation({ lex3, { slots[2] }, { moved }, {}, "r3", SlotOperationKind::Correct }));
    EXPECT_EQ(ledger.geometry_preserving_word_source(moved), std::nullopt);

    // A complete word source needs its observation slotted and its exact word range decoded.
    EXPECT_FALSE(ledger.complete_word_slot(second));
    // Builds a fresh ledger for each trial, edits its state directly, rewrites slot 1 and asks
    // about the rewrite, so the answer has to be found through the Apple source. It uses
    // EXPECT_TRUE because a lambda that returns a value cannot hold a gtest ASSERT.
    auto reslot = [&](auto&& edit) {
        ScriptedLedger other;
        auto s = commit_four(other.ledger, { apple_word, apple_word, apple_word, apple_word });
        auto& state = ScriptedWordAdmission::mutable_state(other.ledger);
        edit(state, s);
        auto f = WordSlot::of(lex1, s[1].sample_start, s[1].sample_end, "Ma");
        EXPECT_TRUE(other.ledger.commit_slot_operation({ lex1, { s[1] }, { f }, {}, "r1", SlotOperationKind::Correct }));
        return other.ledger.complete_word_slot(f);
    };
    // Both conditions hold: apple_word is slotted, and slot 1's range [20000, 24000) is the second
    // of its decoded ranges.
    EXPECT_TRUE(reslot([&](LedgerState& state, auto const& s) {
        state.slotted_observations.insert(apple_word);
        state.word_decode_ranges[apple_word] = { { s[0].sample_start, s[0].sample_end }, { s[1].sample_start, s[1].sample_end } };
    }));
    // The decoded range ends at 24001, one sample late, and a near match does not count.
    EXPECT_FALSE(reslot([&](LedgerState& state, auto const& s) {
        state.slotted_observations.insert(apple_word);
        state.word_decode_ranges[apple_word] = { { s[1].sample_start, s[1].sample_end + 1 } };
    }));
    EXPECT_FALSE(reslot([&](LedgerState& state, auto const& s) {
        state.word_decode_ranges[apple_word] = { { s[1].sample_start, s[1].sample_end } };
    }));
}

TEST_F(SlotProvenance, CoarseSourceOfMultiWordSlots)
{
    auto const whisper = observer(P::Whisper, 0, 99);
    auto slots = commit_four(ledger, { whisper, whisper, whisper, whisper });
    EXPECT_TRUE(ledger.coarse_word_source(slots[0])); // never slotted: a coarse label
    auto const lexicon = observer(P::Lexicon, 1);
    // Two words on two source ranges are not coarse, because there is a range for each word.
    auto two_words = WordSlot::of(lexicon, slots[0].sample_start, slots[1].sample_end, "ala ma");
    ASSERT_TRUE(ledger.commit_slot_operation({ lexicon, { slots[0], slots[1] }, { two_words },
        { AcousticLedger::slot_own_range(slots[0]), AcousticLedger::slot_own_range(slots[1]) }, "r", SlotOperationKind::Merge }));
    EXPECT_FALSE(ledger.coarse_word_source(two_words));
    auto const lexicon2 = observer(P::Lexicon, 2);
    // The same shape with one source range, [24000, 32000), for two words is coarse.
    auto one_range = WordSlot::of(lexicon2, slots[2].sample_start, slots[3].sample_end, "kota psa");
    ASSERT_TRUE(ledger.commit_slot_operation({ lexicon2, { slots[2], slots[3] }, { one_range },
        { AcousticLedger::slot_own_range(one_range) }, "r", SlotOperationKind::Merge }));
    EXPECT_TRUE(ledger.coarse_word_source(one_range));
    auto single = WordSlot::of(lexicon2, 1, 2, "kota");
    single.observation = lexicon2;
    EXPECT_FALSE(ledger.coarse_word_source(single));
}

TEST(SparseLabel, FewerThanFourCharactersASecondOverAtLeastOneAndAHalfSeconds)
{
    struct Row {
        std::uint64_t samples;
        char const* label;
        bool sparse;
    };
    Row const rows[] = {
        { 24000, "żółty", true },       // 1.5 s, five letters
        { 22400, "żółty", false },      // 1.4 s: not judged
        { 24000, "żółty, ok!", false }, // seven letters: 4.67 a second
        { 24000, "a1 b2 c", true },     // digits count, spaces and commas do not
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.samples);
        ScriptedLedger scripted;
        auto const occurrence = occ(0, row.samples);
        ScriptedWordAdmission::commit_label(scripted.ledger, apple(occurrence), row.label);
        EXPECT_FALSE(scripted.ledger.sparse_label_owner(occurrence)); // no sample rate known
        scripted.ledger.set_sample_rate(16000);
        EXPECT_EQ(scripted.ledger.sparse_label_owner(occurrence), row.sparse);
    }
}

} // namespace
} // namespace palavo::ledger
