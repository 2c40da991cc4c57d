// The ledger's counters that a live session's conservation receipt is built
// from: the ledger fills them, the pipeline's receipt copies them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace palavo::ledger {

// The counts the ledger keeps as it handles labels.
struct LedgerCounters {
    // One per label handled: admitted batch, committed slot operation, refusal, kept visible.
    std::uint64_t revision { 0 };
    std::uint64_t decisions_recorded { 0 };
    std::uint64_t mutating_decisions { 0 };
    std::uint64_t kept_visible_unanchored { 0 };
    std::map<std::string, std::uint64_t> refusals_by_reason;

    bool operator==(LedgerCounters const&) const = default;
};

// The counters with what the ledger counts when asked.
struct LedgerConservation : LedgerCounters {
    std::uint64_t committed_occurrences { 0 };
    std::uint64_t terminal_sealed_at_sample { 0 };

    bool operator==(LedgerConservation const&) const = default;
};

} // namespace palavo::ledger
