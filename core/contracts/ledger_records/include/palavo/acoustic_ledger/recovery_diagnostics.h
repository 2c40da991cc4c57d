// Why text recovery is still pending for an occurrence, and which measured
// speech of a capture still has no committed words. Read-only projections of
// the ledger, built on demand for the decision trail and the truth card;
// nothing here is stored in the ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>

namespace palavo::ledger {

using DecodeWindow = std::pair<std::uint64_t, std::uint64_t>; // [start, end), written as [start, end]

// One word slot looked at as a recovery candidate.
struct RecoveryPinDiagnostic {
    ObservationIdentity observation;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    bool complete_word { false };
    bool accepted_observation { false };
    std::optional<DecodeWindow> decode;
    std::vector<std::string> refusal_reasons; // ascending by bytes, no duplicates

    bool operator==(RecoveryPinDiagnostic const&) const = default;
};

// One retained slot alternative that still holds recovery open.
struct RecoveryAlternativeDiagnostic {
    ObservationIdentity observation;
    std::string reason;
    std::optional<DecodeWindow> decode;
    std::optional<std::uint64_t> decision_ordinal;
    std::vector<RecoveryPinDiagnostic> sources; // never empty

    bool operator==(RecoveryAlternativeDiagnostic const&) const = default;
};

struct RecoveryDiagnostic {
    OccurrenceIdentity owner;
    bool committed { false };
    bool pending { false };
    std::vector<RecoveryPinDiagnostic> rejected_pins;
    std::vector<RecoveryAlternativeDiagnostic> retained_sources;

    bool operator==(RecoveryDiagnostic const&) const = default;
};

struct CoverageDiagnostics {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::vector<OccurrenceIdentity> missing_committed_speech;
    std::vector<RecoveryDiagnostic> text_recovery;

    bool operator==(CoverageDiagnostics const&) const = default;
};

} // namespace palavo::ledger
