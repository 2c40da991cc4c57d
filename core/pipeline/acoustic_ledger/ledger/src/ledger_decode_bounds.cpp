/*
 * Judges, word by word, whether a decode heard both edges of each word inside its window, and
 * stores what that proves. Proven single words become ranges for the observation, a window shared
 * by all pins becomes its decode window, and for some producers the stretch between unproven edges
 * is recorded as a complete span.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <algorithm>

#include <palavo/acoustic_ledger/label_text.h>

namespace palavo::ledger {

namespace {

    bool decoding_interior_producer(ObservationProducer producer)
    {
        return producer == ObservationProducer::CloudLive || producer == ObservationProducer::Whisper;
    }

} // namespace

void AcousticLedger::record_word_decode_bounds(ObservationIdentity const& observation, std::vector<WordPin> const& pins)
{
    auto const& occurrence = observation.occurrence;
    bool const whisper = observation.producer == ObservationProducer::Whisper;
    // Whisper needs the fence check; for other producers it is enough that the window opens
    // strictly before the word.
    auto const onset_proven = [&](WordPin const& pin) {
        if (!pin.decode_start || !pin.decode_end)
            return false;
        return whisper ? decode_word_onset_complete(occurrence, *pin.decode_start, *pin.decode_end, pin.sample_start)
                       : *pin.decode_start < pin.sample_start;
    };
    auto const end_fence_proven = [&](WordPin const& pin) {
        if (!pin.decode_end)
            return false;
        if (!whisper)
            return pin.sample_end < *pin.decode_end;
        // A Whisper end without its start cannot be judged against a window: not proven.
        if (!pin.decode_start)
            return false;
        return pin.sample_end <= *pin.decode_end
            && !decode_word_fence_incomplete(occurrence, *pin.decode_start, *pin.decode_end, pin.sample_start, pin.sample_end);
    };

    std::vector<std::pair<std::uint64_t, std::uint64_t>> complete;
    bool any_window = false;
    for (auto const& pin : pins) {
        any_window = any_window || pin.decode_start || pin.decode_end;
        if (pin.sample_start >= pin.sample_end || count_label_words(pin.text) != 1 || !onset_proven(pin) || !end_fence_proven(pin))
            continue;
        // Ranges are clipped to the occurrence: a word at 900 to 1500 in an occurrence starting at
        // 1000 is kept as 1000 to 1500.
        complete.emplace_back(std::max(pin.sample_start, occurrence.sample_start), std::min(pin.sample_end, occurrence.sample_end));
    }
    // An empty list is stored too when some pin had a bound, replacing an earlier result for this
    // observation.
    if (any_window)
        m_state.word_decode_ranges.insert_or_assign(observation, std::move(complete));

    if (pins.empty() || !pins.front().decode_start || !pins.front().decode_end)
        return;
    auto const a = *pins.front().decode_start;
    auto const b = *pins.front().decode_end;
    bool const shared = a < b && std::all_of(pins.begin(), pins.end(), [&](WordPin const& pin) {
        return pin.decode_start == a && pin.decode_end == b && a <= pin.sample_start && pin.sample_end <= b;
    });
    if (!shared)
        return;
    // The window is kept for every producer, so this has to precede the producer test.
    m_state.decode_windows.insert_or_assign(observation, std::pair(a, b));
    if (!decoding_interior_producer(observation.producer))
        return;

    // The trusted interior: cut back past every word whose onset or end is not proven.
    auto lo = a;
    auto hi = b;
    // With window 0 to 16000, an unproven onset on a word ending at 4000 and an unproven end on a
    // word starting at 12000 leave 4000 to 12000.
    for (auto const& pin : pins) {
        if (!onset_proven(pin))
            lo = std::max(lo, pin.sample_end);
        if (!end_fence_proven(pin))
            hi = std::min(hi, pin.sample_start);
    }
    if (lo < hi)
        record_complete_decode_span(occurrence.session, occurrence.capture_epoch, lo, hi);
}

} // namespace palavo::ledger
