// Words as producers deliver them (pins), as the ledger commits them (slots),
// and the per-word confidence both carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>

namespace palavo::ledger {

// The unit of a confidence value.
enum class WordConfidenceSource : unsigned char {
    WhisperTokenLogprob,    // natural-log probability of the word's least likely token
    AppleSegmentConfidence, // Apple's confidence of the segment the word came from
    VendorWordProbability,  // the cloud live vendor's probability of the word
};

// In the order of the sources; the written and read form.
inline constexpr std::string_view word_confidence_source_names[] = {
    "whisper_token_logprob",
    "apple_segment_confidence",
    "vendor_word_probability",
};
std::string_view as_str(WordConfidenceSource source);
std::optional<WordConfidenceSource> parse_word_confidence_source(std::string_view text);

// Below these a word is uncertain, each in its source's own unit.
struct WordConfidenceThresholds {
    std::optional<float> apple_confidence; // absent: Apple words are never uncertain
    float whisper_logprob { -1.0f };
    float vendor_probability { 0.5f };

    bool operator==(WordConfidenceThresholds const&) const = default;
};

// A per-word confidence in thousandths of its source's unit (-0.734 is -734).
struct WordConfidence {
    WordConfidenceSource source { WordConfidenceSource::WhisperTokenLogprob };
    std::int32_t milli_value { 0 };
    std::uint16_t token_count { 0 };

    // Strictly below its source's threshold; a value equal to it is certain.
    bool is_uncertain(WordConfidenceThresholds const& thresholds) const;

    bool operator==(WordConfidence const&) const = default;
};

// One word as a producer delivers it.
struct WordPin {
    std::optional<std::uint64_t> decode_start; // the decode window the word came from, if any
    std::optional<std::uint64_t> decode_end;
    std::string text;
    std::optional<WordConfidence> confidence;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    bool surface_rewritten { false }; // the text is a rewrite of what was heard

    WordPin() = default;
    WordPin(std::uint64_t sample_start, std::uint64_t sample_end, std::string text)
        : text(std::move(text))
        , sample_start(sample_start)
        , sample_end(sample_end)
    {
    }

    bool operator==(WordPin const&) const = default;
};

// What a second producer said about a committed word.
namespace slot_witness {

struct Unwitnessed {
    bool operator==(Unwitnessed const&) const = default;
};
struct Confirmed {
    bool operator==(Confirmed const&) const = default;
};
struct Contested {
    std::string witness_label;
    OccurrenceIdentity range;
    bool operator==(Contested const&) const = default;
};
struct Absent {
    OccurrenceIdentity range;
    bool operator==(Absent const&) const = default;
};

} // namespace slot_witness

struct SlotWitness {
    using Unwitnessed = slot_witness::Unwitnessed;
    using Confirmed = slot_witness::Confirmed;
    using Contested = slot_witness::Contested;
    using Absent = slot_witness::Absent;

    std::variant<Unwitnessed, Confirmed, Contested, Absent> value;

    bool operator==(SlotWitness const&) const = default;
};

// One committed word position of an occurrence.
struct WordSlot {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string text;
    ObservationProducer producer { ObservationProducer::Apple };
    ObservationIdentity observation;
    SlotWitness witness;
    std::optional<WordConfidence> confidence;
    bool surface_rewritten { false };

    // A slot of `observation`'s producer on [start, end).
    static WordSlot of(ObservationIdentity const& observation, std::uint64_t start, std::uint64_t end, std::string text)
    {
        WordSlot slot;
        slot.sample_start = start;
        slot.sample_end = end;
        slot.text = std::move(text);
        slot.producer = observation.producer;
        slot.observation = observation;
        return slot;
    }
    // The same slot carrying `pin`'s word: its text, confidence and rewrite mark.
    static WordSlot of_pin(ObservationIdentity const& observation, WordPin const& pin, std::uint64_t start, std::uint64_t end)
    {
        auto slot = of(observation, start, end, pin.text);
        slot.confidence = pin.confidence;
        slot.surface_rewritten = pin.surface_rewritten;
        return slot;
    }

