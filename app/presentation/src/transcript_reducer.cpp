/*
 * Folds ledger decisions, direct transcripts, seals and context markers into ordered entries, and
 * mints numbered revisions that snapshot the resulting document. Ledger and direct entries sit in
 * separate maps and are merged by occurrence when rendered; a replaced document text, while set,
 * takes precedence over both. The apply methods validate first, then change the state, and call
 * revision_for_action last, because it copies whatever the reducer holds at that moment. A refused
 * input returns nullopt. Shaping receipts change how an entry is displayed but not its label, so
 * label changes have to invalidate them.
 */
#include <palavo/presentation/transcript_reducer.h>
#include <palavo/base/unicode.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <palavo/base/time.h>

#include "text_positions.h"

namespace palavo::presentation {

namespace {

constexpr auto max_revision = std::numeric_limits<std::uint64_t>::max();

// Stays at the maximum instead of wrapping to 0, so revision numbers never go backwards.
std::uint64_t saturating_next(std::uint64_t value) { return value == max_revision ? value : value + 1; }

// Preserve counts here as well, although commit_ledger_entry handles it apart and mints no
// revision for it.
bool is_commit_receipt(ledger::MutationReceipt const& receipt)
{
    return std::holds_alternative<ledger::MutationReceipt::Preserve>(receipt.value)
        || std::holds_alternative<ledger::MutationReceipt::Correct>(receipt.value)
        || std::holds_alternative<ledger::MutationReceipt::Insert>(receipt.value);
}

// Alternatives with one of these reasons may become unanchored projections; with other reasons the
// cursor in examine_slot_alternatives passes over them.
bool relevant_alternative_reason(std::string_view reason)
{
    static constexpr std::string_view reasons[] = { "ambiguous_pcm_target", "word_partition_requires_coverage",
        "group_alignment_ambiguous", "resegmentation_unaccounted_speech", "overlapping_new_pins", "word_speech_unproven" };
    return std::ranges::find(reasons, reason) != std::end(reasons);
}

} // namespace

std::string_view as_str(FormattingMode mode)
{
    switch (mode) {
    case FormattingMode::Off: return "off";
    case FormattingMode::Correction: return "correction";
    case FormattingMode::Smart: return "smart";
    case FormattingMode::Max: return "max";
    }
    // Reached only by a value outside the listed modes, which is then reported as off.
    return "off";
}

// Joins fragments with a single space unless one side already supplies a blank. An empty fragment
// leaves the text untouched, without a stray separator.
void append_exact_fragment(std::string& text, std::string_view fragment)
{
    if (fragment.empty())
        return;
    bool const text_ends_blank = !text.empty() && is_whitespace(static_cast<unsigned char>(text.back()));
    bool const fragment_starts_blank = is_whitespace(character_at(fragment, 0));
    // A fragment opening with a full stop and a space attaches directly: "hello" and ". Next" give
    // "hello. Next", while "hello" and "world" give "hello world".
    if (!text.empty() && !text_ends_blank && !fragment_starts_blank && !fragment.starts_with(". "))
        text += ' ';
    text.append(fragment);
}

// Turns a character position into a byte offset plus the label padded to suit its neighbours. For
// "ab cd" and label "[x]", positions 2 and 3 both give "ab [x] cd": the first adds a leading
// space, the second a trailing one.
std::pair<std::size_t, std::string> context_marker_insertion(std::string_view text, std::uint64_t position, std::string_view label)
{
    auto const offsets = character_offsets(text);
    std::size_t const count = offsets.size() - 1;
    // Positions past the end are clamped to it. offsets[p] stays valid there because the offset
    // list ends with the text's length.
    std::size_t const p = static_cast<std::size_t>(std::min<std::uint64_t>(position, count));
    std::optional<std::int32_t> before;
    std::optional<std::int32_t> at;
    if (p > 0)
        before = character_at(text, offsets[p - 1]);
    if (p < count)
        at = character_at(text, offsets[p]);
    std::string insertion;
    // Inside a word the label goes in without spaces: position 1 in "ab" gives "a[x]b".
    if (before && at && is_alphanumeric(*before) && is_alphanumeric(*at)) {
        insertion = std::string(label);
    } else {
        if (before && !is_whitespace(*before))
            insertion += ' ';
        insertion += label;
        if (at && !is_whitespace(*at))
            insertion += ' ';
    }
    return { offsets[p], std::move(insertion) };
}

TranscriptReducer::TranscriptReducer(UtcClock clock)
    : m_clock(std::move(clock))
{
    // An empty clock would throw when called, so system time stands in for it.
    if (!m_clock)
        m_clock = [] { return format_rfc3339_us(std::chrono::system_clock::now()); };
}

// ---- Renderings ----

std::vector<TranscriptDocumentEntry const*> TranscriptReducer::ordered_entries() const
{
    // Merges two maps that are already sorted. The pointers refer to the entries in the maps and
    // hold until those entries are erased.
    std::vector<TranscriptDocumentEntry const*> entries;
    entries.reserve(m_ledger_entries.size() + m_direct_entries.size());
    auto l = m_ledger_entries.begin();
    auto d = m_direct_entries.begin();
    while (l != m_ledger_entries.end() || d != m_direct_entries.end()) {
        // With equal keys the ledger entry comes first, and the direct one follows on the next
        // round.
        if (d == m_direct_entries.end() || (l != m_ledger_entries.end() && !(d->first < l->first)))
            entries.push_back(&(l++)->second);
        else
            entries.push_back(&(d++)->second);
    }
    return entries;
}

// An occurrence held in both maps resolves to its ledger entry.
TranscriptDocumentEntry const* TranscriptReducer::entry_of(OccurrenceIdentity const& occurrence) const
{
    if (auto it = m_ledger_entries.find(occurrence); it != m_ledger_entries.end())
        return &it->second;
    if (auto it = m_direct_entries.find(occurrence); it != m_direct_entries.end())
        return &it->second;
    return nullptr;
}

// Picks the shaped text only while its receipt was made for the entry's current label, so an
// outdated receipt has no effect on rendering. The reference points into the entry or the receipt
// and must not outlive a change to either.
std::string const& TranscriptReducer::presentation_ref(OccurrenceIdentity const& occurrence, TranscriptDocumentEntry const& entry) const
{
    if (m_shaping_receipts.empty())
        return entry.label;
    if (auto it = m_shaping_receipts.find(occurrence); it != m_shaping_receipts.end() && it->second.source_label == entry.label)
        return it->second.shaped_text;
    return entry.label;
}

std::string TranscriptReducer::presentation_of(OccurrenceIdentity const& occurrence, TranscriptDocumentEntry const& entry) const
{
    return presentation_ref(occurrence, entry);
}

// Renders entries in order up to, but not including, stop_at; without it, all of them. Shaping
// uses the result as an entry's left context.
std::string TranscriptReducer::rendered_occurrence_span(std::optional<OccurrenceIdentity> const& stop_at) const
{
    std::string text;
    for (auto const* entry : ordered_entries()) {
        // Entries come in key order, so none after this one can lie before stop_at.
        if (stop_at && !(entry->occurrence < *stop_at))
            break;
        append_exact_fragment(text, presentation_ref(entry->occurrence, *entry));
    }
    return text;
}

std::string TranscriptReducer::with_context_markers(std::string text) const
{
    if (m_context_markers.empty())
        return text;
    // Sorts a copy, because the stored list keeps the order of recording. Markers at the same
    // position are handled by their order number.
    auto markers = m_context_markers;
    std::ranges::stable_sort(markers, [](auto const& a, auto const& b) {
        return std::pair(a.position, a.order) < std::pair(b.position, b.order);
    });
    for (auto const& marker : markers) {
        auto [offset, insertion] = context_marker_insertion(text, marker.position, marker.label);
        text.insert(offset, insertion);
    }
    return text;
}

std::string TranscriptReducer::committed_rendered_text() const
{
    // A replaced text is returned as it stands: neither entries nor markers are rendered into it.
    if (m_document_text)
        return *m_document_text;
    return with_context_markers(rendered_occurrence_span(std::nullopt));
}

// A consulted group holds while every member is still committed under the label it was consulted
// with and carries a seal. One relabelled or unsealed member disqualifies the whole group, and so
// does an empty member list.
bool TranscriptReducer::presentation_group_matches(ConsultationPresentationReceipt const& presentation) const
{
    if (presentation.members.empty())
        return false;
    std::size_t matched = 0;
    for (auto const& member : presentation.members) {
        auto it = m_ledger_entries.find(member.occurrence);
        if (it == m_ledger_entries.end() || it->second.label != member.source_label || !it->second.seal_receipt)
            return false;
        ++matched;
    }
    return matched == presentation.members.size();
}

// Renders the ledger entries with consulted groups in place of their members. An entry without a
// matching group falls back to its normal presentation.
std::string TranscriptReducer::consulted_rendered_text() const
{
    std::string text;
    for (auto const& [occurrence, entry] : m_ledger_entries) {
        ConsultationPresentationReceipt const* presentation = nullptr;
        // Walks backwards so that the newest matching presentation wins.
        for (auto it = m_consultation_presentations.rbegin(); it != m_consultation_presentations.rend(); ++it) {
            bool const member = std::ranges::any_of(it->members, [&](auto const& m) { return m.occurrence == occurrence; });
            if (member && presentation_group_matches(*it)) {
                presentation = &*it;
                break;
            }
        }
        if (!presentation) {
            append_exact_fragment(text, presentation_ref(occurrence, entry));
            continue;
        }
        // The group's text stands for all its members, so it is written once, at the first one;
        // the others add nothing.
        if (presentation->members.front().occurrence == occurrence)
            append_exact_fragment(text, presentation->rendered_text);
    }
    return text;
}

std::string TranscriptReducer::selected_text() const
{
    auto const& steps = m_timeline.steps;
    // A derived text at the timeline cursor takes precedence over the committed rendering. The
    // bounds check covers a cursor that sits past the last step.
    if (m_timeline.cursor < steps.size() && steps[m_timeline.cursor].derived)
        return steps[m_timeline.cursor].derived->rendered_text;
    return committed_rendered_text();
}

// Supplies the key that apply_ledger_mutation compares captures with. Projections serve as a
// fallback, so even a document without committed entries is tied to one capture once it shows
// something.
std::optional<OccurrenceIdentity> TranscriptReducer::first_document_key() const
{
    if (!m_ledger_entries.empty())
        return m_ledger_entries.begin()->first;
    if (!m_unanchored_projections.empty())
        return m_unanchored_projections.begin()->first.first;
    return std::nullopt;
}

// ---- Minting ----

std::vector<UncertainSpan> TranscriptReducer::uncertain_spans() const
{
    // Offsets are kept in characters until the text is final, because marker insertion counts
    // positions the same way. The pointers lead into m_ledger_entries, which this const method
    // leaves unchanged.
    struct Found {
        std::size_t start; // characters
        std::size_t end;
        TranscriptDocumentEntry const* entry;
        WordConfidenceEvidence const* evidence;
    };
    std::vector<Found> found;
    std::string text;
    auto const thresholds = ledger::word_confidence_thresholds();
    std::size_t text_characters = 0; // kept as the text grows, so the walk stays linear
    for (auto const& [occurrence, entry] : m_ledger_entries) {
        auto const& presentation = presentation_ref(occurrence, entry);
        auto const before = text.size();
        append_exact_fragment(text, presentation);
        // Counts the joining space too, when one was added.
        text_characters += character_count(std::string_view(text).substr(before));
        // Tokens are located in the label, so their offsets would not fit a shaped text. The
        // fragment still had to be appended first, as later entries start after it.
        if (presentation != entry.label || entry.word_confidence.empty())
            continue;
        // Subtracting from the end skips the joining space: after "hi" and "there" the total is 8,
        // so the fragment starts at 8 - 5 = 3.
        std::size_t const fragment_start = text_characters - character_count(presentation);
        std::size_t search = 0;
        for (auto const& evidence : entry.word_confidence) {
            if (evidence.token.empty())
                continue;
            auto const at = entry.label.find(evidence.token, search);
            if (at == std::string::npos)
                continue;
            // Moves on before the confidence filter, so that unscored words also use up their
            // place. In "the cat the" the second "the" is then found at 8 rather than at 0.
            search = at + evidence.token.size();
            bool const scored = evidence.producer == ObservationProducer::CloudLive || evidence.producer == ObservationProducer::Whisper;
            if (!scored || !evidence.confidence.is_uncertain(thresholds))
                continue;
            auto const start = fragment_start + character_count(std::string_view(entry.label).substr(0, at));
            found.push_back({ start, start + character_count(evidence.token), &entry, &evidence });
        }
    }
    if (found.empty())
        return {};

    auto markers = m_context_markers;
    std::ranges::stable_sort(markers, [](auto const& a, auto const& b) {
        return std::pair(a.position, a.order) < std::pair(b.position, b.order);
    });
    // Replays the insertions of with_context_markers while moving the spans along. Sorting and
    // clamping must stay the same in both, or the spans would point at the wrong characters.
    for (auto const& marker : markers) {
        auto const count = character_count(text);
        auto const p = static_cast<std::size_t>(std::min<std::uint64_t>(marker.position, count));
        auto [offset, insertion] = context_marker_insertion(text, marker.position, marker.label);
        auto const n = character_count(insertion);
        text.insert(offset, insertion);
        for (auto& span : found) {
            // An insertion at or before the start shifts the span, and one strictly inside
            // stretches it. With 4 characters added, span 3 to 8 becomes 7 to 12 for p = 3 and 3
            // to 12 for p = 5; p = 8 leaves it alone.
            if (span.start >= p) {
                span.start += n;
                span.end += n;
            } else if (span.end > p) {
                span.end += n;
            }
        }
    }

    std::vector<UncertainSpan> spans;
    spans.reserve(found.size());
    for (auto const& f : found) {
        UncertainSpan span;
        span.occurrence = f.entry->occurrence;
        span.slot_sample_start = f.evidence->token_sample_start.value_or(0);
        span.slot_sample_end = f.evidence->token_sample_end.value_or(0);
        // Converted only now, since every marker inserted earlier in the text changes the unit
        // count.
        span.utf16_start = utf16_units(text, f.start);
        span.utf16_end = utf16_units(text, f.end);
        span.producer = f.evidence->producer;
        span.source = f.evidence->confidence.source;
        span.milli_value = f.evidence->confidence.milli_value;
        span.surface_rewritten = f.evidence->surface_rewritten;
        spans.push_back(std::move(span));
    }
    return spans;
}

// Advances the revision number and snapshots the current state. Callers have to finish their
// changes first, as anything altered later is absent from the returned revision.
TranscriptRevision TranscriptReducer::revision_for_action(ReducerAction action)
{
    m_revision = saturating_next(m_revision);
    TranscriptRevision revision;
    revision.revision = m_revision;
    revision.action = std::move(action);
    auto const ordered = ordered_entries();
    revision.entries.reserve(ordered.size());
    for (auto const* entry : ordered) {
        // Works on copies: the receipts attached below belong to this revision, not to the stored
        // entries.
        auto& copy = revision.entries.emplace_back(*entry);
        if (auto it = m_shaping_receipts.find(copy.occurrence); it != m_shaping_receipts.end())
            copy.presentation_receipt = it->second;
        else
            copy.presentation_receipt.reset();
        // The receipt of a document revision overrides the manual edit receipts of the individual
        // entries.
        if (m_document_revision_receipt_id)
            copy.manual_edit_receipt = m_document_revision_receipt_id;
    }
    revision.rendered_text = committed_rendered_text();
    // Spans are measured on text rendered from the entries, so they would not fit a replaced
    // document.
    if (!m_document_text)
        revision.uncertain_spans = uncertain_spans();
    revision.seal_coverage = m_seal_coverage;
    revision.comparison = m_comparison;
    // Computed after the fields above are filled in; setting one of them later would leave a
    // digest taken from the old content.
    revision.digest = revision.compute_digest();
    if (!m_trail_disabled)
        revision.record_trail();
    return revision;
}

DirectPublicationCapability TranscriptReducer::mint_direct_capability(std::string_view session_id, std::uint64_t capture_epoch,
    bool terminal) const
{
    DirectPublicationCapability capability;
    capability.session_id = std::string(session_id);
    capability.capture_epoch = capture_epoch;
    // Names the revision that is about to be minted, not the current one. The number is right only
    // if revision_for_action is the next call to advance it.
    capability.revision = saturating_next(m_revision);
    for (auto const& [occurrence, entry] : m_direct_entries) {
        if (auto it = m_direct_observations.find(occurrence); it != m_direct_observations.end())
            capability.observations.push_back(it->second);
    }
    capability.rendered_text = committed_rendered_text();
    capability.terminal = terminal;
    capability.digest = capability.compute_digest();
    return capability;
}

// ---- Ledger decisions ----

std::optional<TranscriptRevision> TranscriptReducer::apply_ledger_mutation(ledger::AcousticLedger const& ledger,
    ObservationIdentity const& observation, ledger::MutationReceipt const& receipt)
{
    // The first key fixes the capture for the document; a decision from another capture is ignored
    // before it can touch the projections.
    if (auto first = first_document_key(); first && !first->same_capture(observation.occurrence))
        return std::nullopt;

    auto const& decisions = ledger.layer_trail();
    // Searches from the back to get the latest decision that matches both observation and verdict.
    auto decision = std::find_if(decisions.rbegin(), decisions.rend(),
        [&](ledger::LayerDecisionReceipt const& d) { return d.observation == observation && d.verdict == receipt; });
    if (decision != decisions.rend()) {
        note_unanchored(ledger, observation, receipt, *decision);
        auto const* refuse = std::get_if<ledger::MutationReceipt::Refuse>(&receipt.value);
        // A refusal for a replayed range skips the alternatives, while still reaching the commit
        // step below, which rejects refusals.
        bool const replayed = refuse && refuse->reason.code == ledger::RefuseReasonCode::ReplayedRangeIdentity;
        if (decision->is_evidence_backed() && !replayed)
            examine_slot_alternatives(ledger, observation, *decision);
    }
    // The result depends on the commit alone, so projections may have changed even when nullopt
    // comes back.
    return commit_ledger_entry(ledger, observation, receipt);
}

// Keeps the unanchored projections in step with a decision: first it removes those that are
// settled, then it adds the label this decision leaves visible without an anchor.
void TranscriptReducer::note_unanchored(ledger::AcousticLedger const& ledger, ObservationIdentity const& observation,
    ledger::MutationReceipt const& receipt, ledger::LayerDecisionReceipt const& decision)
{
    if (!m_unanchored_projections.empty()) {
        std::set<OccurrenceIdentity> deleted;
        for (auto const& deletion : ledger.word_deletions())
            deleted.insert(deletion.operation.observation.occurrence);
        bool const manual_commit = observation.producer == ObservationProducer::ManualHuman && decision.is_evidence_backed()
            && (std::holds_alternative<ledger::MutationReceipt::Correct>(receipt.value)
                || std::holds_alternative<ledger::MutationReceipt::Insert>(receipt.value));
        // A projection goes when its occurrence had a word deletion, or when an evidence-backed
        // manual correction or insertion lands on exactly that occurrence.
        std::erase_if(m_unanchored_projections, [&](auto const& item) {
            auto const& occurrence = item.first.first;
            return deleted.contains(occurrence) || (manual_commit && occurrence == observation.occurrence);
        });
    }
    if (auto const* kept = std::get_if<ledger::MutationReceipt::KeepVisibleUnanchored>(&receipt.value)) {
        auto const label = trim_unicode(kept->label);
        // A blank label adds nothing. The receipt id in the key lets several projections share one
        // occurrence.
        if (!label.empty()) {
            m_unanchored_projections[{ kept->occurrence, decision.receipt_id }]
                = UnanchoredProjection { std::string(label), observation, std::nullopt, std::string(ledger::as_str(kept->reason)) };
        }
    }
}

// Looks through the slot alternatives raised by this observation and projects those whose range is
// not fully covered by slots of equal or higher standing.
void TranscriptReducer::examine_slot_alternatives(ledger::AcousticLedger const& ledger, ObservationIdentity const& observation,
    ledger::LayerDecisionReceipt const& decision)
{
    auto const& alternatives = ledger.slot_alternatives();
    // Built once and reused. That works because each alternative that gets this far has the same
    // observation, and therefore the same capture.
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> covering; // built on first need
    auto covered_ranges = [&](OccurrenceIdentity const& capture) -> std::vector<std::pair<std::uint64_t, std::uint64_t>> const& {
        if (covering)
            return *covering;
        covering.emplace();
        for (auto const& occurrence : ledger.occurrences()) {
            if (!occurrence.same_capture(capture))
                continue;
            for (auto const& slot : ledger.slots_of(occurrence)) {
                // Manual slots always count, then higher producers; the same producer counts from
                // the same generation upwards. Weaker slots do not hide an alternative.
                bool const outranks = slot.producer == ObservationProducer::ManualHuman || slot.producer > observation.producer
                    || (slot.producer == observation.producer && slot.observation.generation >= observation.generation);
                if (!outranks)
                    continue;
                for (auto const& range : ledger.slot_source_ranges(slot)) {
                    if (range.same_capture(capture))
                        covering->emplace_back(range.sample_start, range.sample_end);
                }
            }
        }
        // The sweep below passes over the ranges once, so they have to be sorted by start.
        std::ranges::sort(*covering);
        return *covering;
    };

    // The cursor skips alternatives that are done with, but stops at the first relevant one of
    // another observation, so that it is seen again when that one arrives. For irrelevant, ours,
    // other, ours it ends at 2, yet the loop still examines the fourth.
    bool cursor_moves = true;
    for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(m_slot_alternative_cursor, alternatives.size()));
         i < alternatives.size(); ++i) {
        auto const& alternative = alternatives[i];
        bool const relevant_reason = relevant_alternative_reason(alternative.reason);
        bool const relevant = relevant_reason && alternative.observation == observation;
        if (cursor_moves) {
            if (!relevant_reason || relevant)
                m_slot_alternative_cursor = i + 1;
            else
                cursor_moves = false;
        }
        if (!relevant)
            continue;
        auto const text = trim_unicode(alternative.candidate);
        if (text.empty())
            continue;
        auto const& range = alternative.observation.occurrence;
        std::uint64_t point = range.sample_start;
        // Pushes point along contiguous coverage. For samples 0 to 300, ranges 0-100 and 100-250
        // move it to 250, which leaves a gap and keeps the alternative; a further 250-300 brings
        // it to 300 and drops it.
        for (auto const& [start, end] : covered_ranges(range)) {
            if (start <= point && point < end)
                point = end;
        }
        if (point < range.sample_end) {
            // The index keeps alternatives of one decision apart, and examining the same one again
            // overwrites its projection.
            m_unanchored_projections[{ range, fmt::format("{}:slot-alternative-{}", decision.receipt_id, i) }]
                = UnanchoredProjection { std::string(text), alternative.observation, alternative, alternative.reason };
        }
    }
}

