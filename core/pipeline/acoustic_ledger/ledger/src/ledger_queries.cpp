/*
 * Builds the ledger, copies and swaps its state, and answers read-only lookups used by its other
 * operations. A caller can work on a clone and then adopt its state, which exchanges the two
 * states in one swap. Most lookups return copies, but the serial and seal lookups return pointers
 * into the state.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <ranges>

#include <palavo/base/time.h>

namespace palavo::ledger {

AcousticLedger::AcousticLedger(LedgerDeps deps)
    : m_deps(std::move(deps))
{
    // Each empty dependency gets a default, so the rest of the class can call through these
    // members without testing them first.
    if (!m_deps.words)
        m_deps.words = std::make_shared<PlainWordAdmission>();
    if (!m_deps.trail)
        m_deps.trail = std::make_shared<LedgerTrail>();
    if (!m_deps.word_evidence)
        m_deps.word_evidence = std::make_shared<WordEvidenceView>();
    if (!m_deps.now_unix_ms)
        m_deps.now_unix_ms = [] { return palavo::now_unix_ms(); };
}

std::unique_ptr<AcousticLedger> AcousticLedger::tick_clone() const
{
    auto deps = m_deps;
    // The clone gets a trail of its own, so its work is not reported to this ledger's trail. The
    // other dependencies are copied as they stand.
    deps.trail = std::make_shared<LedgerTrail>();
    auto clone = std::make_unique<AcousticLedger>(std::move(deps));
    clone->m_state = m_state;
    return clone;
}

void AcousticLedger::adopt_state(AcousticLedger& clone)
{
    // A swap, not a copy: the clone is left holding the former state. Dependencies stay with their
    // own ledger, so this one keeps its trail.
    std::swap(m_state, clone.m_state);
    // The lookup caches index positions of the state they were built over: both start again.
    for (auto* ledger : { this, &clone }) {
        ledger->m_anchor_word_index = {};
        ledger->m_operation_output_index = {};
        ledger->m_component_index = {};
        ledger->m_reach_memo = {};
    }
}

std::vector<OccurrenceIdentity> AcousticLedger::occurrences() const
{
    auto const keys = std::views::keys(m_state.committed);
    return std::vector<OccurrenceIdentity>(keys.begin(), keys.end());
}

std::vector<LayerDecisionReceipt> AcousticLedger::layer_trail_for(OccurrenceIdentity const& occurrence) const
{
    std::vector<LayerDecisionReceipt> decisions;
    auto it = m_state.owner_histories.find(occurrence);
    if (it == m_state.owner_histories.end())
        return decisions;
    // Ordinals are used as positions in layer_decisions, so that list must keep its order. An
    // ordinal past the end is skipped.
    for (auto ordinal : it->second.decision_ordinals) {
        if (ordinal < m_state.layer_decisions.size())
            decisions.push_back(m_state.layer_decisions[ordinal]);
    }
    return decisions;
}

LedgerConservation AcousticLedger::conservation() const
{
    return { m_state, m_state.committed.size() };
}

// A single serial, committed entry, pending recovery, terminal seal or seal coverage is enough to
// make this false.
bool AcousticLedger::has_no_capture_facts() const
{
    return m_state.serials.empty() && m_state.committed.empty() && m_state.pending_text_recoveries.empty()
        && m_state.terminal_seals.empty() && !m_state.latest_seal_coverage;
}

bool AcousticLedger::record_speech_islands(energy::SpeechIslandEvidence evidence)
{
    // With nothing committed, evidence from any capture is accepted. Otherwise at least one
    // committed occurrence must belong to the evidence's capture, or the stored islands stay as
    // they are.
    if (!m_state.committed.empty()) {
        bool own_capture = false;
        each_of_capture(m_state.committed, evidence.capture_id, evidence.capture_epoch, [&](auto const&) { own_capture = true; });
        if (!own_capture)
            return false;
    }
    m_state.speech_islands = std::move(evidence);
    return true;
}

// No value means the occurrence is not committed, which differs from a committed label that is
// empty.
std::optional<std::string> AcousticLedger::text_of(OccurrenceIdentity const& occurrence) const
{
    auto it = m_state.committed.find(occurrence);
    if (it == m_state.committed.end())
        return std::nullopt;
    return it->second.label;
}

// Returns a copy, so callers may edit the slots freely. An empty result can mean either no
// committed entry or one without slots.
std::vector<WordSlot> AcousticLedger::slots_of(OccurrenceIdentity const& occurrence) const
{
    auto it = m_state.committed.find(occurrence);
    if (it == m_state.committed.end())
        return {};
    return it->second.slots;
}

// The pointer refers to the ledger's own entry and is null when there is none. Do not hold it
// across changes to the serials.
AcousticSerial const* AcousticLedger::serial_of(OccurrenceIdentity const& occurrence) const
{
    auto it = m_state.serials.find(occurrence);
    return it == m_state.serials.end() ? nullptr : &it->second;
}

LedgerSealReceipt const* AcousticLedger::seal_of(OccurrenceIdentity const& occurrence) const
{
    auto it = m_state.seals.find(occurrence);
    return it == m_state.seals.end() ? nullptr : &it->second;
}

// One entry that differs in session or epoch is enough. Committed entries count only on request,
// since some callers care about audio facts alone.
bool AcousticLedger::any_of_other_capture(std::string_view session, std::uint64_t epoch, bool include_committed) const
{
    auto other = [&](OccurrenceIdentity const& occurrence) {
        return occurrence.session != session || occurrence.capture_epoch != epoch;
    };
    for (auto const& [occurrence, serial] : m_state.serials)
        if (other(occurrence))
            return true;
    for (auto const& [occurrence, frontier] : m_state.frontiers)
        if (other(occurrence))
            return true;
    for (auto const& occurrence : m_state.pending_text_recoveries)
        if (other(occurrence))
            return true;
    if (include_committed) {
        for (auto const& [occurrence, committed] : m_state.committed)
            if (other(occurrence))
                return true;
    }
    return false;
}

} // namespace palavo::ledger