    // The range and identity first: they tell most slots apart without reading the texts.
    bool operator==(WordSlot const& other) const
    {
        return sample_start == other.sample_start && sample_end == other.sample_end && producer == other.producer
            && surface_rewritten == other.surface_rewritten && observation == other.observation && text == other.text
            && confidence == other.confidence && witness == other.witness;
    }
};

// Names one committed word slot.
struct SlotTarget {
    ObservationIdentity observation;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    static SlotTarget from(WordSlot const& slot) { return { slot.observation, slot.sample_start, slot.sample_end }; }
    // The targets of `slots`, in order.
    static std::vector<SlotTarget> from_slots(std::vector<WordSlot> const& slots)
    {
        std::vector<SlotTarget> targets;
        targets.reserve(slots.size());
        for (auto const& slot : slots)
            targets.push_back(from(slot));
        return targets;
    }
    bool operator==(SlotTarget const& other) const
    {
        return sample_start == other.sample_start && sample_end == other.sample_end && observation == other.observation;
    }
    // Whether this names the slot (`from(slot) == *this`, without building a target).
    bool names(WordSlot const& slot) const
    {
        return sample_start == slot.sample_start && sample_end == slot.sample_end && observation == slot.observation;
    }
};

// A rule of the user's lexicon applied to committed words: one word respelled,
// or several adjacent words merged into one term.
struct DictionarySlotRule {
    std::string id;                 // never blank
    std::vector<std::string> input; // the committed surfaces it applies to, in order
    std::string canonical;          // the replacement spelling

    bool operator==(DictionarySlotRule const&) const = default;
};

// What a slot operation did to the committed slots; the token is what the trail shows.
enum class SlotOperationKind : unsigned char { Correct, Insert, Merge, Split, Delete };
// "correct", "insert", "merge", "split", "delete".
std::string_view as_str(SlotOperationKind kind);

// One committed or recorded slot operation.
struct SlotOperationReceipt {
    ObservationIdentity observation;
    std::vector<WordSlot> sources; // in committed order; empty for an insertion
    std::vector<WordSlot> outputs; // empty for a deletion
    std::vector<OccurrenceIdentity> source_ranges;
    std::string rule_id;
    SlotOperationKind kind { SlotOperationKind::Correct };

    bool operator==(SlotOperationReceipt const&) const = default;
};

// Why a slot operation was refused; a refused operation changes nothing.
enum class SlotOperationRefusal : unsigned char {
    TargetMissing,
    ManualSlotProtected,
    OccurrenceSealed,
    NothingToOperate,
    TargetsRejected,
    NotPermitted,
};

// A human's slot edit of a sealed occurrence, superseding its seal.
struct ManualEditReceipt {
    std::string receipt_id; // "manual-slot-{request}-{generation}"
    OccurrenceIdentity occurrence;
    std::string supersedes_seal;
    std::string label_before;
    std::string label_after;
    ObservationIdentity observation;

    bool operator==(ManualEditReceipt const&) const = default;
};

// A label heard for an occurrence but not committed.
struct SlotAlternative {
    ObservationIdentity observation;
    std::string candidate;
    std::vector<WordSlot> sources;
    std::string reason; // a fixed snake_case token

    bool operator==(SlotAlternative const&) const = default;
};

// The slots' texts in order joined with one space; no trimming ("a", "" -> "a ").
std::string compose_label(std::vector<WordSlot> const& slots);

// The committed text of one occurrence. `label` is always the slot texts,
// in slot order, joined with one space.
struct CommittedObservation {
    std::vector<WordSlot> slots; // by (sample_start, sample_end), stable
    std::string label;
    std::uint64_t generation { 0 };
    ObservationProducer producer { ObservationProducer::Apple };

    // One slot carrying the whole label over the whole occurrence.
    static CommittedObservation from_label(ObservationIdentity const& observation, std::string label);
    // The slots as `observation` commits them (sorted, the label composed).
    static CommittedObservation from_slots(ObservationIdentity const& observation, std::vector<WordSlot> slots);
    // Re-sorts the slots (stably) and rebuilds the label.
    void recompose();

    bool operator==(CommittedObservation const&) const = default;
};

// One producer's answers for an occurrence.
struct ProducerHistory {
    std::uint64_t latest_generation { 0 };
    std::uint64_t latest_request { 0 };
    std::uint64_t highest_generation { 0 };

    bool operator==(ProducerHistory const&) const = default;
};

// Who answered for an occurrence and which layer decisions concern it.
struct OwnerHistory {
    std::vector<std::size_t> decision_ordinals;
    std::uint64_t answers { 0 };
    std::map<ObservationProducer, ProducerHistory> producers;

    bool operator==(OwnerHistory const&) const = default;
};

} // namespace palavo::ledger
