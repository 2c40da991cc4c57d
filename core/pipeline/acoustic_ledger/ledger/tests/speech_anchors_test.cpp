/*
 * Checks how the ledger measures speech anchors, the stretches of sound that words are tied to,
 * and how it uses them to tell whether two slots hold the same word. Anchor evidence is either
 * recorded ready-made or measured from the decode-fence energy when measured_word_anchors is
 * asked, which also binds the anchor floor if none is bound yet. Word identities are then read
 * from anchor records, where a newer record of a slot replaces the older one. Questions that
 * involve seconds need the sample rate to be set first.
 */
#include "anchor_fixtures.h"

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

TEST(SpeechAnchorFloor, BindsOnceAndRefusesUnusableFloors)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    // A floor has to be a finite number above 0 and at most 1; a refused value leaves the floor
    // unbound.
    for (float bad : { 0.0f, -0.01f, 1.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
        EXPECT_FALSE(ledger.bind_speech_anchor_floor(bad)) << bad;
    EXPECT_FALSE(ledger.state().anchor_floor.has_value());
    EXPECT_TRUE(ledger.bind_speech_anchor_floor(0.02f));
    EXPECT_FALSE(ledger.bind_speech_anchor_floor(0.03f));
    // Binding the same value again succeeds and changes nothing, while another value is refused
    // once a floor is bound.
    EXPECT_TRUE(ledger.bind_speech_anchor_floor(0.02f));
    EXPECT_EQ(ledger.state().anchor_floor, 0.02f);
    // Uses a new ledger because the first is already bound to 0.02; it shows that 1.0 itself is
    // allowed.
    EXPECT_TRUE(ScriptedLedger().ledger.bind_speech_anchor_floor(1.0f));
}

// The noise is clamped to [1e-8, 0.01] and multiplied by 2.5118864, which is 10^(8/20). A noise of
// 0.02 thus gives 0.01 * 2.5118864, about 0.025, and 0 still gives a floor above zero, as binding
// demands.
TEST(SpeechAnchorFloor, NoiseFloorIsClampedAndRaisedByEightDecibels)
{
    EXPECT_EQ(AcousticLedger::anchor_floor_from_noise(0.02f), 0.01f * 2.5118864f);
    EXPECT_EQ(AcousticLedger::anchor_floor_from_noise(1e-9f), 1e-8f * 2.5118864f);
    EXPECT_EQ(AcousticLedger::anchor_floor_from_noise(0.0f), 1e-8f * 2.5118864f);
    EXPECT_EQ(AcousticLedger::anchor_floor_from_noise(0.001f), 0.001f * 2.5118864f);
    // NaN passes through the clamp and is left for the binding to refuse. It needs isnan, because
    // NaN does not equal itself.
    EXPECT_TRUE(std::isnan(AcousticLedger::anchor_floor_from_noise(std::numeric_limits<float>::quiet_NaN())));
}

TEST(MeasuredWordAnchors, ClipsTheMeasuredAnchorsToTheRange)
{
    // Two 0.6 s tone bursts in digital silence: anchors [16000, 25600) and [32000, 41600).
    std::vector<Pcm> const pcm { { 16000, 0.0f }, { 9600, 0.1f }, { 6400, 0.0f }, { 9600, 0.1f }, { 6400, 0.0f } };
    auto const evidence = anchors_of(pcm);
    ASSERT_EQ(evidence.anchors.size(), 2u);

    using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    auto spans = [](std::vector<energy::SpeechAnchor> const& anchors) {
        Spans out;
        for (auto const& anchor : anchors)
            out.emplace_back(anchor.sample_start, anchor.sample_end);
        return out;
    };
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    EXPECT_FALSE(ledger.measured_word_anchors(occ(0, 48000)).has_value()) << "nothing measured yet";
    ledger.record_speech_anchor_evidence(evidence);
    struct Row {
        char const* name;
        OccurrenceIdentity range;
        // Empty means the range was not measured, while an empty list means it was measured and
        // holds no speech.
        std::optional<Spans> anchors;
    };
    // The range [20000, 36000) cuts the start of the first anchor and the end of the second. The
    // range [25600, 32000) touches both anchors but shares no sample with them, as the ends are
    // exclusive.
    Row const rows[] = {
        { "both whole", occ(0, 48000), Spans { { 16000, 25600 }, { 32000, 41600 } } },
        { "clipped", occ(20000, 36000), Spans { { 20000, 25600 }, { 32000, 36000 } } },
        { "between", occ(25600, 32000), Spans {} },
        { "another epoch", occ(0, 48000, 2), std::nullopt },
        { "another session", OccurrenceIdentity("take-2", 1, 0, 48000), std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto anchors = ledger.measured_word_anchors(row.range);
        ASSERT_EQ(anchors.has_value(), row.anchors.has_value());
        if (anchors) {
            EXPECT_EQ(spans(*anchors), *row.anchors);
        }
    }

    // Audio with a non-finite sample measures nothing.
    ledger.record_speech_anchor_evidence(anchors_of({ { 16000, 0.0f }, { 9600, std::numeric_limits<float>::quiet_NaN() } }));
    // The same range had two anchors above: the new evidence replaces the old, even though it
    // measured nothing.
    EXPECT_FALSE(ledger.measured_word_anchors(occ(0, 48000)).has_value());
}

TEST(MeasuredWordAnchors, AnAnchorAtTheMeasuredEdgeStaysOpenUntilTheCaptureIsClosed)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    // Speech runs to the end of what was measured.
    ledger.record_speech_anchor_evidence(anchors_of({ { 16000, 0.0f }, { 9600, 0.1f } }));
    auto anchors = ledger.measured_word_anchors(occ(0, 25600));
    ASSERT_TRUE(anchors && anchors->size() == 1);
    EXPECT_TRUE(anchors->front().at_live_edge);
    // One sample short of the anchor's end at 25600, so the speech could still go on. The next
    // extent is long enough but belongs to another epoch, and only the third closes the anchor.
    ledger.record_measured_capture_extent(occ(0, 25599));
    EXPECT_TRUE(ledger.measured_word_anchors(occ(0, 25600))->front().at_live_edge);
    ledger.record_measured_capture_extent(occ(0, 25600, 2));
    EXPECT_TRUE(ledger.measured_word_anchors(occ(0, 25600))->front().at_live_edge);
    ledger.record_measured_capture_extent(occ(0, 25600));
    EXPECT_FALSE(ledger.measured_word_anchors(occ(0, 25600))->front().at_live_edge);
}

TEST(MeasuredWordAnchors, WithDecodeFenceEnergyTheAnchorsAreMeasuredAgain)
{
    // Digital zero around one burst: the noise floor is 0, clamped to 1e-8.
    auto const energy = energy_of({ { 16000, 0.0f }, { 9600, 0.1f }, { 6400, 0.0f } });
    auto const whole = occ(0, 32000);
    {
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        ledger.set_sample_rate(rate);
        ledger.record_speech_anchor_evidence(anchors_of({ { 32000, 0.1f } })); // stale: replaced on asking
        ledger.record_decode_fence_energy({ {}, energy, 32000 });
        // Asking is what triggers the measurement. It replaces the stale anchor over all 32000
        // samples by the burst alone, and binds the floor that is checked below.
        auto anchors = ledger.measured_word_anchors(whole);
        ASSERT_TRUE(anchors && anchors->size() == 1);
        EXPECT_EQ(anchors->front().sample_start, 16000u);
        EXPECT_EQ(anchors->front().sample_end, 25600u);
        EXPECT_EQ(ledger.state().anchor_floor, 1e-8f * 2.5118864f);
        // An energy record reaching further than the evidence measured answers nothing.
        ledger.record_decode_fence_energy({ {}, energy, 32001 });
        EXPECT_FALSE(ledger.measured_word_anchors(whole).has_value());
    }
    {
        // A floor bound earlier is used: the burst is under it.
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        ledger.set_sample_rate(rate);
        ASSERT_TRUE(ledger.bind_speech_anchor_floor(0.2f));
        ledger.record_decode_fence_energy({ {}, energy, 32000 });
        // An empty list and not an absent value: the audio was measured, but the 0.1 burst lies
        // under the bound floor of 0.2.
        EXPECT_EQ(ledger.measured_word_anchors(whole), std::vector<energy::SpeechAnchor> {});
    }
    {
        // Without a sample rate the floor is bound but nothing is measured.
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        ledger.record_speech_anchor_evidence(anchors_of({ { 32000, 0.1f } }));
        ledger.record_decode_fence_energy({ {}, energy, 32000 });
        EXPECT_FALSE(ledger.measured_word_anchors(whole).has_value());
        // The evidence recorded earlier is dropped as well, so old anchors are not returned when
        // the new measurement cannot be made.
        EXPECT_FALSE(ledger.state().anchor_evidence.has_value());
        EXPECT_EQ(ledger.state().anchor_floor, 1e-8f * 2.5118864f);
    }
    {
        // A loud noise floor of about 0.035 is clamped to 0.01.
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        ledger.set_sample_rate(rate);
        ledger.record_decode_fence_energy({ {}, energy_of({ { 32000, 0.05f } }), 32000 });
        // Has to come before the floor is read, because this call binds it.
        ASSERT_TRUE(ledger.measured_word_anchors(whole).has_value());
        EXPECT_EQ(ledger.state().anchor_floor, 0.01f * 2.5118864f);
    }
}

TEST(AuthenticatedAnchorQuietFences, OnlyMeasuredFencesInsideTheEnergyRecord)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    EXPECT_TRUE(ledger.authenticated_anchor_quiet_fences().empty());
    ledger.record_speech_anchor_evidence(anchors_of({ { 32000, 0.0f } }), std::vector { occ(0, 321) });
    EXPECT_EQ(ledger.authenticated_anchor_quiet_fences(), std::vector { occ(0, 321) });
    auto const energy = energy_of({ { 32000, 0.0f } });
    // The energy record's own list now takes the place of the earlier one. [31800, 32121) ends
    // past the record's limit of 31900 and [100, 421) belongs to epoch 2, so the other two remain,
    // in their order.
    ledger.record_decode_fence_energy({ { occ(0, 321), occ(31800, 32121), occ(100, 421, 2), occ(1000, 1321) }, energy, 31900 });
    EXPECT_EQ(ledger.authenticated_anchor_quiet_fences(), (std::vector { occ(0, 321), occ(1000, 1321) }));
}

