/*
 * Turns pins and slots into source words and keeps the evidence gathered for one word
 * adjudication. observe sorts each hypothesis by its family: Apple ones go to a live history of
 * two, Whisper ones with a decode window to a list of three, and the rest are refused. has_decode
 * reads that list and also the set of seen windows, which still holds windows whose decode was
 * dropped.
 */
#include <palavo/acoustic_ledger/adjudication.h>

#include <algorithm>

namespace palavo::ledger {

namespace {

// A word as heard: a rewritten surface keeps no original text.
template<typename Heard>
SourceWord heard_word(Heard const& heard, std::optional<SampleWindow> decode)
{
    SourceWord word;
    word.decode = decode;
    word.sample_start = heard.sample_start;
    word.sample_end = heard.sample_end;
    word.surface = heard.text;
    if (!heard.surface_rewritten)
        word.original_text = heard.text;
    word.confidence = heard.confidence;
    word.surface_rewritten = heard.surface_rewritten;
    return word;
}

} // namespace

SourceWord SourceWord::from_pin(WordPin const& pin)
{
    std::optional<SampleWindow> decode;
    if (pin.decode_start && pin.decode_end)
        decode = SampleWindow { *pin.decode_start, *pin.decode_end };
    return heard_word(pin, decode);
}

SourceWord SourceWord::from_slot(WordSlot const& slot, std::optional<SampleWindow> decode)
{
    return heard_word(slot, decode);
}

ObservationProducer WordHypothesis::family() const
{
    if (observation.producer == ObservationProducer::AppleDictation)
        return ObservationProducer::Apple;
    if (backend && backend->ends_with(":apple_speech"))
        return ObservationProducer::Apple;
    return observation.producer;
}

bool WordAdjudication::observe(WordHypothesis hypothesis)
{
    auto const family = hypothesis.family();
    if (family == ObservationProducer::Apple) {
        // Only the newest live entry is compared. An older generation of the same producer is late
        // and refused; an equal generation passes if its text or pins changed.
        if (!live.empty()) {
            auto const& last = live.back();
            if (last.observation.producer == hypothesis.observation.producer
                && last.observation.generation > hypothesis.observation.generation)
                return false;
            if (last.original_text == hypothesis.original_text && last.pins == hypothesis.pins)
                return false;
        }
        live.push_back(std::move(hypothesis));
        if (live.size() > 2)
            live.erase(live.begin());
        return true;
    }
    if (family != ObservationProducer::Whisper || !hypothesis.decode)
        return false;
    auto const window = *hypothesis.decode;
    // Recorded before the search, so a window whose decode was pushed out earlier is stored again
    // yet answers false.
    bool const new_window = decode_windows.insert(window).second;
    for (auto& stored : decodes) {
        if (stored.family() == ObservationProducer::Whisper && stored.decode == window
            && stored.observation.occurrence.same_capture(hypothesis.observation.occurrence)) {
            // A newer generation replaces the stored decode in place, but a window already held is
            // no new evidence, so the answer is false.
            if (hypothesis.observation.generation > stored.observation.generation)
                stored = std::move(hypothesis);
            return false;
        }
    }
    decodes.push_back(std::move(hypothesis));
    // Sorted by window end, then start, so the front ends earliest and is dropped first. With (0,
    // 100), (50, 200) and (100, 300) held, a new (0, 50) sorts to the front and is dropped at
    // once.
    std::stable_sort(decodes.begin(), decodes.end(), [](WordHypothesis const& a, WordHypothesis const& b) {
        return std::pair(a.decode->second, a.decode->first) < std::pair(b.decode->second, b.decode->first);
    });
    if (decodes.size() > 3)
        decodes.erase(decodes.begin());
    return new_window;
}

std::vector<WordHypothesis> WordAdjudication::support() const
{
    std::vector<WordHypothesis> all;
    any_support([&](WordHypothesis const& h) {
        all.push_back(h);
        return false;
    });
    return all;
}

bool WordAdjudication::has_decode(OccurrenceIdentity const& other, std::optional<SampleWindow> const& decode) const
{
    if (!decode)
        return false;
    // The windows carry no capture, so they count only when the other occurrence shares this one's
    // capture.
    if (occurrence.same_capture(other) && decode_windows.contains(*decode))
        return true;
    auto const holds = [&](WordHypothesis const& h) {
        return h.family() == ObservationProducer::Whisper && h.observation.occurrence.same_capture(other) && h.decode == decode;
    };
    return std::any_of(decodes.begin(), decodes.end(), holds) || holds(hypothesis);
}

} // namespace palavo::ledger
