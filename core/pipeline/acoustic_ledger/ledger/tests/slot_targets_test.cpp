/*
 * Checks how the ledger decides that two word slots, or a slot and a pinned range, mean the same
 * spoken word, and when a committed slot may be retired for a replacement. The first tests share a
 * fixture that commits "ala" and "ma" by Whisper and records both on one speech anchor, while
 * words of other producers start without a record and are judged by their ranges. The later tests
 * build a fresh ledger per case and pass the committed and new slots in directly. Retirement also
 * depends on the speech, anchor and energy evidence recorded before the question is asked.
 */
#include "anchor_fixtures.h"

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

// One anchor [1000, 20000) under "ala" [1000, 7400) and "ma" [7400, 13800), committed by Whisper.
struct AnchoredWords : OnOneAnchor {
    // Stands before the slots because members are initialised in the order of declaration, and ala
    // and ma are built from it.
    ObservationIdentity const whisper { P::Whisper, 1, 0, owner };
    ObservationIdentity const apple { P::Apple, 2, 0, owner };
    WordSlot const ala = WordSlot::of(whisper, 1000, 7400, "ala");
    WordSlot const ma = WordSlot::of(whisper, 7400, 13800, "ma");

    void SetUp() override
    {
        commit_slots(ledger, whisper, { ala, ma });
        add_record(ledger, anchor_record(ala, { anchor }, 1000, 7400));
        add_record(ledger, anchor_record(ma, { anchor }, 7400, 13800));
    }
};

TEST_F(AnchoredWords, PinTargetsSourceByIdentityThenByRange)
{
    auto const apple_ala = WordSlot::of(apple, 1480, 7880, "Ala"); // no identity of its own
    auto const coarse = WordSlot::of(apple, 12000, 30000, "ma kota i");
    auto const far = WordSlot::of(apple, 30000, 36000, "ala");
    ObservationIdentity const manual { P::ManualHuman, 3, 0, owner };
    ObservationIdentity const cloud { P::CloudLive, 4, 0, owner };
    auto const cloud_a = WordSlot::of(cloud, 30000, 32000, "raz");
    auto const cloud_b = WordSlot::of(cloud, 30500, 32500, "raz");
    auto const cloud_c = WordSlot::of(cloud, 32000, 34000, "dwa");
    struct Row {
        char const* name;
        WordSlot slot;
        WordSlot source;
        bool targets;
    };
    // Overlap decides most rows. apple_ala [1480, 7880) shares 5920 samples with ala but 480 with
    // ma. The coarse label needs less: [12000, 30000) covers just the last 1800 samples of ma.
    // cloud_b shares 1500 of 2000 samples with cloud_a, while cloud_c only touches it at 32000.
    // The last row has the same text as its source and still fails, since the ranges lie apart.
    Row const rows[] = {
        { "anchored slot on its own word", ala, apple_ala, true },
        { "anchored slot on the next word", ma, apple_ala, false },
        { "unanchored slot on an anchored word", apple_ala, ala, true },
        { "a coarse label over part of an anchored word", coarse, ma, true },
        { "a coarse label elsewhere", WordSlot::of(apple, 20000, 30000, "x y"), ma, false },
        { "manual over an overlapping word", WordSlot::of(manual, 31000, 35000, "raz"), cloud_a, true },
        { "ranges sharing a word", cloud_b, cloud_a, true },
        { "ranges of two words", cloud_c, cloud_a, false },
        { "another capture", WordSlot::of({ P::CloudLive, 4, 0, occ(0, 48000, 2) }, 30500, 32500, "raz"), cloud_a, false },
        { "unanchored, off the anchor", far, ala, false },
    };
    for (auto const& row : rows)
        EXPECT_EQ(ledger.pin_targets_source(row.slot, row.source), row.targets) << row.name;

    // A slot that stands on recorded source words targets what they share a word with.
    ObservationIdentity const lexicon { P::Lexicon, 5, 1, owner };
    auto const merged = WordSlot::of(lexicon, 40000, 44000, "razem");
    EXPECT_FALSE(ledger.pin_targets_source(merged, cloud_a));
    // The slot itself lies at [40000, 44000), far from cloud_a. The recorded source range [30000,
    // 32000) is what makes it a target, so the same question changes from false to true.
    ledger.record_slot_operation({ lexicon, {}, { merged }, { occ(30000, 32000) }, "rule-1", SlotOperationKind::Correct });
    EXPECT_TRUE(ledger.pin_targets_source(merged, cloud_a));
}

