// Light+ shaping of committed occurrences and its bookkeeping.
#include <palavo/presentation/transcript_reducer.h>
#include <palavo/base/unicode.h>

#include <limits>

#include <palavo/light_plus/light_plus.h>

#include "text_positions.h"

namespace palavo::presentation {

// Keeps the smallest occurrence marked so far, so a single mark covers everything from there on
// and marking a later one changes nothing.
void TranscriptReducer::mark_affected(OccurrenceIdentity const& occurrence)
{
    if (!m_shaping_affected_from || occurrence < *m_shaping_affected_from)
        m_shaping_affected_from = occurrence;
}

// Shaped text depends on the text to its left, so a change at one occurrence voids the stored
// results there and at every later key. The bound is inclusive: the occurrence's own receipt and
// evaluation go too.
void TranscriptReducer::drop_shaping_from(OccurrenceIdentity const& occurrence)
{
    m_shaping_receipts.erase(m_shaping_receipts.lower_bound(occurrence), m_shaping_receipts.end());
    m_shaping_evaluations.erase(m_shaping_evaluations.lower_bound(occurrence), m_shaping_evaluations.end());
}

std::optional<OccurrenceIdentity> TranscriptReducer::affected_owner() const
{
    if (!m_shaping_affected_from)
        return std::nullopt;
    // The mark need not name a committed entry, so this takes the first entry at or after it.
    auto it = m_ledger_entries.lower_bound(*m_shaping_affected_from);
    if (it == m_ledger_entries.end())
        return std::nullopt;
    return it->first;
}

std::optional<OccurrenceIdentity> TranscriptReducer::next_entry_after(OccurrenceIdentity const& occurrence) const
{
    // The occurrence itself is skipped and need not be present in the map.
    auto it = m_ledger_entries.upper_bound(occurrence);
    if (it == m_ledger_entries.end())
        return std::nullopt;
    return it->first;
}

// Estimates the silence before an occurrence from the sample gap to the preceding entry, scaled by
// that entry's own milliseconds per sample. If it spans 16000 samples and 1000 ms, a gap of 8000
// samples gives 500 ms, which reaches a threshold of 0.5 seconds. Without a measurable predecessor
// the answer is false.
bool TranscriptReducer::sentence_break_before(OccurrenceIdentity const& occurrence, ledger::AcousticLedger const& ledger,
    float pause_seconds) const
{
    auto it = m_ledger_entries.lower_bound(occurrence);
    if (it == m_ledger_entries.begin())
        return false;
    auto const& before = std::prev(it)->first;
    // Guards the arithmetic below: overlapping ranges have no gap to measure, and an empty
    // predecessor would mean dividing by a zero length.
    if (!before.same_capture(occurrence) || before.is_empty() || before.sample_end > occurrence.sample_start)
        return false;
    auto const* serial = ledger.serial_of(before);
    if (!serial)
        return false;
    double const gap = static_cast<double>(occurrence.sample_start - before.sample_end);
    double const pause_ms = serial->duration_ms * gap / static_cast<double>(before.sample_len());
    return pause_ms >= static_cast<double>(pause_seconds) * 1000.0;
}

// Shapes one entry against the rendered text before it and, if that alters the label, records the
// result in the ledger and mints a revision. Work proceeds best from left to right, because a new
// result discards the stored ones after it.
std::expected<TranscriptRevision, ShapingOutcome> TranscriptReducer::apply_incremental_shaping_with_pause(
    ledger::AcousticLedger& ledger, OccurrenceIdentity const& occurrence, float pause_seconds)
{
    using Kind = ShapingOutcome::Kind;
    if (m_document_text)
        return std::unexpected(ShapingOutcome { Kind::DocumentReplaced, {} });
    auto entry = m_ledger_entries.find(occurrence);
    if (entry == m_ledger_entries.end())
        return std::unexpected(ShapingOutcome { Kind::NotCommitted, {} });
    if (m_ledger_entries.begin()->first.session != occurrence.session || m_ledger_entries.rbegin()->first.session != occurrence.session)
        return std::unexpected(ShapingOutcome { Kind::SessionMismatch, {} });
    auto const& label = entry->second.label;
    // A receipt made for an older label does not count, so a relabelled entry can be shaped again.
    if (auto shaped = m_shaping_receipts.find(occurrence); shaped != m_shaping_receipts.end() && shaped->second.source_label == label)
        return std::unexpected(ShapingOutcome { Kind::AlreadyShaped, {} });

    // Earlier entries appear here in their shaped form where they have one, so the hash changes
    // when a predecessor's shaping does.
    auto const left = rendered_occurrence_span(occurrence);
    auto const left_sha256 = sha256_hex(left);
    bool const sentence_break = sentence_break_before(occurrence, ledger, pause_seconds);
    if (auto held = m_shaping_evaluations.find(occurrence); held != m_shaping_evaluations.end()) {
        auto const& e = held->second;
        // Every input of the earlier evaluation has to match, the pause threshold included;
        // otherwise the shaping is computed anew.
        if (e.label == label && e.left_context_sha256 == left_sha256 && e.sentence_break_before == sentence_break
            && e.pause_seconds == pause_seconds)
            return std::unexpected(ShapingOutcome { Kind::Unchanged, {} });
    }
    auto shaped = light_plus::apply_live_span(left, label, sentence_break);
    if (shaped.empty())
        return std::unexpected(ShapingOutcome { Kind::EmptyShaping, {} });
    // Shaping that leaves the label as it was gets no ledger record and no revision. It is
    // remembered with its inputs, so the same request can be answered above without shaping again.
    if (shaped == label) {
        m_shaping_evaluations[occurrence] = ShapingEvaluation { occurrence, label, left_sha256, shaped, pause_seconds, sentence_break };
        m_shaping_pause_pending = true;
        m_shaping_pause = pause_seconds;
        return std::unexpected(ShapingOutcome { Kind::Unchanged, {} });
    }
    m_shaping_evaluations.erase(occurrence);
    // Has to precede the m_revision + 1 below, which would wrap to 0 at the maximum.
    if (revision_exhausted())
        return std::unexpected(ShapingOutcome { Kind::RevisionExhausted, {} });
    // The ledger is given the number that revision_for_action will assign at the end, so no other
    // revision may be minted in between.
    auto receipt = ledger.record_incremental_shaping(occurrence.session, occurrence, label, left, shaped, m_revision,
        m_revision + 1, sentence_break);
    if (!receipt)
        return std::unexpected(ShapingOutcome { Kind::LedgerRefusal, std::string(receipt.error()) });
    m_shaping_receipts[occurrence] = *receipt;
    // Later entries now have a different left context, so their results are dropped and the next
    // entry becomes the point to resume from.
    if (auto next = next_entry_after(occurrence)) {
        drop_shaping_from(*next);
        mark_affected(*next);
    }
    return revision_for_action(action::ApplyIncrementalShaping { std::move(*receipt) });
}

// Tells whether an entry already has a result for its current label: a receipt, or a no-op
// evaluation made with the same pause and sentence break. The left context hash is not compared
// here; this relies on drop_shaping_from having removed results whose left context changed.
bool TranscriptReducer::owner_shaping_stable(OccurrenceIdentity const& occurrence, ledger::AcousticLedger const& ledger,
    float pause_seconds) const
{
    auto entry = m_ledger_entries.find(occurrence);
    if (entry == m_ledger_entries.end())
        return false;
    auto const& label = entry->second.label;
    if (auto shaped = m_shaping_receipts.find(occurrence); shaped != m_shaping_receipts.end() && shaped->second.source_label == label)
        return true;
    auto held = m_shaping_evaluations.find(occurrence);
    return held != m_shaping_evaluations.end() && held->second.label == label && held->second.shaped_text == label
        && held->second.pause_seconds == pause_seconds
        && held->second.sentence_break_before == sentence_break_before(occurrence, ledger, pause_seconds);
}

std::optional<OccurrenceIdentity> TranscriptReducer::first_incremental_shaping_owner(std::vector<OccurrenceIdentity> const& candidates,
    ledger::AcousticLedger const& ledger, float pause_seconds) const
{
    if (m_document_text || document_empty())
        return std::nullopt;
    std::optional<OccurrenceIdentity> owner;
    // Stored no-op evaluations were made under one pause threshold. When the threshold differs,
    // their sentence breaks may too, so the walk restarts at the earliest of them.
    if (m_shaping_pause_pending && m_shaping_pause != pause_seconds && !m_shaping_evaluations.empty())
        owner = m_shaping_evaluations.begin()->first;
    else
        owner = affected_owner();
    for (auto const& candidate : candidates) {
        if (!m_ledger_entries.contains(candidate) || owner_shaping_stable(candidate, ledger, pause_seconds))
            continue;
        // Candidates can only pull the starting point earlier, since shaping has to run from the
        // leftmost affected entry.
        if (!owner || candidate < *owner)
            owner = candidate;
    }
    return owner;
}

// Proposes a whole-document edit that strips trailing blanks and adds a closing full stop where
// needed. It yields nothing when the text is blank or would stay the same.
std::optional<DocumentEditRequest> TranscriptReducer::light_plus_intent(std::string_view session_id) const
{
    if (document_empty())
        return std::nullopt;
    auto const committed = committed_rendered_text();
    auto const trimmed = trim_unicode(committed);
    if (trimmed.empty())
        return std::nullopt;
    // Cuts at the end of the trimmed view but starts at the original beginning, so leading blanks
    // survive: " hello  " becomes " hello" and then " hello.". The pointer arithmetic needs the
    // trimmed view to lie inside committed.
    std::string text(committed.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - committed.data())));
    if (!(text.ends_with('.') || text.ends_with('!') || text.ends_with('?') || text.ends_with(':') || text.ends_with("…")))
        text += '.';
    if (text == committed)
        return std::nullopt;
    return DocumentEditRequest { std::string(session_id), std::move(text), m_revision, DocumentRevisionProvenance::LightPlus };
}

// Takes over the evaluations, the affected mark and the pause state from a clone. Shaping receipts
// and the revision number are not part of the copy.
void TranscriptReducer::adopt_shaping_bookkeeping(TranscriptReducer const& clone)
{
    m_shaping_evaluations = clone.m_shaping_evaluations;
    m_shaping_affected_from = clone.m_shaping_affected_from;
    m_shaping_pause_pending = clone.m_shaping_pause_pending;
    m_shaping_pause = clone.m_shaping_pause;
}

bool TranscriptReducer::revision_exhausted() const { return m_revision == std::numeric_limits<std::uint64_t>::max(); }

} // namespace palavo::presentation
