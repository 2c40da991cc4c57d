/*
 * Issues receipts for document-level events and later checks them against the ledger's own copies.
 * The record methods validate their input, append a receipt to a list in the shared state and
 * return a copy; a refusal returns a string code before that state is changed. The authenticate
 * methods compare the whole receipt with what is stored, so an altered field fails. A manual
 * capture is bound first and completed second, and only then can it back a revision that names no
 * source occurrences.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include <palavo/base/crypto.h>

namespace palavo::ledger {

namespace {

constexpr auto max_revision = std::numeric_limits<std::uint64_t>::max();

// A revision must directly follow its source: source 7 accepts only 8. The maximum is tested first
// because adding one to it would wrap to 0 and let revision 0 pass as the successor.
bool nonconsecutive(std::uint64_t source_revision, std::uint64_t revision)
{
    return source_revision == max_revision || revision != source_revision + 1;
}

// The number after the last "-" of a receipt id, when it is one.
std::optional<std::size_t> trailing_index(std::string_view id)
{
    auto dash = id.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto digits = id.substr(dash + 1);
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole tail must be digits that fit the type. An id ending in "-12" gives 12, while
    // "-12x" stops early, a bare "-" has no digits and an oversized number sets an error code;
    // those three give nullopt.
    if (digits.empty() || ec != std::errc {} || end != digits.data() + digits.size())
        return std::nullopt;
    return index;
}

} // namespace

DocumentResult<IncrementalShapingReceipt> AcousticLedger::record_incremental_shaping(std::string_view session,
    OccurrenceIdentity const& occurrence, std::string_view source_label, std::string_view left_context,
    std::string_view shaped_text, std::uint64_t source_revision, std::uint64_t revision, bool sentence_break_before)
{
    if (session.empty())
        return std::unexpected("incremental_shaping_session_missing");
    if (is_blank_label(shaped_text))
        return std::unexpected("incremental_shaping_text_empty");
    if (nonconsecutive(source_revision, revision))
        return std::unexpected("incremental_shaping_revision_nonconsecutive");
    if (occurrence.session != session)
        return std::unexpected("incremental_shaping_session_mismatch");
    // Shaping applies only to an occurrence that is both qualified and committed. The iterator
    // found here is read again for the label check below.
    auto committed = m_state.committed.find(occurrence);
    if (!is_qualified(occurrence) || committed == m_state.committed.end())
        return std::unexpected("incremental_shaping_occurrence_not_committed");
    // The caller must have shaped the label that is committed now. If the text has changed since,
    // the result is refused instead of being attached to the newer label.
    if (committed->second.label != source_label)
        return std::unexpected("incremental_shaping_source_label_stale");
    if (source_label == shaped_text)
        return std::unexpected("incremental_shaping_unchanged");
    // The shaping is run again through the configured function and must give the same text, so the
    // receipt can be reproduced from its own inputs. With no function configured, every request is
    // refused here.
    if (!m_deps.apply_live_span || m_deps.apply_live_span(left_context, source_label, sentence_break_before) != shaped_text)
        return std::unexpected("incremental_shaping_not_deterministic");
    // Only the newest shaping of this occurrence is compared, and the revision numbers play no
    // part. The same text is accepted again if the left context differs or another shaping was
    // recorded in between.
    if (auto newest = m_state.shaping_index.find(occurrence); newest != m_state.shaping_index.end()) {
        auto const& previous = m_state.incremental_shapings[newest->second];
        if (previous.source_label == source_label && previous.shaped_text == shaped_text && previous.left_context == left_context)
            return std::unexpected("incremental_shaping_unchanged");
    }

    // The index serves as both the id's suffix and the position in the list, so it is read before
    // the push. Authentication finds the receipt by that suffix, which means entries must not be
    // removed or reordered.
    std::size_t const index = m_state.incremental_shapings.size();
    IncrementalShapingReceipt receipt;
    receipt.receipt_id = fmt::format("light-plus-incremental-{}-{}-{}-{}-{}-{}", session, occurrence.sample_start,
        occurrence.sample_end, source_revision, revision, index);
    receipt.session_id = std::string(session);
    receipt.source_revision = source_revision;
    receipt.revision = revision;
    receipt.occurrence = occurrence;
    // A seal is optional here; for an unsealed occurrence the field keeps its default.
    if (auto const* sealed = seal_of(occurrence))
        receipt.source_seal_receipt = sealed->seal_id;
    receipt.sentence_break_before = sentence_break_before;
    receipt.source_label = std::string(source_label);
    receipt.left_context = std::string(left_context);
    receipt.left_context_sha256 = sha256_hex(left_context);
    receipt.shaped_text = std::string(shaped_text);
    m_state.incremental_shapings.push_back(receipt);
    // Moves the occurrence on to its newest shaping. Older receipts stay in the list and can still
    // be authenticated.
    m_state.shaping_index[occurrence] = index;
    return receipt;
}

bool AcousticLedger::authenticates_incremental_shaping(IncrementalShapingReceipt const& receipt) const
{
    // The id's suffix leads straight to the stored entry without a search. It is bounds-checked
    // before use, and the full comparison then rejects a receipt that has a valid index but
    // different contents.
    auto index = trailing_index(receipt.receipt_id);
    return index && *index < m_state.incremental_shapings.size() && m_state.incremental_shapings[*index] == receipt;
}

// The state holds one manual capture at a time. Binding the same session and epoch again returns
// the stored receipt, including its completed revision if there is one; any other owner is
// refused. Epoch 0 counts as a missing identity.
DocumentResult<ManualDocumentCaptureReceipt> AcousticLedger::bind_manual_document_capture(std::string_view session, std::uint64_t capture_epoch)
{
    if (session.empty() || capture_epoch == 0)
        return std::unexpected("manual_capture_identity_missing");
    if (auto const& bound = m_state.manual_capture) {
        if (bound->matches(session, capture_epoch))
            return *bound;
        return std::unexpected("manual_capture_owner_mismatch");
    }
    auto const& coverage = m_state.latest_seal_coverage;
    // A first binding is refused when any serial, frontier, pending recovery, committed entry or
    // latest seal coverage belongs to a different capture.
    if (any_of_other_capture(session, capture_epoch, true)
        || (coverage && (coverage->session_id != session || coverage->capture_epoch != capture_epoch)))
        return std::unexpected("manual_capture_owner_mismatch");
    ManualDocumentCaptureReceipt receipt;
    receipt.receipt_id = "manual-capture-" + uuid_v4();
    receipt.session_id = std::string(session);
    receipt.capture_epoch = capture_epoch;
    m_state.manual_capture = receipt;
    return receipt;
}

DocumentResult<ManualDocumentCaptureReceipt> AcousticLedger::complete_manual_document_capture(
    ManualDocumentCaptureReceipt const& receipt, std::uint64_t completed_revision)
{
    auto& bound = m_state.manual_capture;
    if (!bound)
        return std::unexpected("manual_capture_not_opened");
    // The caller must present the receipt exactly as bound. Completion changes the stored copy, so
    // a second call fails with the old receipt and with the completed one alike.
    if (bound->completed_revision || *bound != receipt)
        return std::unexpected("manual_capture_completion_replayed");
    bound->completed_revision = completed_revision;
    return *bound;
}

// True only while the bound capture has no audio facts: a serial, frontier or pending text
// recovery of the same capture makes it false. Seal coverage may be absent or belong to this
// capture. Committed entries are not examined here; the revision recorder checks those itself.
bool AcousticLedger::has_manual_document_capture(std::string_view session, std::uint64_t capture_epoch) const
{
    auto const& bound = m_state.manual_capture;
    if (!bound || !bound->matches(session, capture_epoch))
        return false;
    bool audio = false;
    each_of_capture(m_state.serials, session, capture_epoch, [&](auto const&) { audio = true; });
    each_of_capture(m_state.frontiers, session, capture_epoch, [&](auto const&) { audio = true; });
    each_of_capture(m_state.pending_text_recoveries, session, capture_epoch, [&](auto const&) { audio = true; });
    auto const& coverage = m_state.latest_seal_coverage;
    return !audio && (!coverage || (coverage->session_id == session && coverage->capture_epoch == capture_epoch));
}

bool AcousticLedger::authenticates_manual_document_capture(ManualDocumentCaptureReceipt const& receipt) const
{
    return m_state.manual_capture && *m_state.manual_capture == receipt;
}

// A revision rests on one of two foundations. With source occurrences, each must be qualified,
// committed and in this session. Without them, it must continue a completed manual capture that
// has no audio facts.
DocumentResult<ManualDocumentRevisionReceipt> AcousticLedger::record_manual_document_revision(std::string_view session,
    std::uint64_t source_revision, std::uint64_t revision, std::string_view rendered_text,
    std::vector<OccurrenceIdentity> source_occurrences, DocumentRevisionProvenance provenance)
{
    if (session.empty())
        return std::unexpected("manual_document_session_missing");
    if (is_blank_label(rendered_text))
        return std::unexpected("manual_document_text_empty");
    if (nonconsecutive(source_revision, revision))
        return std::unexpected("manual_document_revision_nonconsecutive");

    ManualDocumentRevisionReceipt receipt;
    if (!source_occurrences.empty()) {
        for (auto const& occurrence : source_occurrences) {
            if (occurrence.session != session || !is_qualified(occurrence) || !m_state.committed.contains(occurrence))
                return std::unexpected("manual_document_occurrence_not_committed");
        }
        for (auto const& occurrence : source_occurrences) {
            // Unsealed occurrences are accepted but add nothing, so this list can be shorter than
            // the occurrence list and the two must not be paired by position.
            if (auto const* sealed = seal_of(occurrence))
                receipt.source_seal_receipts.push_back(sealed->seal_id);
        }
    } else {
        // These two provenances must name the occurrences they worked from; they cannot rest on a
        // manual capture alone.
        if (provenance == DocumentRevisionProvenance::Formatter || provenance == DocumentRevisionProvenance::LightPlus)
            return std::unexpected("manual_document_explicit_intent_required");
        auto const& capture = m_state.manual_capture;
        if (!capture || capture->session_id != session || !capture->completed_revision)
            return std::unexpected("manual_document_completed_capture_missing");
        if (!has_manual_document_capture(session, capture->capture_epoch))
            return std::unexpected("manual_document_capture_epoch_mismatch");
        // When committed text exists, the first manual revision has to name its occurrences. Once
        // any manual revision is recorded, later ones may continue from that chain.
        if (!m_state.committed.empty() && m_state.manual_revisions.empty())
            return std::unexpected("manual_document_committed_source_missing");
        // The chain starts at the completed revision and then follows the last recorded one. With
        // completion at 4, the first revision goes from 4 to 5 and the next must start from 5.
        // Revisions that name occurrences share the list, so they move the expected source too.
        auto const expected_source = m_state.manual_revisions.empty() ? *capture->completed_revision : m_state.manual_revisions.back().revision;
        if (source_revision != expected_source)
            return std::unexpected("manual_document_source_revision_stale");
        receipt.capture_epoch = capture->capture_epoch;
        receipt.capture_receipt_id = capture->receipt_id;
    }

    auto const token = as_str(provenance);
    // The list size before the push makes the suffix differ even when the other parts of the id
    // repeat.
    receipt.receipt_id = fmt::format("{}-{}-{}-{}-{}", token, session, source_revision, revision, m_state.manual_revisions.size());
    receipt.provenance = std::string(token);
    receipt.session_id = std::string(session);
    receipt.source_revision = source_revision;
    receipt.revision = revision;
    receipt.source_occurrences = std::move(source_occurrences);
    receipt.rendered_text = std::string(rendered_text);
    m_state.manual_revisions.push_back(receipt);
    return receipt;
}

bool AcousticLedger::authenticates_manual_document_revision(ManualDocumentRevisionReceipt const& receipt) const
{
    if (std::ranges::find(m_state.manual_revisions, receipt) == m_state.manual_revisions.end())
        return false;
    // The two foundations exclude each other: a receipt with occurrences must carry no capture
    // fields, and one without them must match the capture still held.
    if (!receipt.source_occurrences.empty())
        return !receipt.capture_epoch && !receipt.capture_receipt_id;
    auto const& capture = m_state.manual_capture;
    // The receipt stores provenance as text, so it is compared as text. Only these three values
    // are accepted for a receipt without occurrences.
    bool const intent = receipt.provenance == "user-edit" || receipt.provenance == "retranscribe" || receipt.provenance == "navigation";
    return capture && capture->completed_revision && capture->session_id == receipt.session_id
        && receipt.capture_epoch == capture->capture_epoch && receipt.capture_receipt_id == capture->receipt_id
        && receipt.source_seal_receipts.empty() && intent;
}

// Records one turn of a consultation as a group of sealed, unchanged occurrences. The members must
// be in order, belong to one capture, cover every known occurrence in their span and not have been
// presented before.
DocumentResult<ConsultationPresentationReceipt> AcousticLedger::record_consultation_presentation(std::string_view consultation_id,
    std::string_view turn_id, std::vector<ConsultationPresentationMember> members, std::string_view rendered_text,
    std::uint64_t source_revision, std::uint64_t revision)
{
    if (is_blank_label(consultation_id) || is_blank_label(turn_id))
        return std::unexpected("consultation_presentation_identity_missing");
    if (is_blank_label(rendered_text))
        return std::unexpected("consultation_presentation_text_empty");
    if (nonconsecutive(source_revision, revision))
        return std::unexpected("consultation_presentation_revision_nonconsecutive");
    if (members.empty())
        return std::unexpected("consultation_presentation_members_missing");
    auto const& first = members.front().occurrence;
    if (first.session.empty() || first.capture_epoch == 0)
        return std::unexpected("consultation_presentation_capture_missing");

    // Starting at the first member's own start lets that member pass the order test. Members may
    // touch or leave gaps but not overlap: [0,100) then [100,180) passes, while [0,100) then
    // [90,180) is refused.
    std::uint64_t previous_end = first.sample_start;
    for (auto const& member : members) {
        auto const& occurrence = member.occurrence;
        if (!occurrence.same_capture(first) || occurrence.sample_start < previous_end || occurrence.is_empty())
            return std::unexpected("consultation_presentation_member_order");
        previous_end = occurrence.sample_end;
        auto frontier = m_state.frontiers.find(occurrence);
        auto const committed = text_of(occurrence);
        auto const* sealed = seal_of(occurrence);
        // Each member must still be as the caller saw it: qualified, with a closed frontier and no
        // recovery pending, and with its label and seal id equal to the ledger's. A missing seal
        // or a blank label also counts as changed.
        bool const unchanged = is_qualified(occurrence) && !text_recovery_pending(occurrence)
            && frontier != m_state.frontiers.end() && frontier->second.is_closed() && !is_blank_label(member.source_label)
            && committed == member.source_label && sealed && sealed->seal_id == member.seal_receipt;
        if (!unchanged)
            return std::unexpected("consultation_presentation_source_changed");
    }

    OccurrenceIdentity const group(first.session, first.capture_epoch, first.sample_start, members.back().occurrence.sample_end);
    std::set<OccurrenceIdentity> overlapping;
    auto collect = [&](OccurrenceIdentity const& occurrence) {
        // Half-open overlap: an occurrence that ends exactly where the group starts is outside it.
        if (occurrence.sample_start < group.sample_end && group.sample_start < occurrence.sample_end)
            overlapping.insert(occurrence);
    };
    // Serials are collected as well as committed entries, so an occurrence that is qualified but
    // not yet committed also makes the group incomplete. The set keeps one copy of those found in
    // both maps.
    each_of_capture(m_state.serials, group.session, group.capture_epoch, [&](auto const& entry) { collect(entry.first); });
    each_of_capture(m_state.committed, group.session, group.capture_epoch, [&](auto const& entry) { collect(entry.first); });
    // The sizes are compared first because std::equal reads as many members as there are
    // overlapping entries, and a shorter member list would be read past its end.
    bool const complete = overlapping.size() == members.size()
        && std::equal(overlapping.begin(), overlapping.end(), members.begin(),
            [](OccurrenceIdentity const& occurrence, ConsultationPresentationMember const& member) { return occurrence == member.occurrence; });
    if (!complete)
        return std::unexpected("consultation_presentation_members_incomplete");

    // A turn is identified by the pair of ids, so the same turn id may appear under another
    // consultation.
    for (auto const& presented : m_state.consultation_presentations) {
        if (presented.consultation_id == consultation_id && presented.turn_id == turn_id)
            return std::unexpected("consultation_presentation_turn_repeated");
    }
    // An occurrence can appear in one presentation only, whichever consultation or turn it was
    // recorded for.
    for (auto const& presented : m_state.consultation_presentations) {
        for (auto const& old_member : presented.members) {
            for (auto const& member : members) {
                if (old_member.occurrence == member.occurrence)
                    return std::unexpected("consultation_presentation_group_overlaps");
            }
        }
    }

    ConsultationPresentationReceipt receipt;
    // The variable first refers into members, so it is read here, before members is moved into the
    // receipt.
    receipt.receipt_id = fmt::format("max-group-{}-{}-{}", first.session, first.capture_epoch, m_state.consultation_presentations.size());
    receipt.consultation_id = std::string(consultation_id);
    receipt.turn_id = std::string(turn_id);
    receipt.source_revision = source_revision;
    receipt.revision = revision;
    receipt.members = std::move(members);
    receipt.rendered_text = std::string(rendered_text);
    m_state.consultation_presentations.push_back(receipt);
    return receipt;
}

} // namespace palavo::ledger
