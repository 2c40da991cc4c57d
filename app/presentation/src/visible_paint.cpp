/*
 * Works out which words are on screen, where each came from, and why a word has gone. The reducer
 * first turns its entries and unanchored projections into fragments ordered by sample position;
 * read_paint adds the Apple preview words, drops those already shown, and numbers the words of the
 * result. A snapshot keeps that paint, and missing_words_from compares an earlier snapshot with a
 * later one, matching words by index and source or by counts and giving a reason for the rest.
 * Both steps share the same word normalisation and midpoint rule, so a change to either helper
 * affects both.
 */
#include <palavo/presentation/visible_paint.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include <palavo/base/json.h>
#include <palavo/presentation/transcript_reducer.h>

#include "debug_form.h"
#include <palavo/presentation/object_fields.h>

namespace palavo::presentation {

namespace {

// A projection carries a few screens of text; anything far larger is not one.
constexpr std::size_t max_projection_bytes = 8 << 20;

// The order follows the values of CursorVoice, since as_str indexes by value. The same names are
// used for voice in the JSON record, so a rename changes both.
constexpr std::array<std::string_view, 4> voice_names { "unobserved", "speaking", "quiet", "lagging" };

bool word_character(unsigned char c)
{
    // Bytes of a multi-byte character count as part of the word.
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Leading and trailing punctuation removed, lower-cased: "Hello," and "hello" are one word.
std::string normalised_word(std::string_view word)
{
    // Only the ends are trimmed: "don't," becomes "don't". A word of punctuation alone, such as
    // "--", becomes empty because first runs up to last. Case is folded for A to Z only.
    std::size_t first = 0;
    std::size_t last = word.size();
    while (first < last && !word_character(static_cast<unsigned char>(word[first])))
        ++first;
    while (last > first && !word_character(static_cast<unsigned char>(word[last - 1])))
        --last;
    std::string out(word.substr(first, last - first));
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The callback receives a view into text, so it must copy whatever has to outlive text. Runs of
// blanks give no empty words.
template<typename Each>
void for_each_word(std::string_view text, Each&& each)
{
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
        std::size_t end = at;
        while (end < text.size() && !(text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r'))
            ++end;
        if (end > at)
            each(text.substr(at, end - at));
        at = end;
    }
}

std::uint64_t word_count(std::string_view text)
{
    std::uint64_t count = 0;
    for_each_word(text, [&](std::string_view) { ++count; });
    return count;
}

std::uint64_t apple_start(UnadmittedAppleWord const& word) { return word.order_primary; }
std::uint64_t apple_end(UnadmittedAppleWord const& word) { return word.order_secondary; }
std::uint64_t apple_midpoint(UnadmittedAppleWord const& word)
{
    auto const start = apple_start(word);
    // Clamped because an end before the start would wrap in the unsigned subtraction. A word from
    // 100 to 160 has midpoint 130; one from 100 to 0 has midpoint 100.
    auto const end = std::max(apple_end(word), start);
    return start + (end - start) / 2;
}

} // namespace

// The list is empty for Apple and Unanchored sources, which rest on no committed entry, and for a
// group made without members.
std::vector<CommittedPaintSource> VisibleWordSource::committed_members() const
{
    if (auto const* group = std::get_if<Group>(&value))
        return group->members;
    if (auto const* committed = std::get_if<Committed>(&value))
        return { committed->source };
    return {};
}

std::string_view as_str(CursorVoice voice) { return voice_names.at(static_cast<std::size_t>(voice)); }

// Builds the reducer's own text as fragments with their sources, in sample order and without Apple
// preview words.
std::vector<PaintFragment> TranscriptReducer::visible_paint_fragments() const
{
    std::vector<PaintFragment> fragments;
    auto const committed_source = [&](OccurrenceIdentity const& occurrence, TranscriptDocumentEntry const& entry) {
        // A receipt for the whole document takes precedence over the shaping receipt of the entry.
        // missing_words_from compares these receipts, so a different one shows up as
        // reshaped_in_place.
        std::optional<std::string> receipt = m_document_revision_receipt_id;
        if (!receipt) {
            if (auto it = m_shaping_receipts.find(occurrence); it != m_shaping_receipts.end())
                receipt = it->second.receipt_id;
        }
        return CommittedPaintSource { occurrence, entry.label, std::move(receipt) };
    };

    // Text without entries cannot be traced to an occurrence, so it becomes one group with no
    // members.
    if (document_empty() && m_document_text) {
        fragments.push_back({ 0, *m_document_text,
            { VisibleWordSource::Group { {}, m_document_revision_receipt_id, 0 } }, false });
        return fragments;
    }
    bool any_unanchored = false;
    for (auto const& [key, projection] : m_unanchored_projections) {
        auto const& occurrence = projection.observation.occurrence;
        if (projection.alternative || projection.reason == "late_apple_word_not_current")
            continue;
        // A covered projection is not painted as text; read_paint may list its words after the
        // canvas instead.
        if (evidence_covering(occurrence, projection.reason))
            continue;
        fragments.push_back({ occurrence.sample_start, projection.text,
            { VisibleWordSource::Unanchored { projection.observation, std::nullopt } }, true });
        any_unanchored = true;
    }
    // Unanchored text has to be slotted between entries by position, which needs a fragment per
    // entry. Entries at 0 and 2000 with a projection at 1000 come out as three fragments. Without
    // such text, a document text or a context marker makes the whole a single group, whose words
    // are not traced to one entry each.
    if (any_unanchored || (!m_document_text && m_context_markers.empty())) {
        for (auto const* entries : { &m_ledger_entries, &m_direct_entries }) {
            for (auto const& [occurrence, entry] : *entries) {
                fragments.push_back({ occurrence.sample_start, std::string(presentation_ref(occurrence, entry)),
                    { VisibleWordSource::Committed { committed_source(occurrence, entry) } }, false });
            }
        }
    } else {
        VisibleWordSource::Group group;
        for (auto const& [occurrence, entry] : m_ledger_entries)
            group.members.push_back(committed_source(occurrence, entry));
        group.receipt = m_document_revision_receipt_id;
        group.marker_count = m_document_text ? 0 : m_context_markers.size();
        fragments.push_back({ 0, committed_rendered_text(), { std::move(group) }, false });
    }
    // Stable, so at equal positions an unanchored fragment stays ahead of a committed one, as it
    // was added first.
    std::ranges::stable_sort(fragments, {}, &PaintFragment::position);
    return fragments;
}

std::string TranscriptReducer::visible_projection() const
{
    std::string text;
    for (auto const& fragment : visible_paint_fragments())
        append_exact_fragment(text, fragment.text);
    return text;
}

VisiblePaint TranscriptReducer::read_paint(ApplePreviewState const& apple) const
{
    using AppleSource = pipeline::UnadmittedAppleWordSource;
    auto fragments = visible_paint_fragments();

    // Keyed by exact range and normalised word, so that an Apple word restating unanchored
    // evidence is recognised below.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>> unanchored_words;
    for (auto const& [key, projection] : m_unanchored_projections) {
        if (projection.alternative)
            continue;
        auto const& occurrence = projection.observation.occurrence;
        for_each_word(projection.text, [&](std::string_view word) {
            unanchored_words.emplace(occurrence.sample_start, occurrence.sample_end, normalised_word(word));
        });
    }

    // Apple words are left out when document text stands without ledger entries.
    if (!(m_document_text && m_ledger_entries.empty())) {
        bool const committed = !document_empty();
        std::uint64_t committed_end = 0;
        for (auto const* entries : { &m_ledger_entries, &m_direct_entries })
            for (auto const& [occurrence, _] : *entries)
                committed_end = std::max(committed_end, occurrence.sample_end);
        std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, AppleSource> seen;
        for (auto const& word : apple.words) {
            bool const restated = std::holds_alternative<AppleSource::Pending>(word.source.value)
                || std::holds_alternative<AppleSource::Unmatched>(word.source.value);
            if (restated) {
                // The midpoint decides for a word that straddles the committed end. With the end
                // at 1000, a word from 900 to 1000 is dropped (950), and one from 900 to 1200 is
                // kept (1050).
                if (committed && apple_midpoint(word) < committed_end)
                    continue;
                std::tuple key { apple_start(word), apple_end(word), normalised_word(word.text) };
                if (unanchored_words.contains(key))
                    continue;
                if (auto first = seen.find(key); first != seen.end()) {
                    // A repeat with a real range is a restatement and is dropped. Without a range,
                    // position cannot tell two words apart, so a repeat from the same source is
                    // kept, as in "no no", and one from a different source is dropped.
                    bool const empty_range = apple_end(word) <= apple_start(word);
                    if (!empty_range || !(first->second == word.source))
                        continue;
                } else {
                    seen.emplace(std::move(key), word.source);
                }
            }
            // Sources other than Pending and Unmatched come straight here, with none of the checks
            // above.
            fragments.push_back({ apple_start(word), word.text, { VisibleWordSource::Apple { word } }, true });
        }
    }

    // Ranks come first: placed fragments by position, then refused untimed words by phrase, then
    // open partials at the end. The stable sort keeps the words of one phrase in the order they
    // arrived.
    auto const sort_key = [&](PaintFragment const& fragment) -> std::pair<int, std::uint64_t> {
        if (auto const* word = std::get_if<VisibleWordSource::Apple>(&fragment.source.value)) {
            if (std::holds_alternative<AppleSource::OpenPartial>(word->word.source.value))
                return { 2, 0 };
            if (auto const* refused = std::get_if<AppleSource::RefusedUntimed>(&word->word.source.value))
                return { 1, refused->phrase_id };
        }
        return { 0, fragment.position };
    };
    std::ranges::stable_sort(fragments, [&](auto const& a, auto const& b) { return sort_key(a) < sort_key(b); });

    VisiblePaint paint;
    std::uint64_t index = 0;
    for (auto const& fragment : fragments) {
        append_exact_fragment(paint.canvas_text, fragment.text);
        for (auto& member : fragment.source.committed_members()) {
            // Copied out first, because member is moved into the map by the same call that takes
            // the key.
            auto occurrence = member.occurrence;
            paint.committed_sources.insert_or_assign(std::move(occurrence), std::move(member));
        }
        auto const words = word_count(fragment.text);
        if (fragment.preview)
            paint.preview_words += words;
        // These words were counted in preview_words as well, since Apple fragments are marked as
        // preview.
        if (auto const* word = std::get_if<VisibleWordSource::Apple>(&fragment.source.value);
            word && std::holds_alternative<AppleSource::RefusedUntimed>(word->word.source.value))
            paint.refused_untimed_words += words;
        for_each_word(fragment.text, [&](std::string_view text) {
            paint.words.push_back({ std::string(text), index++, fragment.source, std::nullopt });
        });
    }

    // Covered evidence is appended to the words but not to canvas_text. Its indexes go on from the
    // canvas, so after 12 painted words, numbered 0 to 11, the first covered word gets 12.
    for (auto const& [key, projection] : m_unanchored_projections) {
        if (projection.alternative || projection.reason == "late_apple_word_not_current"
            || projection.reason == "overlap_without_word_pins")
            continue;
        auto covering = evidence_covering(projection.observation.occurrence, projection.reason);
        if (!covering)
            continue;
        VisibleWordSource source { VisibleWordSource::Unanchored { projection.observation, covering } };
        for_each_word(projection.text, [&](std::string_view text) {
            paint.words.push_back({ std::string(text), index++, source, std::nullopt });
        });
    }
    return paint;
}

} // namespace palavo::presentation

namespace palavo::json {

using presentation::CompactProjection;
using presentation::CursorVoice;
using presentation::UnanchoredEvidence;
using presentation::object_fields::NamedField;
using presentation::object_fields::Whole;

PALAVO_PRESENTATION_RECORD(UnanchoredEvidence, sample_start, sample_end, text, reason)
PALAVO_PRESENTATION_RECORD(CompactProjection, session_id, capture_epoch, sequence, text, degraded,
    (voice, NamedField<CursorVoice> { presentation::voice_names }), (evidence, ListOf<Whole<UnanchoredEvidence>> {}))

} // namespace palavo::json

namespace palavo::presentation {

std::string UnanchoredEvidence::to_json() const
{
    // Ill-formed UTF-8 from a recogniser is written replaced, never thrown on.
    return json::write_record(*this).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string CompactProjection::to_json() const { return json::write_record(*this).dump(); }

Result<CompactProjection> CompactProjection::from_json(std::string_view text)
{
    // Size and nesting are bounded before the record is read, and a parse failure is returned to
    // the caller by TRY.
    auto value = TRY(json::parse_strict(text, { .max_bytes = max_projection_bytes, .max_depth = 8 }));
    return json::read_record<CompactProjection>(value);
}

} // namespace palavo::presentation

namespace palavo::presentation {

namespace {

std::string occurrence_debug(OccurrenceIdentity const& occurrence)
{
    std::string out;
    debug_form::put(out, occurrence);
    return out;
}

// Both ends are inclusive, so a range contains itself. same_capture comes first, as sample
// positions from different captures cannot be compared.
bool contains_range(OccurrenceIdentity const& outer, OccurrenceIdentity const& inner)
{
    return outer.same_capture(inner) && outer.sample_start <= inner.sample_start && outer.sample_end >= inner.sample_end;
}

// The same committed source, the same observation, the same Apple word, or the same group.
bool same_source(VisibleWordSource const& a, VisibleWordSource const& b)
{
    if (a.value.index() != b.value.index())
        return false;
    // The covering occurrence is left out of the comparison, so evidence that has since become
    // covered still counts as the same source.
    if (auto const* unanchored = std::get_if<VisibleWordSource::Unanchored>(&a.value))
        return unanchored->observation == std::get<VisibleWordSource::Unanchored>(b.value).observation;
    return a == b;
}

using AppleSource = pipeline::UnadmittedAppleWordSource;

std::optional<std::uint64_t> phrase_of(AppleSource const& source)
{
    if (auto const* partial = std::get_if<AppleSource::OpenPartial>(&source.value))
        return partial->phrase_id;
    if (auto const* refused = std::get_if<AppleSource::RefusedUntimed>(&source.value))
        return refused->phrase_id;
    return std::nullopt;
}

bool restated_source(AppleSource const& source)
{
    return std::holds_alternative<AppleSource::Pending>(source.value) || std::holds_alternative<AppleSource::Unmatched>(source.value);
}

} // namespace

// Takes the paint by value and moves its parts out; the preview and refused word counts are not
// kept.
VisibleCanvasSnapshot VisibleCanvasSnapshot::of(std::string session_id, std::uint64_t capture_epoch, VisiblePaint paint,
    std::map<std::uint64_t, ClosedApplePhrase> closed_phrases)
{
    return { std::move(session_id), capture_epoch, std::move(paint.canvas_text), std::move(paint.words), std::move(closed_phrases),
        std::move(paint.committed_sources) };
}

// Says which committed occurrence took in a word from this range, judged by the word's midpoint.
// With occurrences 0 to 1000 and 2000 to 3000, midpoint 500 names the first, 1500 lies in the gap
// and names the last, and 3000 lies beyond the extent and gives nothing.
std::optional<std::string> VisibleCanvasSnapshot::admitted_into_committed_extent(std::uint64_t sample_start, std::uint64_t sample_end) const
{
    if (committed_sources.empty())
        return std::nullopt;
    auto const midpoint = sample_start + (std::max(sample_end, sample_start) - sample_start) / 2;
    OccurrenceIdentity const* last = nullptr;
    for (auto const& [occurrence, _] : committed_sources) {
        if (!last || occurrence.sample_end > last->sample_end)
            last = &occurrence;
    }
    if (midpoint >= last->sample_end)
        return std::nullopt;
    for (auto const& [occurrence, _] : committed_sources) {
        if (occurrence.sample_start <= midpoint && midpoint < occurrence.sample_end)
            return fmt::format("admitted_into occurrence={}", occurrence_debug(occurrence));
    }
    return fmt::format("admitted_into occurrence={}", occurrence_debug(*last));
}

// Called on the earlier snapshot; gives a reason for each word it cannot match in later, with
// "unaccounted" when no rule explains the loss. The order of the tests matters, since the first
// that applies settles the word.
std::vector<MissingVisibleWord> VisibleCanvasSnapshot::missing_words_from(VisibleCanvasSnapshot const& later) const
{
    std::vector<MissingVisibleWord> missing;
    auto const report = [&](VisibleWord const& word, std::string reason) { missing.push_back({ word.text, std::move(reason) }); };
    // Indexes and sample positions mean nothing across sessions or capture epochs, so no word is
    // matched.
    if (session_id != later.session_id || capture_epoch != later.capture_epoch) {
        for (auto const& word : words)
            report(word, "unaccounted");
        return missing;
    }

    // Counts taken once from the later canvas.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::size_t> restated_counts;
    // Counts rather than sets, so that a phrase with "no" twice can tell the loss of one of them.
    std::map<std::pair<std::uint64_t, std::string>, std::size_t> phrase_counts;
    std::map<std::uint64_t, std::uint64_t> later_partials; // phrase id → rev
    std::map<std::uint64_t, VisibleWord const*> later_uncovered_by_index;
    for (auto const& word : later.words) {
        if (!word.covering_occurrence)
            later_uncovered_by_index.try_emplace(word.index, &word);
        auto const* apple = std::get_if<VisibleWordSource::Apple>(&word.source.value);
        if (!apple)
            continue;
        auto const& source = apple->word.source;
        if (restated_source(source))
            ++restated_counts[{ apple_start(apple->word), apple_end(apple->word), normalised_word(word.text) }];
        else if (auto phrase = phrase_of(source))
            ++phrase_counts[{ *phrase, normalised_word(word.text) }];
        if (auto const* partial = std::get_if<AppleSource::OpenPartial>(&source.value))
            later_partials[partial->phrase_id] = partial->rev;
    }
    auto const later_containing = [&](OccurrenceIdentity const& range) -> OccurrenceIdentity const* {
        for (auto const& [occurrence, _] : later.committed_sources)
            if (contains_range(occurrence, range))
                return &occurrence;
        return nullptr;
    };
    // A match lowers the count: with a count of 1, the first of two equal words is matched and the
    // second is not.
    auto const consume = [](auto& counts, auto const& key) {
        auto it = counts.find(key);
        if (it == counts.end() || it->second == 0)
            return false;
        --it->second;
        return true;
    };

    for (auto const& word : words) {
        if (word.covering_occurrence) {
            report(word, fmt::format("covered_by_committed occurrence={}", occurrence_debug(*word.covering_occurrence)));
            continue;
        }
        // The same index and the same source mean the word stayed where it was; the text itself is
        // not compared.
        if (auto counterpart = later_uncovered_by_index.find(word.index);
            counterpart != later_uncovered_by_index.end() && same_source(counterpart->second->source, word.source))
            continue;

        if (auto members = word.source.committed_members(); !members.empty()) {
            std::vector<std::string> reasons;
            bool unaccounted = false;
            // A member still committed is checked for a new label first, then for a new receipt,
            // so a change of both is reported as relabeled. One that is gone must lie inside a
            // later occurrence; a single member that does not makes the whole word unaccounted,
            // whatever reasons were collected.
            for (auto const& member : members) {
                if (auto now = later.committed_sources.find(member.occurrence); now != later.committed_sources.end()) {
                    if (now->second.label != member.label)
                        reasons.push_back(fmt::format("relabeled_in_place occurrence={}", occurrence_debug(member.occurrence)));
                    else if (now->second.receipt != member.receipt)
                        reasons.push_back(fmt::format("reshaped_in_place occurrence={}", occurrence_debug(member.occurrence)));
                } else if (auto const* covering = later_containing(member.occurrence)) {
                    reasons.push_back(fmt::format("covered_by_committed occurrence={}", occurrence_debug(*covering)));
                } else {
                    unaccounted = true;
                    break;
                }
            }
            if (unaccounted) {
                report(word, "unaccounted");
            } else if (!reasons.empty()) {
                std::string joined;
                for (auto const& reason : reasons)
                    joined += (joined.empty() ? "" : "; ") + reason;
                report(word, std::move(joined));
            } else if (!std::holds_alternative<VisibleWordSource::Group>(word.source.value)) {
                // Nothing about the committed member changed, yet the word was not matched at its
                // index. A later group that holds the same occurrence explains this.
                bool grouped = std::ranges::any_of(later.words, [&](VisibleWord const& candidate) {
                    auto const* group = std::get_if<VisibleWordSource::Group>(&candidate.source.value);
                    return group && std::ranges::all_of(members, [&](CommittedPaintSource const& member) {
                        return std::ranges::any_of(group->members,
                            [&](CommittedPaintSource const& held) { return held.occurrence == member.occurrence; });
                    });
                });
                if (!grouped)
                    report(word, "unaccounted");
            }
            continue;
        }

        if (auto const* unanchored = std::get_if<VisibleWordSource::Unanchored>(&word.source.value)) {
            if (auto const* covering = later_containing(unanchored->observation.occurrence))
                report(word, fmt::format("covered_by_committed occurrence={}", occurrence_debug(*covering)));
            else
                report(word, "unaccounted");
            continue;
        }

        auto const* apple = std::get_if<VisibleWordSource::Apple>(&word.source.value);
        if (!apple) {
            // Reached by a group without members, such as the one made for document text with no
            // entries.
            report(word, "unaccounted");
            continue;
        }
        auto const start = apple_start(apple->word);
        auto const end = apple_end(apple->word);
        auto const& source = apple->word.source;
        // Tried in order: the same word at the same range, then committed text that took in the
        // midpoint, then unanchored evidence whose range includes it. For evidence from 800 to
        // 1200, a midpoint of 1200 is already outside.
        if (restated_source(source)) {
            if (consume(restated_counts, std::tuple { start, end, normalised_word(word.text) }))
                continue;
            if (auto reason = later.admitted_into_committed_extent(start, end)) {
                report(word, std::move(*reason));
                continue;
            }
            auto const midpoint = apple_midpoint(apple->word);
            auto retained = std::ranges::find_if(later.words, [&](VisibleWord const& candidate) {
                auto const* kept = std::get_if<VisibleWordSource::Unanchored>(&candidate.source.value);
                return kept && kept->observation.occurrence.sample_start <= midpoint && midpoint < kept->observation.occurrence.sample_end;
            });
            if (retained != later.words.end()) {
                auto const& kept = std::get<VisibleWordSource::Unanchored>(retained->source.value);
                report(word, fmt::format("retained_as_evidence occurrence={}", occurrence_debug(kept.observation.occurrence)));
            } else {
                report(word, "unaccounted");
            }
            continue;
        }
        auto const phrase = phrase_of(source).value_or(0);
        std::pair const key { phrase, normalised_word(word.text) };
        if (std::holds_alternative<AppleSource::OpenPartial>(source.value)) {
            // While the phrase is still open, its later partial explains a missing word, so
            // neither closed phrases nor committed text are consulted.
            if (auto partial = later_partials.find(phrase); partial != later_partials.end()) {
                if (!consume(phrase_counts, key))
                    report(word, fmt::format("superseded_by_partial rev={}", partial->second));
                continue;
            }
        } else if (consume(phrase_counts, key)) {
            continue;
        }
        if (auto closed = later.closed_phrases.find(phrase); closed != later.closed_phrases.end()) {
            // An untimed outcome does not explain a lost word; other outcomes do and are listed in
            // the reason.
            if (closed->second.outcomes.contains(pipeline::ApplePhraseOutcome::untimed))
                report(word, "unaccounted");
            else
                report(word, fmt::format("closed_by_final phrase={} outcomes={}", phrase, closed->second.describe_outcomes()));
        } else if (auto reason = later.admitted_into_committed_extent(start, end)) {
            report(word, std::move(*reason));
        } else {
            report(word, "unaccounted");
        }
    }
    return missing;
}

} // namespace palavo::presentation