void TranscriptReducer::drop_unmatched_presentations()
{
    std::erase_if(m_consultation_presentations, [&](auto const& p) { return !presentation_group_matches(p); });
}

// Commits one ledger decision as a document entry. All refusals come before the first change to
// entries or text, so a nullopt leaves these as they were; a Preserve merely refreshes the pin
// ranges.
std::optional<TranscriptRevision> TranscriptReducer::commit_ledger_entry(ledger::AcousticLedger const& ledger,
    ObservationIdentity const& observation, ledger::MutationReceipt const& receipt)
{
    auto const& occurrence = observation.occurrence;
    // A replaced text with no ledger entries behind it is not overwritten by a commit. With
    // entries present, the commit goes ahead and discards the replaced text below.
    if (m_ledger_entries.empty() && m_document_text)
        return std::nullopt;
    if (!is_commit_receipt(receipt) || !ledger.is_qualified(occurrence))
        return std::nullopt;
    if (!m_ledger_entries.empty() && m_ledger_entries.begin()->first.session != occurrence.session)
        return std::nullopt;
    // Makes repeated delivery harmless: an observation is applied at most once.
    if (m_applied_observation_set.contains(observation))
        return std::nullopt;

    auto const trail = ledger.layer_trail_for(occurrence);
    // The receipt passed in is not taken at its word; the ledger's own trail must hold the same
    // verdict for this observation.
    bool const decided = std::ranges::any_of(trail, [&](auto const& d) { return d.observation == observation && d.verdict == receipt; });
    if (!decided)
        return std::nullopt;

    if (std::holds_alternative<ledger::MutationReceipt::Preserve>(receipt.value)) {
        if (m_ledger_entries.contains(occurrence))
            m_committed_pin_ranges[occurrence] = ledger.committed_word_pin_ranges(occurrence);
        return std::nullopt;
    }

    auto const* serial = ledger.serial_of(occurrence);
    auto composition = ledger.compose(occurrence);
    auto label = ledger.text_of(occurrence);
    if (!serial || !composition || trail.empty() || !label)
        return std::nullopt;
    // An entry without words is accepted only if a word deletion by this same observation explains
    // it.
    if (composition->words.empty()) {
        bool const deleted = std::ranges::any_of(ledger.word_deletions(), [&](auto const& d) { return d.operation.observation == observation; });
        if (!deleted)
            return std::nullopt;
    }

    // From here the document is rendered from its entries again, so the receipt of the replaced
    // text goes with it.
    m_document_text.reset();
    m_document_revision_receipt_id.reset();

    TranscriptDocumentEntry entry;
    entry.occurrence = occurrence;
    entry.label = *label;
    // Joins producer, request, generation and verdict with colons, so the receipt shows which
    // observation led to the entry.
    entry.observation_receipt = fmt::format("{}:{}:{}:{}", ledger::as_str(observation.producer), observation.request,
        observation.generation, receipt.as_str());
    for (auto const& word : composition->words) {
        entry.word_evidence_receipts.push_back(fmt::format("{}:{}:{}", word.word_index, word.word, fmt::join(word.cited_digests(), ",")));
        if (word.confidence)
            entry.word_confidence.push_back(
                { word.word, word.sample_start, word.sample_end, word.producer, *word.confidence, word.surface_rewritten });
    }
    for (auto const& d : trail)
        entry.layer_decision_receipts.push_back(d.receipt_id);
    if (auto const* sealed = ledger.seal_of(occurrence))
        entry.seal_receipt = sealed->seal_id;
    auto const& edits = ledger.state().manual_edits;
    // Backwards, so the latest manual edit of this occurrence supplies the receipt.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        if (it->occurrence == occurrence) {
            entry.manual_edit_receipt = it->receipt_id;
            break;
        }
    }

    if (auto shaped = m_shaping_receipts.find(occurrence); shaped != m_shaping_receipts.end() && shaped->second.source_label != entry.label)
        m_shaping_receipts.erase(shaped);
    auto previous = m_ledger_entries.find(occurrence);
    // Has to be worked out before insert_or_assign, which overwrites the old label. A new entry
    // counts as changed.
    bool const label_changed = previous == m_ledger_entries.end() || previous->second.label != entry.label;
    m_ledger_entries.insert_or_assign(occurrence, entry);
    m_committed_pin_ranges[occurrence] = ledger.committed_word_pin_ranges(occurrence);
    // Runs after the new entry is stored, because groups are checked against the stored labels and
    // seals.
    drop_unmatched_presentations();

    if (label_changed) {
        drop_shaping_from(occurrence);
        mark_affected(occurrence);
    } else if (auto next = next_entry_after(occurrence)) {
        auto evaluation = m_shaping_evaluations.find(*next);
        if (evaluation != m_shaping_evaluations.end()
            && evaluation->second.sentence_break_before != sentence_break_before(*next, ledger, evaluation->second.pause_seconds)) {
            drop_shaping_from(*next);
            mark_affected(*next);
        }
    }

    // The map already holds its own copy, so the entry can be moved into the action. Manual
    // observations are reported as edits, all others as ledger decisions.
    ReducerAction action = observation.producer == ObservationProducer::ManualHuman
        ? ReducerAction { action::ApplyManualEdit { std::move(entry) } }
        : ReducerAction { action::ApplyLedgerDecision { std::move(entry) } };
    m_applied_observations.push_back(observation);
    m_applied_observation_set.insert(observation);
    auto revision = revision_for_action(std::move(action));
    m_observation_revisions[observation] = revision.revision;
    return revision;
}