TEST_F(AnchoredWords, WordSlotTargetsAPinOfItsOwnWord)
{
    EXPECT_TRUE(ledger.word_slot_targets_pin(ala, occ(1480, 7880)));
    EXPECT_FALSE(ledger.word_slot_targets_pin(ala, occ(7400, 13800)));
    // An empty range holds no word, even though it starts inside ala.
    EXPECT_FALSE(ledger.word_slot_targets_pin(ala, occ(1480, 1480)));
    EXPECT_FALSE(ledger.word_slot_targets_pin(ala, occ(1480, 7880, 2)));
    auto two_words = ala;
    two_words.text = "ala ma";
    EXPECT_FALSE(ledger.word_slot_targets_pin(two_words, occ(1480, 7880)));
    // Same range and text as ala, but owned by Apple, which has neither a committed slot nor an
    // anchor record here.
    auto unslotted = WordSlot::of(apple, 1000, 7400, "ala");
    EXPECT_FALSE(ledger.word_slot_targets_pin(unslotted, occ(1480, 7880)));
}

TEST_F(AnchoredWords, OrdinaryWordTargetNeedsOneCandidateOnEachSide)
{
    auto const committed = ledger.slots_of(owner);
    auto const label_slot = WordSlot::of(apple, 1480, 7880, "Ala");
    auto const new_ala = WordSlot::of(apple, 1200, 7600, "alla");
    auto const new_ma = WordSlot::of(apple, 7600, 13600, "ma");
    // The pair says whether a target was found and its index. "ala" comes first in both lists,
    // hence 0. The texts "alla" and "Ala" differ, so the match rests on the ranges.
    EXPECT_EQ(ledger.ordinary_word_target(committed, { new_ala, new_ma }, label_slot), std::pair(true, std::size_t(0)));
    // The index is 0 here as well, so it means something only when the first member is true.
    EXPECT_EQ(ledger.ordinary_word_target(committed, {}, label_slot), std::pair(false, std::size_t(0)));
    auto const twice = WordSlot::of(apple, 1000, 7000, "ala");
    // new_ala [1200, 7600) and twice [1000, 7000) both fit the label slot, and two candidates on
    // one side give no target.
    EXPECT_FALSE(ledger.ordinary_word_target(committed, { new_ala, twice }, label_slot).first);
    auto two_words = label_slot;
    two_words.text = "ala ma";
    EXPECT_FALSE(ledger.ordinary_word_target(committed, { new_ala }, two_words).first);
    EXPECT_FALSE(ledger.ordinary_word_target(committed, { new_ala }, WordSlot::of(apple, 30000, 36000, "ala")).first);
    // The candidate must be a complete word of its decode when the decode's words are known.
    ScriptedWordAdmission::mutable_state(ledger).word_decode_ranges[whisper] = { { 7400, 13800 } };
    // The decode of Whisper now lists the range of "ma" alone, so the committed "ala" is not a
    // complete word of it. Adding [1000, 7400) below brings the target back.
    EXPECT_FALSE(ledger.ordinary_word_target(committed, { new_ala }, label_slot).first);
    ScriptedWordAdmission::mutable_state(ledger).word_decode_ranges[whisper] = { { 1000, 7400 }, { 7400, 13800 } };
    EXPECT_TRUE(ledger.ordinary_word_target(committed, { new_ala }, label_slot).first);
}

