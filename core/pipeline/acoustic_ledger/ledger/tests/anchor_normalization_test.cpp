/*
 * Checks how the words a recogniser declares are placed on measured speech and matched to words
 * already committed. The first half feeds pins and candidate slots to the normalisation, which
 * answers with slots, refused matches across occurrences, or an error, and leaves a record per
 * accepted word in the ledger. The second half covers the declared-sequence calls, which reuse
 * committed ranges without anchor records. Expected ranges follow from two tone bursts in silence.
 * Evidence has to be recorded before words are placed, and tests that reuse a ledger count records
 * from a saved size because earlier ones stay.
 */
#include "anchor_fixtures.h"

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using enum AnchorNormalizationFailure;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Gives a slot's bounds as a pair, so that a failed comparison concerns the geometry alone and not
// the text or observation.
Range range_of(WordSlot const& slot) { return { slot.sample_start, slot.sample_end }; }

// Bursts A [16000, 25600) and B [28800, 41600) in digital silence, 3 s measured.
std::vector<Pcm> const two_bursts { { 16000, 0.0f }, { 9600, 0.1f }, { 3200, 0.0f }, { 12800, 0.1f }, { 6400, 0.0f } };

// Records speech anchors only, no active speech ranges. The label [16000, 48000) starts exactly
// with burst A and runs past the end of burst B, so both bursts lie inside it.
struct Normalization : OnScriptedLedger {
    OccurrenceIdentity const label = occ(16000, 48000);

    void SetUp() override
    {
        ledger.set_sample_rate(rate);
        ledger.record_speech_anchor_evidence(anchors_of(two_bursts));
    }
    // Tests that submit a second observation of the same producer and occurrence pass another
    // request number, which keeps the two identities distinct.
    ObservationIdentity observer(P producer, OccurrenceIdentity const& occurrence, std::uint64_t request = 9) const
    {
        return { producer, request, 1, occurrence };
    }
    // A committed word of `observation` normalised earlier onto the anchors it overlaps.
    WordSlot anchored(ObservationIdentity const& observation, std::uint64_t start, std::uint64_t end, std::string text,
        std::optional<Range> prior = std::nullopt)
    {
        // The slot is built and given an anchor record here but is not committed. Tests that need
        // it as committed text call commit_slots afterwards; others only pass it as a candidate.
        auto slot = WordSlot::of(observation, start, end, std::move(text));
        std::vector<OccurrenceIdentity> anchors;
        // The value is taken unconditionally, so the occurrence must overlap measured speech of
        // the fixture.
        auto const measured = ledger.measured_word_anchors(observation.occurrence);
        for (auto const& anchor : measured.value()) {
            // Strict comparisons fit half-open ranges: a word [16000, 20000) meets A because 16000
            // < 20000 and 16000 < 25600, while a word ending at 28800 would not touch B.
            if (anchor.sample_start < end && start < anchor.sample_end)
                anchors.emplace_back(take, 1, anchor.sample_start, anchor.sample_end);
        }
        // The declared range may differ from the slot's own. The anchors above are still chosen by
        // the slot's range, so a prior changes only what the record says was declared.
        auto const declared = prior.value_or(Range(start, end));
        add_record(ledger, anchor_record(slot, std::move(anchors), declared.first, declared.second));
        return slot;
    }
};

