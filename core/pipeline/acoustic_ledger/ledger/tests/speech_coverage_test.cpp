/*
 * Checks two questions put to the ledger: whether the measured speech in a range lies under word
 * pins, and whether replacement words account for enough of an older word for it to be retired.
 * The tests fill a scripted ledger with evidence, then ask with a set of slots and compare the
 * answer with a table row. Coverage comes back as an optional, with a value holding the speech
 * pieces, or nothing when a stretch is bare or the evidence cannot answer. Ranges are half-open
 * and counted in samples, so a single sample decides several rows.
 */
#include "ledger_fixtures.h"

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

// Speech is fixed at [1000, 2000) and the pins vary. One bare sample refuses the whole range: a
// pin from 1001 leaves [1000, 1001) uncovered, and a pin up to 1999 leaves [1999, 2000).
TEST(SpeechPinCoverage, EverySpeechStretchMustLieUnderAPin)
{
    auto const owner = occ(0, 4000);
    ObservationIdentity const whisper { P::Whisper, 2, 0, owner };
    using Pins = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Row {
        char const* name;
        Pins pins;
        // Expected speech pieces, cut at pin borders and clipped to the speech, or nullopt for a
        // refusal. Pins [900, 1500) and [1500, 2100) give [1000, 1500) and [1500, 2000), in sample
        // order although the later pin is listed first.
        std::optional<Pins> pieces;
    };
    Row const rows[] = {
        { "two abutting pins", { { 1500, 2100 }, { 900, 1500 } }, Pins { { 1000, 1500 }, { 1500, 2000 } } },
        { "a hole between pins", { { 900, 1400 }, { 1500, 2100 } }, std::nullopt },
        { "a pin starting late", { { 1001, 2100 } }, std::nullopt },
        { "a pin ending early", { { 900, 1999 } }, std::nullopt },
        { "one pin over all", { { 0, 4000 } }, Pins { { 1000, 2000 } } },
    };
    // One ledger serves the whole table, because the evidence stays the same and only the slots
    // passed in differ.
    ScriptedLedger scripted;
    scripted.ledger.record_speech_evidence(measured_speech({ { 1000, 2000 } }, 4000));
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<WordSlot> slots;
        for (auto [start, end] : row.pins)
            slots.push_back(WordSlot::of(whisper, start, end, "słowo"));
        auto coverage = scripted.ledger.speech_pin_coverage(whisper, owner, slots);
        // ASSERT_EQ leaves the test on a mismatch, so past this line coverage and row.pieces are
        // both set or both empty, which the dereferences below rely on.
        ASSERT_EQ(coverage.has_value(), row.pieces.has_value());
        if (!coverage)
            continue;
        Pins pieces;
        for (auto const& piece : coverage->pieces) {
            pieces.emplace_back(piece.speech.sample_start, piece.speech.sample_end);
            EXPECT_EQ(piece.owner, owner);
            // The pin may stick out of the speech on both sides, so it is only bounded here, while
            // the speech ranges are compared exactly.
            EXPECT_LE(piece.pin.sample_start, piece.speech.sample_start);
            EXPECT_GE(piece.pin.sample_end, piece.speech.sample_end);
        }
        EXPECT_EQ(pieces, *row.pieces);
    }
}