TEST(RepetitionTargets, AmbiguousWhenARepeatedWordCouldLandTwice)
{
    ObservationIdentity const whisper { P::Whisper, 1, 0, occ(0, 48000) };
    ObservationIdentity const cloud { P::CloudLive, 2, 0, occ(0, 48000) };
    ScriptedLedger scripted;
    // The ledger stays empty: the answer follows from the two lists of slots alone.
    auto const& ledger = scripted.ledger;
    auto tak = [&](ObservationIdentity const& o, std::uint64_t start, std::uint64_t end, std::string text = "tak") {
        return WordSlot::of(o, start, end, std::move(text));
    };
    struct Row {
        char const* name;
        std::vector<WordSlot> committed;
        std::vector<WordSlot> added;
        bool ambiguous;
    };
    // A repeat is ambiguous when one "tak" overlaps two of the other side, in either direction. At
    // [0, 1000) and [5000, 6000) each new word meets one committed word, so nothing is in doubt.
    // Committed words that differ from the new one do not count, nor does a label without letters.
    Row const rows[] = {
        { "one word on one word", { tak(whisper, 0, 1000) }, { tak(cloud, 0, 1000) }, false },
        { "one new word over two committed", { tak(whisper, 0, 1000), tak(whisper, 1000, 2000) }, { tak(cloud, 0, 2000) }, true },
        { "two new words over one committed", { tak(whisper, 0, 2000) }, { tak(cloud, 0, 1000), tak(cloud, 1000, 2000) }, true },
        { "other committed words", { tak(whisper, 0, 1000, "nie"), tak(whisper, 1000, 2000, "nie") }, { tak(cloud, 0, 2000) }, false },
        { "a punctuation mark", { tak(whisper, 0, 1000, "—"), tak(whisper, 1000, 2000, "—") }, { tak(cloud, 0, 2000, "—") }, false },
        { "repeats apart", { tak(whisper, 0, 1000), tak(whisper, 5000, 6000) }, { tak(cloud, 0, 1000), tak(cloud, 5000, 6000) }, false },
    };
    for (auto const& row : rows)
        EXPECT_EQ(ledger.repetition_target_ambiguous(row.committed, row.added), row.ambiguous) << row.name;
}

// "ala ma kota" committed by Whisper; "ma" [8000, 16000) is retired for a replacement that leaves
// an unmeasured 125 ms gap at its end, so only the one-word rule can accept it.
TEST(OneWordReplacement, AcceptsTheSameWordButNotItsNeighbour)
{
    ObservationIdentity const whisper { P::Whisper, 1, 0, occ(0, 24000) };
    ObservationIdentity const newer { P::Whisper, 2, 1, occ(0, 24000) };
    ObservationIdentity const cloud { P::CloudLive, 3, 0, occ(0, 24000) };
    auto const ala = WordSlot::of(whisper, 0, 8000, "ala");
    auto const ma = WordSlot::of(whisper, 8000, 16000, "ma");
    auto const kota = WordSlot::of(whisper, 16000, 24000, "kota");
    struct Row {
        char const* name;
        WordSlot replacement;
        std::vector<WordSlot> batch;
        bool retires;
    };
    // The word [8000, 14000) covers 6000 of the 8000 samples of ma and may be accepted, while
    // [8000, 11000) covers 3000 and is refused. Starting at 7040 overlaps ala by 960 samples, 60
    // ms at 16 kHz, and passes; starting at 6999 overlaps it by 1001 and fails. A neighbour's word
    // is refused from the same producer, with letter case ignored, unless that neighbour is in the
    // batch too.
    Row const rows[] = {
        { "the same word", WordSlot::of(newer, 8000, 14000, "Ma,"), {}, true },
        { "a punctuation mark", WordSlot::of(newer, 8000, 14000, "…"), {}, true },
        { "another word", WordSlot::of(newer, 8000, 14000, "mama"), {}, true },
        { "the left neighbour's word", WordSlot::of(newer, 8000, 14000, "Ala"), {}, false },
        { "the right neighbour's word", WordSlot::of(newer, 8000, 14000, "kota"), {}, false },
        { "the neighbour is retired too", WordSlot::of(newer, 8000, 14000, "ala"), { ala }, true },
        { "another producer says another word", WordSlot::of(cloud, 8000, 14000, "ala"), {}, true },
        { "too little overlap", WordSlot::of(newer, 8000, 11000, "mama"), {}, false },
        { "crowding the neighbour by 61 ms", WordSlot::of(newer, 6999, 14000, "mama"), {}, false },
        { "touching the neighbour by 60 ms", WordSlot::of(newer, 7040, 14000, "mama"), {}, true },
        { "not the same anchored word", WordSlot::of(newer, 15000, 22000, "ma"), {}, false },
    };
    for (auto const& row : rows) {
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        commit_slots(ledger, whisper, { ala, ma, kota });
        auto batch = row.batch;
        // The slot being retired belongs to its own batch, and the row adds any neighbour that
        // goes with it.
        batch.push_back(ma);
        EXPECT_EQ(ledger.slot_retirement_has_acoustic_coverage(row.replacement.observation, ma, { row.replacement }, batch), row.retires)
            << row.name;
    }
}

