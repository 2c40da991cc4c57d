/*
 * Routes word admission between the ledger and the admission object it holds in m_deps.words. The
 * ledger's public calls go out to that object, which works on the ledger's own state through
 * state_of, and most PlainWordAdmission methods come straight back to a ledger method that does
 * the work. A refusal passes through here as a full event: it leaves committed text alone, yet it
 * raises the revision, counts as an answer and is recorded as a decision. Answers are tallied per
 * occurrence and per producer.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <algorithm>

namespace palavo::ledger {

// The reference is live: whatever an admission object writes through it changes the ledger itself
// at once.
LedgerState& WordAdmission::state_of(AcousticLedger& ledger) { return ledger.m_state; }

void AcousticLedger::note_answered(ObservationIdentity const& observation) { m_deps.words->note_answered(*this, observation); }

MutationReceipt AcousticLedger::refuse_replacement(ObservationIdentity const& observation, std::string_view label, RefuseReason reason)
{
    return m_deps.words->refuse_replacement(*this, observation, label, reason);
}

void AcousticLedger::record_non_mutating_input(ObservationIdentity const& observation, TrailNonMutatingInput input)
{
    // The first input to be staged wins. With an admission already pending, or no trail for this
    // occurrence, the call does nothing.
    if (m_state.pending_admission || !trail_enabled(observation.occurrence))
        return;
    TrailAdmission admission;
    // The slots are taken as they stand at this moment, so call this before anything that may
    // change them.
    admission.source_slots = slots_of(observation.occurrence);
    admission.capture_rate_hz = m_state.sample_rate;
    admission.non_mutating = std::move(input);
    m_state.pending_admission = std::move(admission);
}

void PlainWordAdmission::note_answered(AcousticLedger& ledger, ObservationIdentity const& observation)
{
    auto& state = state_of(ledger);
    state.answered.insert(observation);
    auto& history = state.owner_histories[observation.occurrence];
    ++history.answers;
    auto [it, created] = history.producers.try_emplace(observation.producer);
    auto& producer = it->second;
    // An older generation arriving late must not replace the latest request. After generation 5,
    // an answer of generation 3 leaves both fields alone, while a second answer of generation 5
    // takes over the request.
    if (created || producer.latest_generation <= observation.generation) {
        producer.latest_generation = observation.generation;
        producer.latest_request = observation.request;
    }
    // A freshly created entry takes the observation's generation as it is, so the field's starting
    // value never enters the maximum.
    producer.highest_generation = created ? observation.generation : std::max(producer.highest_generation, observation.generation);
}

MutationReceipt PlainWordAdmission::refuse_replacement(AcousticLedger& ledger, ObservationIdentity const& observation,
    std::string_view label, RefuseReason reason)
{
    // Staged first, so the trail holds the slots from before the refusal is counted and recorded.
    ledger.record_non_mutating_input(observation, TrailNonMutatingInput { TrailNonMutatingInput::Refuse { reason } });
    ++state_of(ledger).revision;
    ++state_of(ledger).word_adjudication.observations_admitted;
    // Called through the ledger, so the answer is noted by the admission object the ledger holds.
    ledger.note_answered(observation);
    auto const& occurrence = observation.occurrence;
    auto const& committed = state_of(ledger).committed;
    auto it = committed.find(occurrence);
    // A blank label cannot take committed text away: the committed producer holds it.
    bool const holds = is_blank_label(label)
        && (reason.code == RefuseReasonCode::SlotAdmissionRejected || reason.code == RefuseReasonCode::EmptyLabel)
        && it != committed.end();
    // A blank label refused as EmptyLabel over committed text yields Preserve, naming the
    // committed producer. The same label with nothing committed, or a label with text in it,
    // yields Refuse with the reason passed in.
    MutationReceipt verdict = holds ? MutationReceipt { MutationReceipt::Preserve { occurrence, it->second.producer } }
                                    : MutationReceipt { MutationReceipt::Refuse { occurrence, reason } };
    ledger.record_layer_decision(observation, label, verdict);
    return verdict;
}

std::expected<std::vector<WordFinality>, SealRefusal> PlainWordAdmission::word_finality(AcousticLedger const& ledger,
    OccurrenceIdentity const& occurrence) const
{
    return ledger.word_finality(occurrence);
}

void PlainWordAdmission::close_word_components(AcousticLedger& ledger, OccurrenceIdentity const& occurrence)
{
    ledger.close_word_components(occurrence);
}

bool PlainWordAdmission::words_unsettled(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const
{
    return ledger.words_unsettled(occurrence);
}

void PlainWordAdmission::remember_word_outputs(AcousticLedger& ledger, ObservationIdentity const& observation)
{
    ledger.remember_word_outputs(observation);
}

std::vector<ConfirmedWordTrial> PlainWordAdmission::confirmed_word_trials(AcousticLedger const& ledger,
    OccurrenceIdentity const& occurrence) const
{
    return ledger.confirmed_word_trials(occurrence);
}

bool PlainWordAdmission::has_word_deletion(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const
{
    auto const& deletions = ledger.word_deletions();
    return std::any_of(deletions.begin(), deletions.end(),
        [&](WordDeletionReceipt const& d) { return d.operation.observation.occurrence == occurrence; });
}

std::vector<WordDeletion> PlainWordAdmission::word_deletions(AcousticLedger const& ledger) const
{
    std::vector<WordDeletion> deletions;
    // The first field is the occurrence of the observation behind the operation, the one
    // has_word_deletion matches on; the second is the occurrence named in the verdict.
    for (auto const& d : ledger.word_deletions())
        deletions.push_back({ d.operation.observation.occurrence, d.verdict.occurrence, d.operation.sources });
    return deletions;
}

std::vector<std::vector<SlotTarget>> PlainWordAdmission::unresolved_word_target_groups(AcousticLedger const& ledger,
    OccurrenceIdentity const& occurrence) const
{
    return ledger.unresolved_word_target_groups(occurrence);
}

bool PlainWordAdmission::asr_source_scope_complete(AcousticLedger const& ledger, ObservationIdentity const& observation,
    std::vector<WordSlot> const& slots) const
{
    return ledger.asr_source_scope_complete(observation, slots);
}

bool PlainWordAdmission::provisional_apple_revision(AcousticLedger const& ledger, ObservationIdentity const& observation,
    std::vector<WordSlot> const& slots) const
{
    return ledger.provisional_apple_revision(observation, slots);
}

MutationReceipt PlainWordAdmission::admit_word_slots(AcousticLedger& ledger, ObservationIdentity const& observation,
    std::string_view, std::vector<WordPin> const& pins)
{
    // The label argument is ignored here; admission rests on the pins alone.
    return ledger.admit_word_slots(observation, pins);
}

void PlainWordAdmission::settle_closed_edge_words(AcousticLedger& ledger, ObservationIdentity const& observation)
{
    ledger.settle_closed_edge_words(observation.occurrence);
}

} // namespace palavo::ledger
