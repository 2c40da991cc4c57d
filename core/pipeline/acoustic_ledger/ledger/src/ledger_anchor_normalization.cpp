/*
 * Fits the words of a new label onto words already committed, so that a repeated word keeps its
 * earlier bounds and anchors. normalize_anchor_words pairs by measured anchors and appends its
 * records to m_state.anchor_words; once the slots are committed, record_anchor_normalizations logs
 * those whose bounds moved. The two declared_sequence methods are const and pair by measured
 * speech ranges instead, and record_sequence_binding logs such a result if the committed slots
 * agree with it. Both in-order pairings go through align_in_order and share its cell cap. Ranges
 * are half-open sample ranges, comparable only within one session and capture epoch.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/base/utf8.h>

#include "ordered_ranges.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <unordered_map>

#include <unicode/uchar.h>

namespace palavo::ledger {

namespace {

// Only these words may borrow a neighbour's anchors when none lies under their own pin. Entries
// are compared byte for byte with a normalised word, so a new one must be in normalised form. Keep
// the array size equal to the number of entries: a spare element would be an empty view and would
// match a word that normalises to nothing.
constexpr std::array<std::string_view, 76> function_words {
    "w", "z", "i", "a", "o", "u", "do", "na", "za", "po", "od", "ze", "we", "to", "że", "nie", "się", "bo", "no",
    "co", "tu", "tam", "jak", "czy", "ale", "tak", "już", "też", "by", "był", "była", "było", "byli", "są", "jest",
    "ja", "ty", "my", "wy", "go", "mu", "mi", "ci", "im", "jej", "ich", "te", "ta", "ten", "tym", "tej", "tę", "ku",
    "pod", "nad", "przed", "przez", "przy", "bez", "dla", "lub", "ani", "aż", "gdy", "niż", "the", "of", "in", "at",
    "and", "on", "as", "or", "if", "is", "it",
};

using wide = unsigned __int128;

std::uint64_t overlap_of(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end)
{
    // Comparing before subtracting keeps the unsigned difference from wrapping: [10, 20) and [15,
    // 30) give 5, while [10, 20) and [20, 30) only touch and give 0.
    auto const low = std::max(a_start, b_start);
    auto const high = std::min(a_end, b_end);
    return high > low ? high - low : 0;
}

// a lies within r samples of b on both sides: a starts no later than b's end plus r and ends no earlier than b's start minus r.
bool within(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end, std::uint64_t r)
{
    // The sums are taken in 128 bits so they cannot wrap near the top of the sample range, and r
    // is added to a's end rather than taken from b's start, which could fall below zero. With r =
    // 60, [100, 200) is within reach of [260, 300) because 200 + 60 >= 260.
    return wide(a_start) <= wide(b_end) + r && wide(a_end) + r >= wide(b_start);
}

// Trims a range to the occurrence. A reversed range becomes empty at its start, and a range wholly
// outside collapses onto the nearer edge: in [100, 200), [250, 260) becomes [200, 200). A reversed
// occurrence is treated as empty, which also keeps the bounds given to std::clamp in order.
std::pair<std::uint64_t, std::uint64_t> clamp_to(std::uint64_t start, std::uint64_t end, OccurrenceIdentity const& occurrence)
{
    auto const low = occurrence.sample_start;
    auto const high = std::max(occurrence.sample_start, occurrence.sample_end);
    return { std::clamp(start, low, high), std::clamp(std::max(start, end), low, high) };
}

// The word, without the characters that are not letters or digits at either end, holds letters and digits only.
bool alphanumeric_core(std::string_view word)
{
    // Once a letter or digit has been seen, any other character opens a gap, and a letter or digit
    // after that gap fails the word. So "word," passes and "don't" fails. A word with no letter or
    // digit at all passes too.
    bool seen = false;
    bool gap = false;
    for (std::size_t offset = 0; offset < word.size();) {
        auto const step = utf8_step(word, offset);
        offset = step.next;
        bool const alnum = u_isalnum(UChar32(step.code));
        if (alnum && gap)
            return false;
        if (alnum)
            seen = true;
        else if (seen)
            gap = true;
    }
    return true;
}

// Normalised words as small integers, so the pairing tables compare numbers.
class WordIds {
public:
    std::size_t size() const { return m_ids.size(); }

    // Ids are dense from 0 in the order words are first seen, and surface forms that normalise
    // alike share one. A known word keeps its first id, as try_emplace leaves an existing entry
    // alone. Tables sized with size() must therefore be built after the last call to id.
    int id(std::string_view word)
    {
        auto normalized = acoustic_ledger::normalize_word(word);
        auto [it, added] = m_ids.try_emplace(std::move(normalized), int(m_ids.size()));
        return it->second;
    }

private:
    std::unordered_map<std::string, int> m_ids;
};

// Ranges found by overlap: ordered by start with the furthest end so far, so a query walks back only over
// the ranges that start before its end and stops once none of the earlier ones can reach its start.
class RangeIndex {
public:
    // `range_of(k)` gives the start and end of item k. The position k is stored with the entry
    // because sorting by start loses the caller's order.
    template<typename RangeOf>
    RangeIndex(std::size_t count, RangeOf&& range_of)
    {
        for (std::size_t k = 0; k < count; ++k) {
            auto const [start, end] = range_of(k);
            m_entries.push_back({ start, end, k, 0 });
        }
        std::stable_sort(m_entries.begin(), m_entries.end(), [](Entry const& a, Entry const& b) { return a.start < b.start; });
        // A long early range can reach past later short ones, so the end of a single entry cannot
        // stop a search. For [0, 100), [10, 20), [30, 40) the furthest end is 100 throughout, and
        // a query for [50, 60) still walks back to the first range.
        std::uint64_t furthest = 0;
        for (auto& entry : m_entries) {
            furthest = std::max(furthest, entry.end);
            entry.furthest = furthest;
        }
    }

    // Positions, ascending, of the ranges overlapping [start, end), into `found` (cleared first; callers reuse one).
    void overlapping(std::uint64_t start, std::uint64_t end, std::vector<std::size_t>& found) const
    {
        found.clear();
        // Entries from this point on start at or after the query's end and cannot overlap it.
        auto i = std::size_t(std::lower_bound(m_entries.begin(), m_entries.end(), end,
                                 [](Entry const& entry, std::uint64_t value) { return entry.start < value; })
            - m_entries.begin());
        // The furthest ends never fall along the sorted entries, so the first one that does not
        // pass the query's start rules out all before it.
        while (i-- > 0 && m_entries[i].furthest > start) {
            if (ranges_overlap(m_entries[i].start, m_entries[i].end, start, end))
                found.push_back(m_entries[i].position);
        }
        // The walk collects by falling start; sorting restores the caller's order, which keeps
        // anchors in label order when they are assigned to words.
        std::sort(found.begin(), found.end());
    }

private:
    struct Entry {
        std::uint64_t start;
        std::uint64_t end;
        std::size_t position;
        std::uint64_t furthest; // the largest end up to here
    };
    std::vector<Entry> m_entries;
};

// How often each word id occurs in `ids` (ids are dense from 0; a negative id counts nowhere).
std::vector<std::size_t> counts_of(std::vector<int> const& ids, std::size_t id_count)
{
    // An id at or above `id_count` would write outside the table, so callers take the count once
    // all words of both sides have their ids.
    std::vector<std::size_t> counts(id_count, 0);
    for (int id : ids) {
        if (id >= 0)
            ++counts[std::size_t(id)];
    }
    return counts;
}

// A longest common subsequence of the rows and the columns under `match`, walked from the starts: a pair is taken
// where it matches and lies on an optimal path, else the side whose skip keeps the longer rest is skipped (a tie skips
// the column). `match(i, j)` holds only where `row_keys[i]` and `column_keys[j]` are equal and not negative (keys are
// below `key_count`), so a row asks it only of the columns with its key. None, before anything is allocated, above
// the cell cap.
//
// The lengths of the longest common subsequences of every pair of suffixes are kept one bit a cell: along a row they
// fall by 0 or 1 from one column to the next, so row i holds a bit per column, set where the length does not fall
// (counted from the last column), and each row follows from the one below by one carrying addition over the
// row's match bits (the bit-parallel form of the longest-common-subsequence table). A length is then the count of
// clear bits up to its column, read from a running count kept per 64 columns.
template<typename Match>
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> align_in_order(std::vector<int> const& row_keys,
    std::vector<int> const& column_keys, std::size_t key_count, Match&& match)
{
    auto const rows = row_keys.size();
    auto const columns = column_keys.size();
    // The added one on each side is the empty rest, which has its own row and column in the table.
    // The product is taken in 128 bits so that huge inputs cannot wrap below the cap; a table
    // exactly at the cap is still built.
    if ((wide(rows) + 1) * (wide(columns) + 1) > anchor_alignment_max_cells)
        return std::nullopt;
    std::vector<std::vector<std::size_t>> columns_of(key_count);
    for (std::size_t j = 0; j < columns; ++j) {
        if (column_keys[j] >= 0)
            columns_of[std::size_t(column_keys[j])].push_back(j);
    }
    // Column j is bit columns - 1 - j, so a carry runs towards the first column; one spare word past the last column
    // keeps every count inside the row.
    std::size_t const words = columns / 64 + 1;
    // All bits set means length 0 everywhere, which is right for the bottom row, where no rows are
    // left. The rows above are overwritten from the last to the first.
    std::vector<std::uint64_t> bits((rows + 1) * words, ~std::uint64_t(0));
    std::vector<std::uint32_t> counted((rows + 1) * words, 0); // set bits in the row's words before this one
    std::vector<std::uint64_t> matches(words);
    // Fills the running counts that `at` reads, so it must run for a row after its bits are final.
    auto count_row = [&](std::size_t i) {
        std::uint32_t total = 0;
        for (std::size_t w = 0; w < words; ++w) {
            counted[i * words + w] = total;
            total += std::uint32_t(std::popcount(bits[i * words + w]));
        }
    };
    count_row(rows);
    for (std::size_t i = rows; i-- > 0;) {
        std::fill(matches.begin(), matches.end(), 0);
        if (row_keys[i] >= 0) {
            for (auto j : columns_of[std::size_t(row_keys[i])]) {
                if (match(i, j)) {
                    // With 100 columns, column 0 is bit 99, that is bit 35 of word 1.
                    auto const position = columns - 1 - j;
                    matches[position / 64] |= std::uint64_t(1) << (position % 64);
                }
            }
        }
        auto const* below = &bits[(i + 1) * words];
        auto* row = &bits[i * words];
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            auto const v = below[w];
            auto const u = v & matches[w];
            // One step of the table over the whole row. The carry passes from word to word, and at
            // most one of the two additions can wrap, so it stays 0 or 1. With a single matching
            // column at bit 0 and all bits set below, v + u wraps to 0, v & ~u clears bit 0, and
            // the one clear bit reads back as length 1.
            auto const sum = v + u;
            auto const with_carry = sum + carry;
            carry = std::uint64_t(sum < v) + std::uint64_t(with_carry < sum);
            row[w] = with_carry | (v & ~u);
        }
        count_row(i);
    }
    // The length for the rows from i and the columns from j: the clear bits below bit columns - j.
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t {
        // For k = 70 this takes the set bits of word 0 from `counted` and counts the low 6 bits of
        // word 1. When k is a multiple of 64 the mask is 0, so no shift by 64 occurs; for k = 64
        // the word read is the spare one if there are just 64 columns.
        auto const k = columns - j;
        auto const w = k / 64;
        auto const low = bits[i * words + w] & ((std::uint64_t(1) << (k % 64)) - 1);
        return k - (counted[i * words + w] + std::size_t(std::popcount(low)));
    };
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < rows && j < columns) {
        // `match` is asked a second time here, and possibly for a row and column with different
        // keys, so it must give the same answer as before and check the keys itself.
        if (at(i, j) == at(i + 1, j + 1) + 1 && match(i, j)) {
            pairs.emplace_back(i++, j++);
        } else if (at(i + 1, j) > at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
    return pairs;
}

// A committed or neighbouring word that a new word may be paired with. The slot and its identity are read in
// place: neither the words nor the anchor word records change until the new records are appended at the end.
struct Candidate {
    // Points into the caller's committed words or the local boundary words, so neither list may
    // change while candidates are in use.
    WordSlot const* slot;
    WordAnchorIdentity const* identity;
    // Empty when no such range is known; the tests that need it then refuse the pair.
    std::optional<OccurrenceIdentity> prior; // the range its producer declared
    int word { 0 };
    // A pair with a word that is not its own is reported as cross-owner instead of becoming a slot
    // of this label.
    bool own { false }; // of the label's occurrence
};

// The bounds come from the caller, since the slot may take committed ones rather than the pin's.
// The pin's confidence is carried over only where `count` is 1.
WordSlot slot_for(ObservationIdentity const& observation, LexicalAnchorPin const& word, std::uint64_t start, std::uint64_t end)
{
    auto slot = WordSlot::of(observation, start, end, word.word);
    slot.surface_rewritten = word.pin->surface_rewritten;
    if (word.count == 1)
        slot.confidence = word.pin->confidence;
    return slot;
}

// Null means speech was not observed for this capture. Observed evidence with no ranges gives a
// valid, empty list, under which no word overlaps speech. The pointer leads into the evidence
// passed in and lasts only as long as that does.
std::vector<TailSampleRange> const* speech_ranges_of(std::optional<energy::AcousticSpeechEvidence> const& evidence,
    OccurrenceIdentity const& capture)
{
    if (!evidence || evidence->availability.kind() != energy::AcousticAvailability::Kind::Observed
        || !evidence->identity.matches(capture.session, capture.capture_epoch))
        return nullptr;
    return &evidence->ranges;
}

// Session and epoch are compared for each range because equal sample numbers in another capture
// would overlap by accident.
bool overlaps_speech(std::vector<TailSampleRange> const& speech, OccurrenceIdentity const& capture, std::uint64_t start,
    std::uint64_t end)
{
    return std::any_of(speech.begin(), speech.end(), [&](TailSampleRange const& range) {
        return range.session == capture.session && range.capture_epoch == capture.capture_epoch
            && ranges_overlap(range.sample_start, range.sample_end, start, end);
    });
}

} // namespace

bool is_anchor_function_word(std::string_view normalized)
{
    return std::find(function_words.begin(), function_words.end(), normalized) != function_words.end();
}

// Works in stages: align with candidates, rescue leftovers against neighbouring words, drop
// doubtful pairs, settle an anchor identity per word, then build slots and records. The order
// matters, as each stage reads the pairs left by the one before. The new records are appended
// after the last failure return, so a failed call adds none.
std::expected<AnchorNormalization, AnchorNormalizationFailure> AcousticLedger::normalize_anchor_words(
    ObservationIdentity const& observation, std::vector<WordPin> const& pins, std::vector<WordSlot> const& committed)
{
    using enum AnchorNormalizationFailure;
    using P = ObservationProducer;
    auto const& occurrence = observation.occurrence;
    auto const producer = observation.producer;
    auto const rate = m_state.sample_rate;

    auto const words = lexical_anchor_pins(pins);
    auto const n = words.size();
    // Missing and empty measurements fail alike, and before the word count is looked at: a label
    // with neither anchors nor words reports NoMeasuredAnchors.
    auto const measured = measured_word_anchors(occurrence);
    if (!measured || measured->empty())
        return std::unexpected(NoMeasuredAnchors);
    if (n == 0)
        return std::unexpected(NoLexicalWords);
    // Pointers to these elements are kept in `anchors_under`, so the list must not grow after it
    // is filled here.
    std::vector<OccurrenceIdentity> label_anchors;
    label_anchors.reserve(measured->size());
    for (auto const& anchor : *measured)
        label_anchors.emplace_back(occurrence.session, occurrence.capture_epoch, anchor.sample_start, anchor.sample_end);

    // One id table serves the label and the candidates, so equal numbers mean equal normalised
    // words on both sides.
    WordIds ids;
    std::vector<int> word_ids;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> declared;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
    word_ids.reserve(n);
    declared.reserve(n);
    for (auto const& word : words) {
        word_ids.push_back(ids.id(word.word));
        declared.push_back(word.declared());
        // A pin with only one decode bound, or none, adds no window to the search for neighbouring
        // words.
        if (word.pin->decode_start && word.pin->decode_end)
            windows.emplace_back(*word.pin->decode_start, *word.pin->decode_end);
    }

    // Candidates carry their identity, so a paired candidate always has one.
    auto candidate_of = [&](WordSlot const& slot, bool own) -> std::optional<Candidate> {
        // A committed word without an anchor identity is left out, so there can be fewer
        // candidates than committed words, and the count comparison for full pairing sees the
        // smaller number.
        auto const* identity = word_anchor_identity(slot);
        if (!identity)
            return std::nullopt;
        return Candidate { &slot, identity, original_anchor_word_range(slot), ids.id(slot.text), own };
    };
    auto const boundary_words = adjacent_boundary_words(occurrence, windows);
    std::vector<Candidate> boundary;
    for (auto const& slot : boundary_words) {
        if (auto candidate = candidate_of(slot, false))
            boundary.push_back(std::move(*candidate));
    }
    std::vector<Candidate> candidates;
    candidates.reserve(committed.size() + boundary.size());
    for (auto const& slot : committed) {
        if (auto candidate = candidate_of(slot, true))
            candidates.push_back(std::move(*candidate));
    }
    // For a label of a single word the neighbours stay out of the alignment and are met only in
    // the rescue pass. The single-word Apple branch below therefore looks at committed words of
    // this occurrence alone.
    if (n > 1)
        candidates.insert(candidates.end(), boundary.begin(), boundary.end());
    // The alignment pairs in sequence, so candidates must be in time order. The stable sort keeps
    // this occurrence's words ahead of neighbours with the same range.
    auto const by_range = [](Candidate const& a, Candidate const& b) {
        return std::pair(a.slot->sample_start, a.slot->sample_end) < std::pair(b.slot->sample_start, b.slot->sample_end);
    };
    // The committed words usually come in order already.
    if (!std::is_sorted(candidates.begin(), candidates.end(), by_range))
        std::stable_sort(candidates.begin(), candidates.end(), by_range);
    std::vector<int> candidate_ids;
    candidate_ids.reserve(candidates.size());
    for (auto const& candidate : candidates)
        candidate_ids.push_back(candidate.word);
    auto const among_candidates = counts_of(candidate_ids, ids.size());
    auto const among_words = counts_of(word_ids, ids.size());

    // For each word, the label anchors under its declared range.
    RangeIndex const anchor_index(label_anchors.size(),
        [&](std::size_t k) { return std::pair(label_anchors[k].sample_start, label_anchors[k].sample_end); });
    std::vector<std::size_t> found; // positions from a range index, reused
    std::vector<std::vector<OccurrenceIdentity const*>> anchors_under;
    anchors_under.reserve(n);
    for (auto const& [start, end] : declared) {
        auto& under = anchors_under.emplace_back();
        anchor_index.overlapping(start, end, found);
        for (auto k : found)
            under.push_back(&label_anchors[k]);
    }
    auto const* held = m_state.anchor_evidence ? &m_state.anchor_evidence->anchors : nullptr;

    // A word from another producer may always be taken over. A word from the same producer counts
    // only if its original range overlaps the new pin; otherwise the same word spoken again nearby
    // would be taken for the first one.
    auto owner_holds = [&](Candidate const& s, std::size_t p) {
        if (s.slot->producer != producer)
            return true;
        auto const& pin = *words[p].pin;
        return s.prior && s.prior->same_capture(occurrence)
            && ranges_overlap(s.prior->sample_start, s.prior->sample_end, pin.sample_start, pin.sample_end);
    };
    // Asks for acoustic support for a pair. A word of this occurrence needs one of its anchors to
    // overlap a label anchor under the new word's declared range. A neighbour has to meet the
    // stricter tests further down, which need the sample rate, the decode window, its original
    // range and the held anchor evidence.
    auto backed = [&](Candidate const& s, std::size_t p) {
        auto const [d_start, d_end] = declared[p];
        if (s.own) {
            for (auto const& anchor : s.identity->anchors) {
                for (auto const* label_anchor : anchors_under[p]) {
                    if (anchor.same_capture(*label_anchor)
                        && ranges_overlap(anchor.sample_start, anchor.sample_end, label_anchor->sample_start, label_anchor->sample_end))
                        return true;
                }
            }
            return false;
        }
        auto const& pin = *words[p].pin;
        if (!rate || !pin.decode_start || !pin.decode_end || !s.prior || !held)
            return false;
        // The neighbour's original range must lie wholly inside the pin's decode window and, as
        // the sample rate is used as the distance, within one second of the declared range.
        auto const& o = *s.prior;
        if (o.sample_start < *pin.decode_start || o.sample_end > *pin.decode_end
            || !within(o.sample_start, o.sample_end, d_start, d_end, *rate))
            return false;
        // One and the same anchor has to touch both the declared range and the neighbour's slot;
        // two different anchors, one under each, do not link them.
        return std::any_of(held->begin(), held->end(), [&](energy::SpeechAnchor const& anchor) {
            return anchor.identity.matches(occurrence.session, occurrence.capture_epoch)
                && ranges_overlap(anchor.sample_start, anchor.sample_end, d_start, d_end)
                && ranges_overlap(anchor.sample_start, anchor.sample_end, s.slot->sample_start, s.slot->sample_end);
        });
    };
    auto corresponds = [&](std::size_t i, std::size_t p) {
        auto const& s = candidates[i];
        if (s.word != word_ids[p] || !owner_holds(s, p) || !backed(s, p))
            return false;
        // A repeated word is paired only if the label repeats it as often. "to" twice among the
        // candidates and once in the label is refused, since either could be meant; twice on both
        // sides is accepted, and so is once among the candidates whatever the label holds.
        auto const frequency = among_candidates[std::size_t(s.word)];
        if (frequency != 1 && frequency != among_words[std::size_t(s.word)])
            return false;
        auto const& pin = *words[p].pin;
        return rate && s.prior && within(s.prior->sample_start, s.prior->sample_end, pin.sample_start, pin.sample_end, *rate);
    };

    // The candidate each word is paired with: an index into `candidates`, or into `boundary` once rescued.
    std::vector<Candidate const*> paired(n, nullptr);
    // Tries the plain case first: as many candidates as words, matching one to one in order. The
    // frequency and one-second tests do not apply here, so words of this occurrence can be paired
    // even without a sample rate.
    bool fully_paired = candidates.size() == n;
    for (std::size_t i = 0; fully_paired && i < n; ++i) {
        auto const& s = candidates[i];
        fully_paired = s.word == word_ids[i] && owner_holds(s, i) && backed(s, i);
    }
    if (fully_paired) {
        for (std::size_t i = 0; i < n; ++i)
            paired[i] = &candidates[i];
    } else {
        if (!rate)
            return std::unexpected(SampleRateUnknown);
        // Candidates are the rows and label words the columns, so a tie skips the label word.
        auto pairs = align_in_order(candidate_ids, word_ids, ids.size(), corresponds);
        if (!pairs)
            return std::unexpected(TableTooLarge);
        for (auto [i, p] : *pairs)
            paired[p] = &candidates[i];
    }

    // Pairs only with neighbouring occurrences say nothing about this one.
    if (std::none_of(paired.begin(), paired.end(), [](Candidate const* c) { return c && c->own; })) {
        // `fully_paired` must be cleared along with the pairs, because the Apple branch below
        // reads through every pair when it is set.
        for (auto& c : paired) {
            if (c) {
                c = nullptr;
                fully_paired = false;
            }
        }
    }

    // Keeps one neighbouring word from standing for two new words. It reads the pairs as they are
    // now, so rescues made earlier in the loop count.
    auto is_paired = [&](WordSlot const& slot) {
        return std::any_of(paired.begin(), paired.end(), [&](Candidate const* c) { return c && *c->slot == slot; });
    };
    // Rescues leftover words by time alone: a neighbour from the same producer is taken when its
    // original range overlaps enough, without comparing the text. The first that qualifies wins.
    // This runs after the check for pairs of this occurrence, so a rescued pair stands even when
    // it is the only one.
    for (std::size_t j = 0; j < n; ++j) {
        if (paired[j])
            continue;
        auto const [d_start, d_end] = declared[j];
        bool const plain_word = alphanumeric_core(words[j].word);
        for (auto const& b : boundary) {
            if (b.slot->producer != producer || !b.prior || is_paired(*b.slot))
                continue;
            auto const& o = *b.prior;
            wide const ov = overlap_of(o.sample_start, o.sample_end, d_start, d_end);
            if (ov == 0)
                continue;
            wide const o_length = o.sample_len();
            wide const d_length = d_end > d_start ? d_end - d_start : 0;
            // A plain word needs half of the neighbour's original length covered: for an original
            // of 100 samples an overlap of 50 is enough and 40 is not. Any other word needs three
            // quarters of both lengths: for 100 and 120 samples an overlap of 90 just passes, as 4
            // * 90 = 3 * 120. Integer products avoid rounding.
            bool const enough = plain_word ? o_length <= 2 * ov : (4 * ov >= 3 * d_length && 4 * ov >= 3 * o_length);
            if (enough) {
                paired[j] = &b;
                break;
            }
        }
    }

    // An Apple label of several words must account for all of them once there is anything to pair
    // with. With no candidates it goes on and shares out the label's anchors instead.
    bool const all_paired = std::all_of(paired.begin(), paired.end(), [](Candidate const* c) { return c != nullptr; });
    if (producer == P::Apple && n > 1 && !candidates.empty() && !all_paired)
        return std::unexpected(AppleWordsUnpaired);

    RangeIndex const pin_index(n, [&](std::size_t k) { return std::pair(words[k].pin->sample_start, words[k].pin->sample_end); });

    // A Whisper word paired with a committed word that spans several of the label's words is not that word.
    if (producer == P::Whisper && !fully_paired) {
        // A pin of some length inside the range overlaps it, so only those are tried, and the empty or reversed
        // pins (none, as a rule) apart.
        auto const proper = [&](std::size_t k) { return words[k].pin->sample_start < words[k].pin->sample_end; };
        // Kept apart because an overlap search cannot be relied on to return pins without length.
        std::vector<std::size_t> improper;
        for (std::size_t k = 0; k < n; ++k) {
            if (!proper(k))
                improper.push_back(k);
        }
        for (auto& c : paired) {
            if (!c || !c->prior)
                continue;
            auto const& o = *c->prior;
            auto const inside = [&](std::size_t k) {
                return o.sample_start <= words[k].pin->sample_start && words[k].pin->sample_end <= o.sample_end;
            };
            std::size_t spanned = 0;
            pin_index.overlapping(o.sample_start, o.sample_end, found);
            for (auto k : found)
                spanned += proper(k) && inside(k);
            for (auto k : improper)
                spanned += inside(k);
            // The word's own pin may be one of those inside, so two mean that at least one other
            // word lies there. An original range of [0, 300) over pins [0, 100) and [100, 200)
            // loses its pair, and the word falls back on its own anchors and declared bounds.
            if (spanned >= 2)
                c = nullptr;
        }
    }

    // Another lexical word's pin overlaps the slot: the slot is not this word's alone.
    auto shared_slot = [&](std::size_t j, WordSlot const& slot) {
        // Overwrites the shared `found`, so a caller must not be reading that list across this
        // call.
        pin_index.overlapping(slot.sample_start, slot.sample_end, found);
        return std::any_of(found.begin(), found.end(), [&](std::size_t k) { return k != j; });
    };

    // Filled by one of three branches: copied from a full Apple pairing, searched for a single
    // Apple word, or built from the label's anchors.
    std::vector<WordAnchorIdentity> identities(n);
    if (producer == P::Apple && fully_paired) {
        for (std::size_t j = 0; j < n; ++j)
            identities[j] = *paired[j]->identity;
    } else if (producer == P::Apple && n == 1 && !candidates.empty()) {
        if (!rate)
            return std::unexpected(SampleRateUnknown);
        auto const& pin = *words[0].pin;
        std::vector<Candidate const*> near;
        // The same word within one second is the first choice, and two of them cannot be told
        // apart, so the label is refused rather than given to either.
        for (auto const& c : candidates) {
            if (c.word == word_ids[0] && c.prior && within(c.prior->sample_start, c.prior->sample_end, pin.sample_start, pin.sample_end, *rate))
                near.push_back(&c);
        }
        if (near.size() > 1)
            return std::unexpected(AmbiguousAnchoredWord);
        if (near.size() == 1) {
            identities[0] = *near.front()->identity;
        } else {
            std::vector<OccurrenceIdentity> under;
            for (auto const& anchor : label_anchors) {
                // An anchor belongs to the pin when its middle lies inside: for pin [100, 200),
                // anchor [150, 230) has its middle at 190 and counts. Halving the length rather
                // than the sum avoids overflow.
                auto const middle = anchor.sample_start + (anchor.sample_end - anchor.sample_start) / 2;
                if (pin.sample_start <= middle && middle < pin.sample_end)
                    under.push_back(anchor);
            }
            // Covers a short pin within a long anchor. For pin [400, 440) and anchor [0, 1000) the
            // anchor's middle, 500, is outside the pin, but the pin's middle, 420, is inside the
            // anchor.
            if (under.empty() && pin.sample_start < pin.sample_end) {
                auto const middle = pin.sample_start + (pin.sample_end - pin.sample_start) / 2;
                for (auto const& anchor : label_anchors) {
                    if (anchor.sample_start <= middle && middle < anchor.sample_end)
                        under.push_back(anchor);
                }
            }
            // Looks for the committed word that holds exactly one of these anchors, whatever its
            // text, so a changed word inherits the identity of the one it stands over. Only the
            // identity is taken here; the slot's bounds still depend on `paired`.
            std::vector<Candidate const*> holders;
            for (auto const& c : candidates) {
                bool const holds = std::any_of(under.begin(), under.end(), [&](OccurrenceIdentity const& anchor) {
                    return std::find(c.identity->anchors.begin(), c.identity->anchors.end(), anchor) != c.identity->anchors.end();
                });
                if (holds)
                    holders.push_back(&c);
            }
            if (holders.size() > 1)
                return std::unexpected(AmbiguousAnchoredWord);
            if (holders.size() == 1)
                identities[0] = *holders.front()->identity;
            else if (under.empty())
                return std::unexpected(UnanchoredWord);
            else
                identities[0] = WordAnchorIdentity::from_anchors(std::move(under), pin.sample_start, pin.sample_end);
        }
    } else {
        auto const m = label_anchors.size();
        std::vector<std::vector<OccurrenceIdentity>> assigned(n);
        for (std::size_t k = 0; k < n; ++k) {
            if (producer == P::Apple) {
                // Shares the anchors out in order and gives each word at least one. Five anchors
                // over three words go 1, 2, 2. Two anchors over three words give the first anchor
                // to the first two words and the second to the last. As k < n, `low` stays below m
                // and the range never runs past the list.
                auto const low = k * m / n;
                auto const high = std::max((k + 1) * m / n, low + 1);
                assigned[k].assign(label_anchors.begin() + std::ptrdiff_t(low), label_anchors.begin() + std::ptrdiff_t(high));
            } else {
                // Other producers get the anchors their pin overlaps, so one anchor can serve
                // several words and a word can end up with none.
                auto const& pin = *words[k].pin;
                anchor_index.overlapping(pin.sample_start, pin.sample_end, found);
                for (auto i : found)
                    assigned[k].push_back(label_anchors[i]);
            }
        }
        // Which words have anchors of their own; only the others are filled in below, from one of these.
        std::vector<bool> own(n);
        for (std::size_t k = 0; k < n; ++k)
            own[k] = !assigned[k].empty();
        for (std::size_t k = 0; k < n; ++k) {
            if (own[k])
                continue;
            // A content word with no measured anchor fails the whole label; only a function word
            // may borrow.
            if (!is_anchor_function_word(acoustic_ledger::normalize_word(words[k].word)))
                return std::unexpected(UnanchoredWord);
            // The nearest word with anchors of its own; the earlier one on a tie.
            std::optional<std::size_t> nearest;
            // With anchors at words 1 and 3, word 2 borrows from word 1. Borrowed anchors are not
            // marked in `own`, so they are never passed on to a further word.
            for (std::size_t distance = 1; !nearest && distance < n; ++distance) {
                if (k >= distance && own[k - distance])
                    nearest = k - distance;
                else if (k + distance < n && own[k + distance])
                    nearest = k + distance;
            }
            if (!nearest)
                return std::unexpected(UnanchoredWord);
            assigned[k] = assigned[*nearest];
        }
        // Empties `assigned`, so it has to come after the loop that copies anchors between words.
        for (std::size_t k = 0; k < n; ++k)
            identities[k] = WordAnchorIdentity::from_anchors(std::move(assigned[k]), declared[k].first, declared[k].second);
        for (std::size_t j = 0; j < n; ++j) {
            auto const* c = paired[j];
            // A paired word takes over the committed identity unless the slot is shared or a
            // Whisper word met an Apple slot. The test that picks the slot's bounds below is the
            // same; change both together, or a slot could get committed bounds with an identity
            // built from new anchors.
            if (c && !shared_slot(j, *c->slot) && !(producer == P::Whisper && c->slot->producer == P::Apple))
                identities[j] = *c->identity;
        }
    }

    AnchorNormalization result;
    std::vector<AnchorWordRecord> records;
    records.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        auto const& word = words[j];
        auto const& pin = *word.pin;
        auto const* c = paired[j];
        // A word that belongs to a neighbouring occurrence gets neither a record nor a slot here.
        // It is returned beside the neighbour's slot with the pin's own range, not trimmed to this
        // occurrence.
        if (c && !c->own) {
            result.cross_owner.push_back({ slot_for(observation, word, pin.sample_start, pin.sample_end), pin, *c->slot });
            continue;
        }
        // A trusted pair keeps the committed bounds: a word committed at [1000, 1400) and declared
        // again at [1040, 1500) stays at [1000, 1400). Otherwise the declared range is used,
        // trimmed to the occurrence.
        bool const committed_geometry = c && !shared_slot(j, *c->slot) && !(producer == P::Whisper && c->slot->producer == P::Apple);
        auto const [start, end] = committed_geometry ? std::pair(c->slot->sample_start, c->slot->sample_end)
                                                     : clamp_to(declared[j].first, declared[j].second, occurrence);
        auto slot = slot_for(observation, word, start, end);
        // The record keeps the pin's range untrimmed beside the slot's final bounds. The slot is
        // copied here because the next statement moves it into the result.
        records.push_back({ pin, slot, std::move(identities[j]),
            OccurrenceIdentity(occurrence.session, occurrence.capture_epoch, pin.sample_start, pin.sample_end),
            c ? std::optional<WordSlot>(*c->slot) : std::nullopt, word.index });
        result.slots.emplace_back(std::move(slot), pin);
    }
    // Growing this vector can move its elements, so the candidates' identity pointers must not be
    // read after this point.
    m_state.anchor_words.insert(m_state.anchor_words.end(), std::make_move_iterator(records.begin()),
        std::make_move_iterator(records.end()));
    return result;
}

// Logs a correction for each committed slot of this observation whose bounds differ from what its
// producer declared. It does nothing until the occurrence has committed words, so it belongs after
// the commit.
void AcousticLedger::record_anchor_normalizations(ObservationIdentity const& observation)
{
    auto const& occurrence = observation.occurrence;
    auto committed = m_state.committed.find(occurrence);
    if (committed == m_state.committed.end())
        return;
    // A copy, so the loop does not depend on the ledger's own list while operations are being
    // recorded.
    auto const slots = committed->second.slots;
    for (auto const& slot : slots) {
        if (slot.observation != observation)
            continue;
        auto prior = original_anchor_word_range(slot);
        if (!prior)
            continue;
        // Compares with the trimmed range, so trimming alone is not logged. In occurrence [0,
        // 1000) a word declared at [900, 1100) and committed at [900, 1000) is skipped; committed
        // at [850, 1000) it is logged.
        auto const declared = clamp_to(prior->sample_start, prior->sample_end, occurrence);
        if (std::pair(slot.sample_start, slot.sample_end) == declared)
            continue;
        auto ranges = slot_source_ranges(slot);
        if (std::find(ranges.begin(), ranges.end(), *prior) == ranges.end())
            ranges.push_back(*prior);
        // The same slot stands on both sides, as the text does not change here; the original range
        // among the source ranges shows what was moved.
        record_slot_operation({ observation, { slot }, { slot }, std::move(ranges), std::string(speech_anchor_normalization_policy),
            SlotOperationKind::Correct });
    }
}

// The strict form of the match: the same number of words, at least two, with pin i answering slot
// i. One mismatch, or one word without measured speech under both its pin and its slot, rejects
// the whole sequence. The result has the committed bounds with the new text and confidence.
std::optional<std::vector<WordSlot>> AcousticLedger::declared_sequence_geometry(ObservationIdentity const& observation,
    std::vector<WordPin> const& pins, std::vector<WordSlot> const& committed) const
{
    auto const& occurrence = observation.occurrence;
    if (pins.size() < 2 || pins.size() != committed.size())
        return std::nullopt;
    auto const* speech = speech_ranges_of(m_state.speech_evidence, occurrence);
    if (!speech)
        return std::nullopt;
    std::vector<WordSlot> candidates;
    for (std::size_t i = 0; i < pins.size(); ++i) {
        auto const& pin = pins[i];
        auto const& slot = committed[i];
        auto const words = label_words(pin.text);
        if (words.size() > 1)
            return std::nullopt;
        // A pin without words gives an empty string and is refused below, so `words.front()` has
        // an element when the candidate is built.
        auto const word = words.empty() ? std::string() : acoustic_ledger::normalize_word(words.front());
        if (word.empty() || word != acoustic_ledger::normalize_word(slot.text)
            || !overlaps_speech(*speech, occurrence, slot.sample_start, slot.sample_end)
            || !overlaps_speech(*speech, occurrence, pin.sample_start, pin.sample_end))
            return std::nullopt;
        auto candidate = WordSlot::of(observation, slot.sample_start, slot.sample_end, std::string(words.front()));
        candidate.confidence = pin.confidence;
        candidate.surface_rewritten = pin.surface_rewritten;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// The looser form, where counts may differ and neighbouring words take part. Every pin comes out
// once, either as a candidate or as a cross-owner pair; a pin without a partner keeps its own
// range, trimmed to the occurrence. Whisper observations, an unknown sample rate, no pins or
// unobserved speech give no answer.
std::optional<DeclaredSequenceAlignment> AcousticLedger::declared_sequence_alignment(ObservationIdentity const& observation,
    std::vector<WordPin> const& pins, std::vector<WordSlot> const& committed, std::vector<WordSlot> const& neighbours) const
{
    auto const& occurrence = observation.occurrence;
    auto const rate = m_state.sample_rate;
    if (observation.producer == ObservationProducer::Whisper || !rate || pins.empty())
        return std::nullopt;
    auto const* speech = speech_ranges_of(m_state.speech_evidence, occurrence);
    if (!speech)
        return std::nullopt;

    struct Target {
        WordSlot const* slot;
        bool own;
    };
    std::vector<Target> targets;
    for (auto const& slot : committed)
        targets.push_back({ &slot, true });
    for (auto const& slot : neighbours)
        targets.push_back({ &slot, false });
    // Own words were added first, so the stable sort puts them ahead of neighbours with an equal
    // range.
    std::stable_sort(targets.begin(), targets.end(), [](Target const& a, Target const& b) {
        return std::pair(a.slot->sample_start, a.slot->sample_end) < std::pair(b.slot->sample_start, b.slot->sample_end);
    });

    WordIds ids;
    // Marks a pin that holds no usable word or several. It keeps its place in the sequence but
    // never matches.
    constexpr int no_word = -1;
    std::vector<int> pin_ids;
    std::vector<bool> pin_speech;
    for (auto const& pin : pins) {
        auto const words = label_words(pin.text);
        bool const one_word = words.size() == 1 && !acoustic_ledger::normalize_word(words.front()).empty();
        pin_ids.push_back(one_word ? ids.id(words.front()) : no_word);
        pin_speech.push_back(overlaps_speech(*speech, occurrence, pin.sample_start, pin.sample_end));
    }
    std::vector<int> target_ids;
    std::vector<bool> target_speech;
    for (auto const& target : targets) {
        target_ids.push_back(ids.id(target.slot->text));
        target_speech.push_back(overlaps_speech(*speech, occurrence, target.slot->sample_start, target.slot->sample_end));
    }
    // Taken only now because both the pins and the targets add ids.
    auto const among_targets = counts_of(target_ids, ids.size());
    auto const among_pins = counts_of(pin_ids, ids.size());
    auto match = [&](std::size_t i, std::size_t p) {
        auto const word = target_ids[i];
        // The walk may ask about any pair, so this test has to turn away pins marked `no_word`
        // itself. Both sides also need measured speech under them.
        if (pin_ids[p] == no_word || word != pin_ids[p] || !target_speech[i] || !pin_speech[p])
            return false;
        // The same repetition rule as in the anchor normalisation: unique among the targets, or
        // equally frequent on both sides.
        auto const frequency = among_targets[std::size_t(word)];
        if (frequency != 1 && frequency != among_pins[std::size_t(word)])
            return false;
        auto const& slot = *targets[i].slot;
        return within(pins[p].sample_start, pins[p].sample_end, slot.sample_start, slot.sample_end, *rate);
    };
    // The same cap as the anchor normalisation: past it the alignment answers nothing rather than allocate.
    auto pairs = align_in_order(target_ids, pin_ids, ids.size(), match);
    if (!pairs)
        return std::nullopt;
    // Matches with neighbours alone are discarded, but the method still answers: all pins then
    // become candidates with their own trimmed bounds.
    if (std::none_of(pairs->begin(), pairs->end(), [&](auto const& pair) { return targets[pair.first].own; }))
        pairs->clear();

    std::vector<Target const*> mapped(pins.size(), nullptr);
    for (auto [i, p] : *pairs)
        mapped[p] = &targets[i];
    DeclaredSequenceAlignment alignment;
    for (std::size_t p = 0; p < pins.size(); ++p) {
        auto const& pin = pins[p];
        auto const [start, end] = clamp_to(pin.sample_start, pin.sample_end, occurrence);
        auto candidate = WordSlot::of(observation, start, end, pin.text);
        candidate.confidence = pin.confidence;
        candidate.surface_rewritten = pin.surface_rewritten;
        auto const* target = mapped[p];
        if (target && !target->own) {
            alignment.cross_owner.emplace_back(std::move(candidate), *target->slot);
            continue;
        }
        // Only the bounds are taken from the committed word; text, confidence and observation stay
        // those of the new pin.
        if (target) {
            candidate.sample_start = target->slot->sample_start;
            candidate.sample_end = target->slot->sample_end;
        }
        alignment.candidates.push_back(std::move(candidate));
    }
    return alignment;
}

// Returns true only if an operation was recorded. That needs the committed slots to equal the
// candidates one by one in bounds and normalised text, so it is asked after the commit; a
// different count, an empty list or one differing word records nothing.
bool AcousticLedger::record_sequence_binding(ObservationIdentity const& observation,
    std::optional<std::vector<WordSlot>> const& candidates, std::vector<WordPin> const& pins)
{
    auto const& occurrence = observation.occurrence;
    auto committed = m_state.committed.find(occurrence);
    if (!candidates || committed == m_state.committed.end())
        return false;
    auto const& slots = committed->second.slots;
    if (slots.empty() || slots.size() != candidates->size())
        return false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto const& slot = slots[i];
        auto const& candidate = (*candidates)[i];
        if (slot.sample_start != candidate.sample_start || slot.sample_end != candidate.sample_end
            || acoustic_ledger::normalize_word(slot.text) != acoustic_ledger::normalize_word(candidate.text))
            return false;
    }
    // Gathers the candidates' source ranges and the pins' declared ranges, the latter untrimmed,
    // so the record shows where the words were first placed.
    std::vector<OccurrenceIdentity> ranges;
    for (auto const& candidate : *candidates) {
        auto const own = slot_source_ranges(candidate);
        ranges.insert(ranges.end(), own.begin(), own.end());
    }
    for (auto const& pin : pins)
        ranges.emplace_back(occurrence.session, occurrence.capture_epoch, pin.sample_start, pin.sample_end);
    // Sorting has to come first, as std::unique removes only neighbouring duplicates.
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    record_slot_operation({ observation, slots, *candidates, std::move(ranges), std::string(declared_sequence_correspondence_rule),
        SlotOperationKind::Correct });
    return true;
}

} // namespace palavo::ledger
