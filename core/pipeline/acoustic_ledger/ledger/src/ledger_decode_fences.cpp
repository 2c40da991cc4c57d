/*
 * Decides whether the speech in a decode's window is fully explained by committed words, and from
 * that whether text recovery for an occurrence can end. At the bottom, short fences at the window
 * edges are tested for quiet, which tells whether a word near an edge may have been cut. Above
 * that, windows count as accounted when committed words cover their speech, and these answers
 * decide which returned words are still owed. Missing measurements mostly count against a decode,
 * though the onset and end checks let some words pass without speech evidence.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <algorithm>
#include <cmath>

namespace palavo::ledger {

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>; // [start, end)

OccurrenceIdentity on_capture(OccurrenceIdentity const& capture, std::uint64_t start, std::uint64_t end)
{
    return OccurrenceIdentity(capture.session, capture.capture_epoch, start, end);
}

bool one_word(WordSlot const& slot) { return count_label_words(slot.text) == 1; }

bool in(std::span<std::string_view const> reasons, std::string_view reason)
{
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// Only these producers can account for a window through standing words. A Lexicon slot is instead
// followed back to the decode it came from.
bool word_level_producer(ObservationProducer producer)
{
    using enum ObservationProducer;
    return producer == CloudLive || producer == AppleDictation || producer == Whisper;
}

// A cursor from `from` jumps to a range's end whenever the range (sorted by start) holds it.
std::uint64_t sweep(std::vector<Range> const& ranges, std::uint64_t from)
{
    // From 5, the ranges 0 to 10, 8 to 20 and 25 to 30 carry the cursor to 10 and then 20, where
    // the gap stops it. A result below the target therefore means a hole. Unsorted input could
    // miss a range that joins on, so callers sort first.
    auto cursor = from;
    for (auto const& [start, end] : ranges) {
        if (start <= cursor && cursor < end)
            cursor = end;
    }
    return cursor;
}

} // namespace

// One fiftieth of a second rounded up, plus one sample: 321 at 16000 and 222 at 11025. Both the
// measuring and the lookup side must use this width, because fences are matched by exact range.
std::uint64_t decode_fence_width(std::optional<std::uint32_t> sample_rate)
{
    std::uint64_t const rate = sample_rate.value_or(16000);
    return (rate + 49) / 50 + 1;
}

bool decode_fence_samples_quiet(energy::CaptureEnergyOwner const& energy, std::uint64_t measured_until,
    OccurrenceIdentity const& fence, std::uint64_t width, std::span<float const> samples)
{
    // Anything not fully measured, on another capture or of the wrong length is reported as not
    // quiet. Since the fence is not empty and the sizes agree, the division below has at least one
    // sample.
    if (fence.is_empty() || !energy.identity().matches(fence.session, fence.capture_epoch) || measured_until < fence.sample_end
        || fence.sample_len() != width || samples.size() != width)
        return false;
    double sum_squares = 0.0;
    for (float sample : samples) {
        if (!std::isfinite(sample))
            return false;
        sum_squares += double(sample) * double(sample);
    }
    double const rms = std::sqrt(sum_squares / double(samples.size()));
    // The comparison is strict, so a level equal to the threshold is not quiet.
    return std::isfinite(rms) && rms < quiet_fence_rms;
}

// Returns the quiet ones among the leading and trailing fences of the window. An empty result can
// mean loud edges, an empty window, a window shorter than one fence or no reader.
std::vector<OccurrenceIdentity> measure_quiet_decode_fences(energy::CaptureEnergyOwner const& energy,
    std::uint64_t measured_until, OccurrenceIdentity const& window, std::optional<std::uint32_t> sample_rate,
    CaptureSampleReader const& read)
{
    std::vector<OccurrenceIdentity> quiet;
    if (window.is_empty() || !read)
        return quiet;
    auto const width = decode_fence_width(sample_rate);
    auto const a = window.sample_start;
    auto const b = window.sample_end;
    // For window 1000 to 5000 and width 321 the fences are 1000 to 1321 and 4679 to 5000. In a
    // window no longer than the width both become the whole window, which the length test below
    // drops unless it is exactly one width long.
    auto const leading_end = b - a > width ? a + width : b;
    auto const trailing_start = b - a > width ? b - width : a;
    for (auto const& fence : { on_capture(window, a, leading_end), on_capture(window, trailing_start, b) }) {
        if (fence.sample_len() != width)
            continue;
        // The reader may return fewer samples than asked; the size test in
        // decode_fence_samples_quiet then rejects the fence.
        auto const samples = read(fence.sample_start, width);
        if (decode_fence_samples_quiet(energy, measured_until, fence, width, samples))
            quiet.push_back(fence);
    }
    return quiet;
}

bool AcousticLedger::decode_fence_is_quiet(OccurrenceIdentity const& capture, std::uint64_t fence_start, std::uint64_t fence_end) const
{
    auto const width = decode_fence_width(m_state.sample_rate);
    if (fence_end <= fence_start || fence_end - fence_start != width)
        return false;
    auto const fence = on_capture(capture, fence_start, fence_end);
    // Held energy takes full precedence: when it is present, a fence it does not list is not
    // quiet, even if the anchor fences contain it.
    if (auto const& held = m_state.decode_fence_energy) {
        if (held->measured_until < fence_end
            || !held->energy.voiced_hops_in(capture.session, capture.capture_epoch, fence_start, fence_end))
            return false;
        return std::find(held->quiet_fences.begin(), held->quiet_fences.end(), fence) != held->quiet_fences.end();
    }
    auto const& anchor_fences = m_state.anchor_quiet_fences;
    return anchor_fences && std::find(anchor_fences->begin(), anchor_fences->end(), fence) != anchor_fences->end();
}

// Tells whether the window opened early enough to hear the word's start. Distance from the window
// start settles it first, then speech evidence, and last a quiet leading fence.
bool AcousticLedger::decode_word_onset_complete(OccurrenceIdentity const& capture, std::uint64_t window_start,
    std::uint64_t window_end, std::uint64_t word_start) const
{
    auto const a = window_start;
    auto const b = window_end;
    auto const s = word_start;
    if (a >= b || s < a || s >= b)
        return false;
    auto const width = decode_fence_width(m_state.sample_rate);
    // With width 321 and a window from 10000, a word at 10400 passes on distance alone, while one
    // at 10200 needs the checks below.
    if (s - a > width)
        return true;
    // A word starting exactly at the window start skips this shortcut and has to show a quiet
    // fence.
    if (a < s) {
        auto const* speech = measured_speech_for(on_capture(capture, a, b));
        if (!speech)
            return true;
        // Only a single speech range reaching from the window start past the word's start suggests
        // that sound was already running when the window opened.
        bool const runs_in = std::any_of(speech->ranges.begin(), speech->ranges.end(),
            [&](TailSampleRange const& range) { return range.sample_start <= a && range.sample_end > s; });
        if (!runs_in)
            return true;
    }
    if (auto const& held = m_state.decode_fence_energy) {
        if (held->measured_until < b || !held->energy.voiced_hops_in(capture.session, capture.capture_epoch, a, b))
            return false;
    }
    // The first test keeps the sum in the second from wrapping around.
    if (a > UINT64_MAX - width || a + width > b)
        return false;
    return decode_fence_is_quiet(capture, a, a + width);
}

// The sense is inverted compared with the onset check: true means the word's end is not proven.
// Malformed ranges, or a word outside the window, also give true.
bool AcousticLedger::decode_word_fence_incomplete(OccurrenceIdentity const& capture, std::uint64_t window_start,
    std::uint64_t window_end, std::uint64_t word_start, std::uint64_t word_end) const
{
    auto const a = window_start;
    auto const b = window_end;
    auto const s = word_start;
    auto const e = word_end;
    if (s < a || s >= e || a >= b || e > b)
        return true;
    auto const width = decode_fence_width(m_state.sample_rate);
    // More than one fence width between the word and the window end is proof enough, with no
    // measurement consulted.
    if (b - e > width)
        return false;
    auto const* speech = measured_speech_for(on_capture(capture, a, b));
    // Without speech evidence, only a word that ends exactly at the window end is held incomplete.
    if (!speech)
        return e == b;
    bool const runs_out = std::any_of(speech->ranges.begin(), speech->ranges.end(),
        [&](TailSampleRange const& range) { return range.sample_start < e && range.sample_end >= b; });
    // A word touching the window end goes on to the fence test even if no measured speech runs out
    // there.
    if (!runs_out && e != b)
        return false;
    // In a window shorter than the width the fence is the whole window; its length then fails the
    // exact-width test, so the word stays incomplete.
    auto const fence_start = b - a > width ? b - width : a;
    return !decode_fence_is_quiet(capture, fence_start, b);
}

bool AcousticLedger::new_word_decode_fence_incomplete(OccurrenceIdentity const& occurrence, std::uint64_t word_start,
    std::uint64_t word_end, std::optional<std::pair<std::uint64_t, std::uint64_t>> window) const
{
    // With no window there is nothing to judge the word against, so it is not held back.
    if (!window)
        return false;
    auto const [a, b] = *window;
    // The onset matters only for a word reaching out before the occurrence. If the occurrence
    // starts at 1000, a word at 900 has both edges checked and a word at 1000 only its end.
    if (word_start < occurrence.sample_start && !decode_word_onset_complete(occurrence, a, b, word_start))
        return true;
    return decode_word_fence_incomplete(occurrence, a, b, word_start, word_end);
}

// Gives the smaller margin by which the decode window exceeds the declared range on either side.
// Window 1000 to 9000 around 3000 to 8000 gives 1000. A result of zero means an edge is shared,
// while no value means that no window is recorded or the range does not fit in it.
std::optional<std::uint64_t> AcousticLedger::retokenizing_decode_hears_wider(ObservationIdentity const& observation,
    OccurrenceIdentity const& declared) const
{
    auto window = m_state.decode_windows.find(observation);
    if (window == m_state.decode_windows.end() || !declared.same_capture(observation.occurrence))
        return std::nullopt;
    auto const [a, b] = window->second;
    if (declared.sample_start < a || declared.sample_end > b || declared.sample_start > declared.sample_end)
        return std::nullopt;
    return std::min(declared.sample_start - a, b - declared.sample_end);
}

// Records a Whisper decode that returned no words, at most once per observation. False has two
// meanings: the work was rejected and nothing changed, or it was recorded but speech in its window
// is still unexplained.
bool AcousticLedger::record_empty_decode_work(ObservationIdentity const& observation, OccurrenceIdentity const& window)
{
    auto const& occurrence = observation.occurrence;
    if (observation.producer != ObservationProducer::Whisper || !window.same_capture(occurrence) || !is_qualified(occurrence)
        || is_sealed(occurrence) || m_state.answered.contains(observation) || m_state.empty_decodes.contains(observation)
        || m_state.decode_windows.contains(observation))
        return false;
    auto const a = window.sample_start;
    auto const b = window.sample_end;
    // The window must overlap the occurrence, and its speech must have been measured; otherwise an
    // empty answer proves nothing.
    if (a >= b || b <= occurrence.sample_start || a >= occurrence.sample_end || !measured_speech_for(window))
        return false;

    // This entry and the window below must be stored before the reconciling step, which looks both
    // up to judge this decode.
    m_state.empty_decodes.insert(observation);
    auto& whisper = m_state.owner_histories[occurrence].producers[ObservationProducer::Whisper];
    // Taking the maximum keeps a late result of an older generation from lowering the recorded
    // one.
    whisper.latest_generation = std::max(whisper.latest_generation, observation.generation);
    m_state.decode_windows.emplace(observation, std::pair(a, b));

    bool const accounted = empty_decode_scope_accounted(observation, a, b);
    if (trail_enabled(occurrence) && m_state.speech_evidence)
        m_deps.trail->decode_work(*this, observation, window, *m_state.speech_evidence, accounted);
    // Recovery is requested first because reconciling may withdraw it again. Reconciling also runs
    // for an accounted decode, since its window can settle words owed from earlier.
    if (!accounted)
        require_text_recovery(occurrence);
    reconcile_returned_word_debt(occurrence);
    return accounted;
}

// An empty decode is explained when committed words of equal or higher producer rank cover all
// measured speech in its window. Words from the whole capture count, not just those of this
// occurrence. Missing speech evidence gives false, whereas evidence with no speech inside the
// window gives true.
bool AcousticLedger::empty_decode_scope_accounted(ObservationIdentity const& observation, std::uint64_t window_start,
    std::uint64_t window_end) const
{
    auto const& capture = observation.occurrence;
    auto const a = window_start;
    auto const b = window_end;
    auto const* speech = measured_speech_for(on_capture(capture, a, b));
    if (!speech)
        return false;

    std::vector<Range> covered;
    each_of_capture(m_state.committed, capture.session, capture.capture_epoch, [&](auto const& entry) {
        auto const& [occurrence, committed] = entry;
        // The wider decode windows of an occurrence are credited only if each of its slots has a
        // good enough source and it owes no returned words. Otherwise just the source ranges of
        // its qualifying slots count. An occurrence without slots contributes nothing.
        bool every_slot_complete = !committed.slots.empty();
        std::vector<Range> windows;
        for (auto const& slot : committed.slots) {
            std::optional<WordSlot> source;
            if (m_state.slotted_observations.contains(slot.observation))
                source = complete_word_source(slot);
            // Producers are compared by enum order, which serves as their rank.
            if (!source || source->producer < observation.producer) {
                every_slot_complete = false;
                continue;
            }
            for (auto const& range : slot_source_ranges(slot)) {
                if (range.same_capture(capture))
                    covered.emplace_back(range.sample_start, range.sample_end);
            }
            if (auto window = m_state.decode_windows.find(source->observation); window != m_state.decode_windows.end())
                windows.push_back(window->second);
        }
        if (every_slot_complete && !m_state.returned_word_debt.contains(occurrence))
            covered.insert(covered.end(), windows.begin(), windows.end());
    });
    std::sort(covered.begin(), covered.end());

    // If 1000 to 3000 and 3000 to 5000 are covered, speech from 1200 to 4800 passes because the
    // sweep reaches 5000. Were the second range to start at 3001, the sweep would stop at 3000 and
    // fail.
    for (auto const& range : speech->ranges) {
        auto const from = std::max(range.sample_start, a);
        auto const to = std::min(b, range.sample_end);
        if (from >= to)
            continue;
        if (sweep(covered, from) < to)
            return false;
    }
    return true;
}

// Windows from several decodes of the same occurrence and producer may join to cover the range,
// whatever their generation, but each has to be accounted for by itself first.
bool AcousticLedger::decoded_source_scope_accounted(ObservationIdentity const& observation, OccurrenceIdentity const& range) const
{
    if (!range.same_capture(observation.occurrence) || range.is_empty())
        return false;
    std::vector<Range> accounted;
    for (auto const& [decode, window] : m_state.decode_windows) {
        if (decode.occurrence != observation.occurrence || decode.producer != observation.producer)
            continue;
        if (decode_window_accounted(decode, window))
            accounted.push_back(window);
    }
    std::sort(accounted.begin(), accounted.end());
    return sweep(accounted, range.sample_start) >= range.sample_end;
}

// Tells whether one decode's window is explained. An empty decode depends on the words around it;
// any other needs its own words slotted or a confirmed trial, and then either proven word ranges
// or standing words that cover the speech.
bool AcousticLedger::decode_window_accounted(ObservationIdentity const& decode, std::pair<std::uint64_t, std::uint64_t> window) const
{
    auto const [a, b] = window;
    if (m_state.empty_decodes.contains(decode))
        return empty_decode_scope_accounted(decode, a, b);
    if (!m_state.slotted_observations.contains(decode)) {
        // Only a confirmed trial's decode, recorded as an operation of this decode, speaks for it.
        bool confirmed = false;
        for (auto const& trial : m_deps.words->confirmed_word_trials(*this, decode.occurrence)) {
            if (!m_state.slotted_observations.contains(trial.source))
                continue;
            confirmed = std::any_of(m_state.slot_operations.begin(), m_state.slot_operations.end(),
                [&](SlotOperationReceipt const& operation) {
                    // Comparing the sizes first keeps the indexed loops below within bounds.
                    // Targets and words must then match the trial in the same order.
                    if (operation.observation != decode || operation.source_ranges != trial.source_ranges
                        || operation.sources.size() != trial.targets.size() || operation.outputs.size() != trial.output_words.size())
                        return false;
                    for (std::size_t k = 0; k < operation.sources.size(); ++k) {
                        if (SlotTarget::from(operation.sources[k]) != trial.targets[k])
                            return false;
                    }
                    for (std::size_t k = 0; k < operation.outputs.size(); ++k) {
                        if (operation.outputs[k].text != trial.output_words[k])
                            return false;
                    }
                    return true;
                });
            if (confirmed)
                break;
        }
        if (!confirmed)
            return false;
    }
    // One proven word range is enough. A decode admitted only through a trial has to succeed here,
    // since the remaining path requires the decode itself to be slotted.
    if (auto ranges = m_state.word_decode_ranges.find(decode); ranges != m_state.word_decode_ranges.end() && !ranges->second.empty())
        return true;

    auto const& occurrence = decode.occurrence;
    if (a >= b || !is_qualified(occurrence) || !m_state.slotted_observations.contains(decode) || !word_level_producer(decode.producer))
        return false;
    std::vector<WordSlot> committed_slots;
    if (auto committed = m_state.committed.find(occurrence); committed != m_state.committed.end())
        committed_slots = committed->second.slots;
    std::vector<WordSlot> standing;
    for (auto const& operation : m_state.slot_operations) {
        if (operation.observation != decode)
            continue;
        for (auto const& output : operation.outputs) {
            if (!one_word(output) || output.sample_start < a || output.sample_end > b)
                continue;
            // A word still stands if it is committed unchanged, or if a committed single word of
            // equal or higher rank descends from it.
            bool const stands = std::find(committed_slots.begin(), committed_slots.end(), output) != committed_slots.end()
                || std::any_of(committed_slots.begin(), committed_slots.end(), [&](WordSlot const& slot) {
                       return one_word(slot) && slot.producer >= decode.producer && slot_descends_from(slot, output);
                   });
            // Several operations can output the same slot, so each one is listed once.
            if (stands && std::find(standing.begin(), standing.end(), output) == standing.end())
                standing.push_back(output);
        }
    }
    auto const span = on_capture(occurrence, a, b);
    if (!speech_pin_coverage(decode, span, standing))
        return false;
    auto const* speech = measured_speech_for(span);
    // Speech running over either edge of the window may hold words the decode cut.
    return speech && std::none_of(speech->ranges.begin(), speech->ranges.end(), [&](TailSampleRange const& range) {
        // Contact at an edge counts: for window 1000 to 5000, speech from 200 to 1000 rejects it,
        // while speech from 1001 to 4999 does not.
        bool const touches = range.sample_start <= b && range.sample_end >= a;
        return touches && (range.sample_start <= a || range.sample_end >= b);
    });
}

// Tells whether the observation's decodes span the whole occurrence and every committed slot there
// is manual or a single word whose source ranks at least as high.
bool AcousticLedger::returned_word_scope_accounted(ObservationIdentity const& observation) const
{
    using enum ObservationProducer;
    auto const& occurrence = observation.occurrence;
    auto committed = m_state.committed.find(occurrence);
    if (observation.producer == Lexicon) {
        if (committed == m_state.committed.end())
            return false;
        // A Lexicon slot is judged by the decode behind it. Only CloudLive and Whisper sources are
        // followed, so the recursion goes one level deep.
        return std::any_of(committed->second.slots.begin(), committed->second.slots.end(), [&](WordSlot const& slot) {
            if (slot.observation != observation)
                return false;
            auto source = complete_word_source(slot);
            return source && (source->producer == CloudLive || source->producer == Whisper)
                && returned_word_scope_accounted(source->observation);
        });
    }
    if (!word_level_producer(observation.producer) || !decoded_source_scope_accounted(observation, occurrence))
        return false;
    if (!m_state.slotted_observations.contains(observation) && !m_state.empty_decodes.contains(observation))
        return false;
    // This guard matters because all_of over an empty list would return true.
    if (committed == m_state.committed.end() || committed->second.slots.empty())
        return false;
    return std::all_of(committed->second.slots.begin(), committed->second.slots.end(), [&](WordSlot const& slot) {
        if (slot.producer == ManualHuman)
            return true;
        if (!one_word(slot) || !m_state.slotted_observations.contains(slot.observation))
            return false;
        auto source = complete_word_source(slot);
        return source && source->producer >= observation.producer;
    });
}

// Tells whether a set-aside alternative could still replace the given slot. Manual slots and
// higher-ranked producers close the question; between equal producers the alternative must have
// the newer generation, so generation 3 is not pending against 3 or 4.
bool AcousticLedger::recovery_source_is_pending(SlotAlternative const& alternative, WordSlot const& slot) const
{
    auto const& producer = alternative.observation.producer;
    if (in(never_pending_recovery_reasons, alternative.reason) || slot.producer == ObservationProducer::ManualHuman
        || producer < slot.producer || (producer == slot.producer && slot.observation.generation >= alternative.observation.generation))
        return false;
    // The slot must still be committed exactly as it was, or the alternative has nothing left to
    // replace.
    auto committed = m_state.committed.find(slot.observation.occurrence);
    if (committed == m_state.committed.end()
        || std::find(committed->second.slots.begin(), committed->second.slots.end(), slot) == committed->second.slots.end())
        return false;
    // For these reasons a complete slot can settle the matter, but only if the alternative's
    // producer is scheduled on the frontier and its decodes account for the whole occurrence. In
    // the other cases the alternative stays pending.
    if (in(scope_pending_recovery_reasons, alternative.reason) && complete_word_slot(slot)
        && returned_word_scope_accounted(slot.observation) && m_state.decode_windows.contains(alternative.observation)) {
        auto const& occurrence = alternative.observation.occurrence;
        auto frontier = m_state.frontiers.find(occurrence);
        if (frontier != m_state.frontiers.end() && frontier->second.scheduled.contains(producer))
            return !decoded_source_scope_accounted(alternative.observation, occurrence);
    }
    return true;
}

// A single pending source is enough to keep text recovery open for the occurrence.
bool AcousticLedger::retained_recovery_source(OccurrenceIdentity const& occurrence) const
{
    return std::any_of(m_state.slot_alternatives.begin(), m_state.slot_alternatives.end(), [&](SlotAlternative const& alternative) {
        return alternative.observation.occurrence == occurrence
            && std::any_of(alternative.sources.begin(), alternative.sources.end(),
                [&](WordSlot const& slot) { return recovery_source_is_pending(alternative, slot); });
    });
}

// Drops the owed words that have been replaced, then ends the pending text recovery if nothing is
// owed or pending and the committed words account for the occurrence.
void AcousticLedger::reconcile_returned_word_debt(OccurrenceIdentity const& occurrence)
{
    auto debt_it = m_state.returned_word_debt.find(occurrence);
    if (!m_state.pending_text_recoveries.contains(occurrence) && debt_it == m_state.returned_word_debt.end())
        return;

    if (debt_it != m_state.returned_word_debt.end()) {
        // Each word is judged against the full list as it stood at the start, so the result does
        // not depend on the order of the words.
        auto const debt = debt_it->second;
        std::vector<WordSlot> committed_slots;
        if (auto committed = m_state.committed.find(occurrence); committed != m_state.committed.end())
            committed_slots = committed->second.slots;
        auto const deletions = m_deps.words->word_deletions(*this);
        std::vector<WordSlot> kept;
        for (auto const& d : debt) {
            if (keep_returned_word(d, debt, committed_slots, deletions))
                kept.push_back(d);
        }
        // An empty list is erased, not stored, because other code here reads the mere presence of
        // the key as debt.
        if (kept.empty())
            m_state.returned_word_debt.erase(occurrence);
        else
            m_state.returned_word_debt[occurrence] = std::move(kept);
    }

    if (retained_recovery_source(occurrence) || m_state.returned_word_debt.contains(occurrence))
        return;
    auto committed = m_state.committed.find(occurrence);
    if (committed == m_state.committed.end())
        return;
    // One accounted slot suffices, as the check itself goes through the committed slots.
    bool const accounted = std::any_of(committed->second.slots.begin(), committed->second.slots.end(),
        [&](WordSlot const& slot) { return returned_word_scope_accounted(slot.observation); });
    if (accounted)
        m_state.pending_text_recoveries.erase(occurrence);
}

// Returns true while the word is still owed. A partial-speech operation that consumed the word
// decides first; failing that, exactly one committed word must clearly replace it.
bool AcousticLedger::keep_returned_word(WordSlot const& d, std::vector<WordSlot> const& debt,
    std::vector<WordSlot> const& committed_slots, std::vector<WordDeletion> const& deletions) const
{
    using enum ObservationProducer;
    auto const& occurrence = d.observation.occurrence;
    auto is_committed = [&](WordSlot const& slot) {
        return std::find(committed_slots.begin(), committed_slots.end(), slot) != committed_slots.end();
    };
    // The slot itself when manual, else its complete word source.
    auto source_of = [&](WordSlot const& slot) -> std::optional<WordSlot> {
        if (slot.producer == ManualHuman)
            return slot;
        return complete_word_source(slot);
    };

    // The first matching operation settles the answer and later ones are not looked at. The rule
    // text has to equal the id stored on the operation, or the word falls through to the general
    // test.
    for (auto const& operation : m_state.slot_operations) {
        if (operation.rule_id != "acoustic_resegmentation/partial-speech/v1" || operation.observation.occurrence != occurrence
            || std::find(operation.sources.begin(), operation.sources.end(), d) == operation.sources.end())
            continue;
        // An operation that consumed the word without output gives no replacement, so the word
        // stays owed.
        if (operation.outputs.empty())
            return true;
        auto const rank = operation.observation.producer;
        // Each output must live on in a committed single word of sufficient rank, or have been
        // removed by a recorded deletion in this occurrence.
        bool const outputs_accounted = std::all_of(operation.outputs.begin(), operation.outputs.end(), [&](WordSlot const& output) {
            bool const standing = std::any_of(committed_slots.begin(), committed_slots.end(), [&](WordSlot const& slot) {
                if (!one_word(slot) || !m_state.slotted_observations.contains(slot.observation))
                    return false;
                auto source = source_of(slot);
                return source && source->producer >= rank && slot_descends_from(slot, output);
            });
            return standing || std::any_of(deletions.begin(), deletions.end(), [&](WordDeletion const& deletion) {
                return deletion.occurrence == occurrence
                    && std::any_of(deletion.slots.begin(), deletion.slots.end(),
                        [&](WordSlot const& deleted) { return slot_descends_from(deleted, output); });
            });
        });
        // Even with all outputs accounted for, the word stays owed while it is itself still
        // committed.
        if (outputs_accounted && decoded_source_scope_accounted(operation.observation, slot_own_range(d)))
            return is_committed(d);
        return true;
    }

    auto const d_range = slot_own_range(d);
    bool const deleted = std::any_of(deletions.begin(), deletions.end(), [&](WordDeletion const& deletion) {
        return deletion.occurrence == occurrence && deletion.range.same_capture(d_range)
            && deletion.range.sample_start <= d.sample_start && d.sample_end <= deletion.range.sample_end;
    });
    // A word inside a recorded deletion, or a slot that is not a single word, cannot be settled by
    // a replacement and stays owed.
    if (deleted || !one_word(d))
        return true;
    std::size_t replacements = 0;
    for (auto const& g : committed_slots) {
        if (!m_state.slotted_observations.contains(g.observation) || g.observation == d.observation || !one_word(g))
            continue;
        auto source = source_of(g);
        if (!source || source->observation == d.observation)
            continue;
        // A manual word outranks any other; otherwise a higher producer is needed, or the same
        // producer with a later generation.
        bool const outranks = source->producer == ManualHuman || source->producer > d.producer
            || (source->producer == d.producer && source->observation.generation > d.observation.generation);
        if (!outranks || !pin_targets_source(d, g))
            continue;
        // If words owed at 1000 to 2000 and at 2000 to 3000 are both targeted by one committed
        // word, it counts for neither. Owed words with identical bounds do not contest each other.
        bool const contested = std::any_of(debt.begin(), debt.end(), [&](WordSlot const& other) {
            return (other.sample_start != d.sample_start || other.sample_end != d.sample_end) && pin_targets_source(other, g);
        });
        if (!contested)
            ++replacements;
    }
    // No replacement leaves the word unanswered and two or more are ambiguous, so only a count of
    // one releases it.
    return replacements != 1;
}

void AcousticLedger::record_assigned_word_pins(ObservationIdentity const& observation,
    std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> pins)
{
    // Only one batch is held, so a new call discards the previous one, even when the new pins are
    // empty.
    m_state.assigned_word_pins = AssignedWordPinBatch { observation, std::move(pins) };
}

} // namespace palavo::ledger