std::optional<TranscriptRevision> TranscriptReducer::apply_ledger_seal(ledger::LedgerSealReceipt const& receipt)
{
    bool const take_seal = !receipt.is_occurrence_seal();
    // A take seal is refused while a recorded coverage is anything but complete; with no coverage
    // recorded it may pass.
    if (take_seal && m_seal_coverage && m_seal_coverage->status.kind != ledger::SealCoverageStatus::Kind::Complete)
        return std::nullopt;
    if (m_applied_seal_receipts.contains(receipt.seal_id) || receipt.occurrences.empty())
        return std::nullopt;
    // All occurrences are checked before any is sealed, so a seal applies fully or not at all.
    // This also keeps operator[] below from creating empty entries.
    for (auto const& occurrence : receipt.occurrences) {
        if (!m_ledger_entries.contains(occurrence))
            return std::nullopt;
    }
    for (auto const& occurrence : receipt.occurrences)
        m_ledger_entries[occurrence].seal_receipt = receipt.seal_id;
    m_applied_seal_receipts.insert(receipt.seal_id);
    if (take_seal)
        m_take_sealed = true;
    return revision_for_action(action::RecordLedgerSeal { receipt.word_finality, receipt.occurrences.front(), receipt.seal_id, take_seal });
}

// Records the coverage and mints a revision in every case. Without a new comparison the earlier
// one stays in place and appears in the revision again.
TranscriptRevision TranscriptReducer::apply_seal_coverage(SealCoverageReceipt receipt, std::optional<TranscriptComparisonReceipt> comparison)
{
    m_seal_coverage = receipt;
    if (comparison)
        m_comparison = comparison;
    return revision_for_action(action::RecordSealCoverage { std::move(receipt), std::move(comparison) });
}