// One pin of three words has to be split by the normalisation itself, with no candidates to pair
// with. The test then commits the result and checks the operations that record the move.
TEST_F(Normalization, AppleWordsAreDistributedOverTheAnchorsInOrder)
{
    auto const apple = observer(P::Apple, label);
    std::vector<WordPin> const pins { pin(16000, 41600, "Ala ma kota") };
    auto result = ledger.normalize_anchor_words(apple, pins, {});
    ASSERT_TRUE(result.has_value()) << int(result.error());
    ASSERT_EQ(result->slots.size(), 3u);
    EXPECT_TRUE(result->cross_owner.empty());
    auto const& records = ledger.state().anchor_words;
    ASSERT_EQ(records.size(), 3u);
    auto const a = occ(16000, 25600);
    auto const b = occ(28800, 41600);
    EXPECT_EQ(records[0].identity.anchors, std::vector { a });
    // The second word [24533, 33066) covers 1067 samples of A and 4266 of B, yet it is expected on
    // A alone. The choice therefore does not go to the burst with the larger overlap.
    EXPECT_EQ(records[1].identity.anchors, std::vector { a });
    EXPECT_EQ(records[2].identity.anchors, std::vector { b });
    // Each word is declared on its third of the pin, on its anchors' capture.
    EXPECT_EQ(records[1].identity.declared, std::vector { occ(24533, 33066) });
    // The pin is 25600 samples long, so the inner bounds are 25600 / 3 = 8533 and 51200 / 3 =
    // 17066 past 16000, rounded down. The last word still ends at 41600; adding up three rounded
    // lengths would stop at 41599.
    Range const thirds[] = { { 16000, 24533 }, { 24533, 33066 }, { 33066, 41600 } };
    for (std::size_t i = 0; i < 3; ++i) {
        auto const& [slot, from] = result->slots[i];
        EXPECT_EQ(range_of(slot), thirds[i]);
        EXPECT_EQ(slot.observation, apple);
        EXPECT_EQ(slot.witness, SlotWitness {});
        // Each slot comes back with the pin it was cut from, so words of one pin share the same
        // source.
        EXPECT_EQ(from, pins[0]);
        EXPECT_EQ(records[i].slot, slot);
        // The prior range is the whole pin, not the word's third. This is what later shows how far
        // the slot was moved.
        EXPECT_EQ(records[i].prior_range, occ(16000, 41600));
        EXPECT_EQ(records[i].word_index, i);
        EXPECT_FALSE(records[i].paired_slot.has_value());
    }
    EXPECT_EQ(result->slots[2].first.text, "kota");

    // Committed, the slots stand off their declared pin: each move is recorded once.
    std::vector<WordSlot> slots;
    for (auto const& [slot, from] : result->slots)
        slots.push_back(slot);
    // Normalising returns slots without committing them, so the test commits them before it asks
    // for the operations.
    commit_slots(ledger, apple, slots);
    ledger.record_anchor_normalizations(apple);
    auto const& operations = ledger.slot_operations();
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_EQ(operations[0].rule_id, "speech_anchor_normalization/v2");
    EXPECT_EQ(operations[0].kind, SlotOperationKind::Correct);
    // Source and output are the same slot because the text and the slot are unchanged by this
    // operation. The move shows only in the source ranges: first the slot's range, then the range
    // of the original pin.
    EXPECT_EQ(operations[0].sources, std::vector { slots[0] });
    EXPECT_EQ(operations[0].outputs, std::vector { slots[0] });
    EXPECT_EQ(operations[0].source_ranges, (std::vector { occ(16000, 24533), occ(16000, 41600) }));
}

