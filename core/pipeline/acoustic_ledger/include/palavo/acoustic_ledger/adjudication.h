// Records that word adjudication leaves behind: the words and hypotheses it
// compares, its trials and the final state of each component at sealing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

using SampleWindow = std::pair<std::uint64_t, std::uint64_t>; // [start, end)

// One word of a producer's observation as adjudication sees it.
struct SourceWord {
    std::optional<std::size_t> lexical_position;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::optional<std::string> original_text;
    std::string surface;
    std::optional<WordConfidence> confidence;
    bool surface_rewritten { false };
    std::optional<SampleWindow> decode;

    bool operator==(SourceWord const&) const = default;
};

// One producer's hypothesis for a set of word targets.
struct WordHypothesis {
    std::optional<TailRequestIdentity> producer_request;
    ObservationIdentity observation;
    std::vector<SourceWord> pins;
    std::vector<SlotTarget> targets;
    std::optional<SampleWindow> decode;
    std::optional<std::string> original_text;
    std::string surface;
    std::optional<std::string> backend;
    std::string finality { "unknown" };
    std::string timing { "capture_word_pins" };
    bool complete { false };
    bool acoustic_boundaries_complete { false };
    std::uint32_t q { 0 }; // context quality in millionths

    bool operator==(WordHypothesis const&) const = default;
};

struct WordTrial {
    std::uint64_t id { 0 };
    OccurrenceIdentity owner;
    std::vector<SlotTarget> targets;
    std::vector<OccurrenceIdentity> source_ranges;
    std::uint32_t q { 0 };
    bool fresh_decode { false };

    bool operator==(WordTrial const&) const = default;
};

struct WordTrialReceipt {
    WordTrial trial;
    std::string reason;

    bool operator==(WordTrialReceipt const&) const = default;
};

// The final state of one adjudication component when its occurrence is sealed.
struct WordFinality {
    std::vector<SlotTarget> targets;
    WordHypothesis selected;
    bool unresolved { false };
    std::optional<WordTrialReceipt> trial;

    bool operator==(WordFinality const&) const = default;
};

} // namespace palavo::ledger