TEST(OneWordReplacement, ProofOfSilenceByAnchorQuietFences)
{
    // Speech [0, 8000), then a quiet hum (far under the speech floor, not dead samples) to 2 s.
    auto const energy = energy_of({ { 8000, 0.1f }, { 24000, 0.00005f } });
    ObservationIdentity const whisper { P::Whisper, 1, 0, occ(0, 32000) };
    ObservationIdentity const cloud { P::CloudLive, 2, 0, occ(0, 32000) };
    auto const retiring = WordSlot::of(whisper, 8000, 24000, "raz dwa");
    auto const replacement = WordSlot::of(cloud, 8000, 12000, "trzy cztery"); // leaves [12000, 24000) uncovered
    struct Row {
        char const* name;
        // An absent list and an empty one differ: without a list the energy meter's evidence is
        // used, while an empty list means that no quiet was proven and the gap stays unexplained.
        std::optional<std::vector<OccurrenceIdentity>> fences;
        bool retires;
    };
    Row const rows[] = {
        { "no fences: the energy meter's evidence", std::nullopt, true },
        { "a fence holding the gap", std::vector { occ(11000, 25000) }, true },
        { "a fence one sample short", std::vector { occ(12001, 25000) }, false },
        { "a fence of another capture", std::vector { occ(11000, 25000, 2) }, false },
        { "fences held, none here", std::vector<OccurrenceIdentity> {}, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        ledger.set_sample_rate(rate);
        commit_slots(ledger, whisper, { retiring });
        ledger.record_speech_evidence(energy.session_active_speech_ranges(take, 1, rate));
        ledger.record_speech_anchor_evidence(energy.session_speech_anchors(take, 1, rate, 0.01f), row.fences);
        EXPECT_EQ(ledger.slot_retirement_has_acoustic_coverage(cloud, retiring, { replacement }, { retiring }), row.retires);
        // With the decode-fence energy held, its own quiet measurement decides instead of the fences.
        ledger.record_decode_fence_energy({ {}, energy, 32000 });
        // Holds for all rows, also for the three whose fences refused the retirement just above.
        EXPECT_TRUE(ledger.slot_retirement_has_acoustic_coverage(cloud, retiring, { replacement }, { retiring }));
    }
    // Dead samples are never proof of quiet.
    auto const dead = energy_of({ { 8000, 0.1f }, { 24000, 0.0f } });
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    ledger.set_sample_rate(rate);
    commit_slots(ledger, whisper, { retiring });
    // The speech evidence still comes from the quiet hum. The fence energy alone has zero samples
    // in the gap, so they are what causes the refusal.
    ledger.record_speech_evidence(energy.session_active_speech_ranges(take, 1, rate));
    ledger.record_decode_fence_energy({ {}, dead, 32000 });
    EXPECT_FALSE(ledger.slot_retirement_has_acoustic_coverage(cloud, retiring, { replacement }, { retiring }));
}

} // namespace
} // namespace palavo::ledger
