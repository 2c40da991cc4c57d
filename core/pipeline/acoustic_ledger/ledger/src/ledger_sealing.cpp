/*
 * Closes occurrences, and then a whole capture, by storing seal receipts that later calls compare
 * against. seal runs a chain of refusals and stores a receipt only when none applies;
 * seal_terminal puts each occurrence of the capture through seal and merges the stored receipts
 * into one. The remaining functions look up or check a receipt or its id in the two stores,
 * m_state.seals and m_state.terminal_seals.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <algorithm>
#include <limits>

namespace palavo::ledger {

std::expected<LedgerSealReceipt, SealRefusal> AcousticLedger::seal(OccurrenceIdentity const& occurrence)
{
    // Sealing again returns the stored receipt without running the checks, so a repeated call
    // gives the same answer even if the state has moved on.
    if (auto const* sealed = seal_of(occurrence))
        return *sealed;
    if (text_recovery_pending(occurrence))
        return std::unexpected(SealRefusal::TextRecoveryPending);
    if (m_deps.words->words_unsettled(*this, occurrence))
        return std::unexpected(SealRefusal::WordsUnsettled);
    auto const* serial = serial_of(occurrence);
    if (!serial)
        return std::unexpected(SealRefusal::NotQualified);
    // Speech must have closed at or after the end of the occurrence. With an end at 48000, a close
    // at 47999 is refused and one at 48000 passes.
    if (!serial->vad_close_sample || *serial->vad_close_sample < occurrence.sample_end)
        return std::unexpected(SealRefusal::SpeechStillOpen);
    auto frontier = m_state.frontiers.find(occurrence);
    if (frontier == m_state.frontiers.end())
        return std::unexpected(SealRefusal::NoFrontier);
    if (!frontier->second.is_closed())
        return std::unexpected(SealRefusal::WordsUnsettled);
    auto committed = m_state.committed.find(occurrence);
    if (committed == m_state.committed.end() || is_blank_label(committed->second.label))
        return std::unexpected(SealRefusal::NoCommittedText);
    // Having no owner history is no obstacle; if there is one, each answer needs its decision
    // ordinal.
    auto history = m_state.owner_histories.find(occurrence);
    if (history != m_state.owner_histories.end() && history->second.decision_ordinals.size() != history->second.answers)
        return std::unexpected(SealRefusal::DecisionsIncomplete);
    auto finality = m_deps.words->word_finality(*this, occurrence);
    if (!finality)
        return std::unexpected(finality.error());

    LedgerSealReceipt receipt;
    receipt.word_finality = std::move(*finality);
    receipt.seal_id = ledger::seal_id(false, occurrence);
    receipt.occurrence = occurrence;
    receipt.occurrences = { occurrence };
    receipt.serials = { *serial };
    receipt.frontier = frontier->second;
    if (history != m_state.owner_histories.end())
        receipt.layer_ordinals = history->second.decision_ordinals;
    receipt.closed_at_sample = *serial->vad_close_sample;
    receipt.terminal = false;

    // The trail reads the receipt, so this has to come before the receipt is moved into the map.
    if (trail_enabled(occurrence))
        m_deps.trail->occurrence_sealed(occurrence, receipt.seal_id, receipt.word_finality);
    auto const& stored = m_state.seals.emplace(occurrence, std::move(receipt)).first->second;
    m_state.unsealed.erase(occurrence);
    m_deps.trail->slot_receipt(*this, stored);
    m_deps.words->close_word_components(*this, occurrence);
    return stored;
}

std::expected<LedgerSealReceipt, SealRefusal> AcousticLedger::seal_terminal(std::string_view session, std::uint64_t capture_epoch)
{
    if (!pending_text_recoveries(session, capture_epoch).empty())
        return std::unexpected(SealRefusal::TextRecoveryPending);
    // Only coverage recorded for this very session and epoch can refuse the seal. Missing
    // coverage, or coverage of another capture, lets it go on.
    auto const& coverage = m_state.latest_seal_coverage;
    if (coverage && coverage->session_id == session && coverage->capture_epoch == capture_epoch
        && coverage->status.kind != SealCoverageStatus::Kind::Complete)
        return std::unexpected(SealRefusal::CoverageIncomplete);

    std::vector<OccurrenceIdentity> cited;
    each_of_capture(m_state.serials, session, capture_epoch, [&](auto const& entry) { cited.push_back(entry.first); });
    if (cited.empty())
        return std::unexpected(SealRefusal::NotQualified);
    // Occurrences sealed before a refusal stay sealed. A later attempt gets those receipts back at
    // once and continues with the rest.
    for (auto const& occurrence : cited) {
        if (auto sealed = seal(occurrence); !sealed)
            return std::unexpected(sealed.error());
    }

    LedgerSealReceipt receipt;
    receipt.terminal = true;
    for (auto const& occurrence : cited) {
        auto const* sealed = seal_of(occurrence);
        if (!sealed)
            return std::unexpected(SealRefusal::SealMissing);
        receipt.serials.insert(receipt.serials.end(), sealed->serials.begin(), sealed->serials.end());
        receipt.layer_ordinals.insert(receipt.layer_ordinals.end(), sealed->layer_ordinals.begin(), sealed->layer_ordinals.end());
        receipt.word_finality.insert(receipt.word_finality.end(), sealed->word_finality.begin(), sealed->word_finality.end());
        receipt.closed_at_sample = std::max(receipt.closed_at_sample, sealed->closed_at_sample);
    }
    // The range runs from the first cited start to the last cited end, so it relies on the order
    // in which each_of_capture visits the serials.
    receipt.occurrence = OccurrenceIdentity(std::string(session), capture_epoch, cited.front().sample_start, cited.back().sample_end);
    receipt.occurrences = std::move(cited);
    receipt.frontier = ObservationFrontier::scheduled_for(receipt.occurrence, {});
    receipt.seal_id = ledger::seal_id(true, receipt.occurrence);

    // The whole receipt is compared, so sealing an unchanged capture again adds no second entry.
    // The time is taken for the first terminal seal only.
    if (std::find(m_state.terminal_seals.begin(), m_state.terminal_seals.end(), receipt) == m_state.terminal_seals.end()) {
        if (m_state.terminal_seals.empty()) {
            auto const now = m_deps.now_unix_ms();
            // A negative clock value leaves the time unset; cast to unsigned, -1 would become
            // 18446744073709551615.
            if (now >= 0)
                m_state.terminal_sealed_at_ms = std::uint64_t(now);
        }
        m_state.terminal_seals.push_back(receipt);
    }
    return receipt;
}

LedgerSealReceipt const* AcousticLedger::seal_receipt(std::string_view id) const
{
    // Seals are keyed by occurrence, not by id, hence the scan. The pointer refers to the ledger's
    // own storage.
    for (auto const& [occurrence, receipt] : m_state.seals) {
        if (receipt.seal_id == id)
            return &receipt;
    }
    for (auto const& receipt : m_state.terminal_seals) {
        if (receipt.seal_id == id)
            return &receipt;
    }
    return nullptr;
}

bool AcousticLedger::authenticates_seal(LedgerSealReceipt const& receipt) const
{
    // Matching the id is not enough: the receipt must equal the stored one as a whole, so a copy
    // with one changed field fails.
    if (receipt.terminal)
        return std::find(m_state.terminal_seals.begin(), m_state.terminal_seals.end(), receipt) != m_state.terminal_seals.end();
    auto const* stored = seal_of(receipt.occurrence);
    return stored && *stored == receipt;
}

bool AcousticLedger::authenticates_seal_reference(OccurrenceIdentity const& occurrence, std::string_view id) const
{
    // An occurrence may be cited by its own seal or by a terminal seal that lists it; a terminal
    // id is rejected for an occurrence outside that list.
    if (auto const* own = seal_of(occurrence); own && own->seal_id == id)
        return true;
    return std::ranges::any_of(m_state.terminal_seals, [&](LedgerSealReceipt const& terminal) {
        return terminal.seal_id == id && std::ranges::find(terminal.occurrences, occurrence) != terminal.occurrences.end();
    });
}

} // namespace palavo::ledger
