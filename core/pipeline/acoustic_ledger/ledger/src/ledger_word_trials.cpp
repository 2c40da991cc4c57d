/*
 * Keeps the word evidence of one decode in a single staged place and matches word pins to the
 * slots a trial targets. Evidence is staged for an observation, its surfaces are refreshed from
 * the pins, and a trial can then be attached. Readers must name the same observation, since
 * staging another overwrites what was there. Collecting source ranges and filtering pins for a
 * trial only read their arguments.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <algorithm>

namespace palavo::ledger {

namespace {

    bool contains(std::vector<SlotTarget> const& targets, SlotTarget const& target)
    {
        return std::find(targets.begin(), targets.end(), target) != targets.end();
    }

} // namespace

// Provider id "p" and source "s" give the backend "p:s". Only A to Z are folded in the stability
// text, so "Final" becomes "final" and other bytes pass unchanged.
WordProviderBinding WordProviderBinding::describe(TailRequestIdentity request, std::string_view provider_id, std::string_view source,
    std::string_view stability, std::string_view timing)
{
    WordProviderBinding binding;
    binding.request = std::move(request);
    binding.backend = std::string(provider_id) + ":" + std::string(source);
    binding.finality.reserve(stability.size());
    for (char c : stability)
        binding.finality.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    binding.timing = std::string(timing);
    return binding;
}

void AcousticLedger::stage_word_evidence(ObservationIdentity const& observation, std::vector<WordPin> const& pins)
{
    auto const& provider = m_state.word_trials.word_provider;
    // The binding counts only when the observation belongs to the same capture and each pin was
    // decoded over exactly the request's range. With no pins that last test holds, so an empty
    // decode still takes the provider's fields.
    bool const applies = provider
        && (observation.producer == ObservationProducer::AppleDictation || observation.producer == ObservationProducer::Whisper)
        && provider->request.range.session == observation.occurrence.session
        && provider->request.range.capture_epoch == observation.occurrence.capture_epoch
        && std::all_of(pins.begin(), pins.end(), [&](WordPin const& pin) {
               return pin.decode_start == provider->request.range.sample_start && pin.decode_end == provider->request.range.sample_end;
           });

    WordEvidenceInput input;
    input.observation = observation;
    input.words.reserve(pins.size());
    for (auto const& pin : pins)
        input.words.push_back(SourceWord::from_pin(pin));
    if (applies) {
        input.producer_request = provider->request;
        input.backend = provider->backend;
        input.finality = provider->finality;
        input.timing = provider->timing;
    }
    // Replaces the whole staged value, so a trial attached earlier goes with it.
    m_state.word_trials.staged_word_evidence = std::move(input);
}

void AcousticLedger::prepare_word_evidence(ObservationIdentity const& observation, std::vector<WordPin> const& pins)
{
    auto& staged = m_state.word_trials.staged_word_evidence;
    // Evidence already staged for this observation is kept, along with its trial; only the
    // surfaces are brought up to date below.
    if (!staged || staged->observation != observation)
        stage_word_evidence(observation, pins);
    if (!staged)
        return;
    for (auto& word : staged->words) {
        auto pin = std::find_if(pins.begin(), pins.end(), [&](WordPin const& pin) {
            return pin.sample_start == word.sample_start && pin.sample_end == word.sample_end;
        });
        // A word whose exact range matches no pin keeps its staged surface; where two pins share
        // the range, the first wins.
        if (pin == pins.end())
            continue;
        word.surface = pin->text;
        word.surface_rewritten = pin->surface_rewritten;
    }
}

WordEvidenceInput const* AcousticLedger::word_evidence_input(ObservationIdentity const& observation) const
{
    auto const& staged = m_state.word_trials.staged_word_evidence;
    // Points into the ledger's own state, so a later staging changes what the caller sees.
    return staged && staged->observation == observation ? &*staged : nullptr;
}

Result<void> AcousticLedger::stage_word_trial(ObservationIdentity const& observation, WordTrial trial)
{
    auto& staged = m_state.word_trials.staged_word_evidence;
    // The session stages the decode's evidence right before; anything else is a sequencing fault
    // on its side, reported rather than aborting the capture.
    if (!staged || staged->observation != observation)
        return std::unexpected(Error("staged trial: no word evidence is staged for the observation", ErrorKind::invalid_argument));
    staged->trial = std::move(trial);
    return {};
}

std::vector<OccurrenceIdentity> AcousticLedger::word_source_ranges(std::vector<WordSlot> const& slots) const
{
    std::vector<OccurrenceIdentity> ranges;
    for (auto const& slot : slots) {
        for (auto& range : slot_source_ranges(slot)) {
            if (std::find(ranges.begin(), ranges.end(), range) == ranges.end())
                ranges.push_back(std::move(range));
        }
    }
    std::stable_sort(ranges.begin(), ranges.end());
    return ranges;
}

std::vector<WordPin> AcousticLedger::admit_word_trial(WordTrial const& trial, std::vector<WordSlot> const& slots,
    std::vector<WordPin> const& pins) const
{
    std::vector<WordPin> kept;
    for (auto const& pin : pins) {
        OccurrenceIdentity const range(trial.owner.session, trial.owner.capture_epoch, pin.sample_start, pin.sample_end);
        bool const claimed = std::any_of(slots.begin(), slots.end(), [&](WordSlot const& slot) {
            if (!contains(trial.targets, SlotTarget::from(slot)))
                return false;
            if (word_slot_targets_pin(slot, range))
                return true;
            // A coarse slot also claims finer pins lying wholly inside it: one over 0 to 16000
            // takes a pin at 4000 to 8000, but not one at 12000 to 17000, which runs past its end.
            return !range.is_empty() && coarse_word_source(slot) && range.same_capture(slot.observation.occurrence)
                && pin.sample_start >= slot.sample_start && slot.sample_end >= pin.sample_end;
        });
        if (claimed)
            kept.push_back(pin);
    }
    return kept;
}

} // namespace palavo::ledger
