/*
 * Turns ledger callbacks into decision trail records. Most methods build one event and hand it to
 * record() under an occurrence, whose session and capture epoch select the open trail. A slot
 * change takes two calls instead: slot_start opens a trace and keeps it in m_traces, and slot_end
 * takes out the one with the same observation and finishes it against the ledger as it then
 * stands. Seal receipts bypass the trail and go to the slot receipt file through
 * append_slot_receipt.
 */
#include <palavo/decision_trail/ledger_decision_trail.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/decision_trail/session_artefacts.h>
#include <palavo/decision_trail/trail_sink.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::decision_trail {

bool LedgerDecisionTrail::is_enabled(OccurrenceIdentity const& occurrence) const { return decision_trail::is_enabled(occurrence); }

void LedgerDecisionTrail::qualification(AcousticEvidence const& evidence, EnergyCalibration const& calibration)
{
    record(evidence.occurrence, TrailEvent::qualification(evidence, calibration));
}

// The operation is copied into a string because the event outlives this call: the trail's writer
// thread writes it later.
void LedgerDecisionTrail::frontier(OccurrenceIdentity const& occurrence, std::string_view operation,
    std::vector<ObservationProducer> const& producers)
{
    record(occurrence, TrailEvent::frontier(occurrence, std::string(operation), producers));
}

void LedgerDecisionTrail::decision(AcousticLedger const& ledger, LayerDecisionReceipt const& receipt, std::optional<TrailAdmission> input)
{
    auto const& occurrence = receipt.observation.occurrence;
    // Checked first so that no snapshot of the ledger is built when no trail is open for this
    // capture.
    if (!decision_trail::is_enabled(occurrence))
        return;
    // Two records per decision, snapshot before effects. The input is moved into the first; the
    // second reads only the ledger and the receipt.
    record(occurrence, TrailEvent::decision(decision_snapshot(ledger, receipt, std::move(input))));
    record(occurrence, TrailEvent::decision_effects(decision_trail::decision_effects(ledger, receipt)));
}

void LedgerDecisionTrail::occurrence_sealed(OccurrenceIdentity const& occurrence, std::string_view seal_id,
    std::vector<WordFinality> const& finality)
{
    record(occurrence, TrailEvent::occurrence_sealed(occurrence, std::string(seal_id), finality));
}

void LedgerDecisionTrail::coverage_recorded(AcousticLedger const& ledger, SealCoverageReceipt const& receipt)
{
    // The receipt names a capture, not an occurrence. A trail is found by session and epoch alone,
    // so the sample range can stay 0 to 0.
    OccurrenceIdentity const capture(receipt.session_id, receipt.capture_epoch, 0, 0);
    record(capture, TrailEvent::coverage_diagnostics(ledger.coverage_diagnostics(receipt)));
}

void LedgerDecisionTrail::recovery_required(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence)
{
    record(occurrence, TrailEvent::recovery_required(ledger.recovery_diagnostic(occurrence)));
}

void LedgerDecisionTrail::decode_work(AcousticLedger const&, ObservationIdentity const& observation, OccurrenceIdentity const& window,
    energy::AcousticSpeechEvidence const& speech, bool accounted)
{
    record(observation.occurrence, TrailEvent::decode_work(observation, window, TrailSpeechEvidence::from_evidence(speech), accounted));
}

void LedgerDecisionTrail::slot_start(AcousticLedger const& ledger, ObservationIdentity const& observation, SlotTraceInput const& input)
{
    TrailSlotInput trail_input;
    if (input.operation == "rewrite") {
        trail_input.operation = TrailSlotInput::Operation::Rewrite;
        for (auto const& [target, rule] : input.rewrites)
            trail_input.rewrites.push_back({ TrailSlotTarget::from(target), TrailDictionaryRule::from(rule) });
    } else if (input.operation == "merge") {
        trail_input.operation = TrailSlotInput::Operation::Merge;
        trail_input.targets = input.targets;
        if (input.rule)
            trail_input.rule = TrailDictionaryRule::from(*input.rule);
    } else if (input.operation == "split") {
        trail_input.operation = TrailSlotInput::Operation::Split;
        if (input.split_target)
            trail_input.target = TrailSlotTarget::from(*input.split_target);
        trail_input.words = saved_pins(input.words);
    } else {
        // Any operation other than the three names above is recorded as plain words.
        trail_input.operation = TrailSlotInput::Operation::Words;
        trail_input.words = saved_pins(input.words);
    }
    // Opened before the lock is taken, so m_mutex guards only the list. A trace that did not open
    // is not stored, and the later slot_end then finds nothing to finish.
    auto trace = SlotTrace::open(ledger, observation, std::move(trail_input), input.word_policy);
    if (!trace.is_open())
        return;
    std::lock_guard lock(m_mutex);
    m_traces.emplace_back(observation, std::move(trace));
}

void LedgerDecisionTrail::slot_end(AcousticLedger const& ledger, ObservationIdentity const& observation)
{
    std::optional<SlotTrace> trace;
    {
        std::lock_guard lock(m_mutex);
        // Searched from the newest entry, so if one observation has two open traces, the later one
        // ends first.
        for (auto it = m_traces.rbegin(); it != m_traces.rend(); ++it) {
            if (it->first == observation) {
                trace = std::move(it->second);
                // A reverse iterator's base() is the element after the one it refers to, so
                // stepping once more before base() erases exactly the matched entry.
                m_traces.erase(std::next(it).base());
                break;
            }
        }
    }
    // Finished after the lock is released, so reading the ledger does not hold up other threads
    // that start or end slots.
    if (trace)
        trace->finish_on(ledger);
}

void LedgerDecisionTrail::word_trial_opened(AcousticLedger const&, WordTrial const& trial)
{
    record(trial.owner, TrailEvent::word_trial_opened(trial));
}

void LedgerDecisionTrail::word_trial_closed(AcousticLedger const&, WordTrialReceipt const& receipt)
{
    record(receipt.trial.owner, TrailEvent::word_trial_closed(receipt));
}

void LedgerDecisionTrail::slot_receipt(AcousticLedger const& ledger, LedgerSealReceipt const& seal) { append_slot_receipt(ledger, seal); }

} // namespace palavo::decision_trail
