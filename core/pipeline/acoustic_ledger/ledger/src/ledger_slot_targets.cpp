/*
 * Finds the committed word that a new one-word label is aimed at, and refuses when more than one
 * answer fits. pin_targets_source is the relation the rest leans on: it compares anchors where a
 * slot has been measured and plain sample ranges where not. ordinary_word_target counts it twice,
 * committed words against the label and then the chosen word against the new slots, and wants one
 * hit each time. repetition_target_ambiguous reports repeated words whose pairing cannot be
 * decided.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/acoustic_ledger/word_comparison.h>

#include "ordered_ranges.h"
#include "word_neighbourhood.h"

#include <algorithm>
#include <numeric>

namespace palavo::ledger {

namespace {

bool occurrences_overlap(OccurrenceIdentity const& a, OccurrenceIdentity const& b)
{
    return a.same_capture(b) && ranges_overlap(a.sample_start, a.sample_end, b.sample_start, b.sample_end);
}

bool ranges_share_word(OccurrenceIdentity const& a, OccurrenceIdentity const& b)
{
    return a.same_capture(b) && declared_ranges_share_word(a.sample_start, a.sample_end, b.sample_start, b.sample_end);
}

bool one_word(std::string_view text) { return count_label_words(text) == 1; }

std::vector<std::size_t> every_index(std::size_t count)
{
    std::vector<std::size_t> all(count);
    std::iota(all.begin(), all.end(), std::size_t(0));
    return all;
}

} // namespace

// The relation is not symmetric. An anchored slot is settled by same_anchored_word even when the
// plain ranges overlap, and the coarse and manual allowances below look at slot, not at source.
bool AcousticLedger::pin_targets_source(WordSlot const& slot, WordSlot const& source) const
{
    if (word_anchor_identity(slot))
        return same_anchored_word(slot, source);
    auto const slot_range = slot_own_range(slot);
    auto const source_range = slot_own_range(source);
    if (auto const* source_identity = word_anchor_identity(source)) {
        if (same_anchored_word(slot, source))
            return true;
        // A coarse slot (a whole label over several words) stands on any anchored word it overlaps.
        if (!coarse_word_source(slot) || !occurrences_overlap(slot_range, source_range))
            return false;
        return std::any_of(source_identity->anchors.begin(), source_identity->anchors.end(),
            [&](OccurrenceIdentity const& anchor) { return occurrences_overlap(anchor, slot_range); });
    }
    // A manual slot matches on any overlap; other slots need declared_ranges_share_word to hold
    // for their own range or one of their source ranges.
    if (slot.producer == ObservationProducer::ManualHuman && occurrences_overlap(slot_range, source_range))
        return true;
    if (ranges_share_word(slot_range, source_range))
        return true;
    auto const sources = slot_source_ranges(slot);
    return std::any_of(sources.begin(), sources.end(), [&](OccurrenceIdentity const& range) { return ranges_share_word(range, source_range); });
}

bool AcousticLedger::word_slot_targets_pin(WordSlot const& slot, OccurrenceIdentity const& pin) const
{
    if (!m_state.slotted_observations.contains(slot.observation) || !one_word(slot.text) || pin.is_empty()
        || !pin.same_capture(slot.observation.occurrence))
        return false;
    // The copy keeps observation, producer and text but takes the pin's range. Anchor records are
    // keyed by observation and range, so the move also changes which record a lookup finds.
    auto moved = slot;
    moved.sample_start = pin.sample_start;
    moved.sample_end = pin.sample_end;
    return pin_targets_source(slot, moved);
}

std::pair<bool, std::size_t> AcousticLedger::ordinary_word_target(std::vector<WordSlot> const& committed,
    std::vector<WordSlot> const& new_slots, WordSlot const& label_slot) const
{
    return ordinary_word_target(committed, new_slots, label_slot, nullptr, nullptr);
}

std::pair<bool, std::size_t> AcousticLedger::ordinary_word_target(std::vector<WordSlot> const& committed,
    std::vector<WordSlot> const& new_slots, WordSlot const& label_slot, WordNeighbourhood* committed_near,
    WordNeighbourhood* new_near) const
{
    // Without a neighbourhood every word is tried; with one, only the words a relation can hold for.
    auto const near_committed = committed_near ? committed_near->near(committed, label_slot) : every_index(committed.size());
    return ordinary_word_target(committed, new_slots, label_slot, near_committed, new_near);
}

// The flag says whether the target may be used, the index which committed word was found. No
// single target gives { false, 0 }, the same as a refused word 0, so the index alone proves
// nothing. If the label matches committed word 1 alone and a later check fails, the result is {
// false, 1 }.
std::pair<bool, std::size_t> AcousticLedger::ordinary_word_target(std::vector<WordSlot> const& committed,
    std::vector<WordSlot> const& new_slots, WordSlot const& label_slot, std::vector<std::size_t> const& near_committed,
    WordNeighbourhood* new_near) const
{
    std::size_t found = 0;
    std::size_t targeting = 0;
    for (auto i : near_committed) {
        if (pin_targets_source(committed[i], label_slot)) {
            ++targeting;
            found = i;
        }
    }
    if (targeting != 1)
        return { false, 0 };
    auto const& candidate = committed[found];
    if (!m_state.slotted_observations.contains(candidate.observation) || !one_word(candidate.text) || !one_word(label_slot.text)
        || new_slots.empty())
        return { false, found };
    // An observation without an entry passes; one with an entry must list the candidate's exact
    // start and end.
    if (auto ranges = m_state.word_decode_ranges.find(candidate.observation); ranges != m_state.word_decode_ranges.end()) {
        auto const own = std::pair(candidate.sample_start, candidate.sample_end);
        if (std::find(ranges->second.begin(), ranges->second.end(), own) == ranges->second.end())
            return { false, found };
    }
    auto const near_new = new_near ? new_near->near(new_slots, candidate) : every_index(new_slots.size());
    auto const targeted = std::count_if(near_new.begin(), near_new.end(),
        [&](std::size_t j) { return pin_targets_source(candidate, new_slots[j]); });
    if (targeted != 1)
        return { false, found };
    // Another committed word tied to the label by same_anchored_word spoils the choice, though the
    // count above did not include it.
    for (auto i : near_committed) {
        if (i != found && same_anchored_word(committed[i], label_slot))
            return { false, found };
    }
    return { true, found };
}

bool AcousticLedger::repetition_target_ambiguous(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& new_slots) const
{
    std::vector<std::string> committed_words;
    for (auto const& slot : committed)
        committed_words.push_back(acoustic_ledger::normalize_word(slot.text));
    std::vector<std::string> new_words;
    for (auto const& slot : new_slots)
        new_words.push_back(acoustic_ledger::normalize_word(slot.text));

    for (std::size_t n = 0; n < new_slots.size(); ++n) {
        auto const& word = new_words[n];
        if (word.empty())
            continue;
        std::size_t same_word = 0;
        for (std::size_t c = 0; c < committed.size(); ++c) {
            if (!same_anchored_word(committed[c], new_slots[n]))
                continue;
            // Short-circuiting raises the count on equal text alone, so two committed copies under
            // one new slot are ambiguous.
            if (committed_words[c] == word && ++same_word >= 2)
                return true;
            // The scan includes n itself, which is the first hit. Two new "no" slots on one
            // committed "know" therefore return true, whatever the committed text is.
            std::size_t repeats = 0;
            for (std::size_t m = 0; m < new_slots.size(); ++m) {
                if (new_words[m] == word && same_anchored_word(committed[c], new_slots[m]) && ++repeats >= 2)
                    return true;
            }
        }
    }
    return false;
}

} // namespace palavo::ledger
