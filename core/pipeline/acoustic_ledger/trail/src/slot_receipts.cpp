/*
 * Builds the receipt for one occurrence's slots and turns it into a JSON line. build_receipt
 * groups the Whisper slots by request and generation, and classify_survival then explains, per
 * group, how a slot from certain other producers lies against the words that group heard. Whisper
 * words from different observations that overlap in time but differ in normalized text are listed
 * separately. Sample ranges are half-open throughout, and the functions keep no state between
 * calls.
 */
#include <palavo/decision_trail/slot_receipts.h>

#include "trail_json.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/normalize_word.h>

namespace palavo::json {

using decision_trail::ObservationReceipt;
using decision_trail::SlotReceipt;
using decision_trail::SurvivalEvidence;
using decision_trail::WhisperWord;
using decision_trail::WordComparison;

PALAVO_JSON_RECORD(ObservationReceipt, {}, producer, request, generation)

PALAVO_JSON_RECORD(WhisperWord, {}, slot_index, text, sample_start, sample_end)

PALAVO_JSON_RECORD(WordComparison, {}, nearest_whisper_word, start_delta_ms, end_delta_ms, same_normalized_text)

// The comparison's keys stand in the evidence's own object.
template<>
struct Described<SurvivalEvidence> {
    static constexpr std::string_view name = "SurvivalEvidence";
    static constexpr auto fields = [](auto& field, auto& record) {
        PALAVO_JSON_MEMBERS(reasons, whisper_observation, heard_sample_start, heard_sample_end)
        Described<WordComparison>::fields(field, record.comparison);
    };
};

// The survived key is left out when there is no evidence, which includes every slot whose producer
// is not a survival producer.
PALAVO_JSON_RECORD(SlotReceipt, {}, producer, sample_start, sample_end, text, observation, (survived, Presence::omit_empty))

} // namespace palavo::json

