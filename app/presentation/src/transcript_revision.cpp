/*
 * Checks that a transcript revision is backed by evidence, and notes it in the decision trail.
 * Both authenticate methods first recompute the digest over the canonical text, so the later
 * checks run on fields that match the stored digest. One path then holds entries, presentations,
 * seals and shaping receipts against the acoustic ledger, rebuilding the text entry by entry; the
 * other needs no ledger and compares the revision with the capability its action carries. Both
 * stop at the first mismatch.
 */
#include <palavo/presentation/transcript_reducer.h>

#include <algorithm>
#include <set>

#include <palavo/decision_trail/trail_records.h>

#include "debug_form.h"

namespace palavo::presentation {

namespace {

// Strict order also rules out duplicates: two neighbours with the same occurrence fail, while an
// empty list or a single entry passes.
bool strictly_ascending(std::vector<TranscriptDocumentEntry> const& entries)
{
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!(entries[i - 1].occurrence < entries[i].occurrence))
            return false;
    }
    return true;
}

bool consecutive(std::uint64_t source_revision, std::uint64_t revision)
{
    // Without the UINT64_MAX guard the addition would wrap to 0, and revision 0 would count as the
    // successor of the largest source.
    return source_revision != UINT64_MAX && revision == source_revision + 1;
}

// The presentation an entry is a member of, with whether it is the first member.
struct Membership {
    ConsultationPresentationReceipt const* presentation { nullptr };
    bool first { false };
};

// Ties a shaping receipt to one entry and to the exact text in front of it. rebuilt must hold the
// text of the earlier entries only, so call this before the entry's own text is appended.
bool shaping_authenticates(IncrementalShapingReceipt const& shaping, TranscriptDocumentEntry const& entry,
    std::string_view session, std::uint64_t revision, std::string const& rebuilt, ledger::AcousticLedger const& ledger)
{
    if (shaping.occurrence != entry.occurrence || shaping.session_id != session || shaping.source_label != entry.label)
        return false;
    // A receipt may be older than the document: one made going from revision 4 to 5 still holds in
    // revision 8, but one for revision 9 does not.
    if (shaping.revision > revision || !consecutive(shaping.source_revision, shaping.revision))
        return false;
    if (shaping.left_context != rebuilt || shaping.left_context_sha256 != sha256_hex(rebuilt))
        return false;
    if (!ledger.authenticates_incremental_shaping(shaping))
        return false;
    if (shaping.source_seal_receipt) {
        auto const* sealed = ledger.seal_of(entry.occurrence);
        if (!sealed || sealed->seal_id != *shaping.source_seal_receipt)
            return false;
    }
    return true;
}

bool action_authenticates(TranscriptRevision const& revision, ledger::AcousticLedger const& ledger, std::string_view session)
{
    return std::visit(
        [&](auto const& a) -> bool {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::RecordLedgerSeal>) {
                auto const* sealed = ledger.seal_receipt(a.seal_receipt);
                // The two flags must differ: a terminal action needs a receipt that is not an
                // occurrence seal, and a non-terminal one needs a receipt that is.
                if (!sealed || sealed->word_finality != a.word_finality || sealed->is_occurrence_seal() == a.terminal)
                    return false;
                if (sealed->occurrences.empty() || sealed->occurrences.front() != a.occurrence)
                    return false;
                return std::ranges::all_of(sealed->occurrences, [&](OccurrenceIdentity const& occurrence) {
                    return std::ranges::any_of(revision.entries, [&](auto const& e) { return e.occurrence == occurrence; });
                });
            } else if constexpr (std::is_same_v<A, action::RecordSealCoverage>) {
                auto const& latest = ledger.latest_seal_coverage();
                // Coverage must be the newest the ledger has, not merely one it once issued. It
                // speaks for one capture epoch, so an entry from another epoch fails.
                return latest && *latest == a.receipt && revision.seal_coverage == a.receipt && a.receipt.session_id == session
                    && std::ranges::all_of(revision.entries,
                        [&](auto const& e) { return e.occurrence.capture_epoch == a.receipt.capture_epoch; });
            } else if constexpr (std::is_same_v<A, action::ApplyUserRevision>) {
                auto const& r = a.receipt;
                if (!ledger.authenticates_manual_document_revision(r) || r.session_id != session || r.revision != revision.revision
                    || !consecutive(r.source_revision, r.revision) || r.rendered_text != revision.rendered_text)
                    return false;
                // equal also compares the lengths, so the receipt must list the same occurrences
                // in the same order with none left out.
                return std::ranges::equal(r.source_occurrences, revision.entries,
                    [](OccurrenceIdentity const& o, TranscriptDocumentEntry const& e) { return o == e.occurrence; });
            } else if constexpr (std::is_same_v<A, action::ApplyConsultationPresentation>) {
                return a.receipt.revision == revision.revision
                    && std::ranges::find(revision.consultation_presentations, a.receipt) != revision.consultation_presentations.end();
            } else if constexpr (std::is_same_v<A, action::ApplyIncrementalShaping>) {
                // Finding the receipt on an entry is enough, because the walk over the entries has
                // already authenticated each receipt it met.
                return revision.revision == a.receipt.revision && std::ranges::any_of(revision.entries, [&](auto const& e) {
                    return e.presentation_receipt && *e.presentation_receipt == a.receipt;
                });
            } else {
                return true;
            }
        },
        revision.action);
}

