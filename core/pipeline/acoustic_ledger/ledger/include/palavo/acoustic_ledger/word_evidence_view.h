// What the projections of the ledger (recovery diagnostics, truth card,
// decision trail) read of the word admission's own state: committed word pin
// ranges, word choice receipts and staged word evidence. One narrow read-only
// interface given to the ledger when it is built, so the projections work
// before and after the admission keeps that state.
//
// Every call runs under the caller's ledger lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>

namespace palavo::ledger {

class AcousticLedger;

// One word choice receipt as the projections read it.
struct WordChoiceFacts {
    ObservationIdentity observation;
    // The sample ranges of the candidate hypothesis's source words.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> candidate_source_ranges;
    std::string reason;
    bool accepted { false };
    // The receipt's own compact JSON form, written unchanged into trail lines.
    std::string json;

    bool operator==(WordChoiceFacts const&) const = default;
};

class WordEvidenceView {
public:
    virtual ~WordEvidenceView() = default;

    // In slot order, the ranges of the occurrence's committed word slots whose
    // observation owns word-level output; empty without committed slots.
    virtual std::vector<std::pair<std::uint64_t, std::uint64_t>> committed_word_pin_ranges(AcousticLedger const& ledger,
        OccurrenceIdentity const& occurrence) const;
    // Every word choice receipt of the ledger, in recording order.
    virtual std::vector<WordChoiceFacts> word_choices(AcousticLedger const&) const { return {}; }
    // The staged word evidence of the observation's tail request, as compact JSON.
    virtual std::optional<std::string> word_evidence_input(AcousticLedger const&, ObservationIdentity const&) const
    {
        return std::nullopt;
    }
};

} // namespace palavo::ledger
