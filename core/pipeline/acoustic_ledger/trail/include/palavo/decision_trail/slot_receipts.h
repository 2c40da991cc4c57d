// The slot receipt of one sealed occurrence: its committed word slots and,
// for each word that did not come from Whisper, whether the Whisper decodes
// heard something at that place and how far the nearest Whisper word is;
// overlapping Whisper words of different decodes that disagree are listed too.
// One compact JSON line per seal in "sessions/{session}.slots.jsonl"
// (schema "palavo.occurrence_slots.v1"); the word clip export reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {
class AcousticLedger;
struct LedgerSealReceipt;
}

namespace palavo::decision_trail {

using namespace palavo::ledger;

inline constexpr std::string_view slot_receipt_schema = "palavo.occurrence_slots.v1";

struct ObservationReceipt {
    std::string producer; // the producer token ("whisper")
    std::uint64_t request { 0 };
    std::uint64_t generation { 0 };

    static ObservationReceipt from(ObservationIdentity const& observation);
    bool operator==(ObservationReceipt const&) const = default;
};

struct WhisperWord {
    std::uint64_t slot_index { 0 }; // index of the Whisper slot in the occurrence's slot list
    std::string text;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    bool operator==(WhisperWord const&) const = default;
};

// A slot against one Whisper word; written flattened into its container.
struct WordComparison {
    WhisperWord nearest_whisper_word;
    double start_delta_ms { 0 }; // negative when the slot starts before the Whisper word
    double end_delta_ms { 0 };
    bool same_normalized_text { false };

    bool operator==(WordComparison const&) const = default;
};

// The slot compared with one Whisper decode group.
struct SurvivalEvidence {
    std::vector<std::string> reasons;
    ObservationReceipt whisper_observation; // of the nearest Whisper word
    std::uint64_t heard_sample_start { 0 };
    std::uint64_t heard_sample_end { 0 };
    WordComparison comparison;

    bool operator==(SurvivalEvidence const&) const = default;
};

struct SlotReceipt {
    std::string producer;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string text;
    ObservationReceipt observation;
    std::vector<SurvivalEvidence> survived; // only for Apple, cloud live and lexicon slots

    bool operator==(SlotReceipt const&) const = default;
};

struct CrossWindowOverlap {
    std::uint64_t slot_index { 0 }; // the earlier slot of the pair
    WordComparison comparison;

    bool operator==(CrossWindowOverlap const&) const = default;
};

struct OccurrenceSlotReceipt {
    std::vector<WordFinality> word_finality; // from the seal receipt
    OccurrenceIdentity occurrence;
    std::uint32_t sample_rate_hz { 0 };
    std::vector<SlotReceipt> slots;
    std::vector<CrossWindowOverlap> whisper_cross_window_overlap;

    bool operator==(OccurrenceSlotReceipt const&) const = default;
};

// The slot `x` against the Whisper slot `w` found at `index`; deltas in
// milliseconds at `sample_rate` (non-zero).
WordComparison comparison(WordSlot const& x, std::size_t index, WordSlot const& w, std::uint32_t sample_rate);

// The Whisper slots of one decode (same request and generation), with their slot indices.
using WhisperGroup = std::vector<std::pair<std::size_t, WordSlot const*>>;

// The survival evidence of slot `x` against one Whisper group; none when the
// slot does not touch the group's heard span.
std::optional<SurvivalEvidence> classify_survival(WordSlot const& x, WhisperGroup const& group, std::uint32_t sample_rate);

// The receipt of an occurrence with these committed slots (in slot order).
OccurrenceSlotReceipt build_receipt(OccurrenceIdentity const& occurrence, std::vector<WordSlot> const& slots,
    std::vector<WordFinality> word_finality, std::uint32_t sample_rate);

// The receipt as one compact JSON line, without the line feed.
std::string to_json_line(OccurrenceSlotReceipt const& receipt);

} // namespace palavo::decision_trail