namespace palavo::decision_trail {

using ledger::json::Json;
using ledger::json::to_value;

namespace {

// Adds half the length to the start, so the sum cannot overflow: 100 and 201 give 150. An end
// before the start gives the start.
std::uint64_t midpoint(std::uint64_t a, std::uint64_t b) { return a + (b > a ? b - a : 0) / 2; }

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Milliseconds of a signed sample difference; exact for any pair of u64 sample indices.
double delta_ms(std::uint64_t a, std::uint64_t b, std::uint32_t sample_rate)
{
    // Widened to signed 128 bits because an unsigned subtraction would wrap when a is smaller. At
    // 16000 Hz, 1600 against 2000 is -400 samples, or -25 ms.
    auto const samples = static_cast<__int128>(a) - static_cast<__int128>(b);
    return static_cast<double>(samples) * 1000.0 / static_cast<double>(sample_rate);
}

// Only slots from these producers are checked against the Whisper groups.
bool survival_producer(ObservationProducer producer)
{
    return producer == ObservationProducer::Apple || producer == ObservationProducer::CloudLive || producer == ObservationProducer::Lexicon;
}

} // namespace

ObservationReceipt ObservationReceipt::from(ObservationIdentity const& observation)
{
    return { std::string(as_str(observation.producer)), observation.request, observation.generation };
}

// Deltas are x minus w, so a positive one means x starts or ends later. The word stored as nearest
// is whichever one the caller passes; no search happens here.
WordComparison comparison(WordSlot const& x, std::size_t index, WordSlot const& w, std::uint32_t sample_rate)
{
    WordComparison out;
    out.nearest_whisper_word = { index, w.text, w.sample_start, w.sample_end };
    out.start_delta_ms = delta_ms(x.sample_start, w.sample_start, sample_rate);
    out.end_delta_ms = delta_ms(x.sample_end, w.sample_end, sample_rate);
    out.same_normalized_text = acoustic_ledger::normalize_word(x.text) == acoustic_ledger::normalize_word(w.text);
    return out;
}

// Gives nothing when the slot lies wholly before or after the group's heard span, from its
// earliest start to its latest end. Otherwise it returns the reasons, that span and a comparison
// with the nearest word.
std::optional<SurvivalEvidence> classify_survival(WordSlot const& x, WhisperGroup const& group, std::uint32_t sample_rate)
{
    if (group.empty())
        return std::nullopt;
    auto const a = x.sample_start;
    auto const b = x.sample_end;
    auto h0 = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t h1 = 0;
    for (auto const& [index, word] : group) {
        h0 = std::min(h0, word->sample_start);
        h1 = std::max(h1, word->sample_end);
    }
    // Strict on both sides, so a slot that only touches the span is outside it: 100 to 200 is not
    // heard by a group starting at 200.
    if (!(a < h1 && b > h0))
        return std::nullopt;

    auto const m = midpoint(a, b);
    bool const inside = std::any_of(group.begin(), group.end(), [&](auto const& entry) {
        return entry.second->sample_start <= m && m < entry.second->sample_end;
    });
    bool const overlap = std::any_of(group.begin(), group.end(), [&](auto const& entry) {
        return a < entry.second->sample_end && entry.second->sample_start < b;
    });
    bool const in_heard_span = h0 <= m && m < h1;

    SurvivalEvidence evidence;
    // With words at 0 to 100 and 200 to 300, a slot at 20 to 60 has its midpoint inside a word.
    // One at 90 to 170 overlaps the first word but has midpoint 130, so it gets both the gap and
    // the partial overlap reason. One at 250 to 400 has midpoint 325, past the span, and gets only
    // the partial overlap reason.
    if (overlap && inside) {
        evidence.reasons = { "midpoint_inside_whisper_word" };
    } else if (overlap) {
        if (in_heard_span)
            evidence.reasons.emplace_back("midpoint_in_whisper_gap");
        evidence.reasons.emplace_back("partial_overlap_midpoint_outside");
    } else if (inside) {
        // Needs a slot whose end is not after its start: 100 to 100 between words 0 to 100 and 100
        // to 200 overlaps neither, yet its midpoint lies in the second.
        evidence.reasons = { "no_whisper_overlap" };
    } else {
        if (in_heard_span)
            evidence.reasons.emplace_back("midpoint_in_whisper_gap");
        evidence.reasons.emplace_back("no_whisper_overlap");
    }

    // The nearest word: smallest gap, then smallest midpoint distance, then smallest slot index.
    auto key = [&](std::pair<std::size_t, WordSlot const*> const& entry) {
        auto const& w = *entry.second;
        // At most one of the two differences is above zero for well-ordered ranges; both are zero
        // when the ranges overlap or touch. For a slot at 120 to 180, words at 0 to 100 and 200 to
        // 300 both have gap 20 and midpoint distance 100, so the lower slot index wins.
        auto const gap = std::max(saturating_sub(w.sample_start, b), saturating_sub(a, w.sample_end));
        return std::tuple(gap, distance(midpoint(w.sample_start, w.sample_end), m), entry.first);
    };
    // The group is not empty here, so there is a minimum to dereference.
    auto const nearest = *std::min_element(group.begin(), group.end(), [&](auto const& l, auto const& r) { return key(l) < key(r); });

    evidence.whisper_observation = ObservationReceipt::from(nearest.second->observation);
    evidence.heard_sample_start = h0;
    evidence.heard_sample_end = h1;
    evidence.comparison = comparison(x, nearest.first, *nearest.second, sample_rate);
    return evidence;
}

OccurrenceSlotReceipt build_receipt(OccurrenceIdentity const& occurrence, std::vector<WordSlot> const& slots,
    std::vector<WordFinality> word_finality, std::uint32_t sample_rate)
{
    OccurrenceSlotReceipt receipt;
    receipt.word_finality = std::move(word_finality);
    receipt.occurrence = occurrence;
    receipt.sample_rate_hz = sample_rate;

    std::map<std::pair<std::uint64_t, std::uint64_t>, WhisperGroup> groups;
    std::vector<std::size_t> whisper;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].producer != ObservationProducer::Whisper)
            continue;
        // Groups hold pointers into the caller's slots, which stay unchanged during this call,
        // along with each word's index in the full slot list. The map's order makes evidence come
        // out by request, then generation.
        groups[{ slots[i].observation.request, slots[i].observation.generation }].emplace_back(i, &slots[i]);
        whisper.push_back(i);
    }

    for (auto const& slot : slots) {
        SlotReceipt out { std::string(as_str(slot.producer)), slot.sample_start, slot.sample_end, slot.text,
            ObservationReceipt::from(slot.observation), {} };
        if (survival_producer(slot.producer)) {
            for (auto const& [key, group] : groups) {
                // At most one piece of evidence per group, so a slot heard by two groups carries
                // two.
                if (auto evidence = classify_survival(slot, group, sample_rate))
                    out.survived.push_back(std::move(*evidence));
            }
        }
        receipt.slots.push_back(std::move(out));
    }

    // Compares each pair of Whisper slots once, with the lower index as slot_index and the other
    // as the compared word. The work grows with the square of their number.
    for (std::size_t p = 0; p < whisper.size(); ++p) {
        for (std::size_t q = p + 1; q < whisper.size(); ++q) {
            auto const& si = slots[whisper[p]];
            auto const& sj = slots[whisper[q]];
            bool const overlapping = si.sample_start < sj.sample_end && sj.sample_start < si.sample_end;
            if (si.observation == sj.observation || !overlapping)
                continue;
            // Agreement in the overlap is not reported, so same_normalized_text is false in the
            // entries listed here.
            if (acoustic_ledger::normalize_word(si.text) == acoustic_ledger::normalize_word(sj.text))
                continue;
            receipt.whisper_cross_window_overlap.push_back({ whisper[p], comparison(si, whisper[q], sj, sample_rate) });
        }
    }
    return receipt;
}

std::string to_json_line(OccurrenceSlotReceipt const& receipt)
{
    Json object = Json::object();
    // The word_finality key is absent when there are none, while slots and overlaps are written
    // even as empty arrays.
    if (!receipt.word_finality.empty()) {
        Json finality = Json::array();
        for (auto const& value : receipt.word_finality)
            finality.push_back(to_value(value));
        object["word_finality"] = std::move(finality);
    }
    object["schema"] = std::string(slot_receipt_schema);
    object["session"] = receipt.occurrence.session;
    object["capture_epoch"] = receipt.occurrence.capture_epoch;
    object["sample_start"] = receipt.occurrence.sample_start;
    object["sample_end"] = receipt.occurrence.sample_end;
    object["sample_rate_hz"] = receipt.sample_rate_hz;
    Json slots = Json::array();
    for (auto const& slot : receipt.slots)
        slots.push_back(::palavo::json::write_record(slot));
    object["slots"] = std::move(slots);
    Json overlaps = Json::array();
    for (auto const& overlap : receipt.whisper_cross_window_overlap) {
        // The comparison's members go straight into this entry, beside reason and slot_index, not
        // into a nested object.
        Json entry = Json::object();
        entry["reason"] = "whisper_cross_window_overlap";
        entry["slot_index"] = overlap.slot_index;
        ::palavo::json::trail::write_members(entry, overlap.comparison);
        overlaps.push_back(std::move(entry));
    }
    object["whisper_cross_window_overlap"] = std::move(overlaps);
    // The compact text has no trailing newline; the writer thread adds it.
    return ledger::json::dump(object, ledger::JsonStyle::compact);
}

} // namespace palavo::decision_trail