// The gap between the bursts is [25600, 28800), so a pin such as [26000, 27000) overlaps no
// anchor. A function word there may take the anchors of a neighbouring word; another word may not.
TEST_F(Normalization, AFunctionWordBorrowsTheNearestAnchors)
{
    auto const a = occ(16000, 25600);
    auto const b = occ(28800, 41600);
    struct Row {
        char const* name;
        std::vector<WordPin> pins;
        std::size_t function_word;
        // Holds the anchors expected for the word at function_word, which are those of a
        // neighbour.
        std::optional<std::vector<OccurrenceIdentity>> borrowed; // none: the normalisation fails
    };
    // In the second row "w" is 2000 samples from the end of "dom" and 2000 from the start of
    // "kot", and the earlier word's anchors are expected. In the last row both words fall in the
    // gap, so neither has anchors to lend and the whole label fails.
    Row const rows[] = {
        { "w before its word", { pin(26000, 27000, "w"), pin(30000, 38000, "domu") }, 0, std::vector { b } },
        { "w between two: the earlier", { pin(16000, 24000, "dom"), pin(26000, 28000, "w"), pin(30000, 40000, "kot") }, 1, std::vector { a } },
        { "W, in another case", { pin(16000, 24000, "dom"), pin(26000, 28000, "W,") }, 1, std::vector { a } },
        { "an unanchored word", { pin(16000, 24000, "dom"), pin(26000, 28000, "xyz"), pin(30000, 40000, "kot") }, 1, std::nullopt },
        { "no word anchored", { pin(26000, 27000, "w"), pin(27000, 28000, "i") }, 0, std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one ledger and successful rows leave their records, so each row counts
        // from the size it found.
        auto const before = ledger.state().anchor_words.size();
        auto result = ledger.normalize_anchor_words(observer(P::CloudLive, label), row.pins, {});
        ASSERT_EQ(result.has_value(), row.borrowed.has_value());
        if (!result) {
            EXPECT_EQ(result.error(), UnanchoredWord);
            EXPECT_EQ(ledger.state().anchor_words.size(), before) << "a failure leaves no record";
            continue;
        }
        // Records are appended in pin order, which makes the saved size plus the word's index the
        // record of that word.
        auto const& record = ledger.state().anchor_words.at(before + row.function_word);
        EXPECT_EQ(record.identity.anchors, *row.borrowed);
        // Borrowed anchors, but the word's own declared range on them.
        EXPECT_EQ(record.identity.declared.front().sample_start, record.pin.sample_start);
    }
}

// Pairing gives a new slot the committed word's range and identity but keeps the text of the pin.
// Here "Ala" [16100, 19900) becomes [16000, 20000) and keeps its capital letter.
TEST_F(Normalization, AppleLabelPairedInOrderTakesTheCommittedWords)
{
    auto const whisper = observer(P::Whisper, label, 3);
    auto const ala = anchored(whisper, 16000, 20000, "ala");
    auto const ma = anchored(whisper, 20000, 24000, "ma");
    commit_slots(ledger, whisper, { ala, ma });
    auto const apple = observer(P::Apple, label);
    auto result = ledger.normalize_anchor_words(apple, { pin(16100, 19900, "Ala"), pin(20100, 23900, "ma") }, { ala, ma });
    ASSERT_TRUE(result.has_value()) << int(result.error());
    ASSERT_EQ(result->slots.size(), 2u);
    EXPECT_EQ(range_of(result->slots[0].first), range_of(ala));
    EXPECT_EQ(result->slots[0].first.text, "Ala");
    EXPECT_EQ(range_of(result->slots[1].first), range_of(ma));
    auto const& records = ledger.state().anchor_words;
    EXPECT_EQ(records.back().paired_slot, ma);
    // The record of a paired word carries the committed word's identity unchanged, which is why
    // the two count as the same anchored word below.
    EXPECT_EQ(records.back().identity, *ledger.word_anchor_identity(ma));
    EXPECT_TRUE(ledger.same_anchored_word(result->slots[0].first, ala));

    // An Apple label of several words must pair every word once it has candidates.
    auto const before = records.size();
    // "ala" would pair, but "kot" on burst B has no candidate of its text. One unpaired word is
    // enough to refuse the whole label, and no record is left for the word that did match.
    auto unpaired = ledger.normalize_anchor_words(observer(P::Apple, label, 10), { pin(16100, 19900, "ala"), pin(30000, 34000, "kot") }, { ala, ma });
    ASSERT_FALSE(unpaired.has_value());
    EXPECT_EQ(unpaired.error(), AppleWordsUnpaired);
    EXPECT_EQ(ledger.state().anchor_words.size(), before);
}

// The order of the words decides here, not their closeness: the pins say "ma", "ala" and the
// candidates "ala", "ma", so only one pair can be kept.
TEST_F(Normalization, OrderPreservingPairingSkipsTheWordOnATie)
{
    auto const whisper = observer(P::Whisper, label, 3);
    auto const ala = anchored(whisper, 16000, 20000, "ala");
    auto const ma = anchored(whisper, 20000, 24000, "ma");
    // Crosswise: either pair alone is a longest subsequence; the walk skips the first word.
    auto result = ledger.normalize_anchor_words(observer(P::CloudLive, label), { pin(16100, 19900, "ma"), pin(20100, 23900, "ala") }, { ala, ma });
    ASSERT_TRUE(result.has_value()) << int(result.error());
    auto const& records = ledger.state().anchor_words;
    ASSERT_EQ(records.size(), 4u);
    // Indexes 0 and 1 are the two records made by anchored, so 2 is "ma" and 3 is "ala". The pin
    // "ala" [20100, 23900) pairs with the slot [16000, 20000) although the two ranges do not
    // overlap.
    EXPECT_FALSE(records[2].paired_slot.has_value());
    EXPECT_EQ(records[3].paired_slot, ala);
}

// The pin [17000, 20000) shares 2000 samples with the first "tak" and 1000 with the second. The
// larger overlap does not settle it: two candidates of the same text give an error rather than a
// guess.
TEST_F(Normalization, OneAppleWordOverTwoCandidatesIsAmbiguous)
{
    auto const whisper = observer(P::Whisper, label, 3);
    auto const first = anchored(whisper, 16000, 19000, "tak");
    auto const second = anchored(whisper, 19000, 22000, "tak");
    auto result = ledger.normalize_anchor_words(observer(P::Apple, label), { pin(17000, 20000, "tak") }, { first, second });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AmbiguousAnchoredWord);
    // One candidate within a second gives its identity.
    auto one = ledger.normalize_anchor_words(observer(P::Apple, label, 11), { pin(17000, 20000, "tak") }, { first });
    ASSERT_TRUE(one.has_value()) << int(one.error());
    EXPECT_EQ(ledger.state().anchor_words.back().identity, *ledger.word_anchor_identity(first));
}