// One anchor [1000, 20000); Apple said "ala" on [1000, 7400), Whisper pinned the same word 30 ms later.
struct TwoProducers : OnOneAnchor {
    OccurrenceIdentity const second_anchor = occ(30000, 40000);
    ObservationIdentity const apple { P::Apple, 1, 0, owner };
    ObservationIdentity const whisper { P::Whisper, 2, 0, owner };
    WordSlot const apple_ala = WordSlot::of(apple, 1000, 7400, "ala");
    // Starts 480 samples after apple_ala, 30 ms at 16 kHz, and still shares 5920 of its 6400
    // samples.
    WordSlot const whisper_ala = WordSlot::of(whisper, 1480, 7880, "Ala");
    WordSlot const whisper_next = WordSlot::of(whisper, 7400, 13800, "ma");
    WordSlot const whisper_repeat = WordSlot::of(whisper, 30000, 36400, "ala");
};

TEST_F(TwoProducers, SameAnchoredWordFollowsIdentities)
{
    add_record(ledger, anchor_record(apple_ala, { anchor }, 1000, 7400));
    add_record(ledger, anchor_record(whisper_ala, { anchor }, 1480, 7880));
    add_record(ledger, anchor_record(whisper_next, { anchor }, 7400, 13800));
    add_record(ledger, anchor_record(whisper_repeat, { second_anchor }, 30000, 36400));
    EXPECT_TRUE(ledger.same_anchored_word(apple_ala, whisper_ala));
    EXPECT_TRUE(ledger.same_anchored_word(whisper_ala, apple_ala));
    EXPECT_FALSE(ledger.same_anchored_word(apple_ala, whisper_next));
    EXPECT_FALSE(ledger.same_anchored_word(apple_ala, whisper_repeat)) << "a repetition on another anchor";
    // Both slots have a record, so the pair does not count as unmeasured; one record is enough for
    // that, as the check further down shows.
    EXPECT_FALSE(ledger.unmeasured_pair(apple_ala, whisper_ala));

    // One side measured: its anchor must hold the other's range, declared on the same word.
    auto const unanchored = WordSlot::of({ P::CloudLive, 3, 0, owner }, 1050, 7450, "ala");
    // Begins where the first anchor ends and stops before the second one at 30000, so no anchor
    // holds it.
    auto const off_anchor = WordSlot::of({ P::CloudLive, 3, 0, owner }, 20000, 26400, "ala");
    EXPECT_TRUE(ledger.same_anchored_word(apple_ala, unanchored));
    EXPECT_TRUE(ledger.same_anchored_word(unanchored, apple_ala));
    // The anchor holds both ranges, but they share just 50 samples, from 7400 to 7450.
    EXPECT_FALSE(ledger.same_anchored_word(whisper_next, unanchored));
    EXPECT_FALSE(ledger.same_anchored_word(off_anchor, whisper_repeat));
    EXPECT_FALSE(ledger.unmeasured_pair(unanchored, apple_ala));

    // Neither measured: the ranges alone, on one capture.
    auto const other = WordSlot::of({ P::CloudLive, 4, 0, owner }, 1100, 7500, "ala");
    EXPECT_TRUE(ledger.unmeasured_pair(unanchored, other));
    EXPECT_TRUE(ledger.same_anchored_word(unanchored, other));
    // Same sample numbers in epoch 2: ranges are compared within one capture only.
    auto elsewhere = other;
    elsewhere.observation.occurrence = occ(0, 48000, 2);
    EXPECT_FALSE(ledger.same_anchored_word(unanchored, elsewhere));
}

