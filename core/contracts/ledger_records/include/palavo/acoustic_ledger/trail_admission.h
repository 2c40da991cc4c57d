// The input of a layer decision as the decision trail records it: staged by
// the admission before the decision, taken by the decision.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

// What kind of answer a label got that does not change the committed text.
namespace non_mutating_input {

struct Refuse {
    RefuseReason reason;
    bool operator==(Refuse const&) const = default;
};
struct KeepVisible {
    NoAuthorityReason reason { NoAuthorityReason::NoRange };
    bool operator==(KeepVisible const&) const = default;
};
struct SupersededStub {
    OccurrenceIdentity pin;
    bool operator==(SupersededStub const&) const = default;
};

} // namespace non_mutating_input

struct TrailNonMutatingInput {
    using Refuse = non_mutating_input::Refuse;
    using KeepVisible = non_mutating_input::KeepVisible;
    using SupersededStub = non_mutating_input::SupersededStub;

    std::variant<Refuse, KeepVisible, SupersededStub> value;

    bool operator==(TrailNonMutatingInput const&) const = default;
};

struct TrailAdmission {
    std::vector<WordSlot> source_slots; // the occurrence's committed slots when staged
    std::optional<std::vector<WordSlot>> offered_slots;
    bool slot_revision { false };
    std::optional<std::uint32_t> capture_rate_hz;
    std::optional<TrailNonMutatingInput> non_mutating;

    bool operator==(TrailAdmission const&) const = default;
};

} // namespace palavo::ledger