// A wide committed word could swallow several words of a finer label. The second pin of each row
// decides whether the first may still pair, and the record of the first shows the outcome.
TEST_F(Normalization, AWhisperWordIsNotTheCommittedWordWhoseDeclaredRangeHoldsAnotherOfItsPins)
{
    // One committed Apple word declared over the whole of burst A; the Whisper label's "ala" pairs with it
    // unless another of the label's pins lies inside that declared range too.
    auto const apple = observer(P::Apple, label, 3);
    // The slot and its declared range are both [16000, 25600), wide enough to hold more than one
    // pin of the Whisper label.
    auto const ala = anchored(apple, 16000, 25600, "ala");
    commit_slots(ledger, apple, { ala });
    struct Row {
        WordPin second;
        bool paired;
    };
    // An empty pin counts as inside even at 25600, where the half-open range has already ended.
    // Treating it as outside would let the fourth row pair; 25700 is the first tested position
    // that does.
    std::vector<Row> const rows {
        { pin(20100, 23900, "ma"), false },  // inside the declared range
        { pin(28900, 32000, "ma"), true },   // on burst B, outside it
        { pin(20000, 20000, "i"), false },   // empty, inside: a function word borrowing its anchors
        { pin(25600, 25600, "i"), false },   // empty, at the range's end
        { pin(25700, 25700, "i"), true },    // empty, just past it
    };
    // A fresh request number per row makes every label a new observation.
    std::uint64_t request = 20;
    for (auto const& row : rows) {
        auto const whisper = observer(P::Whisper, label, request++);
        auto const before = ledger.state().anchor_words.size();
        auto result = ledger.normalize_anchor_words(whisper, { pin(16100, 19900, "ala"), row.second }, { ala });
        ASSERT_TRUE(result.has_value()) << row.second.sample_start << ": " << int(result.error());
        auto const& records = ledger.state().anchor_words;
        // Both words get a record whether or not the first one pairs, so losing the pair does not
        // fail the label.
        ASSERT_EQ(records.size(), before + 2) << row.second.sample_start;
        EXPECT_EQ(records[before].paired_slot.has_value(), row.paired) << row.second.sample_start;
    }
}

