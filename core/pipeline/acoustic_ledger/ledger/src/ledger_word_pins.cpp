/*
 * Decides which occurrence a timed word pin belongs to, and whether words already in the ledger
 * stand for the same spoken word. Routing works either by the pin's midpoint or by full
 * containment within a window, and reports a reason when no single candidate fits. The other
 * queries read committed slots and the assigned pin batch, or compare two slots by pin and by
 * anchor range. All of them are const and leave the ledger state unchanged.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/acoustic_ledger/word_comparison.h>

#include <algorithm>
#include <tuple>

namespace palavo::ledger {

namespace {

std::uint64_t midpoint(OccurrenceIdentity const& range) { return range.sample_start + (range.sample_end - range.sample_start) / 2; }

// The range is half-open, so a midpoint on the border of two touching candidates belongs to the
// later one only.
bool holds(OccurrenceIdentity const& candidate, std::uint64_t sample)
{
    return candidate.sample_start <= sample && sample < candidate.sample_end;
}

} // namespace

std::optional<std::size_t> AcousticLedger::word_owner_index(OccurrenceIdentity const& pin,
    std::vector<OccurrenceIdentity> const& candidates) const
{
    if (pin.is_empty())
        return std::nullopt;
    auto const mid = midpoint(pin);
    std::optional<std::size_t> best;
    std::tuple<bool, std::uint64_t, std::uint64_t> best_key;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto const& c = candidates[i];
        if (!c.same_capture(pin) || !is_qualified(c) || !holds(c, mid))
            continue;
        // Unsealed first, then the later start, then the earlier end; the last of equals wins.
        std::tuple<bool, std::uint64_t, std::uint64_t> key { !is_sealed(c), c.sample_start, ~c.sample_end };
        if (!best || key >= best_key) {
            best = i;
            best_key = key;
        }
    }
    return best;
}

// Without midpoint_mode, the pin's place relative to the window picks the rule. For window
// 100-200, pin 120-150 must fit in one candidate, 190-210 is ambiguous, and 200-220 lies outside
// and is looked up among committed occurrences.
OverlapPinClass AcousticLedger::classify_overlap_pin(OccurrenceIdentity const& pin, std::uint64_t window_start,
    std::uint64_t window_end, std::vector<OccurrenceIdentity> const& candidates, bool midpoint_mode) const
{
    using enum OverlapPinClass::Unrouted;
    if (pin.is_empty())
        return OverlapPinClass::unrouted(EmptyPin);
    if (std::none_of(candidates.begin(), candidates.end(), [&](OccurrenceIdentity const& c) { return c.same_capture(pin); }))
        return OverlapPinClass::unrouted(NoCandidate);
    // Accepts a candidate only if it is the sole one of the pin's capture that meets the rule;
    // none and several both give Ambiguous.
    auto unique = [&](auto&& rule) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!candidates[i].same_capture(pin) || !rule(candidates[i]))
                continue;
            if (found)
                return OverlapPinClass::unrouted(Ambiguous);
            found = i;
        }
        return found ? OverlapPinClass::member(*found) : OverlapPinClass::unrouted(Ambiguous);
    };
    if (midpoint_mode) {
        if (auto index = word_owner_index(pin, candidates))
            return OverlapPinClass::member(*index);
        // Reached when no qualified candidate holds the midpoint. This second pass drops the
        // qualification test but in return demands a single match.
        return unique([&](OccurrenceIdentity const& c) { return holds(c, midpoint(pin)); });
    }
    if (pin.sample_start >= window_start && pin.sample_end <= window_end) {
        return unique([&](OccurrenceIdentity const& c) {
            return c.sample_start <= pin.sample_start && pin.sample_end <= c.sample_end;
        });
    }
    if (pin.sample_end > window_start && pin.sample_start < window_end)
        return OverlapPinClass::unrouted(Ambiguous);
    // One committed, non-empty occurrence that contains the whole pin is enough; several do not
    // make the result ambiguous.
    bool committed = false;
    each_of_capture(m_state.committed, pin.session, pin.capture_epoch, [&](auto const& entry) {
        auto const& c = entry.first;
        committed = committed || (!c.is_empty() && c.sample_start <= pin.sample_start && pin.sample_end <= c.sample_end);
    });
    return committed ? OverlapPinClass::committed() : OverlapPinClass::unrouted(Ambiguous);
}

bool AcousticLedger::matching_word_slot(OccurrenceIdentity const& occurrence, OccurrenceIdentity const& pin, std::string_view word,
    bool whisper_only) const
{
    auto committed = m_state.committed.find(occurrence);
    auto const key = acoustic_ledger::normalize_word(word);
    // A word that normalizes to nothing would equal any other such word, so it matches no slot.
    if (committed == m_state.committed.end() || key.empty())
        return false;
    return std::any_of(committed->second.slots.begin(), committed->second.slots.end(), [&](WordSlot const& slot) {
        return (!whisper_only || slot.producer == ObservationProducer::Whisper) && acoustic_ledger::normalize_word(slot.text) == key
            && word_slot_targets_pin(slot, pin);
    });
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> AcousticLedger::committed_word_pin_ranges(OccurrenceIdentity const& occurrence) const
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    auto committed = m_state.committed.find(occurrence);
    if (committed == m_state.committed.end())
        return ranges;
    for (auto const& slot : committed->second.slots) {
        // Slots whose observation is not among the slotted ones are left out, so the result can be
        // shorter than the slot list, or empty for a committed occurrence.
        if (m_state.slotted_observations.contains(slot.observation))
            ranges.emplace_back(slot.sample_start, slot.sample_end);
    }
    return ranges;
}

std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> AcousticLedger::assigned_word_pin_ranges(
    ObservationIdentity const& observation) const
{
    auto const& batch = m_state.assigned_word_pins;
    // Only one batch is held at a time, so the pins are returned just for the observation that
    // batch was made for.
    if (!batch || batch->observation != observation)
        return {};
    return batch->pins;
}

// The token is compared as given with normalized text, so it must already be in normalized form.
bool AcousticLedger::edge_token_duplicate(WordSlot const& a, WordSlot const& b, std::string_view token) const
{
    if (token.empty() || count_label_words(a.text) != 1 || count_label_words(b.text) != 1)
        return false;
    if (a.observation == b.observation || !a.observation.occurrence.same_capture(b.observation.occurrence))
        return false;
    if (acoustic_ledger::normalize_word(a.text) != token)
        return false;
    // This test comes before the same-occurrence rejection, so two observations of one occurrence
    // can still match through a pin, but not through anchor ranges.
    if (pin_targets_source(a, b))
        return true;
    if (a.observation.occurrence == b.observation.occurrence)
        return false;
    auto const ra = original_anchor_word_range(a);
    auto const rb = original_anchor_word_range(b);
    // Both slots need an original anchor range; if either lacks one, they are not treated as
    // duplicates.
    return ra && rb && declared_ranges_share_word(ra->sample_start, ra->sample_end, rb->sample_start, rb->sample_end);
}

} // namespace palavo::ledger
