/*
 * Holds the measured speech anchors and answers whether two word slots stand on the same spoken
 * word. measured_word_anchors refreshes the evidence and clips it to a range, while
 * word_anchor_source finds the stored record of a single slot. word_anchor_identity builds on that
 * lookup, and same_anchored_word compares the identities, falling back to declared ranges.
 * word_reach bounds the samples where any such relation can hold. The record index and the reach
 * memo are updated inside const methods, so const here does not mean read-only.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <palavo/base/saturating.h>
#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/acoustic_ledger/word_comparison.h>

#include "ordered_ranges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace palavo::ledger {

namespace {

// NaN and infinity fail isfinite, so an accepted floor lies above 0 and at most at 1.
bool usable_floor(float floor) { return std::isfinite(floor) && floor > 0.0f && floor <= 1.0f; }

} // namespace

// Fences that are absent and fences that are an empty list differ:
// slot_retirement_has_acoustic_coverage moves on to another proof when they are absent, but an
// empty list holds no gap and makes it refuse.
void AcousticLedger::record_speech_anchor_evidence(energy::SpeechAnchorEvidence evidence,
    std::optional<std::vector<OccurrenceIdentity>> quiet_fences)
{
    m_state.anchor_evidence = std::move(evidence);
    m_state.anchor_quiet_fences = std::move(quiet_fences);
}

// The first usable floor sticks, and later calls succeed only with exactly that value: after 0.02,
// binding 0.03 returns false and leaves 0.02. measured_word_anchors can also set it first, from
// the noise floor.
bool AcousticLedger::bind_speech_anchor_floor(float floor)
{
    if (!usable_floor(floor))
        return false;
    if (m_state.anchor_floor)
        return *m_state.anchor_floor == floor;
    m_state.anchor_floor = floor;
    return true;
}

// The clamp keeps the result inside what usable_floor accepts: noise of 0.001 gives about 0.0025,
// and noise of 0.5 is cut to 0.01 and gives about 0.025.
float AcousticLedger::anchor_floor_from_noise(float noise_floor_rms)
{
    // +8 dB over the noise floor; a NaN stays NaN and is refused by the caller.
    return std::clamp(noise_floor_rms, 1e-8f, 0.01f) * 2.5118864f;
}

// nullopt means the range could not be judged, while an empty vector means it was measured and no
// anchor overlaps it. With decode fence energy held, a call overwrites m_state.anchor_evidence,
// including whatever record_speech_anchor_evidence stored.
std::optional<std::vector<energy::SpeechAnchor>> AcousticLedger::measured_word_anchors(OccurrenceIdentity const& range)
{
    auto const& fence = m_state.decode_fence_energy;
    if (fence) {
        // Re-measure from the energy record the decode fences were measured against.
        auto floor = m_state.anchor_floor;
        if (!floor) {
            if (auto noise = fence->energy.session_noise_floor_rms(range.session, range.capture_epoch)) {
                auto const computed = anchor_floor_from_noise(*noise);
                // A floor derived here is stored as well as used, so later measurements share one
                // threshold even if the noise estimate moves.
                if (usable_floor(computed))
                    floor = m_state.anchor_floor = computed;
            }
        }
        if (floor && m_state.sample_rate)
            m_state.anchor_evidence = fence->energy.session_speech_anchors(range.session, range.capture_epoch, *m_state.sample_rate, *floor);
        else
            m_state.anchor_evidence.reset();
    }
    auto const& evidence = m_state.anchor_evidence;
    if (!evidence || evidence->availability.kind() != energy::AcousticAvailability::Kind::Observed
        || !evidence->identity.matches(range.session, range.capture_epoch))
        return std::nullopt;
    auto const reach = evidence->availability.sample();
    // Evidence that stops short of what the decode fences were measured to is refused whole, since
    // anchors missing past its end would look like silence.
    if (fence && reach < fence->measured_until)
        return std::nullopt;
    // Anchors measured to the capture's closed end cannot grow any more.
    auto const& extent = m_state.measured_capture_extent;
    bool const closed = extent && extent->same_capture(range) && extent->sample_end == reach;
    std::vector<energy::SpeechAnchor> anchors;
    for (auto const& anchor : evidence->anchors) {
        // A malformed, foreign or distant anchor is skipped by itself and does not void the
        // others.
        if (!anchor.identity.matches(range.session, range.capture_epoch) || anchor.sample_start >= anchor.sample_end
            || anchor.sample_end > reach || !ranges_overlap(anchor.sample_start, anchor.sample_end, range.sample_start, range.sample_end))
            continue;
        // Clipping works on a copy and leaves the evidence intact: an anchor at 100 to 500 asked
        // for over 200 to 400 comes back as 200 to 400.
        auto clipped = anchor;
        clipped.sample_start = std::max(anchor.sample_start, range.sample_start);
        clipped.sample_end = std::min(anchor.sample_end, range.sample_end);
        if (closed)
            clipped.at_live_edge = false;
        anchors.push_back(std::move(clipped));
    }
    return anchors;
}

// Without decode fence energy the fences stored with the anchors are returned, and absent ones
// become an empty list. With it, those are ignored and the decode fences are checked one by one; a
// fence ending past measured_until is dropped.
std::vector<OccurrenceIdentity> AcousticLedger::authenticated_anchor_quiet_fences() const
{
    auto const& fence = m_state.decode_fence_energy;
    if (!fence)
        return m_state.anchor_quiet_fences.value_or(std::vector<OccurrenceIdentity> {});
    std::vector<OccurrenceIdentity> fences;
    for (auto const& quiet : fence->quiet_fences) {
        if (quiet.sample_end <= fence->measured_until
            && fence->energy.voiced_hops_in(quiet.session, quiet.capture_epoch, quiet.sample_start, quiet.sample_end))
            fences.push_back(quiet);
    }
    return fences;
}

namespace {

std::size_t hash_target(ObservationIdentity const& o, std::uint64_t sample_start, std::uint64_t sample_end)
{
    // One capture's records share the session, so the numbers alone spread them; equality still compares it.
    // A word's own range tells most targets apart: it goes in last, so it is mixed the least.
    constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
    std::uint64_t h = (std::uint64_t(o.producer) << 56) ^ (o.occurrence.capture_epoch << 40) ^ o.generation;
    h = h * k + o.request;
    h = h * k + o.occurrence.sample_start;
    h = h * k + o.occurrence.sample_end;
    h = h * k + sample_start;
    h = h * k + sample_end;
    // The multiplications push differences towards the high bits; this folds them back into the
    // low bits that often pick the bucket.
    return std::size_t(h ^ (h >> 29));
}

} // namespace

std::size_t AcousticLedger::AnchorWordIndex::Hash::operator()(SlotTarget const& key) const
{
    return hash_target(key.observation, key.sample_start, key.sample_end);
}

// Must give the same value as the SlotTarget overload for the same observation and range, because
// maps keyed by SlotTarget are searched with a WordSlot.
std::size_t AcousticLedger::AnchorWordIndex::Hash::operator()(WordSlot const& slot) const
{
    return hash_target(slot.observation, slot.sample_start, slot.sample_end);
}

// The index catches up lazily, reading just the records added since the last call, and a later
// record for the same target replaces the earlier one. A shrunken list restarts it from zero. The
// pointer leads into m_state.anchor_words, so do not keep it across a change to that container.
AnchorWordRecord const* AcousticLedger::word_anchor_source(WordSlot const& slot) const
{
    auto const& records = m_state.anchor_words;
    auto& index = m_anchor_word_index;
    if (records.size() < index.indexed)
        index = {};
    for (; index.indexed < records.size(); ++index.indexed) {
        auto const& record = records[index.indexed];
        index.newest[SlotTarget { record.slot.observation, record.slot.sample_start, record.slot.sample_end }] = index.indexed;
    }
    auto it = index.newest.find(slot);
    return it == index.newest.end() ? nullptr : &records[it->second];
}

WordAnchorIdentity const* AcousticLedger::word_anchor_identity(WordSlot const& slot) const
{
    // Only a dictionary rewrite stands on a source other than itself.
    if (slot.producer != ObservationProducer::Lexicon)
        return word_anchor_identity(slot, word_anchor_source(slot));
    auto source = geometry_preserving_word_source(slot);
    if (!source)
        return nullptr;
    auto const* record = word_anchor_source(*source);
    return record ? &record->identity : nullptr;
}

// Takes a record the caller already looked up and so saves a second search. For a dictionary
// rewrite own_record is ignored and the other overload resolves the source; that one comes back
// here for other producers only, so the two cannot loop.
WordAnchorIdentity const* AcousticLedger::word_anchor_identity(WordSlot const& slot, AnchorWordRecord const* own_record) const
{
    if (slot.producer == ObservationProducer::Lexicon)
        return word_anchor_identity(slot);
    return own_record ? &own_record->identity : nullptr;
}

// Goes through geometry_preserving_word_source for every producer, unlike word_anchor_identity,
// which does so for dictionary rewrites alone.
std::optional<OccurrenceIdentity> AcousticLedger::original_anchor_word_range(WordSlot const& slot) const
{
    auto source = geometry_preserving_word_source(slot);
    if (!source)
        return std::nullopt;
    auto const* record = word_anchor_source(*source);
    if (!record)
        return std::nullopt;
    return record->prior_range;
}

bool AcousticLedger::unmeasured_pair(WordSlot const& x, WordSlot const& y) const
{
    return !word_anchor_identity(x) && !word_anchor_identity(y);
}

// Evidence is tried in a fixed order: pairing, then both identities, then one identity against the
// other's plain range, then two declared ranges. The first stage that applies is final, so a no
// from a pairing is not overturned by overlapping ranges.
bool AcousticLedger::same_anchored_word(WordSlot const& x, WordSlot const& y) const
{
    // A word normalised against a committed word of the other's observation answers by that pairing alone.
    auto const* x_record = word_anchor_source(x);
    auto const* y_record = word_anchor_source(y);
    // An empty result means the pairing has nothing to say about b; false means b comes from the
    // paired observation but is a different word.
    auto paired = [&](AnchorWordRecord const* record, WordSlot const& b) -> std::optional<bool> {
        if (record && record->paired_slot && b.observation == record->paired_slot->observation)
            return b == *record->paired_slot;
        return std::nullopt;
    };
    if (auto answer = paired(x_record, y))
        return *answer;
    if (auto answer = paired(y_record, x))
        return *answer;

    auto const* x_identity = word_anchor_identity(x, x_record);
    auto const* y_identity = word_anchor_identity(y, y_record);
    if (x_identity && y_identity)
        return x_identity->shares_word(*y_identity);
    // Anchor i belongs with declared range i, and both tests must pass for the same i. With
    // anchors at 100 to 200 and 300 to 400, a range of 150 to 180 consults declared[0] alone. The
    // smaller size keeps the index valid in both lists.
    auto one_sided = [](WordAnchorIdentity const& identity, OccurrenceIdentity const& range) {
        auto const count = std::min(identity.anchors.size(), identity.declared.size());
        for (std::size_t i = 0; i < count; ++i) {
            auto const& anchor = identity.anchors[i];
            auto const& declared = identity.declared[i];
            if (anchor.same_capture(range) && ranges_overlap(anchor.sample_start, anchor.sample_end, range.sample_start, range.sample_end)
                && declared_ranges_share_word(declared.sample_start, declared.sample_end, range.sample_start, range.sample_end))
                return true;
        }
        return false;
    };
    auto const x_range = slot_own_range(x);
    auto const y_range = slot_own_range(y);
    if (x_identity)
        return one_sided(*x_identity, y_range);
    if (y_identity)
        return one_sided(*y_identity, x_range);
    return x_range.same_capture(y_range)
        && declared_ranges_share_word(x_range.sample_start, x_range.sample_end, y_range.sample_start, y_range.sample_end);
}

WordReach AcousticLedger::word_reach(WordSlot const& slot) const
{
    // A dictionary rewrite's reach follows its source word; it is taken afresh each time.
    if (!m_reach_memo.active || slot.producer == ObservationProducer::Lexicon)
        return take_word_reach(slot);
    auto& memo = m_reach_memo;
    auto const& operations = m_state.slot_operations;
    // Operations are tracked by count, so a shorter list means the remembered position no longer
    // fits and everything is dropped.
    if (memo.anchor_words != m_state.anchor_words.size() || operations.size() < memo.operations) {
        // New anchor words can give any word an identity.
        memo.reaches.clear();
    } else {
        // A new operation changes only its outputs' sources.
        for (auto k = memo.operations; k < operations.size(); ++k) {
            for (auto const& output : operations[k].outputs) {
                if (auto it = memo.reaches.find(output); it != memo.reaches.end())
                    memo.reaches.erase(it);
            }
        }
    }
    memo.anchor_words = m_state.anchor_words.size();
    memo.operations = operations.size();
    // Looked up after the erasures above, which could otherwise leave this iterator dangling.
    auto known = memo.reaches.find(slot);
    if (known != memo.reaches.end()) {
        // The key holds observation and range, so slots that differ in other fields share a bucket
        // and full equality picks the right one.
        for (auto const& [seen, reach] : known->second) {
            if (seen == slot)
                return reach;
        }
    }
    auto const reach = take_word_reach(slot);
    if (known == memo.reaches.end())
        known = memo.reaches.try_emplace(SlotTarget::from(slot)).first;
    known->second.emplace_back(slot, reach);
    return reach;
}

// The result is one enclosing span, not a set of ranges: a word at 100 to 200 with an anchor at
// 900 to 950 reaches 100 to 950. That may admit needless comparisons but hides no overlap. A range
// in another capture cannot be put on this scale, so it sets anywhere instead.
WordReach AcousticLedger::take_word_reach(WordSlot const& slot) const
{
    // Every relation between two slots needs a range of one to overlap a range of the other:
    // own ranges, anchors, a paired word (equal to the other's own range) or a source range.
    auto const& capture = slot.observation.occurrence;
    WordReach reach { std::min(slot.sample_start, slot.sample_end), std::max(slot.sample_start, slot.sample_end), false };
    auto take = [&](OccurrenceIdentity const& range) {
        if (!range.same_capture(capture)) {
            reach.anywhere = true;
            return;
        }
        reach.low = std::min({ reach.low, range.sample_start, range.sample_end });
        reach.high = std::max({ reach.high, range.sample_start, range.sample_end });
    };
    auto const* record = word_anchor_source(slot);
    if (record && record->paired_slot)
        take(slot_own_range(*record->paired_slot));
    if (auto const* identity = word_anchor_identity(slot, record)) {
        for (auto const& anchor : identity->anchors)
            take(anchor);
    }
    for (auto const& range : slot_source_ranges(slot))
        take(range);
    return reach;
}

// Collects anchored words from committed neighbours that do not overlap range but lie within one
// second of it, provided the word's prior range fits wholly inside one window. No windows means no
// words.
std::vector<WordSlot> AcousticLedger::adjacent_boundary_words(OccurrenceIdentity const& range,
    std::vector<std::pair<std::uint64_t, std::uint64_t>> const& windows) const
{
    if (!m_state.sample_rate)
        return {};
    std::uint64_t const second = *m_state.sample_rate;
    // Adds the second to the ends rather than subtracting it from a start, which could wrap below
    // zero. At 16000 Hz, a range starting at 32000 still admits a word ending at 16000.
    auto const near = [&](std::uint64_t start, std::uint64_t end) {
        return saturating_add(end, second) >= range.sample_start && start <= saturating_add(range.sample_end, second);
    };
    std::vector<WordSlot> words;
    each_of_capture(m_state.committed, range.session, range.capture_epoch, [&](auto const& entry) {
        auto const& neighbour = entry.first;
        if (ranges_overlap(neighbour.sample_start, neighbour.sample_end, range.sample_start, range.sample_end)
            || !near(neighbour.sample_start, neighbour.sample_end))
            return;
        for (auto const& slot : entry.second.slots) {
            if (!near(slot.sample_start, slot.sample_end) || !word_anchor_identity(slot)
                || acoustic_ledger::normalize_word(slot.text).empty())
                continue;
            auto const prior = original_anchor_word_range(slot);
            if (!prior)
                continue;
            bool const declared_inside = std::any_of(windows.begin(), windows.end(), [&](auto const& window) {
                return window.first <= prior->sample_start && prior->sample_end <= window.second;
            });
            if (declared_inside)
                words.push_back(slot);
        }
    });
    return words;
}

} // namespace palavo::ledger