// The occurrences meet at 32000. The pin [31000, 33000) crosses that border, and so does the
// neighbour's declared range [30500, 32500), which makes one spoken word reachable from both
// sides.
TEST_F(Normalization, WordsPairedAcrossOccurrences)
{
    // The neighbour [16000, 32000) committed "kot" at its end, declared a little into the label.
    auto const neighbour = occ(16000, 32000);
    auto const owner = occ(32000, 48000);
    auto const whisper_n = observer(P::Whisper, neighbour, 4);
    auto const kot = anchored(whisper_n, 30400, 32000, "kot", Range(30500, 32500));
    commit_slots(ledger, whisper_n, { kot });
    // The decode window spans both occurrences, so the pins come from a decode that also heard the
    // neighbour's speech.
    Range const window { 16000, 48000 };

    // A Whisper word rescued onto the neighbour's word is refused and leaves no record.
    auto const records_before = ledger.state().anchor_words.size();
    // No candidates are passed, yet the neighbour's word is found, so the match comes from what
    // the ledger already holds.
    auto rescued = ledger.normalize_anchor_words(observer(P::Whisper, owner), { pin(31000, 33000, "kot", window) }, {});
    ASSERT_TRUE(rescued.has_value()) << int(rescued.error());
    // A refused word is not an error: the call succeeds with no slots. A caller has to look at
    // cross_owner to tell this from a word that was placed.
    EXPECT_TRUE(rescued->slots.empty());
    ASSERT_EQ(rescued->cross_owner.size(), 1u);
    EXPECT_EQ(rescued->cross_owner[0].committed, kot);
    // The refused slot keeps the full declared range across the border. The accepted "kot" further
    // down is cut to start at 32000, where its own occurrence begins.
    EXPECT_EQ(range_of(rescued->cross_owner[0].slot), Range(31000, 33000));
    EXPECT_EQ(ledger.state().anchor_words.size(), records_before);

    // Paired only across occurrences: the pairs are undone and both words stay the label's own.
    std::vector<WordPin> const pins { pin(31000, 33000, "kot", window), pin(34000, 36000, "pies", window) };
    auto alone = ledger.normalize_anchor_words(observer(P::CloudLive, owner), pins, {});
    ASSERT_TRUE(alone.has_value()) << int(alone.error());
    EXPECT_TRUE(alone->cross_owner.empty());
    ASSERT_EQ(alone->slots.size(), 2u);
    EXPECT_EQ(range_of(alone->slots[0].first), Range(32000, 33000)) << "declared range clamped to the occurrence";
    // The last record is that of "pies"; having no pair is expected because nothing of that text
    // has been committed yet.
    EXPECT_FALSE(ledger.state().anchor_words.back().paired_slot.has_value());

    // With a word of its own occurrence paired too, the neighbour's pair stands and is refused.
    auto const apple_o = observer(P::Apple, owner, 5);
    auto const pies = anchored(apple_o, 34000, 36000, "pies");
    commit_slots(ledger, apple_o, { pies });
    // Taken after anchored has added its record for "pies", so the difference below counts only
    // what the next call leaves.
    auto const before = ledger.state().anchor_words.size();
    auto both = ledger.normalize_anchor_words(observer(P::CloudLive, owner, 12), pins, { pies });
    ASSERT_TRUE(both.has_value()) << int(both.error());
    ASSERT_EQ(both->cross_owner.size(), 1u);
    EXPECT_EQ(both->cross_owner[0].committed, kot);
    ASSERT_EQ(both->slots.size(), 1u);
    EXPECT_EQ(both->slots[0].first.text, "pies");
    // Only "pies" leaves a record. The refused "kot" stays with the neighbour, so the label adds
    // no second record for it.
    ASSERT_EQ(ledger.state().anchor_words.size(), before + 1);
    EXPECT_EQ(ledger.state().anchor_words.back().paired_slot, pies);
}

// The label has measured anchors, so the first two failures are due to the words alone: no pins,
// and a pin of blanks only. The next two have a word but no anchors to put it on.
TEST_F(Normalization, NothingMeasuredOrNothingSaidFails)
{
    auto const cloud = observer(P::CloudLive, label);
    EXPECT_EQ(ledger.normalize_anchor_words(cloud, {}, {}).error(), NoLexicalWords);
    EXPECT_EQ(ledger.normalize_anchor_words(cloud, { pin(16000, 17000, "  ") }, {}).error(), NoLexicalWords);
    // The occurrence starts at 41600, the sample at which burst B ends. Half-open ranges share
    // nothing there, so it holds silence only.
    EXPECT_EQ(ledger.normalize_anchor_words(observer(P::CloudLive, occ(41600, 48000)), { pin(42000, 43000, "x") }, {}).error(),
        NoMeasuredAnchors);
    // The bursts were measured in epoch 1. An occurrence of epoch 2 gets none of them, even over
    // the same samples.
    EXPECT_EQ(ledger.normalize_anchor_words(observer(P::CloudLive, occ(0, 48000, 2)), { pin(16000, 17000, "x") }, {}).error(),
        NoMeasuredAnchors);
    EXPECT_TRUE(ledger.state().anchor_words.empty());
}

