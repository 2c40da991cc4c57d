/*
 * Checks the verdict that a word's samples hold no speech, and the deletion that such a verdict
 * permits. The table feeds adjudicate_word_pcm one word's samples together with Silero evidence
 * and compares verdict, reason and whether energy was measured. The second test passes a verdict
 * to remove_word_with_verdict, which deletes the word only when the verdict proves no speech and
 * the word rests on a single source range. Refused attempts come first and leave the ledger
 * unchanged, so the final deletion runs on the same two words.
 */
#include "ledger_fixtures.h"

#include <palavo/acoustic_ledger/word_verdict.h>
#include <palavo/energy/capture_energy.h>

#include <cmath>
#include <limits>

namespace palavo::ledger {
namespace {

// Ten samples long, so each sample buffer in the table needs exactly ten values to be a complete
// read.
OccurrenceIdentity const word = occ(16000, 16010);

// The defaults describe evidence that passes: the right capture and producer, observed well past
// the word, and no speech ranges. Cases alter one of these at a time.
energy::AcousticSpeechEvidence silero(std::uint64_t observed = 48000, std::vector<TailSampleRange> ranges = {})
{
    energy::AcousticSpeechEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(observed);
    evidence.identity = { take, 1 };
    evidence.ranges = std::move(ranges);
    evidence.producer = "silero_boundaries";
    return evidence;
}

TEST(WordVerdict, Table)
{
    auto const zeros = std::vector<float>(10, 0.0f);
    auto one_loud = zeros;
    // Over the peak ceiling of about 1e-8 but not over the energy bound: 2e-8 squared is 4e-16,
    // while ten samples are allowed about 1e-15. The peak check alone has to catch it.
    one_loud[4] = 2e-8f;
    // Every sample at the peak ceiling: the peak is exactly the ceiling and the
    // energy exactly count x the per-sample ceiling, so both bounds are inclusive.
    std::vector<float> const at_ceiling(10, 1e-8f);
    auto nan = zeros;
    // One bad sample among ten spoils the whole measurement.
    nan[3] = std::nanf("");
    auto other = silero();
    other.producer = "capture_energy";

    struct Case {
        char const* name;
        std::vector<float> samples;
        energy::AcousticSpeechEvidence evidence;
        // The range the samples were read from, which has to equal the word's own range, not
        // merely have the same length.
        OccurrenceIdentity read;
        WordSpeechVerdict verdict;
        char const* reason;
        // Whether the receipt carries an energy value. Rows with the verdict NotMeasured carry
        // none.
        bool measured;
    };
    // Ranges are half-open: speech from 8000 to 16000 only touches the word, while 16005 to 20000
    // overlaps it by five samples and outweighs the all-zero samples. Evidence observed up to
    // 16009 misses the word's last sample, so it proves nothing.
    Case const cases[] = {
        { "digital zero", zeros, silero(), word, WordSpeechVerdict::NoSpeech, "complete_digital_zero_pcm_and_silero_no_speech", true },
        { "one 2e-8", one_loud, silero(), word, WordSpeechVerdict::SoundWithoutProof, "sound_without_proof_of_no_speech", true },
        { "ceilings", at_ceiling, silero(), word, WordSpeechVerdict::NoSpeech, "complete_digital_zero_pcm_and_silero_no_speech", true },
        { "nan", nan, silero(), word, WordSpeechVerdict::NotMeasured, "invalid_pcm", false },
        { "speech over word", zeros, silero(48000, { { take, 1, 16005, 20000 } }), word, WordSpeechVerdict::SpeechIntersects,
            "silero_speech_intersects_word", true },
        { "speech touching start", zeros, silero(48000, { { take, 1, 8000, 16000 } }), word, WordSpeechVerdict::NoSpeech,
            "complete_digital_zero_pcm_and_silero_no_speech", true },
        { "observed one short", zeros, silero(16009), word, WordSpeechVerdict::NotMeasured, "silero_identity_or_completeness_mismatch", false },
        { "other producer", zeros, other, word, WordSpeechVerdict::NotMeasured, "silero_identity_or_completeness_mismatch", false },
        { "range on another capture", zeros, silero(48000, { { take, 2, 0, 10 } }), word, WordSpeechVerdict::NotMeasured,
            "silero_identity_or_completeness_mismatch", false },
        { "short read", std::vector<float>(9, 0.0f), silero(), word, WordSpeechVerdict::NotMeasured, "pcm_range_or_completeness_mismatch", false },
        { "other range read", zeros, silero(), occ(16001, 16011), WordSpeechVerdict::NotMeasured, "pcm_range_or_completeness_mismatch", false },
    };
    for (auto const& c : cases) {
        auto const receipt = adjudicate_word_pcm(word, c.read, c.samples, c.evidence);
        EXPECT_EQ(receipt.verdict, c.verdict) << c.name;
        EXPECT_EQ(receipt.reason, c.reason) << c.name;
        EXPECT_EQ(receipt.energy.has_value(), c.measured) << c.name;
        EXPECT_EQ(receipt.policy, "word-no-speech/digital-zero+silero/v1");
    }
    auto const silent = adjudicate_word_pcm(word, word, zeros, silero());
    EXPECT_EQ(silent.energy, 0.0);
    EXPECT_EQ(silent.peak, 0.0);
    // This is 1e-8f widened to double, not the double 1e-8. The ceiling has to keep float
    // precision for a sample of 1e-8f to land exactly on it; the energy ceiling is its square.
    EXPECT_EQ(silent.peak_ceiling, 9.99999993922529e-9);
    EXPECT_EQ(silent.energy_ceiling_per_sample, 9.999999878450581e-17);
    auto const full = adjudicate_word_pcm(word, word, at_ceiling, silero());
    EXPECT_EQ(full.peak, full.peak_ceiling);
    EXPECT_EQ(full.energy, 10.0 * full.energy_ceiling_per_sample);
}

TEST(WordVerdict, DeletesOnlyAProvenSingleSourceWord)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto& state = ScriptedWordAdmission::mutable_state(ledger);
    OccurrenceIdentity const owner = occ(0, 32000);
    ObservationIdentity const whisper { ObservationProducer::Whisper, 1, 0, owner };
    // Has the same range as the word judged above, so the verdict applies to this slot.
    auto const a = WordSlot::of(whisper, 16000, 16010, "eee");
    WordSlot b = a;
    b.sample_start = 20000;
    b.sample_end = 24000;
    b.text = "dom";
    CommittedObservation committed;
    committed.slots = { a, b };
    committed.producer = ObservationProducer::Whisper;
    // Rebuilds what the observation derives from its slots, which were filled in by hand.
    committed.recompose();
    state.committed[owner] = committed;

