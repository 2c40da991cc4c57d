/*
 * Groups the committed words and an answer's new words that bear on the same audio into
 * partitions, then judges and records what replacing one partition's committed words by its new
 * words amounts to. The long resegment_word_slots decides which pairs of words are linked and
 * grows connected groups from those links; crossed_source_partitions hands it the links that
 * ordinary targeting would miss. The functions after it take one finished partition: two gather
 * proof, resegmentation_policy_for turns the proof into a policy name, and regrouping_operation
 * writes that name into a receipt. The receipt must exist before record_group_speech_coverage, the
 * one function here that writes to m_state.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/group_content.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/word_comparison.h>

#include "ordered_ranges.h"
#include "word_neighbourhood.h"

#include <algorithm>
#include <iterator>

namespace palavo::ledger {

namespace {

// Sample numbers can be compared only within one capture, so equal ranges in two different
// captures do not overlap here.
bool overlaps(WordSlot const& a, WordSlot const& b)
{
    return a.observation.occurrence.same_capture(b.observation.occurrence)
        && ranges_overlap(a.sample_start, a.sample_end, b.sample_start, b.sample_end);
}

// Orders by start, then by end: 100-200 comes before 100-300, and both before 150-160. The callers
// use a stable sort, so slots with equal ranges keep the order they came in.
bool by_range(WordSlot const& a, WordSlot const& b)
{
    return std::pair(a.sample_start, a.sample_end) < std::pair(b.sample_start, b.sample_end);
}

std::string composed(std::vector<WordSlot> const& slots)
{
    // The space depends on the label built so far, not on the position, so the result has no
    // leading space. An empty list gives an empty string.
    std::string label;
    for (auto const& slot : slots)
        label += (label.empty() ? "" : " ") + slot.text;
    return label;
}

// Marks every unmarked entry of `side` that `touches` a marked entry of
// `other` (called with the side's index first); true when one was marked.
template<typename Touches>
bool mark_touching(std::vector<bool>& side, std::vector<bool> const& other, Touches const& touches)
{
    // Reads marks from `other` and sets them in `side`, so one call takes a single step outwards.
    // The caller swaps the two sides to go further.
    bool grew = false;
    for (std::size_t a = 0; a < side.size(); ++a) {
        if (side[a])
            continue;
        for (std::size_t b = 0; b < other.size(); ++b) {
            if (other[b] && touches(a, b)) {
                side[a] = grew = true;
                break;
            }
        }
    }
    return grew;
}

} // namespace

bool AcousticLedger::declared_pin_targets_source(WordSlot const& slot, WordSlot const& source) const
{
    // Both sides are compared by their own ranges from slot_own_range, not by the slots'
    // sample_start and sample_end, and the capture has to match before the sample numbers mean
    // anything.
    auto const a = slot_own_range(slot);
    auto const b = slot_own_range(source);
    return a.same_capture(b) && declared_ranges_share_word(a.sample_start, a.sample_end, b.sample_start, b.sample_end);
}

bool AcousticLedger::word_level_slot(WordSlot const& slot) const
{
    // Two ways to qualify: a one-word label whose observation is known to be slotted, or a range
    // that the observation decoded as a word. A label of several words can therefore still pass
    // through the second test.
    if (count_label_words(slot.text) == 1 && m_state.slotted_observations.contains(slot.observation))
        return true;
    // The range has to match exactly: a decoded 100-200 does not vouch for a slot at 100-201.
    auto ranges = m_state.word_decode_ranges.find(slot.observation);
    return ranges != m_state.word_decode_ranges.end()
        && std::find(ranges->second.begin(), ranges->second.end(), std::pair(slot.sample_start, slot.sample_end)) != ranges->second.end();
}

// Finds coarse committed words that a new word overlaps although its ordinary target is another
// committed word. Say A at 0-100 is coarse, B is at 100-200, and a new word at 80-150 has B as its
// target: it also overlaps A, so A seeds a partition that grows to hold A, B and the new word.
// `ordinary` must run parallel to `fresh` and hold indices into `committed`.
std::vector<SlotPartition> AcousticLedger::crossed_source_partitions(std::vector<WordSlot> const& committed,
    std::vector<WordSlot> const& fresh, std::vector<std::optional<std::size_t>> const& ordinary) const
{
    std::vector<SlotPartition> partitions;
    std::vector<bool> placed(committed.size(), false);
    for (std::size_t seed = 0; seed < committed.size(); ++seed) {
        // A committed word already placed would only grow the same group again, so skipping it
        // keeps the partitions free of duplicates.
        if (placed[seed] || !coarse_word_source(committed[seed]))
            continue;
        bool crossed = false;
        for (std::size_t j = 0; j < fresh.size() && !crossed; ++j)
            crossed = ordinary[j] && *ordinary[j] != seed && overlaps(committed[seed], fresh[j]);
        if (!crossed)
            continue;
        // Grown transitively: new words a member overlaps or targets, committed words overlapping or targeting a new member.
        std::vector<bool> in_committed(committed.size(), false);
        std::vector<bool> in_fresh(fresh.size(), false);
        in_committed[seed] = true;
        auto const touches = [&](std::size_t i, std::size_t j) {
            return overlaps(committed[i], fresh[j]) || pin_targets_source(committed[i], fresh[j]);
        };
        // Marks are set and not cleared, so the loop must end: the last round is the one that adds
        // nothing on either side. A chain of words is followed to its end however many rounds it
        // takes.
        for (bool grew = true; grew;) {
            bool const fresh_grew = mark_touching(in_fresh, in_committed, [&](std::size_t j, std::size_t i) { return touches(i, j); });
            bool const committed_grew = mark_touching(in_committed, in_fresh, touches);
            grew = fresh_grew || committed_grew;
        }
        SlotPartition partition;
        // Going by index keeps the committed members in the order of `committed`, whatever order
        // the growth found them in.
        for (std::size_t i = 0; i < committed.size(); ++i) {
            if (in_committed[i]) {
                partition.committed.push_back(committed[i]);
                placed[i] = true;
            }
        }
        for (std::size_t j = 0; j < fresh.size(); ++j) {
            if (in_fresh[j])
                partition.fresh.push_back(fresh[j]);
        }
        std::stable_sort(partition.fresh.begin(), partition.fresh.end(), by_range);
        partitions.push_back(std::move(partition));
    }
    return partitions;
}

std::vector<SlotPartition> AcousticLedger::resegment_word_slots(std::vector<WordSlot> const& committed,
    std::vector<WordSlot> const& fresh, std::vector<std::vector<SlotTarget>> const& declared_groups) const
{
    // For callers without neighbourhoods of their own. The ordinary targets are worked out as
    // usual and then dropped.
    WordNeighbourhood committed_near(*this, committed);
    WordNeighbourhood fresh_near(*this, fresh);
    std::vector<std::optional<std::size_t>> ordinary;
    return resegment_word_slots(committed, fresh, declared_groups, committed_near, fresh_near, ordinary);
}

// Each committed word ends up in exactly one partition, possibly with no new words. A new word
// linked to no committed word is in none of them, so the caller can't expect the partitions to
// cover `fresh`. `ordinary` is an output: its old content is discarded, and it gets one entry per
// new word, either an index into `committed` or nothing.
std::vector<SlotPartition> AcousticLedger::resegment_word_slots(std::vector<WordSlot> const& committed, std::vector<WordSlot> const& fresh,
    std::vector<std::vector<SlotTarget>> const& declared_groups, WordNeighbourhood& committed_near, WordNeighbourhood& fresh_near,
    std::vector<std::optional<std::size_t>>& ordinary) const
{
    // Every relation tested here needs the two words' reaches to meet.
    std::vector<std::vector<std::size_t>> near_fresh(fresh.size());
    for (std::size_t j = 0; j < fresh.size(); ++j)
        near_fresh[j] = committed_near.near(committed, fresh[j]);

    // 1. Ordinary targets.
    ordinary.assign(fresh.size(), std::nullopt);
    for (std::size_t j = 0; j < fresh.size(); ++j) {
        auto [found, index] = ordinary_word_target(committed, fresh, fresh[j], near_fresh[j], &fresh_near);
        if (found)
            ordinary[j] = index;
    }
    // 2. Declared partitions: groups of more than one committed target, with every new word one of them targets.
    std::vector<std::optional<std::size_t>> declared_of_fresh(fresh.size());
    std::vector<std::vector<bool>> declared_members;
    for (auto const& group : declared_groups) {
        if (group.size() < 2)
            continue;
        std::vector<bool> members(committed.size(), false);
        bool all_committed = true;
        for (auto const& target : group) {
            // One target that names no committed word drops the whole group; it is not reduced to
            // the targets that were found.
            auto it = std::find_if(committed.begin(), committed.end(), [&](WordSlot const& slot) { return target.names(slot); });
            if (it == committed.end()) {
                all_committed = false;
                break;
            }
            members[std::size_t(it - committed.begin())] = true;
        }
        if (!all_committed)
            continue;
        for (std::size_t j = 0; j < fresh.size(); ++j) {
            // The first declared group to claim a new word keeps it, so the order of
            // `declared_groups` matters when two groups target the same word.
            if (declared_of_fresh[j])
                continue;
            for (auto i : near_fresh[j]) {
                if (members[i] && pin_targets_source(committed[i], fresh[j])) {
                    // This is the index the group's members get from the push_back after the loop,
                    // so nothing may be pushed in between.
                    declared_of_fresh[j] = declared_members.size();
                    break;
                }
            }
        }
        declared_members.push_back(std::move(members));
    }
    // A word-level committed word links only to the new words that stand on it.
    auto linkable_word = [&](WordSlot const& slot) {
        // Stricter than word_level_slot, which accepts either sign: here the label must be one
        // word and the observation slotted. If decoded ranges are known for the observation, the
        // slot's range must also be one of them; if none are known, the first two conditions are
        // enough.
        if (count_label_words(slot.text) != 1 || !m_state.slotted_observations.contains(slot.observation))
            return false;
        auto ranges = m_state.word_decode_ranges.find(slot.observation);
        return ranges == m_state.word_decode_ranges.end()
            || std::find(ranges->second.begin(), ranges->second.end(), std::pair(slot.sample_start, slot.sample_end)) != ranges->second.end();
    };
    // 3. Crossed partitions.
    auto const crossed = crossed_source_partitions(committed, fresh, ordinary);
    // Partitions hold copies of the slots and not indices, so membership is tested by comparing
    // slots.
    auto crossed_with = [&](std::size_t i, std::size_t j) {
        return std::any_of(crossed.begin(), crossed.end(), [&](SlotPartition const& partition) {
            auto const& c = partition.committed;
            auto const& f = partition.fresh;
            return std::find(c.begin(), c.end(), committed[i]) != c.end() && std::find(f.begin(), f.end(), fresh[j]) != f.end();
        });
    };
    // 4. Linking.
    auto linked = [&](std::size_t i, std::size_t j) {
        // The first rule that applies decides: crossed partition, declared group, ordinary target,
        // then position. A new word at 80-150 whose ordinary target is B at 100-200 does not link
        // to A at 0-100, though it overlaps it, unless a crossed partition joins the two.
        if (crossed_with(i, j))
            return true;
        if (declared_of_fresh[j])
            return bool(declared_members[*declared_of_fresh[j]][i]);
        if (ordinary[j])
            return *ordinary[j] == i;
        if (linkable_word(committed[i]))
            return pin_targets_source(committed[i], fresh[j]);
        return pin_targets_source(committed[i], fresh[j]) || overlaps(committed[i], fresh[j]);
    };
    // Beyond the words whose reaches meet, only a declared new word or one of a crossed partition can link.
    std::vector<bool> special(fresh.size(), false);
    std::vector<std::size_t> special_fresh;
    for (std::size_t j = 0; j < fresh.size(); ++j) {
        // These words can link to committed words outside their neighbourhood, so they are tried
        // against the whole committed list later on.
        special[j] = declared_of_fresh[j].has_value() || std::any_of(crossed.begin(), crossed.end(), [&](SlotPartition const& partition) {
            return std::find(partition.fresh.begin(), partition.fresh.end(), fresh[j]) != partition.fresh.end();
        });
        if (special[j])
            special_fresh.push_back(j);
    }
    std::vector<std::vector<std::size_t>> near_committed(committed.size());
    // The reverse of near_fresh. Walking j upwards leaves each list ascending, which
    // std::set_union needs of its inputs.
    for (std::size_t j = 0; j < fresh.size(); ++j) {
        for (auto i : near_fresh[j])
            near_committed[i].push_back(j);
    }
    auto fresh_to_link = [&](std::size_t i) {
        // Both lists ascend without repeats; their union, ascending.
        std::vector<std::size_t> tried;
        std::set_union(near_committed[i].begin(), near_committed[i].end(), special_fresh.begin(), special_fresh.end(),
            std::back_inserter(tried));
        return tried;
    };
    std::vector<std::size_t> all_committed(committed.size());
    for (std::size_t i = 0; i < committed.size(); ++i)
        all_committed[i] = i;

    // 5. Connected groups, grown from each committed slot not yet placed.
    std::vector<SlotPartition> partitions;
    std::vector<bool> placed_committed(committed.size(), false);
    std::vector<bool> placed_fresh(fresh.size(), false);
    for (std::size_t seed = 0; seed < committed.size(); ++seed) {
        if (placed_committed[seed])
            continue;
        std::vector<std::size_t> members { seed };
        std::vector<std::size_t> fresh_members;
        placed_committed[seed] = true;
        // `members` grows while it is walked, so the loop uses an index: a push_back may
        // reallocate and would invalidate an iterator.
        for (std::size_t cursor = 0; cursor < members.size(); ++cursor) {
            for (auto j : fresh_to_link(members[cursor])) {
                if (placed_fresh[j] || !linked(members[cursor], j))
                    continue;
                placed_fresh[j] = true;
                fresh_members.push_back(j);
                // A new word that has just joined pulls in the other committed words linked to it,
                // and those are visited later by the same cursor. This is how two committed words
                // end up together through one shared new word.
                for (auto i : special[j] ? all_committed : near_fresh[j]) {
                    if (!placed_committed[i] && linked(i, j)) {
                        placed_committed[i] = true;
                        members.push_back(i);
                    }
                }
            }
        }
        // Members were found in link order; sorting the indices restores the order of `committed`,
        // which the composed labels depend on.
        std::sort(members.begin(), members.end());
        SlotPartition partition;
        for (auto i : members)
            partition.committed.push_back(committed[i]);
        for (auto j : fresh_members)
            partition.fresh.push_back(fresh[j]);
        std::stable_sort(partition.fresh.begin(), partition.fresh.end(), by_range);
        partitions.push_back(std::move(partition));
    }
    return partitions;
}

// Accepts a decode that cuts the same letters into different words. Each condition must hold: the
// decode window contains the committed words, the new words are decoded ranges, the two word cuts
// compete, the letters agree, and this decode has a strictly larger margin than each committed
// word's observation.
bool AcousticLedger::retokenizing_regrouping(ObservationIdentity const& observation, SlotPartition const& partition) const
{
    auto const& committed = partition.committed;
    auto const& fresh = partition.fresh;
    auto window = m_state.decode_windows.find(observation);
    // The test for empty lists also protects the min_element and max_element results below, which
    // are dereferenced without a check.
    if (committed.empty() || fresh.empty() || window == m_state.decode_windows.end())
        return false;
    auto const [a, b] = window->second;
    bool const window_holds_committed = std::all_of(committed.begin(), committed.end(),
        [&](WordSlot const& slot) { return a <= slot.sample_start && slot.sample_end <= b; });
    auto ranges = m_state.word_decode_ranges.find(observation);
    bool const fresh_are_decoded = ranges != m_state.word_decode_ranges.end()
        && std::all_of(fresh.begin(), fresh.end(), [&](WordSlot const& slot) {
               return std::find(ranges->second.begin(), ranges->second.end(), std::pair(slot.sample_start, slot.sample_end))
                   != ranges->second.end();
           });
    if (!window_holds_committed || !fresh_are_decoded)
        return false;
    std::vector<WordSlot> word_level;
    for (auto const& slot : committed) {
        if (word_level_slot(slot))
            word_level.push_back(slot);
    }
    // The cuts compete when there are more word-level committed words than new words, as with
    // three against two, or when one new word stands on the same anchored word as at least two of
    // them.
    bool competing = word_level.size() > fresh.size();
    for (std::size_t j = 0; j < fresh.size() && !competing; ++j) {
        auto const same = std::count_if(word_level.begin(), word_level.end(),
            [&](WordSlot const& slot) { return same_anchored_word(fresh[j], slot); });
        competing = same >= 2;
    }
    // Compares the partition's whole text on both sides, so letters may move from one word to the
    // next but may not appear or disappear.
    if (!competing || !same_letters(composed(committed), composed(fresh)))
        return false;

    // The smallest range around all the committed words: 100-200 and 180-260 give 100-260. The
    // largest end is looked up separately because the word that starts last need not end last.
    auto const start = std::min_element(committed.begin(), committed.end(),
        [](WordSlot const& x, WordSlot const& y) { return x.sample_start < y.sample_start; })->sample_start;
    auto const end = std::max_element(committed.begin(), committed.end(),
        [](WordSlot const& x, WordSlot const& y) { return x.sample_end < y.sample_end; })->sample_end;
    auto const& capture = observation.occurrence;
    OccurrenceIdentity const range(capture.session, capture.capture_epoch, start, end);
    auto const producer_margin = retokenizing_decode_hears_wider(observation, range);
    if (!producer_margin)
        return false;
    // A committed word whose observation yields no margin fails the test, and so does a tie.
    return std::all_of(committed.begin(), committed.end(), [&](WordSlot const& slot) {
        auto const margin = retokenizing_decode_hears_wider(slot.observation, range);
        return margin && *margin < *producer_margin;
    });
}

// All or nothing: one committed word without coverage voids the proof for the partition. The
// receipts follow the order of the committed words, and their operation is filled in later by
// record_group_speech_coverage.
std::optional<std::vector<GroupSpeechCoverageReceipt>> AcousticLedger::group_coverage_proof(ObservationIdentity const& observation,
    SlotPartition const& partition) const
{
    std::vector<GroupSpeechCoverageReceipt> receipts;
    for (auto const& group : partition.committed) {
        auto coverage = group_speech_coverage(observation, group, partition.fresh);
        if (!coverage)
            return std::nullopt;
        GroupSpeechCoverageReceipt receipt;
        // The availability has to be read before the evidence is moved away on the next line.
        receipt.evidence_status = coverage->evidence.availability;
        receipt.evidence = std::move(coverage->evidence);
        receipt.coverage = std::move(coverage->pieces);
        receipts.push_back(std::move(receipt));
    }
    // A partition without committed words has proved nothing, so it gives no value and not an
    // empty proof.
    if (receipts.empty())
        return std::nullopt;
    return receipts;
}

// Sweeps from the committed start and extends as long as the next new word leaves no gap. For
// 100-300, new words at 90-180 and 180-310 reach 180 and then 310, which covers it; with 190-310
// as the second word the sweep stops at 180. `fresh` must be in order of start, as the partitions
// built here are, or a word could be passed over before the sweep reaches it.
bool AcousticLedger::new_pins_cover(WordSlot const& committed_slot, std::vector<WordSlot> const& fresh)
{
    auto reached = committed_slot.sample_start;
    for (auto const& slot : fresh) {
        if (slot.sample_start <= reached)
            reached = std::max(reached, slot.sample_end);
    }
    return reached >= committed_slot.sample_end;
}

std::string_view AcousticLedger::resegmentation_policy_for(SlotPartition const& partition, RegroupingProof const& proof) const
{
    namespace policy = resegmentation_policy;
    // The proofs are ranked: speech coverage is named first, then the decode, then partial speech,
    // even when several are present.
    if (proof.speech_coverage)
        return policy::speech_coverage;
    if (proof.retokenizing_decode)
        return policy::decode_window;
    if (proof.partial_speech)
        return policy::partial_speech;
    bool const covered = std::all_of(partition.committed.begin(), partition.committed.end(),
        [&](WordSlot const& slot) { return new_pins_cover(slot, partition.fresh); });
    // Content is compared only if the pins leave a gap and the ledger holds no speech evidence.
    if (covered || m_state.speech_evidence)
        return policy::pin_coverage;
    bool const one_word_each = std::all_of(partition.fresh.begin(), partition.fresh.end(),
        [](WordSlot const& slot) { return count_label_words(slot.text) == 1; });
    if (!one_word_each)
        return policy::pin_coverage;
    auto const preserved = preserve_group_content(composed(partition.committed), composed(partition.fresh));
    return preserved && !preserved->kept_group ? policy::content_preserved : policy::pin_coverage;
}

// Counts decide, apart from one word replaced at its exact range, which is a Correct. One word at
// a changed range is a Split, two into three is a Split, and two into two or two into one is a
// Merge.
SlotOperationKind AcousticLedger::regrouping_kind(SlotPartition const& partition)
{
    auto const& committed = partition.committed;
    auto const& fresh = partition.fresh;
    if (committed.size() == 1 && fresh.size() == 1 && committed[0].sample_start == fresh[0].sample_start
        && committed[0].sample_end == fresh[0].sample_end)
        return SlotOperationKind::Correct;
    if (fresh.size() > committed.size() || committed.size() == 1)
        return SlotOperationKind::Split;
    return SlotOperationKind::Merge;
}

SlotOperationReceipt AcousticLedger::regrouping_operation(ObservationIdentity const& observation, SlotPartition const& partition,
    std::string_view policy) const
{
    SlotOperationReceipt receipt { observation, partition.committed, partition.fresh, {}, std::string(policy), regrouping_kind(partition) };
    for (auto const& slot : partition.committed) {
        for (auto& range : slot_source_ranges(slot)) {
            // Committed words may share a source range; it is listed once, where it was first met.
            if (std::find(receipt.source_ranges.begin(), receipt.source_ranges.end(), range) == receipt.source_ranges.end())
                receipt.source_ranges.push_back(std::move(range));
        }
    }
    return receipt;
}

void AcousticLedger::record_group_speech_coverage(std::vector<GroupSpeechCoverageReceipt> receipts, SlotOperationReceipt const& operation)
{
    // Each receipt gets its own copy of the operation, which ties the coverage of one committed
    // word to the regrouping it supports.
    for (auto& receipt : receipts) {
        receipt.operation = operation;
        m_state.group_speech_coverage_receipts.push_back(std::move(receipt));
    }
}

} // namespace palavo::ledger