// Many committed words under one long tone; a label of the same words but one.
struct AtTheCap : OnScriptedLedger {
    static constexpr std::uint64_t word_samples = 640;

    // Returns the label's observation, its pins and the committed slots.
    std::tuple<ObservationIdentity, std::vector<WordPin>, std::vector<WordSlot>> build(std::size_t words)
    {
        auto const owner = occ(0, words * word_samples);
        auto const energy = energy_of({ { words * word_samples, 0.1f } });
        ledger.set_sample_rate(rate);
        // Both kinds of evidence are recorded because the tests call both the normalisation, which
        // works from anchors, and the declared alignment, whose own fixture records active speech
        // ranges only.
        ledger.record_speech_anchor_evidence(energy.session_speech_anchors(take, 1, rate, 0.01f));
        ledger.record_speech_evidence(energy.session_active_speech_ranges(take, 1, rate));
        ObservationIdentity const whisper { P::Whisper, 1, 0, owner };
        auto const anchor = occ(0, words * word_samples);
        std::vector<WordSlot> committed;
        std::vector<WordPin> pins;
        for (std::size_t i = 0; i < words; ++i) {
            auto const start = i * word_samples;
            // The running number makes each text unique, so a pin can match just one committed
            // word.
            auto const text = "słowo" + std::to_string(i);
            committed.push_back(WordSlot::of(whisper, start, start + word_samples, text));
            add_record(ledger, anchor_record(committed.back(), { anchor }, start, start + word_samples));
            // Pins are 16 samples shorter at either end than their slots. A result of [0, 640)
            // therefore shows committed geometry and [16, 624) the pin's own. The middle word
            // differs in text and cannot pair.
            pins.push_back(pin(start + 16, start + word_samples - 16, i == words / 2 ? "inne" : text));
        }
        commit_slots(ledger, whisper, committed);
        return { { P::CloudLive, 2, 0, owner }, pins, committed };
    }
};

// With 1023 words the odd one is number 511. The words on both sides of it have to pair, which
// shows that the walk goes on after a mismatch.
TEST_F(AtTheCap, ATableOf1024By1024CellsAligns)
{
    auto [observation, pins, committed] = build(1023);
    auto const before = ledger.state().anchor_words.size();
    auto result = ledger.normalize_anchor_words(observation, pins, committed);
    ASSERT_TRUE(result.has_value()) << int(result.error());
    ASSERT_EQ(result->slots.size(), 1023u);
    EXPECT_EQ(ledger.state().anchor_words.size(), before + 1023);
    EXPECT_EQ(range_of(result->slots[0].first), range_of(committed[0])) << "paired: the committed geometry";
    EXPECT_EQ(range_of(result->slots[511].first), Range(511 * 640 + 16, 512 * 640 - 16)) << "the odd word stays declared";
    EXPECT_EQ(ledger.state().anchor_words[before + 1022].paired_slot, committed[1022]);

    // The alignment is asked with the same pins and gives one candidate per pin with the same
    // ranges as the normalisation.
    auto alignment = ledger.declared_sequence_alignment(observation, pins, committed);
    ASSERT_TRUE(alignment.has_value());
    ASSERT_EQ(alignment->candidates.size(), 1023u);
    EXPECT_EQ(range_of(alignment->candidates[1022]), range_of(committed[1022]));
    EXPECT_EQ(range_of(alignment->candidates[511]), Range(511 * 640 + 16, 512 * 640 - 16));
}

// One word more gives 1025 by 1025 cells, which is over the limit. The normalisation names the
// reason, while the alignment only returns nothing.
TEST_F(AtTheCap, ATableOf1025By1025CellsIsRefused)
{
    auto [observation, pins, committed] = build(1024);
    // A full copy, not a size: the comparison below would also notice a changed record, and a
    // reference would compare the vector with itself.
    auto const before = ledger.state().anchor_words;
    auto result = ledger.normalize_anchor_words(observation, pins, committed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TableTooLarge);
    EXPECT_EQ(ledger.state().anchor_words, before);
    EXPECT_FALSE(ledger.declared_sequence_alignment(observation, pins, committed).has_value());
}

