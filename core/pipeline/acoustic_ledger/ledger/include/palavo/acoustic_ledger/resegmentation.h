// Resegmentation of committed words: how a word-level producer's new words are
// grouped with the committed words they replace, and which policy certifies
// an accepted regrouping.
#pragma once

#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

// Written into the `rule_id` of the slot operation that records a regrouping.
namespace resegmentation_policy {
inline constexpr std::string_view speech_coverage = "acoustic_resegmentation/speech-coverage/v1";
inline constexpr std::string_view decode_window = "acoustic_resegmentation/decode-window/v1";
inline constexpr std::string_view partial_speech = "acoustic_resegmentation/partial-speech/v1";
inline constexpr std::string_view content_preserved = "acoustic_resegmentation/content-preserved/v1";
inline constexpr std::string_view pin_coverage = "acoustic_resegmentation/pin-coverage/v1";
} // namespace resegmentation_policy

// Committed slots and the new slots that regroup them.
struct SlotPartition {
    std::vector<WordSlot> committed; // in committed order
    std::vector<WordSlot> fresh;     // by (start, end)

    bool operator==(SlotPartition const&) const = default;
};

// What was proven of a partition before it is accepted.
struct RegroupingProof {
    bool speech_coverage { false }; // every group slot passed speech-pin coverage
    bool retokenizing_decode { false };
    bool partial_speech { false }; // every new word holds measured speech under its own pin
};

} // namespace palavo::ledger
