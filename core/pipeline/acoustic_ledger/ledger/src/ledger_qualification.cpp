/*
 * Decides whether audio evidence qualifies an occurrence and tracks which producers are expected
 * to report on it. Qualification mints a serial and indexes it by end sample for the overlap
 * query. A frontier is then scheduled with its producers, may gain more while open, and records
 * their returns until it closes. One narrow case lets a closed frontier take on a late label.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <algorithm>
#include <ranges>

namespace palavo::ledger {

// The gates run in a fixed order and the first failure is the one reported; nothing is stored
// until all have passed.
AdmissionReceipt AcousticLedger::qualify(AcousticEvidence const& evidence, EnergyCalibration const& calibration)
{
    auto const& occurrence = evidence.occurrence;
    auto refuse = [&](QualificationRefusal refusal) { return AdmissionReceipt { occurrence, std::nullopt, refusal }; };
    if (occurrence.is_empty())
        return refuse(QualificationRefusal::EmptyRange);
    if (evidence.evidence_calibration_version != calibration.version)
        return refuse(QualificationRefusal::CalibrationMismatch);
    // Written so that a NaN integral is below every floor.
    if (!(evidence.energy_integral >= calibration.min_energy_integral))
        return refuse(QualificationRefusal::BelowEnergyFloor);
    // Speech must already be open when the range begins. Opening at exactly sample_start is
    // accepted; a missing open sample is refused.
    if (!evidence.vad_open_sample || *evidence.vad_open_sample > occurrence.sample_start)
        return refuse(QualificationRefusal::SpeechNotOpen);

    auto serial = AcousticSerial::mint(evidence);
    // Qualifying the same occurrence again replaces its serial, while the end index holds a set
    // and gains no duplicate.
    m_state.serials.insert_or_assign(occurrence, serial);
    m_state.qualified_by_end[occurrence.sample_end].insert(occurrence);
    if (!is_sealed(occurrence))
        m_state.unsealed.insert(occurrence);
    if (trail_enabled(occurrence))
        m_deps.trail->qualification(evidence, calibration);
    return AdmissionReceipt { occurrence, std::move(serial), std::nullopt };
}

std::vector<OccurrenceIdentity> AcousticLedger::qualified_occurrences() const
{
    auto const keys = std::views::keys(m_state.serials);
    return std::vector<OccurrenceIdentity>(keys.begin(), keys.end());
}

std::vector<OccurrenceIdentity> AcousticLedger::qualified_occurrences_overlapping(OccurrenceIdentity const& range) const
{
    std::vector<OccurrenceIdentity> found;
    if (range.is_empty())
        return found;
    // Ranges are half-open, so ends at or before the range's start are skipped. For [100,200), an
    // occurrence ending at 100 is passed over, one ending at 101 is examined, and one starting at
    // 200 fails the test below.
    for (auto it = m_state.qualified_by_end.upper_bound(range.sample_start); it != m_state.qualified_by_end.end(); ++it) {
        for (auto const& occurrence : it->second) {
            if (occurrence.same_capture(range) && occurrence.sample_start < range.sample_end)
                found.push_back(occurrence);
        }
    }
    // The walk runs by end sample, so the results are sorted back into identity order.
    std::sort(found.begin(), found.end());
    return found;
}

void AcousticLedger::schedule_frontier(OccurrenceIdentity const& occurrence, std::set<ObservationProducer> producers)
{
    // The trail copies the producers here because the set is moved into the frontier next.
    if (trail_enabled(occurrence))
        m_deps.trail->frontier(occurrence, "schedule", std::vector<ObservationProducer>(producers.begin(), producers.end()));
    // Scheduling again replaces the whole frontier, including returns already recorded.
    m_state.frontiers.insert_or_assign(occurrence, ObservationFrontier::scheduled_for(occurrence, std::move(producers)));
}

// Adds a producer only while the occurrence is unsealed and its frontier open. False also means
// the producer was already scheduled.
bool AcousticLedger::schedule_observer(OccurrenceIdentity const& occurrence, ObservationProducer producer)
{
    if (is_sealed(occurrence))
        return false;
    auto it = m_state.frontiers.find(occurrence);
    if (it == m_state.frontiers.end() || it->second.is_closed())
        return false;
    if (!it->second.scheduled.insert(producer).second)
        return false;
    if (trail_enabled(occurrence))
        m_deps.trail->frontier(occurrence, "observer", { producer });
    return true;
}

bool AcousticLedger::note_frontier_return(OccurrenceIdentity const& occurrence, ObservationProducer producer)
{
    if (trail_enabled(occurrence))
        m_deps.trail->frontier(occurrence, "return", { producer });
    bool closed_now = false;
    if (auto it = m_state.frontiers.find(occurrence); it != m_state.frontiers.end()) {
        // The result reports the change from open to closed, so a return after closing gives
        // false.
        bool const was_open = !it->second.is_closed();
        it->second.record_return(producer);
        closed_now = was_open && it->second.is_closed();
    }
    // Runs after the return is recorded, and also when the occurrence has no frontier.
    reconcile_returned_word_debt(occurrence);
    return closed_now;
}

bool AcousticLedger::schedule_late_apple_label(ObservationIdentity const& observation, std::string_view label)
{
    using enum ObservationProducer;
    auto const& occurrence = observation.occurrence;
    if (observation.producer != Apple || is_blank_label(label))
        return false;
    auto const* serial = serial_of(occurrence);
    // The voice activity must have closed at or after the occurrence's end; an unknown close
    // sample is refused.
    if (!serial || !serial->vad_close_sample || *serial->vad_close_sample < occurrence.sample_end)
        return false;
    if (is_sealed(occurrence) || m_state.committed.contains(occurrence) || m_state.answered.contains(observation))
        return false;
    auto it = m_state.frontiers.find(occurrence);
    if (it == m_state.frontiers.end())
        return false;
    auto& frontier = it->second;
    // Applies only after Whisper has returned and the frontier has closed without Apple or Lexicon
    // scheduled. Adding both below makes a second call fail this test.
    if (!frontier.is_closed() || !frontier.returned.contains(Whisper) || frontier.scheduled.contains(Apple)
        || frontier.scheduled.contains(Lexicon))
        return false;
    frontier.scheduled.insert(Apple);
    frontier.scheduled.insert(Lexicon);
    return true;
}

} // namespace palavo::ledger