// Holds two committed Whisper words, one inside each burst, and a CloudLive observation of the
// same occurrence. Active speech ranges are recorded but no anchors, so these calls do not depend
// on anchor evidence.
struct DeclaredSequence : OnScriptedLedger {
    OccurrenceIdentity const owner = occ(16000, 48000);
    ObservationIdentity const whisper { P::Whisper, 1, 0, owner };
    ObservationIdentity const cloud { P::CloudLive, 2, 1, owner };
    std::vector<WordSlot> committed;

    void SetUp() override
    {
        auto const energy = energy_of(two_bursts);
        ledger.set_sample_rate(rate);
        ledger.record_speech_evidence(energy.session_active_speech_ranges(take, 1, rate));
        committed = { WordSlot::of(whisper, 16000, 24000, "dzień"), WordSlot::of(whisper, 30000, 40000, "dobry") };
        commit_slots(ledger, whisper, committed);
    }
};

// Geometry is all or nothing. If the pins agree with the committed words one to one, the new slots
// take the committed ranges, with the text and observation of the new label.
TEST_F(DeclaredSequence, GeometryKeepsTheCommittedRanges)
{
    std::vector<WordPin> const pins { pin(16200, 24200, "Dzień"), pin(30100, 40100, "dobry.") };
    auto geometry = ledger.declared_sequence_geometry(cloud, pins, committed);
    ASSERT_TRUE(geometry.has_value());
    ASSERT_EQ(geometry->size(), 2u);
    EXPECT_EQ(range_of((*geometry)[0]), Range(16000, 24000));
    EXPECT_EQ((*geometry)[1].text, "dobry.");
    EXPECT_EQ((*geometry)[1].observation, cloud);

    struct Row {
        char const* name;
        std::vector<WordPin> pins;
    };
    // The rows break one condition each: equal counts, a single word per pin, equal words, and
    // speech under the pin. The last pin starts at 42000, after burst B has ended at 41600.
    Row const rows[] = {
        { "one pin", { pin(16200, 24200, "dzień") } },
        { "a pin of two words", { pin(16200, 24200, "dzień dobry"), pin(30100, 40100, "dobry") } },
        { "another word", { pin(16200, 24200, "dzień"), pin(30100, 40100, "dobra") } },
        { "a pin in silence", { pin(16200, 24200, "dzień"), pin(42000, 46000, "dobry") } },
    };
    for (auto const& row : rows)
        EXPECT_FALSE(ledger.declared_sequence_geometry(cloud, row.pins, committed).has_value()) << row.name;
}

// The candidates are copies of the committed slots under the new observation. Each variant spoils
// one thing, and a refusal must leave no operation behind.
TEST_F(DeclaredSequence, BindingNeedsTheCommittedGeometryAndWords)
{
    std::vector<WordPin> const pins { pin(16200, 24200, "dzień"), pin(30100, 40100, "DOBRY") };
    auto candidates = committed;
    for (auto& candidate : candidates)
        candidate.observation = cloud;
    candidates[1].text = "DOBRY";
    auto moved = candidates;
    // A single sample is enough to refuse, so the ranges must be equal and not merely close.
    moved[1].sample_end = 40001;
    auto other = candidates;
    other[1].text = "dobra";
    EXPECT_FALSE(ledger.record_sequence_binding(cloud, std::nullopt, pins));
    EXPECT_FALSE(ledger.record_sequence_binding(cloud, moved, pins));
    EXPECT_FALSE(ledger.record_sequence_binding(cloud, other, pins));
    EXPECT_FALSE(ledger.record_sequence_binding(cloud, std::vector { candidates[0] }, pins));
    EXPECT_TRUE(ledger.slot_operations().empty());

    // The text is read before binding so that the last check can show it unchanged.
    auto const label = ledger.text_of(owner);
    ASSERT_TRUE(ledger.record_sequence_binding(cloud, candidates, pins)) << "a case-only difference binds";
    ASSERT_EQ(ledger.slot_operations().size(), 1u);
    auto const& operation = ledger.slot_operations().front();
    EXPECT_EQ(operation.rule_id, "declared_sequence_correspondence/v2");
    EXPECT_EQ(operation.sources, committed);
    EXPECT_EQ(operation.outputs, candidates);
    // The ranges alternate by word: the committed range first, then the pin's declared range.
    EXPECT_EQ(operation.source_ranges, (std::vector { occ(16000, 24000), occ(16200, 24200), occ(30000, 40000), occ(30100, 40100) }));
    EXPECT_EQ(ledger.text_of(owner), label) << "committed text is not changed";
}