TEST_F(TwoProducers, APairingAnswersForTheObservationItPairedWith)
{
    // Whisper's word was normalised against Apple's committed "ala": against Apple's
    // observation only that slot is the same word, whatever the ranges say.
    add_record(ledger, anchor_record(apple_ala, { anchor }, 1000, 7400));
    add_record(ledger, anchor_record(whisper_ala, { anchor }, 1480, 7880, apple_ala));
    // Same observation as apple_ala but ending one sample later. Its range would still pass as the
    // same word, so the refusals below come from the pairing, which accepts the exact slot it was
    // made with.
    auto moved = apple_ala;
    moved.sample_end = 7401;
    EXPECT_TRUE(ledger.same_anchored_word(whisper_ala, apple_ala));
    EXPECT_TRUE(ledger.same_anchored_word(apple_ala, whisper_ala));
    EXPECT_FALSE(ledger.same_anchored_word(whisper_ala, moved));
    EXPECT_FALSE(ledger.same_anchored_word(moved, whisper_ala));
    // A newer record of the slot without a pairing falls back to the identities.
    add_record(ledger, anchor_record(whisper_ala, { anchor }, 1480, 7880));
    EXPECT_TRUE(ledger.same_anchored_word(whisper_ala, moved));
}

TEST_F(TwoProducers, LookupsFollowTheGeometryPreservingSource)
{
    // The declared range [1400, 8000) differs on purpose from the slot's [1480, 7880), so the
    // checks can tell that the answer comes from the record.
    add_record(ledger, anchor_record(whisper_ala, { anchor }, 1400, 8000));
    // A dictionary rewrite of the Whisper word keeps its identity; a Lexicon slot without one has none.
    ObservationIdentity const lexicon { P::Lexicon, 5, 1, owner };
    auto rewritten = WordSlot::of(lexicon, 1480, 7880, "Alla");
    // Has no identity until the operation is recorded. After that the lookup goes through the
    // rewrite, which kept the range, to the Whisper word.
    EXPECT_EQ(ledger.word_anchor_identity(rewritten), nullptr);
    ledger.record_slot_operation({ lexicon, { whisper_ala }, { rewritten }, {}, "rule-1", SlotOperationKind::Correct });
    ASSERT_NE(ledger.word_anchor_identity(rewritten), nullptr);
    EXPECT_EQ(ledger.word_anchor_identity(rewritten)->anchors, std::vector<OccurrenceIdentity> { anchor });
    EXPECT_EQ(ledger.original_anchor_word_range(rewritten), occ(1400, 8000));
    EXPECT_EQ(ledger.word_anchor_source(rewritten), nullptr) << "the record is the source's, not the rewrite's";
    EXPECT_NE(ledger.word_anchor_source(whisper_ala), nullptr);
}

