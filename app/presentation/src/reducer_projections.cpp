// Unanchored evidence, derived transcript projections, formatter proposals and
// consultation presentations.
#include <palavo/presentation/transcript_reducer.h>
#include <palavo/base/unicode.h>

#include <algorithm>

#include <fmt/format.h>

#include <palavo/light_plus/light_plus.h>

#include "text_positions.h"

namespace palavo::presentation {

std::vector<UnanchoredEvidence> TranscriptReducer::unanchored_evidence(std::string_view session_id, std::uint64_t capture_epoch) const
{
    std::vector<UnanchoredEvidence> evidence;
    for (auto const& [key, projection] : m_unanchored_projections) {
        auto const& occurrence = key.first;
        // Both session and capture epoch must match, so evidence from an earlier capture in the
        // same session is left out. An empty result simply means there is none.
        if (occurrence.session == session_id && occurrence.capture_epoch == capture_epoch)
            evidence.push_back({ occurrence.sample_start, occurrence.sample_end, projection.text, projection.reason });
    }
    return evidence;
}

// Finds the ledger entry that already accounts for an occurrence, looking only at entries of the
// same capture. Full containment is enough for every reason but "late_apple_word_not_current";
// with that one, only a committed pin range around the midpoint counts.
std::optional<OccurrenceIdentity> TranscriptReducer::evidence_covering(OccurrenceIdentity const& occurrence, std::string_view reason) const
{
    bool const containment = reason != "late_apple_word_not_current";
    // Half the length is added to the start. A span starting at sample 1000 with length 400 has
    // midpoint 1200.
    std::uint64_t const midpoint = occurrence.sample_start + occurrence.sample_len() / 2;
    for (auto const& [entry, _] : m_ledger_entries) {
        if (!entry.same_capture(occurrence))
            continue;
        if (containment && entry.sample_start <= occurrence.sample_start && entry.sample_end >= occurrence.sample_end)
            return entry;
        // Ranges include their start and exclude their end: midpoint 1200 lies in a pin from 1200
        // to 1300, but not in one from 1100 to 1200. An empty occurrence can match by containment
        // only.
        if (occurrence.is_empty() || midpoint < entry.sample_start || midpoint >= entry.sample_end)
            continue;
        auto pins = m_committed_pin_ranges.find(entry);
        if (pins == m_committed_pin_ranges.end())
            continue;
        bool const pinned = std::ranges::any_of(pins->second, [&](auto const& r) { return r.first <= midpoint && midpoint < r.second; });
        if (pinned)
            return entry;
    }
    return std::nullopt;
}

DerivedTranscriptProjection TranscriptReducer::mint_derived_projection(std::string_view session_id, std::uint64_t source_raw_revision,
    std::string_view source_raw_text, FormattingMode requested_mode, ProjectionDelivery const& delivery,
    std::optional<ObservationIdentity> const& source_observation)
{
    DerivedTranscriptProjection projection;
    projection.emitted_at = m_clock();
    projection.session_id = std::string(session_id);
    // The number follows from how many projections are stored: with three present, the new one
    // gets first_derived_revision + 3. Removing stored projections would make numbers repeat.
    projection.revision = first_derived_revision + m_derived_projections.size();
    projection.source_raw_revision = source_raw_revision;
    projection.source_raw_text = std::string(source_raw_text);
    projection.source_state = source_observation ? "admitted_occurrence" : "raw_document";
    projection.requested_mode = std::string(as_str(requested_mode));
    // An unavailable delivery still yields a usable projection: it shows the source text unchanged
    // and reports "correction" as the delivered mode, whatever was requested. Otherwise a
    // replacement is taken as given, while plain text first goes through brand_spelling.
    if (delivery.unavailable) {
        projection.rendered_text = std::string(source_raw_text);
        projection.delivered_mode = "correction";
        projection.status = "unavailable";
    } else {
        projection.rendered_text = delivery.replacement ? *delivery.replacement : light_plus::brand_spelling(delivery.text);
        projection.delivered_mode = projection.requested_mode;
        projection.status = "applied";
    }
    projection.receipt_id = fmt::format("formatter-derived-{}-{}-{}", session_id, source_raw_revision, projection.revision);
    projection.source_observation = source_observation;
    // Every field is set before the digest is taken. A caller that changes one afterwards must go
    // through restamp, or the stored copy and its digest fall behind.
    projection.digest = projection.compute_digest();
    m_derived_projections.push_back(projection);
    return projection;
}

// Overwrites the last stored projection, so it may be called only with the one just minted, before
// another is added.
DerivedTranscriptProjection TranscriptReducer::restamp(DerivedTranscriptProjection projection)
{
    projection.digest = projection.compute_digest();
    if (!m_derived_projections.empty())
        m_derived_projections.back() = projection;
    return projection;
}

DerivedTranscriptProjection const* TranscriptReducer::derived_projection_of(OccurrenceIdentity const& occurrence,
    TranscriptDocumentEntry const& entry, std::string_view mode_name) const
{
    // Searches from the newest back, so a later projection for the same occurrence, mode and label
    // wins. The entry must still carry the label that the projection was made from.
    for (auto it = m_derived_projections.rbegin(); it != m_derived_projections.rend(); ++it) {
        auto const& source = it->source_observation;
        if (!source || it->requested_mode != mode_name || source->occurrence != occurrence || it->source_raw_text != entry.label)
            continue;
        // Ties the projection to the observation behind the entry: its receipt must begin with the
        // producer, request and generation, joined by colons.
        auto const prefix = fmt::format("{}:{}:{}", ledger::as_str(source->producer), source->request, source->generation);
        if (entry.observation_receipt.starts_with(prefix))
            return &*it;
    }
    return nullptr;
}

// Stores a formatter's proposal for one occurrence as a derived projection. False means nothing
// was stored: the occurrence is empty, unqualified, unsealed or without ledger text, the proposal
// has no source, or it was seen before. A proposal whose source has been overtaken is still stored
// and returns true, but is marked "stale_source".
bool TranscriptReducer::apply_occurrence_label_proposal(ledger::AcousticLedger const& ledger, LabelProposal const& request)
{
    auto const& proposal = request.proposal;
    auto const& occurrence = proposal.occurrence;
    if (occurrence.is_empty() || !ledger.is_qualified(occurrence) || !ledger.is_sealed(occurrence) || !proposal.source)
        return false;
    auto const ledger_text = ledger.text_of(occurrence);
    if (!ledger_text)
        return false;
    auto const& source = *proposal.source;
    auto const mode = as_str(request.requested_mode);
    // Source, mode and source label together identify a proposal, so sending it again is ignored
    // even if the proposed label differs.
    bool const seen = std::ranges::any_of(m_derived_projections, [&](auto const& p) {
        return p.source_observation == source && p.requested_mode == mode && p.source_raw_text == proposal.source_label;
    });
    if (seen)
        return false;
    auto const proposed = std::string(trim_unicode(proposal.label));

    auto const* entry = entry_of(occurrence);
    // The source is current only while the document is unrevised and the ledger text, the entry's
    // label and the proposal's source label all agree.
    bool current = !m_document_revised && source.occurrence == occurrence && *ledger_text == proposal.source_label && entry
        && entry->label == proposal.source_label;
    if (current) {
        auto const trail = ledger.layer_trail_for(occurrence);
        // Matching text is not enough, since a later observation may have produced the same words.
        // The newest Correct or Insert decision must come from this source; decisions of other
        // kinds are skipped.
        auto newest = std::find_if(trail.rbegin(), trail.rend(), [](ledger::LayerDecisionReceipt const& d) {
            return std::holds_alternative<ledger::MutationReceipt::Correct>(d.verdict.value)
                || std::holds_alternative<ledger::MutationReceipt::Insert>(d.verdict.value);
        });
        current = newest != trail.rend() && newest->observation == source;
    }

    ProjectionDelivery delivery;
    // Kind 2 ignores the proposed label and delivers the shaped text, provided that it was shaped
    // from the same source label, or else the source label itself. For the other kinds, kind 1 or
    // a label that trims to nothing makes the delivery unavailable, so the source text is shown.
    if (proposal.source_kind == 2) {
        auto shaped = m_shaping_receipts.find(occurrence);
        delivery.text = shaped != m_shaping_receipts.end() && shaped->second.source_label == proposal.source_label
            ? shaped->second.shaped_text
            : proposal.source_label;
    } else {
        delivery.text = proposed;
        delivery.unavailable = proposal.source_kind == 1 || proposed.empty();
    }
    auto revision = m_observation_revisions.find(source);
    // A source with no known revision is recorded with source revision 0.
    auto projection = mint_derived_projection(occurrence.session, revision == m_observation_revisions.end() ? 0 : revision->second,
        proposal.source_label, request.requested_mode, delivery, source);
    if (!current) {
        projection.source_state = "stale_source";
        restamp(std::move(projection));
    }
    return true;
}

std::expected<DerivedTranscriptProjection, UserRevisionRefusal> TranscriptReducer::apply_consultation_presentation(
    ledger::AcousticLedger& ledger, ConsultationRequest const& request)
{
    using Kind = UserRevisionRefusal::Kind;
    if (m_capture_terminal || m_take_sealed)
        return std::unexpected(UserRevisionRefusal::ledger("consultation_capture_already_terminal"));
    if (m_document_text)
        return std::unexpected(UserRevisionRefusal::ledger("consultation_document_already_revised"));
    if (revision_exhausted())
        return std::unexpected(UserRevisionRefusal::of(Kind::RevisionExhausted));
    // Must precede the call to front(), which is undefined on an empty list.
    if (request.members.empty())
        return std::unexpected(UserRevisionRefusal::of(Kind::NoCommittedDocument));
    auto const& first = request.members.front().occurrence;
    for (auto const& [occurrence, entry] : m_ledger_entries) {
        if (!occurrence.same_capture(first))
            return std::unexpected(UserRevisionRefusal::of(Kind::SessionMismatch));
    }
    // Every member must still match its ledger entry in label and seal receipt; one that has
    // changed since the consultation began refuses the whole request, before anything is recorded.
    for (auto const& member : request.members) {
        auto entry = m_ledger_entries.find(member.occurrence);
        if (entry == m_ledger_entries.end() || entry->second.label != member.source_label
            || entry->second.seal_receipt != member.seal_receipt)
            return std::unexpected(UserRevisionRefusal::ledger("consultation_source_not_projected"));
    }
    auto receipt = ledger.record_consultation_presentation(request.consultation_id, request.turn_id, request.members,
        request.rendered_text, m_revision, m_revision + 1);
    if (!receipt)
        return std::unexpected(UserRevisionRefusal::ledger(receipt.error()));
    // Stored before the mint below, so the new presentation is in the list when
    // consulted_rendered_text() is called.
    m_consultation_presentations.push_back(*receipt);
    auto projection = mint_derived_projection(first.session, m_revision, committed_rendered_text(), FormattingMode::Max,
        ProjectionDelivery { consulted_rendered_text(), std::nullopt, false }, std::nullopt);
    // The state and receipt id replace those set by the mint, which is why restamp has to renew
    // the digest and the stored copy.
    projection.source_state = "sealed_group";
    projection.receipt_id = fmt::format("formatter-max-{}", receipt->receipt_id);
    return restamp(std::move(projection));
}

// Tells whether it is worth waiting for per-occurrence projections of this text. It is true only
// if at least one entry still lacks one and nothing rules the wait out: with three sealed entries,
// two applied and one missing, it waits; if one of the two came back "unavailable", it does not.
// Once all are applied there is nothing left to wait for.
bool TranscriptReducer::needs_occurrence_projection_wait(FormattingMode mode, std::string_view text) const
{
    if (mode != FormattingMode::Correction && mode != FormattingMode::Smart)
        return false;
    if (m_current_projection || m_ledger_entries.empty() || m_document_revised || !m_context_markers.empty())
        return false;
    if (committed_rendered_text() != text)
        return false;
    for (auto const* entry : ordered_entries()) {
        if (!entry->seal_receipt)
            return false;
    }
    auto const mode_name = as_str(mode);
    // A projection of the whole document for the same mode, revision and text already answers the
    // request, so no wait is needed.
    for (auto it = m_derived_projections.rbegin(); it != m_derived_projections.rend(); ++it) {
        if (!it->source_observation && it->source_state == "raw_document" && it->requested_mode == mode_name
            && it->source_raw_revision == m_revision && it->source_raw_text == text)
            return false;
    }
    bool waiting = false;
    for (auto const& [occurrence, entry] : m_ledger_entries) {
        // A blank or manually edited entry ends the wait for the whole document, even if an
        // earlier entry was found missing.
        if (trim_unicode(entry.label).empty() || entry.manual_edit_receipt)
            return false;
        auto const* found = derived_projection_of(occurrence, entry, mode_name);
        if (!found)
            waiting = true;
        else if (found->status != "applied")
            return false;
    }
    return waiting;
}

} // namespace palavo::presentation
