/*
 * Decides whether a committed word may be retired without leaving speech that no word accounts
 * for. slot_retirement_has_acoustic_coverage is the main path: it finds the gaps the other words
 * leave, then tries a one-for-one replacement, then pins over all measured speech, then proof of
 * silence in the gaps. speech_pin_coverage makes the second of these checks and also serves
 * group_speech_coverage. measured_speech_for gates the speech evidence both it and the silence
 * proof rely on.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/normalize_word.h>

#include <algorithm>
#include <cmath>

namespace palavo::ledger {

namespace {

constexpr std::string_view silero_boundaries_producer = "silero_boundaries";

// Ends are exclusive, so speech at 100 to 200 does not overlap 200 to 300. The capture is not
// compared here; measured_speech_for has already checked it for the evidence passed in.
bool speech_overlaps(energy::AcousticSpeechEvidence const& evidence, std::uint64_t start, std::uint64_t end)
{
    return std::any_of(evidence.ranges.begin(), evidence.ranges.end(),
        [&](ledger::TailSampleRange const& range) { return range.sample_start < end && start < range.sample_end; });
}

} // namespace

void AcousticLedger::record_speech_evidence(energy::AcousticSpeechEvidence evidence) { m_state.speech_evidence = std::move(evidence); }

// Returns evidence only if it was observed, comes from one of the two accepted producers and
// reaches the end of range. The pointer leads into m_state.speech_evidence and does not outlive
// its replacement.
energy::AcousticSpeechEvidence const* AcousticLedger::measured_speech_for(OccurrenceIdentity const& range) const
{
    auto const& evidence = m_state.speech_evidence;
    if (!evidence || evidence->availability.kind() != energy::AcousticAvailability::Kind::Observed || range.is_empty()
        || !evidence->identity.matches(range.session, range.capture_epoch))
        return nullptr;
    if (evidence->producer != energy::capture_energy_producer && evidence->producer != silero_boundaries_producer)
        return nullptr;
    auto const reach = evidence->availability.sample();
    if (reach < range.sample_end)
        return nullptr;
    // One bad range rejects the whole evidence, because dropping it alone would make its samples
    // look silent.
    for (auto const& speech : evidence->ranges) {
        if (speech.session != range.session || speech.capture_epoch != range.capture_epoch
            || speech.sample_start >= speech.sample_end || speech.sample_end > reach)
            return nullptr;
    }
    return &*evidence;
}

// Succeeds only if pins cover every sample of the measured speech inside range, with no tolerance.
// Speech at 100 to 400 with pins 80 to 250 and 250 to 420 yields pieces 100 to 250 and 250 to 400;
// were the second pin to start at 260, the result would be nullopt.
std::optional<SpeechCoverage> AcousticLedger::speech_pin_coverage(ObservationIdentity const& observation,
    OccurrenceIdentity const& range, std::vector<WordSlot> const& slots) const
{
    auto const& owner = observation.occurrence;
    if (!range.same_capture(owner))
        return std::nullopt;
    auto const* evidence = measured_speech_for(range);
    if (!evidence)
        return std::nullopt;
    struct Pin {
        OccurrenceIdentity range;
        OccurrenceIdentity owner;
    };
    std::vector<Pin> pins;
    for (auto const& slot : slots)
        pins.push_back({ OccurrenceIdentity(owner.session, owner.capture_epoch, slot.sample_start, slot.sample_end), owner });
    for (auto& [pin, pin_owner] : assigned_pins_elsewhere(observation, range, evidence->availability.sample()))
        pins.push_back({ std::move(pin), std::move(pin_owner) });
    // The walk below moves forward only and needs pins in order of start. Stability keeps the
    // caller's slots ahead of pins from elsewhere with the same range.
    std::stable_sort(pins.begin(), pins.end(), [](Pin const& a, Pin const& b) {
        return std::pair(a.range.sample_start, a.range.sample_end) < std::pair(b.range.sample_start, b.range.sample_end);
    });

    SpeechCoverage coverage { *evidence, {} };
    for (auto const& speech : evidence->ranges) {
        auto g = std::max(speech.sample_start, range.sample_start);
        auto const h = std::min(speech.sample_end, range.sample_end);
        if (g >= h)
            continue;
        for (auto const& pin : pins) {
            if (g >= h)
                break;
            if (pin.range.sample_end <= g)
                continue;
            // Later pins start no earlier, so nothing further on can cover sample g.
            if (pin.range.sample_start > g)
                return std::nullopt;
            auto const next = std::min(h, pin.range.sample_end);
            coverage.pieces.push_back({ OccurrenceIdentity(owner.session, owner.capture_epoch, g, next), pin.range, pin.owner });
            g = next;
        }
        if (g < h)
            return std::nullopt;
    }
    // A range without speech yields nullopt rather than an empty success, so silence has to be
    // proven by other means.
    if (coverage.pieces.empty())
        return std::nullopt;
    return coverage;
}

// Finds words of the same assignment batch that were committed under another occurrence q, so that
// speech they hold counts as covered. Each result pairs a source range with the q that owns it. A
// batch recorded for a different observation gives nothing.
std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> AcousticLedger::assigned_pins_elsewhere(
    ObservationIdentity const& observation, OccurrenceIdentity const& range, std::uint64_t reach) const
{
    std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> pins;
    auto const& batch = m_state.assigned_word_pins;
    if (!batch || batch->observation != observation)
        return pins;
    auto const& owner = observation.occurrence;
    std::optional<std::vector<WordDeletion>> deletions;
    for (auto const& [q, p] : batch->pins) {
        if (q == owner || !q.same_capture(owner) || !p.same_capture(owner) || p.is_empty() || p.sample_end > reach || q.is_empty())
            continue;
        // A pin belongs to q by its middle: for p at 90 to 210 the middle is 150, which fits a q
        // of 100 to 300.
        auto const middle = p.sample_start + p.sample_len() / 2;
        if (middle < q.sample_start || middle >= q.sample_end)
            continue;
        if (q.sample_start < range.sample_end && range.sample_start < q.sample_end)
            continue;
        auto committed = m_state.committed.find(q);
        if (committed == m_state.committed.end() || is_sealed(q))
            continue;
        // The pin is cut to q, and the committed slot must match the cut exactly: p at 90 to 210
        // in q at 100 to 300 needs a slot at 100 to 210.
        auto const from = std::max(p.sample_start, q.sample_start);
        auto const to = std::min(p.sample_end, q.sample_end);
        // Deletions are fetched once, and only when a pin has passed the cheaper checks.
        if (!deletions)
            deletions = m_deps.words->word_deletions(*this);
        bool const deleted = std::any_of(deletions->begin(), deletions->end(), [&](WordDeletion const& deletion) {
            return deletion.range.same_capture(q) && deletion.range.sample_start <= from && to <= deletion.range.sample_end;
        });
        auto const& slots = committed->second.slots;
        // One manual or higher-ranked slot anywhere in q's entry rules the pin out, not just one
        // at the pin's place.
        bool const outranked = std::any_of(slots.begin(), slots.end(), [&](WordSlot const& slot) {
            return slot.producer == ObservationProducer::ManualHuman || slot.producer > observation.producer;
        });
        if (deleted || outranked)
            continue;
        for (auto const& slot : slots) {
            if (!m_state.slotted_observations.contains(slot.observation) || slot.sample_start != from || slot.sample_end != to)
                continue;
            // The source range is what gets reported, not the slot's own, and it must lie wholly
            // inside the pin.
            for (auto const& source : slot_source_ranges(slot)) {
                if (source.same_capture(owner) && !source.is_empty() && p.sample_start <= source.sample_start
                    && source.sample_end <= p.sample_end)
                    pins.emplace_back(source, q);
            }
        }
    }
    return pins;
}

std::optional<SpeechCoverage> AcousticLedger::group_speech_coverage(ObservationIdentity const& observation,
    WordSlot const& group, std::vector<WordSlot> const& slots) const
{
    return speech_pin_coverage(observation, slot_own_range(group), slots);
}

// Accepts a retirement when exactly one replacement overlaps the retiring slot and both are the
// same anchored word. A replacement from another producer is then accepted at once; one from the
// same producer must pass the crowding, overlap and neighbour tests below.
bool AcousticLedger::one_word_replacement_retires(WordSlot const& retiring, std::vector<WordSlot> const& replacements,
    std::vector<WordSlot> const& batch) const
{
    auto const& capture = retiring.observation.occurrence;
    auto overlap_with = [](WordSlot const& a, WordSlot const& b) -> std::uint64_t {
        auto const low = std::max(a.sample_start, b.sample_start);
        auto const high = std::min(a.sample_end, b.sample_end);
        return high > low ? high - low : 0;
    };
    WordSlot const* replacement = nullptr;
    std::size_t overlapping = 0;
    for (auto const& slot : replacements) {
        if (slot.observation.occurrence.same_capture(capture) && overlap_with(slot, retiring) > 0) {
            ++overlapping;
            replacement = &slot;
        }
    }
    auto const words = count_label_words(retiring.text);
    // A count of one also guarantees that replacement is set before it is dereferenced. Text of
    // several words qualifies only if the slot is not coarse.
    bool const one_for_one = overlapping == 1 && (words == 1 || (words > 1 && !coarse_word_source(retiring)));
    if (!one_for_one || !same_anchored_word(retiring, *replacement))
        return false;
    auto const& y = *replacement;
    if (y.producer != retiring.producer)
        return true;

    auto in_batch = [&](WordSlot const& slot) { return std::find(batch.begin(), batch.end(), slot) != batch.end(); };
    auto committed = m_state.committed.find(capture);
    std::vector<WordSlot> const no_slots;
    auto const& slots = committed == m_state.committed.end() ? no_slots : committed->second.slots;
    // 60 ms, or 960 samples at 16000 Hz: the overlap with a word that stays which is still put up
    // with.
    std::uint64_t const crowding = std::uint64_t(m_state.sample_rate.value_or(16000)) * 60 / 1000;
    bool const crowded = std::any_of(slots.begin(), slots.end(),
        [&](WordSlot const& slot) { return slot != retiring && !in_batch(slot) && overlap_with(slot, y) > crowding; });
    if (crowded)
        return false;
    auto const word = acoustic_ledger::normalize_word(y.text);
    // The same text heard again, or text that normalises to nothing, needs no further proof.
    if (word.empty() || word == acoustic_ledger::normalize_word(retiring.text))
        return true;
    using wide = unsigned __int128;
    // The shared part must be at least half of both words. For 0 to 1000 against 400 to 1400,
    // twice 600 passes; against 600 to 1600, twice 400 falls short of 1000. The wide type keeps
    // the doubling from overflowing.
    wide const twice_shared = wide(overlap_with(retiring, y)) * 2;
    auto const length = [](WordSlot const& slot) -> std::uint64_t {
        return slot.sample_end > slot.sample_start ? slot.sample_end - slot.sample_start : 0;
    };
    if (twice_shared < length(retiring) || twice_shared < length(y))
        return false;
    // A word that moved onto the retiring slot from next door is that neighbour heard again, not a replacement.
    auto position = std::find(slots.begin(), slots.end(), retiring);
    if (position == slots.end())
        return false;
    // Neighbours are the adjacent entries in the committed list, whatever their distance. Slots in
    // the batch are ignored, as they do not count as staying.
    auto neighbour_says = [&](auto it) {
        return !in_batch(*it) && acoustic_ledger::normalize_word(it->text) == word;
    };
    if (position != slots.begin() && neighbour_says(position - 1))
        return false;
    if (position + 1 != slots.end() && neighbour_says(position + 1))
        return false;
    return true;
}

bool AcousticLedger::slot_retirement_has_acoustic_coverage(ObservationIdentity const& observation, WordSlot const& retiring,
    std::vector<WordSlot> const& replacements, std::vector<WordSlot> const& batch) const
{
    auto const& capture = retiring.observation.occurrence;
    std::uint64_t const rate = m_state.sample_rate.value_or(16000);
    auto const x_start = retiring.sample_start;
    auto const x_end = retiring.sample_end;

    // Only words over the retiring range can cover it: one ending before it never moves the cursor, and
    // one starting after it leaves the same gap to its end as the end of the list does.
    auto const over = [&](WordSlot const& slot) { return slot.sample_start < x_end && x_start < slot.sample_end; };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covering;
    auto keep = [&](WordSlot const& slot) {
        if (slot.observation.occurrence.same_capture(capture) && slot.sample_start < slot.sample_end)
            covering.emplace_back(slot.sample_start, slot.sample_end);
    };
    for (auto const& slot : replacements) {
        if (over(slot))
            keep(slot);
    }
    // Committed words count as cover only if they stay, so the retiring slot and the batch are
    // left out.
    if (auto committed = m_state.committed.find(capture); committed != m_state.committed.end()) {
        for (auto const& slot : committed->second.slots) {
            if (over(slot) && slot != retiring && std::find(batch.begin(), batch.end(), slot) == batch.end())
                keep(slot);
        }
    }
    // The sweep needs starts in ascending order; otherwise a late-listed early word would leave a
    // false gap.
    std::sort(covering.begin(), covering.end());
    // Gaps are judged singly and small ones are not added up. At 16000 Hz the limit is 960: for a
    // word at 0 to 16000 covered by 0 to 5000 and 5900 to 15000, the hole of 900 is dropped and
    // 15000 to 16000 is kept.
    std::uint64_t const tolerated = rate * 60 / 1000;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    auto add_gap = [&](std::uint64_t start, std::uint64_t end) {
        if (end > start && end - start > tolerated)
            gaps.emplace_back(start, end);
    };
    auto cursor = x_start;
    for (auto const& [start, end] : covering) {
        if (cursor >= x_end)
            break;
        if (start > cursor)
            add_gap(cursor, std::min(start, x_end));
        // The maximum stops a word nested inside a longer one from pulling the cursor back.
        cursor = std::max(cursor, end);
    }
    if (cursor < x_end)
        add_gap(cursor, x_end);
    if (gaps.empty())
        return true;

    if (one_word_replacement_retires(retiring, replacements, batch))
        return true;

    // Only the replacements are passed as slots, so committed words that stay do not help here
    // unless they come back as assigned pins.
    if (speech_pin_coverage(observation, slot_own_range(retiring), replacements))
        return true;

    auto const* evidence = measured_speech_for(slot_own_range(retiring));
    if (!evidence)
        return false;
    bool const silero = evidence->producer == silero_boundaries_producer;
    // At 16000 Hz, silero evidence gets a margin of 1024 samples and a short gap limit of 2048;
    // energy evidence gets 960 and 3200.
    std::uint64_t const margin = silero ? std::uint64_t(std::llround(double(rate) * 0.064)) : rate * 60 / 1000;
    std::uint64_t const short_gap = silero ? 2 * margin : rate / 5;
    for (auto const& [d, t] : gaps) {
        bool const at_start = d == x_start;
        bool const at_end = t == x_end;
        bool const interior = !at_start && !at_end;
        // Sides that touch a covering word are trimmed by the margin, while sides at the retiring
        // word's own edge are not. With energy evidence, an interior gap at 4000 to 8000 is tested
        // as 4960 to 7040.
        auto const from = at_start ? d : d + margin;
        auto const to = at_end ? t : (t > margin ? t - margin : 0);
        // A short interior gap skips the speech test but still has to pass one of the proofs
        // below.
        bool const short_interior = interior && t - d < short_gap;
        if (!short_interior && from < to && speech_overlaps(*evidence, from, to))
            return false;
        // The energy record the decode fences were measured against proves silence directly.
        if (auto const& held = m_state.decode_fence_energy) {
            std::uint64_t const edge = rate * 60 / 1000;
            auto const quiet_from = at_start ? d : d + edge;
            auto const quiet_to = at_end ? t : (t > edge ? t - edge : 0);
            if (quiet_from < quiet_to) {
                auto const quiet = held->energy.measured_quiet_in(capture.session, capture.capture_epoch, quiet_from, quiet_to);
                // An unmeasured span fails just like a noisy one.
                if (!quiet || !*quiet)
                    return false;
            }
            // The strongest record available settles the gap, so the fences below are not
            // consulted when this energy is held.
            continue;
        }
        // Quiet fences measured with the anchors prove silence only for a gap one of them holds whole.
        if (auto const& fences = m_state.anchor_quiet_fences) {
            bool const fenced = std::any_of(fences->begin(), fences->end(), [&](OccurrenceIdentity const& fence) {
                return fence.same_capture(capture) && fence.sample_start <= d && t <= fence.sample_end;
            });
            if (!fenced)
                return false;
            continue;
        }
        // Quiet in the gap is only proven by the capture's own energy meter, over a gap long enough to measure.
        if (silero || short_interior)
            return false;
    }
    return true;
}

} // namespace palavo::ledger