TEST(AdjacentBoundaryWords, AnchoredWordsOfNeighboursWithinASecond)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    // The label starts at 48000, so at 16 kHz a word has to end at 32000 or later to lie within a
    // second. That leaves out early, which ends at 31000, and the word on far, which ends at
    // 31999. The occurrence from 60000 overlaps the label and is not a neighbour that ends before
    // it.
    auto const label = occ(48000, 64000);
    auto const before = occ(30000, 48000);  // ends at the label's start
    auto const far = occ(0, 31999);         // ends more than a second before
    auto const overlapping = occ(60000, 70000);
    ObservationIdentity const b { P::Apple, 1, 0, before };
    ObservationIdentity const f { P::Apple, 2, 0, far };
    ObservationIdentity const o { P::Apple, 3, 0, overlapping };
    auto const anchor = occ(0, 80000);
    auto const early = WordSlot::of(b, 30000, 31000, "raz");   // ends more than a second before the label
    auto const near = WordSlot::of(b, 40000, 41000, "dwa");
    auto const blank = WordSlot::of(b, 42000, 43000, "...");
    auto const bare = WordSlot::of(b, 44000, 45000, "cztery"); // no record
    auto const wide = WordSlot::of(b, 46000, 47000, "pięć");   // declared outside the windows
    commit_slots(ledger, b, { early, near, blank, bare, wide });
    commit_slots(ledger, f, { WordSlot::of(f, 31000, 31999, "sześć") });
    commit_slots(ledger, o, { WordSlot::of(o, 65000, 66000, "siedem") });
    for (auto const& slot : { early, near, blank, wide })
        add_record(ledger, anchor_record(slot, { anchor }, slot.sample_start, slot.sample_end));
    // Replaces the record made in the loop. The declared range now starts at 20000, before the
    // window opens at 24000, which takes wide out although its slot lies inside.
    add_record(ledger, anchor_record(wide, { anchor }, 20000, 47000));
    add_record(ledger, anchor_record(ledger.slots_of(far).front(), { anchor }, 31000, 31999));
    add_record(ledger, anchor_record(ledger.slots_of(overlapping).front(), { anchor }, 65000, 66000));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> const windows { { 24000, 64000 } };
    // Without a sample rate the reach of one second cannot be turned into samples, so no word is
    // returned.
    EXPECT_TRUE(ledger.adjacent_boundary_words(label, windows).empty()) << "no sample rate";
    ledger.set_sample_rate(rate);
    EXPECT_EQ(ledger.adjacent_boundary_words(label, windows), std::vector<WordSlot> { near });
    // The window opens at 41000, exactly where near ends, so near lies outside it.
    EXPECT_TRUE(ledger.adjacent_boundary_words(label, { { 41000, 64000 } }).empty());
}

} // namespace
} // namespace palavo::ledger
