// Document edits, the authority over the document, the timeline and navigation.
#include <palavo/presentation/transcript_reducer.h>
#include <palavo/base/unicode.h>

#include <fmt/format.h>

#include "text_positions.h"

namespace palavo::presentation {

namespace {

using Refusal = UserRevisionRefusal;
using Kind = UserRevisionRefusal::Kind;

// Recovers a step's provenance from the prefix of its receipt id, for a timeline that starts on an
// already revised document. For instance "user-edit-7" gives "user-edit"; an id with none of the
// three prefixes counts as "raw".
std::string_view step_provenance_of(std::string_view receipt_id)
{
    if (receipt_id.starts_with("light-plus-"))
        return "light-plus";
    if (receipt_id.starts_with("retranscribe-"))
        return "retranscribe";
    if (receipt_id.starts_with("user-edit-"))
        return "user-edit";
    return "raw";
}

} // namespace

// ---- Authority ----

std::expected<DirectPublicationCapability, UserRevisionRefusal> TranscriptReducer::authenticated_direct_document(
    std::string_view session_id, std::uint64_t source_revision) const
{
    // The order of these checks decides which refusal the caller sees: no capability at all is
    // NotTerminal, and a capability that no longer holds is AuthorityUnavailable, before session
    // or revision are compared.
    if (!m_direct_capability)
        return std::unexpected(Refusal::of(Kind::NotTerminal));
    auto const& capability = *m_direct_capability;
    if (m_direct_mode_disabled || !capability.terminal)
        return std::unexpected(Refusal::of(Kind::AuthorityUnavailable));
    // The capability vouches for one exact document. It stops counting as soon as its digest, the
    // committed text or m_revision differs from what it was minted for, which is why a direct edit
    // has to mint a new one.
    if (capability.compute_digest() != capability.digest || capability.rendered_text != committed_rendered_text()
        || capability.revision != m_revision)
        return std::unexpected(Refusal::of(Kind::AuthorityUnavailable));
    if (capability.session_id != session_id)
        return std::unexpected(Refusal::of(Kind::SessionMismatch));
    if (source_revision != capability.revision)
        return std::unexpected(Refusal::stale(capability.revision, source_revision));
    if (m_direct_entries.empty())
        return std::unexpected(Refusal::of(Kind::NoCommittedDocument));
    return capability;
}

std::expected<std::vector<OccurrenceIdentity>, UserRevisionRefusal> TranscriptReducer::authenticated_presentation_occurrences(
    ledger::AcousticLedger const&, std::string_view session_id, std::uint64_t source_revision) const
{
    // With no ledger entries, the only document accepted is one that has text and comes from a
    // completed manual capture of the same session. The result is then an empty list, which means
    // success without occurrences, not a refusal.
    if (m_ledger_entries.empty()) {
        if (!m_document_text)
            return std::unexpected(Refusal::of(Kind::NoCommittedDocument));
        if (!m_manual_capture || !m_manual_capture->completed())
            return std::unexpected(Refusal::of(Kind::NoCommittedDocument));
        if (m_manual_capture->session_id != session_id)
            return std::unexpected(Refusal::of(Kind::SessionMismatch));
    }
    if (source_revision != m_revision)
        return std::unexpected(Refusal::stale(m_revision, source_revision));
    std::vector<OccurrenceIdentity> occurrences;
    // One entry from another session refuses the whole request; a partial list is never returned.
    for (auto const& [occurrence, entry] : m_ledger_entries) {
        if (occurrence.session != session_id)
            return std::unexpected(Refusal::of(Kind::SessionMismatch));
        occurrences.push_back(occurrence);
    }
    return occurrences;
}

std::expected<std::vector<OccurrenceIdentity>, UserRevisionRefusal> TranscriptReducer::authenticated_revision_occurrences(
    ledger::AcousticLedger const& ledger, std::string_view session_id, std::uint64_t source_revision) const
{
    // Adds one condition to authenticated_presentation_occurrences: the capture must be terminal
    // or the take sealed. Light-plus edits call that other method directly and so can run while
    // capture is still going on.
    if (!m_capture_terminal && !m_take_sealed)
        return std::unexpected(Refusal::of(Kind::NotTerminal));
    return authenticated_presentation_occurrences(ledger, session_id, source_revision);
}

std::expected<std::string, UserRevisionRefusal> TranscriptReducer::terminal_revision_source(ledger::AcousticLedger const& ledger,
    std::string_view session_id, std::uint64_t source_revision) const
{
    // Either direct entries or a capability commits the request to the direct path. Direct entries
    // without a capability are therefore refused as NotTerminal and do not fall back to the
    // ledger's authority.
    if (!m_direct_entries.empty() || m_direct_capability) {
        if (auto direct = authenticated_direct_document(session_id, source_revision); !direct)
            return std::unexpected(direct.error());
        return selected_text();
    }
    if (auto occurrences = authenticated_revision_occurrences(ledger, session_id, source_revision); !occurrences)
        return std::unexpected(occurrences.error());
    return selected_text();
}

std::optional<TranscriptReducer::FormatterRequest> TranscriptReducer::terminal_formatter_request(ledger::AcousticLedger const&,
    std::string_view session_id) const
{
    auto const committed = committed_rendered_text();
    // Callers name no revision here, so the current one is passed and only the capability's own
    // state and the session can fail. The reason for a refusal is dropped, and the caller just
    // gets no request. Outside the direct path, a sealed take is not enough: capture must be
    // terminal and the text more than whitespace.
    if (!m_direct_entries.empty()) {
        if (!authenticated_direct_document(session_id, m_revision))
            return std::nullopt;
        return FormatterRequest { std::string(session_id), committed, m_revision };
    }
    if (!m_capture_terminal || trim_unicode(committed).empty())
        return std::nullopt;
    return FormatterRequest { std::string(session_id), committed, m_revision };
}

// ---- Edits ----

std::expected<TranscriptRevision, UserRevisionRefusal> TranscriptReducer::apply_user_revision(ledger::AcousticLedger& ledger,
    DocumentEditRequest const& request)
{
    // Navigation needs a target step, which this entry point cannot supply; navigate_document
    // checks the step and calls apply_document_text itself.
    if (request.provenance == DocumentRevisionProvenance::Navigation)
        return std::unexpected(Refusal::ledger("navigation_requires_accepted_step"));
    return apply_document_text(ledger, request, false, std::nullopt);
}

std::expected<TranscriptRevision, UserRevisionRefusal> TranscriptReducer::apply_document_text(ledger::AcousticLedger& ledger,
    DocumentEditRequest const& request, bool navigating, std::optional<std::size_t> target_step)
{
    using P = DocumentRevisionProvenance;
    auto const provenance = request.provenance;
    if (provenance == P::Formatter)
        return std::unexpected(Refusal::ledger("formatter_requires_derived_projection"));
    if (trim_unicode(request.text).empty())
        return std::unexpected(Refusal::of(Kind::EmptyText));

    // One of three authorities must approve the edit: the direct capability, the ledger entries,
    // or a completed manual capture that the ledger authenticates. The last serves documents
    // without entries and admits user edits, retranscriptions and navigation, but not light-plus.
    // Each path checks session and source revision, so an edit made against revision 4 is refused
    // as stale once m_revision is 5.
    bool const direct = !m_direct_entries.empty() || m_direct_capability.has_value();
    std::vector<OccurrenceIdentity> occurrences;
    if (direct) {
        if (auto authority = authenticated_direct_document(request.session_id, request.source_revision); !authority)
            return std::unexpected(authority.error());
    } else if (!m_ledger_entries.empty()) {
        auto authority = provenance == P::LightPlus
            ? authenticated_presentation_occurrences(ledger, request.session_id, request.source_revision)
            : authenticated_revision_occurrences(ledger, request.session_id, request.source_revision);
        if (!authority)
            return std::unexpected(authority.error());
        occurrences = std::move(*authority);
    } else {
        bool const intent = provenance == P::UserEdit || provenance == P::Retranscribe || provenance == P::Navigation;
        if (!intent || !m_manual_capture || !m_manual_capture->completed()
            || !ledger.authenticates_manual_document_capture(*m_manual_capture))
            return std::unexpected(Refusal::of(Kind::NoCommittedDocument));
        if (m_manual_capture->session_id != request.session_id)
            return std::unexpected(Refusal::of(Kind::SessionMismatch));
        if (request.source_revision != m_revision)
            return std::unexpected(Refusal::stale(m_revision, request.source_revision));
    }
    // A user edit is compared with the selected text, a light-plus edit with the committed text.
    // Retranscribing or navigating to identical text is still recorded as a revision.
    if (provenance == P::UserEdit && request.text == selected_text())
        return std::unexpected(Refusal::of(Kind::Unchanged));
    if (provenance == P::LightPlus && request.text == committed_rendered_text())
        return std::unexpected(Refusal::of(Kind::Unchanged));
    // Must come before the addition below, which relies on there being a next revision.
    if (revision_exhausted())
        return std::unexpected(Refusal::of(Kind::RevisionExhausted));

    // Has to run while the old text, receipt id and revision are still in place, so that step 0
    // holds the document as it was before this first edit.
    if (provenance == P::UserEdit || provenance == P::Retranscribe)
        anchor_document_timeline(request.session_id);

    std::uint64_t const next = m_revision + 1;
    std::optional<ManualDocumentRevisionReceipt> receipt;
    std::string receipt_id;
    if (direct) {
        receipt_id = DirectPublicationCapability::document_revision_receipt_id(provenance, request.session_id, next);
    } else {
        // This is the last point at which the edit can be refused. The text, the revised flag and
        // the shaping state are written only after the ledger has accepted it, so a refusal here
        // leaves them as they were.
        auto recorded = ledger.record_manual_document_revision(request.session_id, request.source_revision, next, request.text,
            occurrences, provenance);
        if (!recorded)
            return std::unexpected(Refusal::ledger(recorded.error()));
        receipt = std::move(*recorded);
        receipt_id = receipt->receipt_id;
    }

    // Navigation restores the flag saved with the target step, so going back to an unrevised step
    // makes the document unrevised again. A light-plus edit leaves the flag alone, and any other
    // edit sets it.
    if (navigating && target_step && *target_step < m_timeline.steps.size())
        m_document_revised = m_timeline.steps[*target_step].document_revised;
    else if (provenance != P::LightPlus)
        m_document_revised = true;
    m_document_text = request.text;
    // Consultation and shaping results belong to the text being replaced, so they are dropped.
    // Light-plus keeps them.
    if (provenance != P::LightPlus) {
        m_consultation_presentations.clear();
        m_shaping_receipts.clear();
        m_shaping_evaluations.clear();
    }
    // The edit replaces the document as a whole, so shaping is marked as affected from the first
    // entry in map order.
    if (!m_ledger_entries.empty())
        m_shaping_affected_from = m_ledger_entries.begin()->first;
    // A direct edit has no ledger receipt, so the field is cleared. Its receipt id is still used
    // for the timeline step below.
    if (receipt)
        m_document_revision_receipt_id = receipt->receipt_id;
    else
        m_document_revision_receipt_id.reset();

    // Only user edits and retranscriptions add a step, and the snapshot is taken after the new
    // text is in place. Light-plus rewrites the step under the cursor; if that step is derived,
    // its rendered text stays and only the committed text changes. Navigation just moves the
    // cursor, so the later steps remain reachable.
    if (provenance == P::UserEdit || provenance == P::Retranscribe) {
        push_document_step(snapshot_step(ledger::as_str(provenance), std::nullopt, receipt_id, std::nullopt));
    } else if (provenance == P::LightPlus) {
        if (m_timeline.cursor < m_timeline.steps.size()) {
            auto& step = m_timeline.steps[m_timeline.cursor];
            auto const committed = committed_rendered_text();
            if (!step.derived)
                step.rendered_text = committed;
            step.committed_text = committed;
            step.document_revised = m_document_revised;
        }
    } else if (navigating && target_step && *target_step < m_timeline.steps.size()) {
        m_timeline.cursor = *target_step;
    }

    // The old capability was tied to the previous text and revision, so a fresh one is minted,
    // keeping the capture epoch of the old capability or, without one, of the first direct entry.
    // The digest is computed again after document_revision is set, because
    // authenticated_direct_document compares the stored digest with a recomputed one.
    if (direct) {
        auto capability = mint_direct_capability(request.session_id,
            m_direct_capability ? m_direct_capability->capture_epoch : m_direct_entries.begin()->first.capture_epoch, true);
        capability.document_revision = std::pair(request.source_revision, provenance);
        capability.digest = capability.compute_digest();
        m_direct_capability = capability;
        return revision_for_action(action::ApplyDirectTranscript { std::move(capability) });
    }
    return revision_for_action(action::ApplyUserRevision { std::move(*receipt) });
}

// ---- Timeline ----

void TranscriptReducer::anchor_document_timeline(std::string_view session_id)
{
    // Does nothing once a timeline exists or while the committed text is blank, so repeated calls
    // are harmless. Without a revision receipt the step gets a made-up id: session "s1" at
    // revision 3 gives "raw-s1-3".
    if (!m_timeline.steps.empty() || trim_unicode(committed_rendered_text()).empty())
        return;
    std::string receipt_id;
    std::string_view provenance = "raw";
    if (m_document_revision_receipt_id) {
        receipt_id = *m_document_revision_receipt_id;
        provenance = step_provenance_of(receipt_id);
    } else {
        receipt_id = fmt::format("raw-{}-{}", session_id, m_revision);
    }
    m_timeline.steps = { snapshot_step(provenance, std::nullopt, std::move(receipt_id), std::nullopt) };
    m_timeline.cursor = 0;
}

DocumentVersionStep TranscriptReducer::snapshot_step(std::string_view provenance, std::optional<std::string> detail,
    std::string receipt_id, std::optional<DerivedTranscriptProjection> derived) const
{
    DocumentVersionStep step;
    step.committed_text = committed_rendered_text();
    // A derived step shows the projection's text while committed_text keeps the document beneath
    // it; otherwise both are equal. The text must be read before `derived` is moved on the next
    // line.
    step.rendered_text = derived ? derived->rendered_text : step.committed_text;
    step.derived = std::move(derived);
    step.provenance = std::string(provenance);
    step.receipt_id = std::move(receipt_id);
    step.emitted_at = m_clock();
    step.detail = std::move(detail);
    step.document_revised = m_document_revised;
    return step;
}

void TranscriptReducer::push_document_step(DocumentVersionStep step)
{
    // Adding a step after going back discards the steps ahead of the cursor. With four steps and
    // the cursor at 1, the list is cut to two, the new step becomes the third and the cursor moves
    // to 2. The minimum keeps resize from adding blank steps if the cursor lies past the end.
    if (!m_timeline.steps.empty())
        m_timeline.steps.resize(std::min(m_timeline.steps.size(), m_timeline.cursor + 1));
    m_timeline.steps.push_back(std::move(step));
    m_timeline.cursor = m_timeline.steps.size() - 1;
}

// Moves to another step by recording a new revision with that step's text, so m_revision goes
// forward even when the user goes back. The target's rendered text is applied, which for a derived
// step is the derived text.
std::expected<std::pair<TranscriptRevision, std::optional<DerivedTranscriptProjection>>, UserRevisionRefusal>
TranscriptReducer::navigate_document(ledger::AcousticLedger& ledger, std::string_view session_id, std::uint64_t source_revision,
    std::size_t target_step)
{
    if (target_step >= m_timeline.steps.size())
        return std::unexpected(Refusal::ledger("navigation_step_missing"));
    if (target_step == m_timeline.cursor)
        return std::unexpected(Refusal::of(Kind::Unchanged));
    auto const target = m_timeline.steps[target_step];
    auto revision = apply_document_text(ledger,
        DocumentEditRequest { std::string(session_id), target.rendered_text, source_revision, DocumentRevisionProvenance::Navigation },
        true, target_step);
    if (!revision)
        return std::unexpected(revision.error());
    std::optional<DerivedTranscriptProjection> reissued;
    // A derived step's projection named an older source revision, so a copy is issued against the
    // revision and text now committed. It gets its own number, time and receipt id, and the digest
    // is computed last, once those fields are final. The stored step keeps its original
    // projection.
    if (target.derived) {
        auto projection = *target.derived;
        projection.revision = first_derived_revision + m_derived_projections.size();
        projection.source_raw_revision = m_revision;
        projection.source_raw_text = committed_rendered_text();
        projection.emitted_at = m_clock();
        projection.receipt_id = fmt::format("formatter-navigation-{}-{}-{}", session_id, projection.source_raw_revision, projection.revision);
        projection.digest = projection.compute_digest();
        m_derived_projections.push_back(projection);
        reissued = std::move(projection);
    }
    return std::pair(std::move(*revision), std::move(reissued));
}

} // namespace palavo::presentation
