// The ledger's trail hooks backed by the session artefacts: every trail hook
// records its event for the capture's open decision trail, if any, and each
// seal queues its slot receipt when the capture's slot receipts are open.
// Give one to each ledger (`LedgerDeps::trail`).
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/ledger_trail.h>
#include <palavo/decision_trail/trail_records.h>

namespace palavo::decision_trail {

class LedgerDecisionTrail : public ledger::LedgerTrail {
public:
    bool is_enabled(OccurrenceIdentity const& occurrence) const override;
    void qualification(AcousticEvidence const& evidence, EnergyCalibration const& calibration) override;
    void frontier(OccurrenceIdentity const& occurrence, std::string_view operation,
        std::vector<ObservationProducer> const& producers) override;
    void decision(AcousticLedger const& ledger, LayerDecisionReceipt const& receipt, std::optional<TrailAdmission> input) override;
    void occurrence_sealed(OccurrenceIdentity const& occurrence, std::string_view seal_id,
        std::vector<WordFinality> const& finality) override;
    void coverage_recorded(AcousticLedger const& ledger, SealCoverageReceipt const& receipt) override;
    void recovery_required(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) override;
    void decode_work(AcousticLedger const& ledger, ObservationIdentity const& observation, OccurrenceIdentity const& window,
        energy::AcousticSpeechEvidence const& speech, bool accounted) override;
    void slot_start(AcousticLedger const& ledger, ObservationIdentity const& observation, SlotTraceInput const& input) override;
    void slot_end(AcousticLedger const& ledger, ObservationIdentity const& observation) override;
    void word_trial_opened(AcousticLedger const& ledger, WordTrial const& trial) override;
    void word_trial_closed(AcousticLedger const& ledger, WordTrialReceipt const& receipt) override;
    // Queues the sealed occurrence's slot receipt when its capture has session artefacts open.
    void slot_receipt(AcousticLedger const& ledger, LedgerSealReceipt const& seal) override;

private:
    // Open traces by observation; the ledger opens and closes them under its lock.
    std::mutex m_mutex;
    std::vector<std::pair<ObservationIdentity, SlotTrace>> m_traces;
};

} // namespace palavo::decision_trail