std::optional<TranscriptRevision> TranscriptReducer::record_context_marker(std::uint64_t position, std::string_view label)
{
    if (m_ledger_entries.empty() && m_manual_capture)
        return std::nullopt;
    auto const trimmed = trim_unicode(label);
    if (trimmed.empty())
        return std::nullopt;
    // The count so far serves as the order number, which decides between markers at the same
    // position. The position is stored unclamped, since rendering limits it to the text.
    std::uint64_t const order = m_context_markers.size();
    m_context_markers.push_back({ std::string(trimmed), position, order });
    return revision_for_action(action::RecordContextMarker { position, std::string(trimmed), order });
}

// ---- Direct transcripts ----

std::optional<TranscriptRevision> TranscriptReducer::apply_direct_transcript(ObservationIdentity const& observation,
    std::string_view text, bool final_chunk)
{
    auto const& occurrence = observation.occurrence;
    auto const trimmed = trim_unicode(text);
    // Once the direct transcript has ended, its capability is set and further text is refused
    // here.
    if (m_direct_mode_disabled || m_direct_capability || occurrence.is_empty() || trimmed.empty())
        return std::nullopt;
    auto const producer = observation.producer;
    // Apple text needs its own permission flag, whereas the other two producers are accepted
    // without one.
    bool const accepted = (producer == ObservationProducer::Apple && m_apple_direct_allowed) || producer == ObservationProducer::CloudLive
        || producer == ObservationProducer::Whisper;
    if (!accepted)
        return std::nullopt;
    auto const request_key = std::pair(producer, observation.request);
    // Generations must rise strictly per producer and request, so after 3 a second 3 or a late 2
    // is refused.
    if (auto seen = m_direct_generations.find(request_key); seen != m_direct_generations.end() && observation.generation <= seen->second)
        return std::nullopt;
    m_direct_generations[request_key] = observation.generation;

    // Keys are collected first and erased after the loop. A refusal halfway through then removes
    // no entry, and the map is not altered while it is being walked.
    std::vector<OccurrenceIdentity> replaced;
    for (auto const& [key, held] : m_direct_observations) {
        if (!key.same_capture(occurrence))
            return std::nullopt;
        auto const& other = held.observation;
        if (other.producer == producer && other.request == observation.request) {
            // A chunk already marked final cannot fall back to a provisional one of the same
            // request.
            if (held.final_chunk && !final_chunk)
                return std::nullopt;
            replaced.push_back(key);
            continue;
        }
        // Ranges are half-open: 0-100 and 100-200 merely touch, so both stay.
        bool const disjoint = key.sample_end <= occurrence.sample_start || key.sample_start >= occurrence.sample_end;
        if (disjoint)
            continue;
        // On overlap the higher producer wins. Between equal producers the held text gives way
        // only if it is provisional and comes from an earlier request.
        if (other.producer > producer)
            return std::nullopt;
        if (other.producer < producer) {
            replaced.push_back(key);
            continue;
        }
        if (!held.final_chunk && other.request < observation.request)
            replaced.push_back(key);
        else
            return std::nullopt;
    }
    for (auto const& key : replaced) {
        m_direct_entries.erase(key);
        m_direct_observations.erase(key);
    }
    TranscriptDocumentEntry entry;
    entry.occurrence = occurrence;
    // Stores the text untrimmed; the trimmed form only served to reject blank input.
    entry.label = std::string(text);
    entry.observation_receipt = fmt::format("{}:{}:{}:direct", ledger::as_str(producer), observation.request, observation.generation);
    m_direct_entries.insert_or_assign(occurrence, std::move(entry));
    m_direct_observations.insert_or_assign(occurrence, DirectObservation { observation, std::string(text), final_chunk });
    // Taken after the maps are updated, so that it includes the new text, and before the revision
    // number advances.
    auto capability = mint_direct_capability(occurrence.session, occurrence.capture_epoch, false);
    return revision_for_action(action::ApplyDirectTranscript { std::move(capability) });
}

std::optional<TranscriptRevision> TranscriptReducer::apply_direct_transcript_end(std::string_view session_id, std::uint64_t capture_epoch)
{
    if (m_direct_mode_disabled || m_direct_capability)
        return std::nullopt;
    // An end for another session or epoch is refused. With no direct entries there is nothing to
    // compare, and the end is accepted.
    if (!m_direct_entries.empty()) {
        auto const& first = m_direct_entries.begin()->first;
        if (first.session != session_id || first.capture_epoch != capture_epoch)
            return std::nullopt;
    }
    // Storing the terminal capability closes the direct transcript: later chunks and a second end
    // are turned away by the checks on this field.
    m_direct_capability = mint_direct_capability(session_id, capture_epoch, true);
    return revision_for_action(action::ApplyDirectTranscript { *m_direct_capability });
}

} // namespace palavo::presentation