// With no entries to hold against the ledger, only a user revision that the ledger authenticates
// can stand behind the document, and its list of source occurrences must be empty too.
bool empty_document_authenticates(TranscriptRevision const& revision, ledger::AcousticLedger const& ledger, std::string_view session)
{
    auto const* edit = std::get_if<action::ApplyUserRevision>(&revision.action);
    if (!edit)
        return false;
    auto const& r = edit->receipt;
    return ledger.authenticates_manual_document_revision(r) && r.source_occurrences.empty() && r.session_id == session
        && revision.revision == r.revision && consecutive(r.source_revision, r.revision) && r.rendered_text == revision.rendered_text
        && revision.consultation_presentations.empty() && revision.uncertain_spans.empty()
        && revision.seal_coverage == ledger.latest_seal_coverage();
}

} // namespace

namespace {

// The field order is part of the digest, so moving, adding or dropping a field changes the digest
// of the same document. The digest field stays out because it is computed from this text.
void canonical_into(TranscriptRevision const& r, std::string& out)
{
    debug_form::tuple_into(out, r.schema, r.revision, r.action, r.entries, r.rendered_text, r.seal_coverage, r.comparison,
        r.consultation_presentations, r.uncertain_spans);
}

} // namespace

std::string TranscriptRevision::canonical_text() const
{
    std::string text;
    canonical_into(*this, text);
    return text;
}

Sha256Digest TranscriptRevision::compute_digest() const
{
    // Every event digests the whole document (twice: minted, then authenticated): the text is
    // built in one buffer per thread that keeps its capacity, unless it grew very large.
    thread_local std::string scratch;
    scratch.clear();
    canonical_into(*this, scratch);
    auto const digest = sha256(scratch);
    if (scratch.capacity() > (std::size_t { 64 } << 20))
        scratch = std::string();
    return digest;
}

