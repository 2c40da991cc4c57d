/*
 * Measures how much of a capture's detected speech is backed by committed occurrences, and decides
 * from that and the terminal seals whether the capture is final. Pending text recoveries link the
 * two: they take their ranges out of the covered speech and block finality until a complete decode
 * span covers them. Assessing coverage stores nothing, so terminal_finality sees a receipt only
 * after record_seal_coverage has accepted it. Sample ranges are half-open throughout.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <algorithm>

#include <palavo/energy/capture_energy.h>

namespace palavo::ledger {

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>; // [start, end)

// Drops empty ranges, sorts, and joins ranges that overlap or touch.
std::vector<Range> merged_ranges(std::vector<Range> ranges)
{
    std::erase_if(ranges, [](Range const& range) { return range.first >= range.second; });
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> merged;
    for (auto const& range : ranges) {
        // The max matters when a range sits inside the previous one: [0, 100) then [10, 20) must
        // stay [0, 100). Sorting first means that comparing with the last merged range is enough.
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

// `ranges` with every part inside `cuts` removed; both sorted and disjoint.
std::vector<Range> subtract(std::vector<Range> const& ranges, std::vector<Range> const& cuts)
{
    std::vector<Range> rest;
    // start and end are copies, so moving start past each cut leaves the input alone. For example,
    // [0, 100) minus [20, 30) and [50, 120) emits [0, 20), then [30, 50), and the last cut pushes
    // start to 120, so no tail is left.
    for (auto [start, end] : ranges) {
        for (auto const& cut : cuts) {
            if (cut.second <= start || cut.first >= end)
                continue;
            if (cut.first > start)
                rest.emplace_back(start, cut.first);
            start = std::max(start, cut.second);
            if (start >= end)
                break;
        }
        if (start < end)
            rest.emplace_back(start, end);
    }
    return rest;
}

// Meant for kinds other than Observed: the default branch would turn Observed into NotObserved, so
// the caller tests for it first.
AcousticEvidenceGap gap_of(energy::AcousticAvailability::Kind kind)
{
    using Kind = energy::AcousticAvailability::Kind;
    switch (kind) {
    case Kind::IdentityMismatch: return AcousticEvidenceGap::IdentityMismatch;
    case Kind::InvalidMeasurement: return AcousticEvidenceGap::InvalidMeasurement;
    case Kind::Discontinuous: return AcousticEvidenceGap::PartialObservation;
    default: return AcousticEvidenceGap::NotObserved;
    }
}

} // namespace

// Checks run from identity to availability to the shape of the ranges, and the first failure
// decides the gap that is reported. Totals are worked out only once the evidence has passed them
// all.
SealCoverageReceipt AcousticLedger::assess_seal_coverage(std::string_view session, std::uint64_t capture_epoch,
    energy::AcousticSpeechEvidence const& evidence, std::uint64_t incomplete_threshold_samples) const
{
    SealCoverageReceipt receipt;
    receipt.session_id = std::string(session);
    receipt.capture_epoch = capture_epoch;
    receipt.sample_rate_hz = m_state.sample_rate;
    receipt.incomplete_threshold_samples = incomplete_threshold_samples;
    receipt.speech_producer = evidence.producer;
    receipt.availability = std::string(evidence.availability.as_str());
    // Works on the receipt being filled, so an unavailable result still carries the session,
    // epoch, threshold, producer and availability text set above.
    auto unavailable = [&](AcousticEvidenceGap gap) {
        receipt.status = { SealCoverageStatus::Kind::Unavailable, gap };
        return receipt;
    };

    if (!evidence.identity.matches(session, capture_epoch))
        return unavailable(AcousticEvidenceGap::IdentityMismatch);
    if (evidence.availability.kind() != energy::AcousticAvailability::Kind::Observed)
        return unavailable(gap_of(evidence.availability.kind()));
    for (auto const& range : evidence.ranges) {
        if (range.session != session || range.capture_epoch != capture_epoch)
            return unavailable(AcousticEvidenceGap::IdentityMismatch);
    }
    bool const known_producer = evidence.producer == "capture_energy" || evidence.producer == "silero_boundaries";
    bool const empty_range = std::ranges::any_of(evidence.ranges, [](auto const& range) { return range.sample_start >= range.sample_end; });
    if (!known_producer || empty_range)
        return unavailable(AcousticEvidenceGap::InvalidMeasurement);

    std::vector<Range> speech_ranges;
    for (auto const& range : evidence.ranges)
        speech_ranges.emplace_back(range.sample_start, range.sample_end);
    auto const speech = merged_ranges(std::move(speech_ranges));
    std::vector<Range> committed_ranges;
    each_of_capture(m_state.committed, session, capture_epoch, [&](auto const& entry) {
        committed_ranges.emplace_back(entry.first.sample_start, entry.first.sample_end);
    });
    auto const committed = merged_ranges(std::move(committed_ranges));
    // The evidence says nothing about samples beyond this point. Speech or a committed occurrence
    // that ends later makes the result unavailable, while one that ends exactly here is accepted.
    std::uint64_t const reach = evidence.availability.sample();
    auto past_reach = [&](Range const& range) { return range.second > reach; };
    if (std::ranges::any_of(speech, past_reach) || std::ranges::any_of(committed, past_reach))
        return unavailable(AcousticEvidenceGap::PartialObservation);

    auto const pending = pending_text_recoveries(session, capture_epoch);
    std::vector<Range> pending_ranges;
    for (auto const& occurrence : pending)
        pending_ranges.emplace_back(occurrence.sample_start, occurrence.sample_end);
    // A committed occurrence whose text is still to be recovered does not count as cover, so
    // speech beneath it shows up as uncovered.
    auto const covered = subtract(committed, merged_ranges(std::move(pending_ranges)));
    auto const uncovered = subtract(speech, covered);

    std::uint64_t speech_total = 0;
    for (auto const& range : speech)
        speech_total += range.second - range.first;
    std::uint64_t uncovered_total = 0;
    for (auto const& [start, end] : uncovered) {
        uncovered_total += end - start;
        // The threshold applies to the longest single gap, not to the sum. With a threshold of
        // 1600, two separate gaps of 1000 samples stay under it, although covered_samples drops by
        // 2000.
        receipt.max_uncovered_samples = std::max(receipt.max_uncovered_samples, end - start);
        receipt.uncovered_speech_ranges.emplace_back(std::string(session), capture_epoch, start, end);
    }
    receipt.speech_samples = speech_total;
    receipt.covered_samples = speech_total - std::min(speech_total, uncovered_total);
    receipt.observed_samples = reach;
    // A pending recovery makes the result incomplete however small the gaps are. A gap equal to
    // the threshold is still tolerated.
    bool const incomplete = !pending.empty() || receipt.max_uncovered_samples > incomplete_threshold_samples;
    receipt.status = { incomplete ? SealCoverageStatus::Kind::Incomplete : SealCoverageStatus::Kind::Complete };
    return receipt;
}

// Keeps one latest receipt for the whole ledger, replacing the previous one whatever capture it
// was for. Once anything is committed, the receipt's capture must have a committed occurrence of
// its own; an empty ledger takes a receipt for any capture, which lets a capture without speech be
// recorded.
bool AcousticLedger::record_seal_coverage(SealCoverageReceipt receipt)
{
    if (!m_state.committed.empty()) {
        bool own_capture = false;
        each_of_capture(m_state.committed, receipt.session_id, receipt.capture_epoch, [&](auto const&) { own_capture = true; });
        if (!own_capture)
            return false;
    }
    bool const foreign_range = std::ranges::any_of(receipt.uncovered_speech_ranges, [&](OccurrenceIdentity const& range) {
        return range.session != receipt.session_id || range.capture_epoch != receipt.capture_epoch;
    });
    if (foreign_range)
        return false;
    // The trail must be told before the move below, which would leave it a moved-from receipt.
    if (trail_enabled(OccurrenceIdentity(receipt.session_id, receipt.capture_epoch, 0, 0)))
        m_deps.trail->coverage_recorded(*this, receipt);
    m_state.latest_seal_coverage = std::move(receipt);
    return true;
}

// Returns true when the occurrence is already pending too, but the trail hears of it only on the
// first insertion.
bool AcousticLedger::require_text_recovery(OccurrenceIdentity const& occurrence)
{
    if (!is_qualified(occurrence) || is_sealed(occurrence) || complete_decode_covers(occurrence))
        return false;
    if (m_state.pending_text_recoveries.insert(occurrence).second && trail_enabled(occurrence))
        m_deps.trail->recovery_required(*this, occurrence);
    return true;
}

// Membership in the set is not enough: a complete decode span recorded later settles the
// occurrence without its entry being removed here.
bool AcousticLedger::text_recovery_pending(OccurrenceIdentity const& occurrence) const
{
    return m_state.pending_text_recoveries.contains(occurrence) && !complete_decode_covers(occurrence);
}

std::vector<OccurrenceIdentity> AcousticLedger::pending_text_recoveries(std::string_view session, std::uint64_t capture_epoch) const
{
    std::vector<OccurrenceIdentity> pending;
    each_of_capture(m_state.pending_text_recoveries, session, capture_epoch, [&](OccurrenceIdentity const& occurrence) {
        if (!complete_decode_covers(occurrence))
            pending.push_back(occurrence);
    });
    return pending;
}

// If the observation has already been answered, the refusal is returned directly and does not go
// through refuse_replacement again.
MutationReceipt AcousticLedger::note_unrecovered_speech(OccurrenceIdentity const& occurrence)
{
    ObservationIdentity const observation { ObservationProducer::Whisper, occurrence.sample_start, occurrence.sample_end, occurrence };
    if (m_state.answered.contains(observation))
        return MutationReceipt { MutationReceipt::Refuse { occurrence, RefuseReasonCode::UnrecoveredSpeech } };
    return refuse_replacement(observation, "", RefuseReasonCode::UnrecoveredSpeech);
}

// Pending recoveries are checked first, then recorded coverage, then seals, so an earlier obstacle
// hides the later ones. Missing coverage does not block a sealed result, but the no-speech result
// cannot be reached without it.
TerminalFinality AcousticLedger::terminal_finality(std::string_view session, std::uint64_t capture_epoch) const
{
    std::optional<SealCoverageReceipt> coverage;
    if (auto const& latest = m_state.latest_seal_coverage;
        latest && latest->session_id == session && latest->capture_epoch == capture_epoch)
        coverage = latest;
    auto refuse = [&](TerminalFinalityRefusalReason reason) {
        return TerminalFinality { TerminalFinalityRefusal { std::string(session), capture_epoch, reason, coverage } };
    };
    if (!pending_text_recoveries(session, capture_epoch).empty())
        return refuse(TerminalFinalityRefusalReason::TextRecoveryPending);
    if (coverage && coverage->status.kind != SealCoverageStatus::Kind::Complete)
        return refuse(TerminalFinalityRefusalReason::CoverageRefused);

    // Everything a seal has to list: occurrences that are committed, hold a serial, or both.
    // std::includes needs sorted input, which the sets provide.
    std::set<OccurrenceIdentity> must_list;
    each_of_capture(m_state.committed, session, capture_epoch, [&](auto const& entry) { must_list.insert(entry.first); });
    each_of_capture(m_state.serials, session, capture_epoch, [&](auto const& entry) { must_list.insert(entry.first); });
    // Newest seal first. One that misses an occurrence or lists one that is no longer qualified is
    // passed over, and an older seal may still serve. A seal may list more than must_list holds.
    for (auto it = m_state.terminal_seals.rbegin(); it != m_state.terminal_seals.rend(); ++it) {
        auto const& receipt = *it;
        if (receipt.occurrence.session != session || receipt.occurrence.capture_epoch != capture_epoch)
            continue;
        std::set<OccurrenceIdentity> const listed(receipt.occurrences.begin(), receipt.occurrences.end());
        if (!std::includes(listed.begin(), listed.end(), must_list.begin(), must_list.end()))
            continue;
        if (std::ranges::all_of(receipt.occurrences, [&](OccurrenceIdentity const& occurrence) { return is_qualified(occurrence); }))
            return TerminalFinality { TerminalFinality::Sealed { receipt } };
    }
    // No speech must be shown by a complete, observed receipt with nothing committed and no
    // serials. An empty must_list by itself proves nothing.
    if (coverage && must_list.empty() && coverage->status.kind == SealCoverageStatus::Kind::Complete
        && coverage->speech_samples == 0 && coverage->covered_samples == 0 && coverage->uncovered_speech_ranges.empty()
        && coverage->availability == "observed" && coverage->observed_samples)
        return TerminalFinality { TerminalFinality::NoSpeech { *coverage } };
    return refuse(TerminalFinalityRefusalReason::TerminalReceiptMissing);
}

// Keeps the spans of a capture sorted, disjoint and never touching, which complete_decode_covers
// relies on. Adding [10, 20) to [0, 10) and [20, 30) absorbs both neighbours and leaves the single
// span [0, 30).
void AcousticLedger::record_complete_decode_span(std::string_view session, std::uint64_t capture_epoch, std::uint64_t start, std::uint64_t end)
{
    // Returning before the map lookup also avoids creating an entry for a capture with no spans.
    if (start >= end)
        return;
    auto& spans = m_state.complete_decode_spans[std::string(session)][capture_epoch];
    std::vector<Range> kept;
    for (auto const& span : spans) {
        if (span.second < start || span.first > end) {
            kept.push_back(span);
        } else {
            start = std::min(start, span.first);
            end = std::max(end, span.second);
        }
    }
    kept.emplace_back(start, end);
    std::sort(kept.begin(), kept.end());
    spans = std::move(kept);
}

bool AcousticLedger::complete_decode_covers(OccurrenceIdentity const& occurrence) const
{
    // An empty occurrence is never covered, so a complete decode cannot settle it.
    if (occurrence.is_empty())
        return false;
    auto by_session = m_state.complete_decode_spans.find(occurrence.session);
    if (by_session == m_state.complete_decode_spans.end())
        return false;
    auto by_epoch = by_session->second.find(occurrence.capture_epoch);
    if (by_epoch == by_session->second.end())
        return false;
    auto const& spans = by_epoch->second;
    // The last span starting at or before the occurrence's start.
    auto it = std::upper_bound(spans.begin(), spans.end(), occurrence.sample_start,
        [](std::uint64_t start, Range const& span) { return start < span.first; });
    if (it == spans.begin())
        return false;
    // Testing one span is enough, because neighbours that touch were joined when recorded. With
    // [0, 100) and [200, 300), an occurrence [150, 250) is compared with [0, 100) and fails, as
    // 100 is below 250.
    return std::prev(it)->second >= occurrence.sample_end;
}

} // namespace palavo::ledger