// Unlike the geometry, the alignment accepts a label with an extra word. Matched pins move to the
// committed range and "bardzo" stays at [25000, 26000).
TEST_F(DeclaredSequence, AlignmentMapsPinsOntoCommittedWords)
{
    // A word the committed text lacks keeps its own range.
    std::vector<WordPin> const pins { pin(16200, 24200, "Dzień"), pin(25000, 26000, "bardzo"), pin(30100, 40100, "dobry") };
    auto alignment = ledger.declared_sequence_alignment(cloud, pins, committed);
    ASSERT_TRUE(alignment.has_value());
    ASSERT_EQ(alignment->candidates.size(), 3u);
    EXPECT_EQ(range_of(alignment->candidates[0]), Range(16000, 24000));
    EXPECT_EQ(range_of(alignment->candidates[1]), Range(25000, 26000));
    EXPECT_EQ(range_of(alignment->candidates[2]), Range(30000, 40000));
    EXPECT_EQ(alignment->candidates[0].text, "Dzień");

    // Crosswise words: the tie skips the first pin.
    auto crossed = ledger.declared_sequence_alignment(cloud, { pin(30100, 40100, "dobry"), pin(16200, 24200, "dzień") }, committed);
    ASSERT_TRUE(crossed.has_value());
    EXPECT_EQ(range_of(crossed->candidates[0]), Range(30100, 40100));
    EXPECT_EQ(range_of(crossed->candidates[1]), Range(16000, 24000));

    // Never for Whisper, never without a sample rate.
    EXPECT_FALSE(ledger.declared_sequence_alignment({ P::Whisper, 3, 2, owner }, pins, committed).has_value());
    EXPECT_FALSE(ledger.declared_sequence_alignment(cloud, {}, committed).has_value());
    // Clearing the rate comes last because the ledger is shared by the checks above, which need
    // it.
    ledger.set_sample_rate(std::nullopt);
    EXPECT_FALSE(ledger.declared_sequence_alignment(cloud, pins, committed).has_value());
}

// The occurrences overlap from 40100 to 48000, and the pin "świat" lies in that part. A match with
// the neighbour's word is set apart only when another pin matches a word of the label's own
// occurrence.
TEST_F(DeclaredSequence, AlignmentKeepsNeighbourMatchesApartOnlyBesideItsOwn)
{
    auto const neighbour = occ(40100, 56000);
    ObservationIdentity const apple_n { P::Apple, 4, 0, neighbour };
    auto const next = WordSlot::of(apple_n, 40100, 41000, "świat");
    std::vector<WordPin> const pins { pin(30100, 40100, "dobry"), pin(40100, 41000, "świat") };
    auto alignment = ledger.declared_sequence_alignment(cloud, pins, committed, { next });
    ASSERT_TRUE(alignment.has_value());
    ASSERT_EQ(alignment->cross_owner.size(), 1u);
    EXPECT_EQ(alignment->cross_owner[0].second, next);
    ASSERT_EQ(alignment->candidates.size(), 1u);
    EXPECT_EQ(range_of(alignment->candidates[0]), Range(30000, 40000));

    // Matching the neighbour alone maps nothing.
    auto lonely = ledger.declared_sequence_alignment(cloud, { pins[1] }, committed, { next });
    // The pin and the neighbour's slot have the same range, so the range check below cannot tell a
    // pair from none. The empty cross_owner is what shows that the match was dropped.
    ASSERT_TRUE(lonely.has_value());
    EXPECT_TRUE(lonely->cross_owner.empty());
    ASSERT_EQ(lonely->candidates.size(), 1u);
    EXPECT_EQ(range_of(lonely->candidates[0]), Range(40100, 41000));
}

} // namespace
} // namespace palavo::ledger