bool TranscriptRevision::authenticates_publication(ledger::AcousticLedger const& ledger, std::string_view session) const
{
    if (compute_digest() != digest)
        return false;
    if (entries.empty())
        return empty_document_authenticates(*this, ledger, session);
    if (!strictly_ascending(entries))
        return false;

    // Presentations: held by the ledger, not from the future, members matching sealed entries in order, disjoint.
    std::map<OccurrenceIdentity, Membership> members;
    for (auto const& presentation : consultation_presentations) {
        auto const& held = ledger.consultation_presentations();
        if (std::ranges::find(held, presentation) == held.end() || presentation.revision > revision)
            return false;
        auto search = entries.begin();
        for (std::size_t i = 0; i < presentation.members.size(); ++i) {
            auto const& member = presentation.members[i];
            // The search resumes at the last match and not past it. Entries may lie between
            // members, but a member out of order is not found, and one listed twice finds the same
            // entry again and is refused by emplace.
            search = std::find_if(search, entries.end(), [&](auto const& e) { return e.occurrence == member.occurrence; });
            if (search == entries.end() || search->label != member.source_label || !search->seal_receipt)
                return false;
            // emplace fails when the occurrence is already taken, be it by this presentation or
            // another. The stored pointer stays valid because consultation_presentations does not
            // change during the walk.
            if (!members.emplace(member.occurrence, Membership { &presentation, i == 0 }).second)
                return false;
        }
    }

    std::string rebuilt;
    for (auto const& entry : entries) {
        if (entry.occurrence.session != session || !ledger.serial_of(entry.occurrence))
            return false;
        auto const& committed = ledger.state().committed;
        auto const text = committed.find(entry.occurrence);
        if (text == committed.end() || text->second.label != entry.label)
            return false;
        if (entry.seal_receipt && !ledger.authenticates_seal_reference(entry.occurrence, *entry.seal_receipt))
            return false;
        // A presentation's text stands in for all its members and is added once, at the first one.
        // With members at entries 2, 3 and 5, entry 2 adds the text, and 3 and 5 add nothing.
        if (auto member = members.find(entry.occurrence); member != members.end()) {
            if (entry.presentation_receipt)
                return false;
            if (member->second.first)
                append_exact_fragment(rebuilt, member->second.presentation->rendered_text);
            continue;
        }
        if (!entry.presentation_receipt) {
            append_exact_fragment(rebuilt, entry.label);
            continue;
        }
        // Checked before the append, since rebuilt has to be this entry's left context at this
        // moment.
        if (!shaping_authenticates(*entry.presentation_receipt, entry, session, revision, rebuilt, ledger))
            return false;
        append_exact_fragment(rebuilt, entry.presentation_receipt->shaped_text);
    }
    return action_authenticates(*this, ledger, session);
}

// Accepts a revision published without the ledger and returns a copy of its capability. Seals,
// shaping receipts, manual edits or presentations rule it out.
std::optional<DirectPublicationCapability> TranscriptRevision::authenticates_direct_publication(std::string_view session) const
{
    if (compute_digest() != digest)
        return std::nullopt;
    auto const* direct = std::get_if<action::ApplyDirectTranscript>(&action);
    if (!direct)
        return std::nullopt;
    auto const& capability = direct->capability;
    if (entries.empty() && (!capability.terminal || !rendered_text.empty()))
        return std::nullopt;
    if (!strictly_ascending(entries) || seal_coverage || comparison || !consultation_presentations.empty())
        return std::nullopt;
    for (auto const& entry : entries) {
        if (entry.seal_receipt || entry.manual_edit_receipt || entry.presentation_receipt)
            return std::nullopt;
    }
    // The size comparison here keeps the index into observations in range in the loop below.
    if (capability.compute_digest() != capability.digest || capability.session_id != session || capability.revision != revision
        || capability.rendered_text != rendered_text || capability.observations.size() != entries.size())
        return std::nullopt;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& observation = capability.observations[i];
        if (entries[i].occurrence != observation.observation.occurrence || entries[i].label != observation.text
            || entries[i].occurrence.capture_epoch != capability.capture_epoch)
            return std::nullopt;
    }
    return capability;
}

void TranscriptRevision::record_trail() const
{
    if (entries.empty())
        return;
    std::vector<std::string> cited;
    if (auto const* decision = std::get_if<action::ApplyLedgerDecision>(&action)) {
        if (!decision->entry.layer_decision_receipts.empty())
            cited.push_back(decision->entry.layer_decision_receipts.back());
    }
    // The step is recorded as going from the previous revision to this one, as 6 to 7. Revision 0
    // has no predecessor and is recorded as 0 to 0, since subtracting would wrap.
    decision_trail::record_projection(entries.front().occurrence, revision == 0 ? 0 : revision - 1, revision,
        std::string(trail_layer(action)), std::move(cited));
}

} // namespace palavo::presentation