    ObservationIdentity const remover { ObservationProducer::Whisper, 1, 1, owner };
    auto verdict = adjudicate_word_pcm(word, word, std::vector<float>(10, 0.0f), silero());
    // A copy that differs only in its verdict, so the refusal cannot come from the range or the
    // evidence.
    auto sound = verdict;
    sound.verdict = WordSpeechVerdict::SoundWithoutProof;
    EXPECT_EQ(ledger.remove_word_with_verdict(remover, SlotTarget::from(a), sound).error(), SlotOperationRefusal::TargetsRejected);

    // A merged word stands on two source ranges: not this verdict's word.
    SlotOperationReceipt merge { whisper, {}, { a }, { occ(16000, 16005), occ(16005, 16010) }, "merge", SlotOperationKind::Merge };
    state.slot_operations.push_back(merge);
    state.slot_operation_index[owner].push_back(0);
    EXPECT_EQ(ledger.remove_word_with_verdict(remover, SlotTarget::from(a), verdict).error(), SlotOperationRefusal::TargetsRejected);
    EXPECT_EQ(ledger.slots_of(owner).size(), 2u);
    // The index holds positions in slot_operations, so both are cleared together; otherwise it
    // would point at an entry that is gone.
    state.slot_operations.clear();
    state.slot_operation_index.clear();

    auto removed = ledger.remove_word_with_verdict(remover, SlotTarget::from(a), verdict);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->operation.kind, SlotOperationKind::Delete);
    EXPECT_EQ(ledger.text_of(owner), "dom");
    EXPECT_EQ(ledger.word_deletions().size(), 1u);
    // The qualified name calls PlainWordAdmission's own version, even if the scripted object
    // overrides it.
    EXPECT_TRUE(scripted.words->PlainWordAdmission::has_word_deletion(ledger, owner));
}

} // namespace
} // namespace palavo::ledger
