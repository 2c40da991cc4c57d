/*
 * Explains why speech is still missing from the committed text, without changing the ledger.
 * Coverage diagnostics subtract committed occurrences from the uncovered speech ranges, then add a
 * recovery report for each pending occurrence. Each report lists the rejected word slots and the
 * alternatives whose sources are still pending, and describes every slot with the reasons it was
 * refused.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <algorithm>
#include <set>

namespace palavo::ledger {

std::vector<std::pair<std::uint64_t, std::uint64_t>> WordEvidenceView::committed_word_pin_ranges(AcousticLedger const& ledger,
    OccurrenceIdentity const& occurrence) const
{
    return ledger.committed_word_pin_ranges(occurrence);
}

namespace {

// Copies the window out, so the diagnostic does not depend on the map afterwards; an observation
// without an entry gives nullopt.
template<typename Map, typename Key>
std::optional<DecodeWindow> decode_window_of(Map const& windows, Key const& observation)
{
    auto it = windows.find(observation);
    if (it == windows.end())
        return std::nullopt;
    return it->second;
}

} // namespace

RecoveryPinDiagnostic AcousticLedger::recovery_pin_diagnostic(WordSlot const& slot) const
{
    RecoveryPinDiagnostic diagnostic;
    diagnostic.observation = slot.observation;
    diagnostic.sample_start = slot.sample_start;
    diagnostic.sample_end = slot.sample_end;
    diagnostic.complete_word = complete_word_slot(slot);
    diagnostic.accepted_observation = m_state.slotted_observations.contains(slot.observation);
    diagnostic.decode = decode_window_of(m_state.decode_windows, slot.observation);

    // Reasons come from slot alternatives and from refused word choices. The set removes repeats
    // and gives them a stable, sorted order.
    std::set<std::string> reasons;
    for (auto const& alternative : m_state.slot_alternatives) {
        // The whole slot must match, not just its sample range.
        if (std::find(alternative.sources.begin(), alternative.sources.end(), slot) != alternative.sources.end())
            reasons.insert(alternative.reason);
    }
    auto const& owner = slot.observation.occurrence;
    for (auto const& choice : word_evidence().word_choices(*this)) {
        if (choice.accepted || choice.observation != slot.observation)
            continue;
        bool const names_slot = std::any_of(choice.candidate_source_ranges.begin(), choice.candidate_source_ranges.end(),
            [&](auto const& range) {
                // A choice's range may reach past its owner, so it is clipped before the
                // comparison. With owner [100,200), a range of [80,150) becomes [100,150) and
                // names a slot with exactly those bounds.
                return std::max(range.first, owner.sample_start) == slot.sample_start
                    && std::min(range.second, owner.sample_end) == slot.sample_end;
            });
        if (names_slot)
            reasons.insert(choice.reason);
    }
    diagnostic.refusal_reasons.assign(reasons.begin(), reasons.end());
    return diagnostic;
}

RecoveryDiagnostic AcousticLedger::recovery_diagnostic(OccurrenceIdentity const& occurrence) const
{
    RecoveryDiagnostic diagnostic;
    diagnostic.owner = occurrence;
    diagnostic.committed = m_state.committed.contains(occurrence);
    diagnostic.pending = text_recovery_pending(occurrence);
    // Slots held as returned word debt are reported as rejected pins; an occurrence without debt
    // leaves the list empty.
    if (auto debt = m_state.returned_word_debt.find(occurrence); debt != m_state.returned_word_debt.end()) {
        for (auto const& slot : debt->second)
            diagnostic.rejected_pins.push_back(recovery_pin_diagnostic(slot));
    }
    for (auto const& alternative : m_state.slot_alternatives) {
        if (alternative.observation.occurrence != occurrence)
            continue;
        std::vector<RecoveryPinDiagnostic> sources;
        for (auto const& slot : alternative.sources) {
            // Sources that are no longer pending are dropped, and an alternative with none left is
            // omitted altogether.
            if (recovery_source_is_pending(alternative, slot))
                sources.push_back(recovery_pin_diagnostic(slot));
        }
        if (sources.empty())
            continue;
        RecoveryAlternativeDiagnostic entry;
        entry.observation = alternative.observation;
        entry.reason = alternative.reason;
        entry.decode = decode_window_of(m_state.decode_windows, alternative.observation);
        // Walks backwards so that the latest decision on this observation supplies the ordinal. If
        // there is none, the ordinal keeps its default.
        for (auto it = m_state.layer_decisions.rbegin(); it != m_state.layer_decisions.rend(); ++it) {
            if (it->observation == alternative.observation) {
                entry.decision_ordinal = it->ordinal;
                break;
            }
        }
        entry.sources = std::move(sources);
        diagnostic.retained_sources.push_back(std::move(entry));
    }
    return diagnostic;
}

// Turns the receipt's uncovered ranges into the parts that no committed occurrence covers now, so
// text committed since the receipt was made shortens or removes a gap.
CoverageDiagnostics AcousticLedger::coverage_diagnostics(SealCoverageReceipt const& receipt) const
{
    CoverageDiagnostics diagnostics;
    diagnostics.session_id = receipt.session_id;
    diagnostics.capture_epoch = receipt.capture_epoch;
    auto missing = [&](std::uint64_t start, std::uint64_t end) {
        diagnostics.missing_committed_speech.emplace_back(receipt.session_id, receipt.capture_epoch, start, end);
    };
    for (auto const& range : receipt.uncovered_speech_ranges) {
        // Ranges from another capture are ignored, because sample positions are comparable only
        // within one capture.
        if (range.session != receipt.session_id || range.capture_epoch != receipt.capture_epoch)
            continue;
        std::uint64_t const t = range.sample_end;
        // The cursor marks how far the range is accounted for. For [0,100) with committed [20,40)
        // and [60,120), it reports [0,20) and [40,60), then reaches 100 and stops. This relies on
        // entries being visited in order of start.
        std::uint64_t cursor = range.sample_start;
        bool done = false;
        each_of_capture(m_state.committed, receipt.session_id, receipt.capture_epoch, [&](auto const& entry) {
            // The callback cannot end the iteration, so once the range is covered the remaining
            // visits do nothing.
            if (done)
                return;
            auto const a = entry.first.sample_start;
            auto const b = entry.first.sample_end;
            // Entries wholly behind the cursor or beyond the range are skipped, so overlapping
            // entries do not move the cursor back.
            if (b <= cursor || a >= t)
                return;
            if (a > cursor)
                missing(cursor, std::min(t, a));
            auto const m = std::max(cursor, b);
            cursor = std::min(t, m);
            done = m >= t;
        });
        // Reports the tail after the last committed entry, or the whole range when nothing
        // overlapped it.
        if (cursor < t)
            missing(cursor, t);
    }
    // Pending recoveries are listed for the entire capture, whether or not they touch an uncovered
    // range.
    for (auto const& occurrence : pending_text_recoveries(receipt.session_id, receipt.capture_epoch))
        diagnostics.text_recovery.push_back(recovery_diagnostic(occurrence));
    return diagnostics;
}

} // namespace palavo::ledger