// The pin spans all of [0, 4000), so a refusal here cannot come from a bare stretch inside the
// owner; it comes from the evidence or from the range asked about.
TEST(SpeechPinCoverage, EvidenceMustReachAndMeasureTheRange)
{
    auto const owner = occ(0, 4000);
    ObservationIdentity const whisper { P::Whisper, 2, 0, owner };
    std::vector<WordSlot> const pin { WordSlot::of(whisper, 0, 4000, "słowo") };
    struct Row {
        char const* name;
        energy::AcousticSpeechEvidence evidence;
        OccurrenceIdentity range;
        bool covered;
    };
    auto not_measured = measured_speech({ { 1000, 2000 } }, 4000);
    not_measured.availability = energy::AcousticAvailability::discontinuous(4000);
    auto other_capture = measured_speech({ { 1000, 2000 } }, 4000);
    other_capture.identity = { take, 2 };
    // Silero evidence must reach the end of the range: with a reach of 2000 nothing is known up to
    // 4000, while the same speech run with a reach of 4000 is covered. A range without speech
    // yields no value, not a value with zero pieces.
    Row const rows[] = {
        { "measured", measured_speech({ { 1000, 2000 } }, 4000), owner, true },
        { "no speech in the range", measured_speech({ { 5000, 6000 } }, 8000), owner, false },
        { "silero reaching the middle", measured_speech({ { 1000, 1500 } }, 2000, "silero_boundaries"), owner, false },
        { "silero reaching the end", measured_speech({ { 1000, 1500 } }, 4000, "silero_boundaries"), owner, true },
        { "unknown producer", measured_speech({ { 1000, 2000 } }, 4000, "guess"), owner, false },
        { "not measured", not_measured, owner, false },
        { "another capture", other_capture, owner, false },
        { "range off the observation's capture", measured_speech({ { 1000, 2000 } }, 4000), occ(0, 4000, 2), false },
        { "empty range", measured_speech({ { 1000, 2000 } }, 4000), occ(1000, 1000), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh ledger per row keeps evidence recorded for one row from answering for the next.
        ScriptedLedger scripted;
        scripted.ledger.record_speech_evidence(row.evidence);
        EXPECT_EQ(scripted.ledger.speech_pin_coverage(whisper, row.range, pin).has_value(), row.covered);
    }
}

TEST(SlotRetirement, GapsBeyondSixtyMillisecondsNeedCoverageOrMeasuredQuiet)
{
    auto const owner = occ(0, 16000);
    ObservationIdentity const apple_obs = apple(owner);
    ObservationIdentity const whisper { P::Whisper, 2, 0, owner };
    auto const retiring = WordSlot::of(apple_obs, 0, 16000, "ala ma kota");
    struct Row {
        char const* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> replacements;
        // No evidence and measured quiet are different inputs: nullopt records nothing, while
        // measured_speech({}, 16000) records a measured take without speech, which can let a long
        // gap pass.
        std::optional<energy::AcousticSpeechEvidence> evidence;
        bool retires;
    };
    // At 16000 samples a second 60 ms is 960 samples, so a gap from 8000 to 8960 passes unaided
    // and one to 8961 does not. Beyond that, speech lying under the pins helps, or a quiet gap,
    // but a quiet interior gap of 961 samples is still too short where 4000 is enough. In the long
    // gap speech at 8100 to 8200 is tolerated near the edge, at 9000 to 9100 it is not. At the
    // start, 1000 quiet samples pass.
    Row const rows[] = {
        { "60 ms gap, no evidence", { { 0, 8000 }, { 8960, 16000 } }, std::nullopt, true },
        { "61 ms gap, no evidence", { { 0, 8000 }, { 8961, 16000 } }, std::nullopt, false },
        { "61 ms gap, speech under the pins", { { 0, 8000 }, { 8961, 16000 } }, measured_speech({ { 1000, 7000 } }, 16000), true },
        { "61 ms gap, speech in the gap", { { 0, 8000 }, { 8961, 16000 } }, measured_speech({ { 8100, 8900 } }, 16000), false },
        { "short interior gap, no speech in the take", { { 0, 8000 }, { 8961, 16000 } }, measured_speech({}, 16000), false },
        { "long interior gap, quiet", { { 0, 8000 }, { 12000, 16000 } }, measured_speech({}, 16000), true },
        { "long interior gap, speech inside the margin", { { 0, 8000 }, { 12000, 16000 } }, measured_speech({ { 8100, 8200 } }, 16000), true },
        { "long interior gap, speech past the margin", { { 0, 8000 }, { 12000, 16000 } }, measured_speech({ { 9000, 9100 } }, 16000), false },
        { "long interior gap, silero quiet", { { 0, 8000 }, { 12000, 16000 } }, measured_speech({}, 16000, "silero_boundaries"), false },
        { "gap at the start, quiet", { { 1000, 16000 } }, measured_speech({}, 16000), true },
        { "gap at the start, speech", { { 1000, 16000 } }, measured_speech({ { 10, 30 } }, 16000), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLedger scripted;
        // The limit is in milliseconds and the slots are in samples, so the rate has to be set
        // before asking.
        scripted.ledger.set_sample_rate(16000);
        ScriptedWordAdmission::commit(scripted.ledger, apple_obs, CommittedObservation::from_label(apple_obs, retiring.text));
        if (row.evidence)
            scripted.ledger.record_speech_evidence(*row.evidence);
        std::vector<WordSlot> replacements;
        for (auto [start, end] : row.replacements)
            replacements.push_back(WordSlot::of(whisper, start, end, "słowo"));
        EXPECT_EQ(scripted.ledger.slot_retirement_has_acoustic_coverage(whisper, retiring, replacements, { retiring }), row.retires);
    }
}

TEST(SpeechPinCoverage, PinsGivenToANeighbourCountUnderTheirSourceRanges)
{
    // The Whisper decode of [0, 4000) gave its pin [3500, 4800) to the neighbour [4000, 8000),
    // whose word [4000, 4800) stands on that pin. Speech [1000, 3900) needs that pin past 3600.
    auto const owner = occ(0, 4000);
    auto const neighbour = occ(4000, 8000);
    struct Row {
        char const* name;
        ObservationProducer observing;
        ObservationProducer neighbour_producer;
        OccurrenceIdentity pin;
        // When false, the assigned pin is recorded under Whisper request 9, which has the same
        // owner range but is not the observation asking.
        bool batch_of_observation;
        bool deleted;
        bool covered;
    };
    // Pin [3500, 4800) has its midpoint at 4150, inside the neighbour. Pin [3000, 4100) has it at
    // 3550, before 4000, and is refused even though it spans the bare tail. A pin up to 8001 runs
    // one sample past the evidence.
    Row const rows[] = {
        { "assigned pin covers the tail", P::Whisper, P::Apple, occ(3500, 4800), true, false, true },
        { "batch of another observation", P::Whisper, P::Apple, occ(3500, 4800), false, false, false },
        { "pin deleted as speechless", P::Whisper, P::Apple, occ(3500, 4800), true, true, false },
        { "neighbour held by a higher producer", P::Apple, P::Whisper, occ(3500, 4800), true, false, false },
        { "pin's midpoint outside the neighbour", P::Whisper, P::Apple, occ(3000, 4100), true, false, false },
        { "pin past the evidence's reach", P::Whisper, P::Apple, occ(3500, 8001), true, false, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        ledger.record_speech_evidence(measured_speech({ { 1000, 3900 } }, 8000));
        ObservationIdentity const observing { row.observing, 2, 0, owner };
        ObservationIdentity const held { row.neighbour_producer, 1, 0, neighbour };
        // The neighbour's word is the pin cut to the neighbour's range, so [3500, 4800) becomes
        // [4000, 4800). For the pin ending at 8001 the cut ends at 8000, which leaves the
        // following word with zero length.
        auto const from = std::max(row.pin.sample_start, neighbour.sample_start);
        auto const to = std::min(row.pin.sample_end, neighbour.sample_end);
        auto const assigned = WordSlot::of(held, from, to, "ma");
        CommittedObservation committed;
        committed.slots = { assigned, WordSlot::of(held, to, 8000, "kota") };
        committed.producer = held.producer;
        committed.recompose();
        ScriptedWordAdmission::commit(ledger, held, committed);
        ScriptedWordAdmission::mutable_state(ledger).slotted_observations.insert(held);
        // The operation stores the uncut pin beside the cut slot, tying the word that starts at
        // 4000 to source samples from 3500 on.
        ledger.record_slot_operation({ held, {}, { assigned }, { row.pin }, "", SlotOperationKind::Correct });
        if (row.deleted)
            scripted.words->deleted_words.push_back({ neighbour, occ(4000, 5000), {} });
        ObservationIdentity const batch_owner = row.batch_of_observation ? observing : ObservationIdentity { P::Whisper, 9, 0, owner };
        ledger.record_assigned_word_pins(batch_owner, { { neighbour, row.pin } });
        // The observation's own word stops at 3600, so speech from 3600 to 3900 is left for the
        // neighbour's pin to cover.
        auto coverage = ledger.speech_pin_coverage(observing, owner, { WordSlot::of(observing, 900, 3600, "słowo") });
        ASSERT_EQ(coverage.has_value(), row.covered);
        if (coverage) {
            // The size check guards the index below. The first piece is the part under the
            // observation's own word; the second names the neighbour as owner and carries the
            // uncut pin.
            ASSERT_EQ(coverage->pieces.size(), 2u);
            EXPECT_EQ(coverage->pieces[1].speech, occ(3600, 3900));
            EXPECT_EQ(coverage->pieces[1].owner, neighbour);
            EXPECT_EQ(coverage->pieces[1].pin, row.pin);
        }
    }
}

} // namespace
} // namespace palavo::ledger
