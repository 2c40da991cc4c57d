/*
 * Decides from samples and speech evidence whether a word's range held no speech, and deletes a
 * word on such a verdict. The adjudication only fills a receipt: mismatched or incomplete input
 * ends as not measured before any energy is summed. The removal goes ahead only when the verdict
 * is for no speech and covers exactly the slot's one source range. A committed deletion is
 * recorded first, then edge words are settled and word debt reconciled.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/word_verdict.h>
#include <palavo/energy/capture_energy.h>

#include <algorithm>
#include <cmath>

namespace palavo::ledger {

WordVerdictReceipt adjudicate_word_pcm(OccurrenceIdentity const& word, OccurrenceIdentity const& read,
    std::span<float const> samples, energy::AcousticSpeechEvidence const& evidence)
{
    WordVerdictReceipt receipt;
    receipt.occurrence = word;
    receipt.sample_count = samples.size();
    bool const observed = evidence.availability.kind() == energy::AcousticAvailability::Kind::Observed;
    receipt.speech_observed = observed;
    receipt.observed_samples = observed ? evidence.availability.sample() : 0;
    for (auto const& range : evidence.ranges)
        receipt.silero_speech_ranges.emplace_back(range);
    // Returns the receipt as filled so far, so an answer given before the sums leaves energy and
    // peak at their initial values.
    auto answer = [&](WordSpeechVerdict verdict, std::string_view reason) {
        receipt.verdict = verdict;
        receipt.reason = std::string(reason);
        return receipt;
    };

    if (word.is_empty() || samples.size() != word.sample_len() || read != word)
        return answer(WordSpeechVerdict::NotMeasured, "pcm_range_or_completeness_mismatch");
    bool const ranges_sound = std::all_of(evidence.ranges.begin(), evidence.ranges.end(), [&](TailSampleRange const& range) {
        return range.session == word.session && range.capture_epoch == word.capture_epoch && range.sample_start < range.sample_end
            && range.sample_end <= receipt.observed_samples;
    });
    // Observation must reach the word's end, or a missing speech range could mean unheard rather
    // than silent: evidence up to 900 cannot judge a word ending at 1000.
    if (evidence.producer != "silero_boundaries" || !observed || receipt.observed_samples < word.sample_end
        || !evidence.identity.matches(word.session, word.capture_epoch) || !ranges_sound)
        return answer(WordSpeechVerdict::NotMeasured, "silero_identity_or_completeness_mismatch");
    // A NaN would slip past the peak below, because std::max keeps its first argument when the
    // comparison is false.
    if (!std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
        return answer(WordSpeechVerdict::NotMeasured, "invalid_pcm");

    double energy = 0.0;
    for (float s : samples)
        energy += double(s) * double(s);
    double peak = 0.0;
    for (float s : samples)
        peak = std::max(peak, double(std::fabs(s)));
    receipt.energy = energy;
    receipt.peak = peak;

    // Ranges are half-open: speech ending at 100 does not touch a word starting at 100.
    if (std::any_of(evidence.ranges.begin(), evidence.ranges.end(), [&](TailSampleRange const& range) {
            return range.sample_start < word.sample_end && word.sample_start < range.sample_end;
        }))
        return answer(WordSpeechVerdict::SpeechIntersects, "silero_speech_intersects_word");
    // The energy limit grows with the sample count, so one loud sample in a long word could stay
    // within it; the peak test catches that.
    if (peak <= receipt.peak_ceiling && energy <= double(samples.size()) * receipt.energy_ceiling_per_sample)
        return answer(WordSpeechVerdict::NoSpeech, "complete_digital_zero_pcm_and_silero_no_speech");
    return answer(WordSpeechVerdict::SoundWithoutProof, "sound_without_proof_of_no_speech");
}

std::expected<WordDeletionReceipt, SlotOperationRefusal> AcousticLedger::remove_word_with_verdict(
    ObservationIdentity const& observation, SlotTarget const& target, WordVerdictReceipt const& verdict)
{
    auto resolved = resolve_slot_targets(observation, { target }, false);
    if (!resolved)
        return std::unexpected(resolved.error());
    if (resolved->front().producer == ObservationProducer::ManualHuman)
        return std::unexpected(SlotOperationRefusal::ManualSlotProtected);
    auto ranges = slot_source_ranges(resolved->front());
    if (verdict.verdict != WordSpeechVerdict::NoSpeech || ranges.size() != 1 || ranges.front() != verdict.occurrence)
        return std::unexpected(SlotOperationRefusal::TargetsRejected);

    // Moves the slots and ranges out, so the checks that read them come first.
    SlotOperationReceipt operation { observation, std::move(*resolved), {}, std::move(ranges), verdict.policy, SlotOperationKind::Delete };
    if (!commit_slot_operation(operation))
        return std::unexpected(SlotOperationRefusal::TargetMissing);
    auto& deletions = m_state.word_adjudication.word_deletions;
    deletions.push_back({ verdict, std::move(operation) });
    // A copy, since the calls below receive the ledger and a reference into the vector might not
    // survive its growth.
    auto receipt = deletions.back();
    m_deps.words->settle_closed_edge_words(*this, observation);
    reconcile_returned_word_debt(observation.occurrence);
    return receipt;
}

} // namespace palavo::ledger
