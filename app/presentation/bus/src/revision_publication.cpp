/*
 * Turns transcript revisions into bus rows, one per document entry, and returns the rows made.
 * Both publishing functions authenticate the revision before they take the bus lock, drop it if it
 * is not newer than the last event, and fill a base row that is copied for each entry. settle_rows
 * then numbers the rows, decides which are written and updates the state that the next revision is
 * checked against. The direct path also stores its terminal capability there, and a later direct
 * edit must match it.
 */
#include <palavo/presentation/revision_publication.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/base/text.h>
#include <palavo/presentation/receipt_projection.h>

namespace palavo::presentation {

namespace {

using Phase = TranscriptProjectionPhase;
using Reason = TranscriptSessionEndReason;

// Gates user revisions without entries in publish_revision. A reason missing from this list, or no
// reason at all, means there is no document left to revise.
bool ended_with_a_document(BusState const& state)
{
    if (!state.end_reason)
        return false;
    switch (*state.end_reason) {
    case Reason::Completed:
    case Reason::CoverageRefused:
    case Reason::CoverageRefusedEmpty:
    case Reason::DeliveryFailed:
    case Reason::TranscriptionFailed:
        return true;
    default:
        return false;
    }
}

// Forced rows are written to a channel even if their index was published before. A ledger seal
// forces only when it is terminal.
bool is_forced(ReducerAction const& action)
{
    if (auto const* seal = std::get_if<action::RecordLedgerSeal>(&action))
        return seal->terminal;
    return std::holds_alternative<action::RecordSealCoverage>(action) || std::holds_alternative<action::ApplyManualEdit>(action)
        || std::holds_alternative<action::ApplyUserRevision>(action);
}

bool is_terminal_seal(ReducerAction const& action)
{
    auto const* seal = std::get_if<action::RecordLedgerSeal>(&action);
    return seal && seal->terminal;
}

// The fields every row of one revision shares.
TranscriptBusEvidenceEvent row_template(TranscriptBus const& bus, TranscriptRevision const& revision, std::string_view action_name,
    Phase phase, ActionFlags const& flags, bool terminal)
{
    TranscriptBusEvidenceEvent row;
    row.emitted_at = bus.now();
    row.session_id = bus.session().session_id;
    row.mode = bus.session().mode;
    row.audience = bus.session().audience;
    row.reducer_revision = revision.revision;
    row.reducer_action = std::string(action_name);
    row.rendered_text = revision.rendered_text;
    row.phase = phase;
    row.flags = flags;
    row.terminal = terminal;
    return row;
}

// The index is the entry's place in the revision, passed in because skipped entries leave gaps
// that a count of finished rows would close.
void set_occurrence(TranscriptBusEvidenceEvent& row, TranscriptDocumentEntry const& entry, std::uint64_t index)
{
    row.occurrence_session_id = entry.occurrence.session;
    row.capture_epoch = entry.occurrence.capture_epoch;
    row.sample_start = entry.occurrence.sample_start;
    row.sample_end = entry.occurrence.sample_end;
    row.document_index = index;
    row.label = entry.label;
}

// Chooses the durable rows, numbers them and records every row as the last
// event; rows that are not durable share the next durable row's number.
std::vector<TranscriptBusEvidenceEvent> settle_rows(TranscriptBus& bus, BusState& state,
    std::vector<std::pair<std::uint64_t, TranscriptBusEvidenceEvent>> made, bool has_text, bool forced, bool terminal_seal)
{
    bool const channel = bus.session().audience.has_value();
    std::vector<TranscriptBusEvidenceEvent> rows;
    std::vector<TranscriptBusEvidenceEvent> durable;
    rows.reserve(made.size());
    for (auto& [index, row] : made) {
        // The state's number advances only for a kept row. If the next number is 8 and only the
        // second of three rows is kept, the first and second both carry 8 and the third gets the
        // number after it.
        row.sequence = state.next_sequence();
        bool keep = true;
        if (channel) {
            // On a channel an index is written once, the first time the document has text. Blank
            // text does not mark the index, so a row forced out while blank leaves it fresh for
            // later text. Sessions without an audience keep every row.
            bool const fresh = has_text && !state.published_indexes.contains(index);
            if (fresh)
                state.published_indexes.insert(index);
            keep = fresh || forced;
        }
        if (keep) {
            state.sequence = row.sequence;
            durable.push_back(row);
        }
        // Rows that are not written count as well, because the next revision is compared with the
        // last row made, not the last one stored.
        state.last_event = row;
        rows.push_back(std::move(row));
    }
    // The kept rows of a revision go out as one append. If it fails, the error is logged and the
    // caller still gets all rows.
    if (auto line = DurableRevision::of(std::move(durable))) {
        if (auto written = bus.append_projection_locked(state, *line); !written)
            bus.log_write_error(written.error());
    }
    // Set after the rows, also when there were none. From here on publish_revision takes only
    // manual edits and user revisions.
    if (terminal_seal)
        state.terminal_sealed = true;
    return rows;
}

// A seal coverage update of a manual document capture: no row, only the state
// the "session_ended" row reports.
bool silent_coverage_update(TranscriptBus& bus, TranscriptRevision const& revision, ledger::AcousticLedger const& ledger)
{
    // False hands the revision on to the normal path; true means it is dealt with here, even if
    // nothing was stored. The digest is computed afresh, so a revision changed after it was
    // digested does not pass.
    auto const* coverage = std::get_if<action::RecordSealCoverage>(&revision.action);
    if (!coverage || revision.compute_digest() != revision.digest || !revision.entries.empty() || !revision.rendered_text.empty())
        return false;
    auto const& receipt = coverage->receipt;
    if (receipt.session_id != bus.session().session_id || !ledger.has_manual_document_capture(receipt.session_id, receipt.capture_epoch))
        return false;
    // The receipt in the action has to be both the ledger's latest and the revision's own, so that
    // an outdated coverage cannot overwrite the state.
    if (ledger.latest_seal_coverage() != receipt || revision.seal_coverage != receipt)
        return false;
    auto locked = bus.lock();
    auto& state = locked.state;
    // An ended session or a revision that is not newer still returns true: it is dropped silently
    // and does not go on to be published.
    if (state.ended || state.last_revision >= revision.revision)
        return true;
    state.last_revision = revision.revision;
    state.seal_coverage = ProjectedSealCoverageReceipt::from(revision.seal_coverage);
    state.comparison = ProjectedTranscriptComparisonReceipt::from(revision.comparison);
    return true;
}

} // namespace

// Publishes a revision backed by the acoustic ledger. An empty result means that it was refused,
// was not newer, was only a coverage update, or had no entry with an acoustic receipt.
std::vector<TranscriptBusEvidenceEvent> publish_revision(TranscriptBus& bus, TranscriptRevision const& revision,
    ledger::AcousticLedger const& ledger)
{
    // Comes before bus.lock() below because the helper takes the same lock itself and releases it
    // on return.
    if (silent_coverage_update(bus, revision, ledger))
        return {};
    auto const& session = bus.session();
    if (!revision.authenticates_publication(ledger, session.session_id))
        return {};
    auto const action_name = reducer_action_name(revision.action);
    auto const* user = std::get_if<action::ApplyUserRevision>(&revision.action);

    Phase phase = Phase::Listening;
    if (user)
        phase = revision.seal_coverage && revision.seal_coverage->status.kind != ledger::SealCoverageStatus::Kind::Complete
            ? Phase::CoverageRefused
            : Phase::Formatted;
    else if (action_name == "record_ledger_terminal_seal")
        phase = Phase::Finalizing;

    auto locked = bus.lock();
    auto& state = locked.state;
    // A reference into the live state, not a copy: settle_rows replaces the event, so the phase
    // and flags are read from it beforehand.
    auto const& last = state.last_event;
    // A user revision does not hide an earlier refusal or error; the phase carries over to the new
    // rows.
    if (user && last && (last->phase == Phase::CoverageRefused || last->phase == Phase::Error))
        phase = last->phase;
    // With revision 7 as the last event, 7 and below are dropped and 8 passes.
    if (last && last->reducer_revision >= revision.revision)
        return {};
    bool const edit = std::holds_alternative<action::ApplyManualEdit>(revision.action);
    // Together with the next check this sets the order: before the terminal seal all actions pass,
    // between seal and end only manual edits and user revisions, after the end only user
    // revisions.
    if (!edit && !user && state.terminal_sealed)
        return {};
    if (!user && state.ended)
        return {};

    bool const has_text = !trim(revision.rendered_text).empty();
    ActionFlags flags;
    if (!user)
        flags.can_copy = has_text;
    else if (!revision.entries.empty() && last)
        flags = last->flags, flags.can_copy = has_text;
    else if (!revision.entries.empty())
        flags = projection_availability(session, has_text, false, false);
    else
        flags = projection_availability(session, has_text, false, last && last->flags.can_retranscribe);

    auto const receipts = RevisionReceipts::of(revision);
    // The last argument marks the row as terminal, which here is true for user revisions only; a
    // terminal seal is told by its phase and action name instead.
    auto base = row_template(bus, revision, action_name, phase, flags, user != nullptr);
    base.seal_coverage = receipts.seal_coverage;
    base.comparison = receipts.comparison;
    if (user)
        base.document_revision_receipt = user->receipt;

    if (revision.entries.empty()) {
        // A document whose text no longer maps to occurrences: only after the
        // session ended with a document.
        if (!user || !state.started || !state.ended || !ended_with_a_document(state)
            || state.capture_epoch != user->receipt.capture_epoch)
            return {};
        base.capture_epoch = user->receipt.capture_epoch.value_or(0);
        base.uncertain_spans = revision.uncertain_spans;
        base.sequence = state.next_sequence();
        state.sequence = base.sequence;
        if (auto written = bus.append_projection_locked(state, base); !written)
            bus.log_write_error(written.error());
        state.last_event = base;
        return { std::move(base) };
    }

    base.consultation_presentations = receipts.consultation_presentations;
    base.uncertain_spans = revision.uncertain_spans;
    std::vector<std::pair<std::uint64_t, TranscriptBusEvidenceEvent>> made;
    made.reserve(revision.entries.size());
    for (std::uint64_t index = 0; index < revision.entries.size(); ++index) {
        auto const& entry = revision.entries[index];
        auto acoustic = project_acoustic_receipt(ledger, entry);
        // An entry without an acoustic receipt makes no row, but the others keep their index: of
        // entries 0, 1 and 2 with 1 missing, rows 0 and 2 remain.
        if (!acoustic)
            continue;
        auto row = base;
        set_occurrence(row, entry, index);
        row.acoustic_receipts.push_back(std::move(*acoustic));
        made.emplace_back(index, std::move(row));
    }
    return settle_rows(bus, state, std::move(made), has_text, is_forced(revision.action), is_terminal_seal(revision.action));
}

// Publishes a revision authenticated by its own capability instead of the ledger, so its rows
// carry no acoustic receipts or seal coverage. First come transcript revisions up to one terminal
// revision, then document edits on top of that.
std::vector<TranscriptBusEvidenceEvent> publish_direct_revision(TranscriptBus& bus, TranscriptRevision const& revision)
{
    auto const& session = bus.session();
    auto capability = revision.authenticates_direct_publication(session.session_id);
    if (!capability)
        return {};
    auto locked = bus.lock();
    auto& state = locked.state;
    auto const& last = state.last_event;
    auto const& stored = state.terminal_direct_capability;
    bool const edit = capability->document_revision.has_value();
    bool const has_text = !trim(revision.rendered_text).empty();
    Phase const transcript_phase = capability->terminal ? Phase::Finalizing : Phase::Listening;

    Phase phase = transcript_phase;
    std::optional<ActionFlags> flags;
    if (!edit) {
        // A stored capability means the terminal transcript is already out, so no further plain
        // transcript is accepted.
        if (stored || (!last && state.ended))
            return {};
    } else {
        auto const source = capability->document_revision->first;
        // An edit must start from the newest state: with 5 stored and last published, an edit of 5
        // passes and an edit of 4 is dropped. It also has to be terminal and from the same
        // capture.
        if (!capability->terminal || !stored || stored->capture_epoch != capability->capture_epoch || source != stored->revision
            || !last || source != last->reducer_revision)
            return {};
    }
    if (last) {
        if (last->reducer_revision >= revision.revision)
            return {};
        if (!state.ended) {
            phase = edit ? Phase::Formatted : transcript_phase;
        } else {
            if (!edit)
                return {};
            phase = Phase::Formatted;
            // After the end the flags are worked out anew, and only can_retranscribe is carried
            // over from the last row.
            flags = projection_availability(session, has_text, false, last->flags.can_retranscribe);
        }
    }
    // Still unset while the session runs; copying is then the only flag set, and only if there is
    // text.
    if (!flags) {
        flags.emplace();
        flags->can_copy = has_text;
    }

    std::string_view const action_name = edit ? "apply_direct_document_revision"
        : capability->terminal                 ? "apply_direct_transcript_terminal"
                                               : "apply_direct_transcript";
    auto base = row_template(bus, revision, action_name, phase, *flags, edit);
    base.document_revision_receipt = capability->document_revision_receipt();
    std::vector<std::pair<std::uint64_t, TranscriptBusEvidenceEvent>> made;
    made.reserve(revision.entries.size());
    for (std::uint64_t index = 0; index < revision.entries.size(); ++index) {
        auto row = base;
        set_occurrence(row, revision.entries[index], index);
        made.emplace_back(index, std::move(row));
    }
    // A terminal capability forces its rows out on a channel. The final false leaves
    // terminal_sealed unset, which publish_channel_closed relies on to mark the closing row's
    // coverage as "direct".
    auto rows = settle_rows(bus, state, std::move(made), has_text, capability->terminal, false);
    // Stored after every terminal revision, edits included, so the next edit has to build on this
    // one and not on the first transcript.
    if (capability->terminal)
        state.terminal_direct_capability = *capability;
    return rows;
}

} // namespace palavo::presentation
