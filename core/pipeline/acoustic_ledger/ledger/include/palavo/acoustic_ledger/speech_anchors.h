// What the anchor normalisation of a new label and the declared-sequence
// correspondence answer: the label's words tied to speech anchors (and paired
// with committed words where they are the same spoken word), or why not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/anchor_words.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

inline constexpr std::string_view speech_anchor_normalization_policy = "speech_anchor_normalization/v2";
inline constexpr std::string_view declared_sequence_correspondence_rule = "declared_sequence_correspondence/v2";
// Why a label that could not be tied to anchors is kept aside.
inline constexpr std::string_view no_measured_speech_under_declaration = "no_measured_speech_under_declaration";
// Why a word paired with a committed word of a neighbouring occurrence is refused.
inline constexpr std::string_view cross_owner_sequence_correspondence = "cross_owner_sequence_correspondence";

// The largest pairing table, (candidates + 1) x (words + 1) cells; refused, not allocated, above it.
inline constexpr std::uint64_t anchor_alignment_max_cells = 1'048'576;

// Why a label's words could not be tied to anchors. Every failure leaves the ledger unchanged.
enum class AnchorNormalizationFailure : unsigned char {
    NoLexicalWords,         // the label's pins hold no word
    NoMeasuredAnchors,      // no measured anchor under the label's range
    SampleRateUnknown,      // the pairing needs the capture's sample rate
    TableTooLarge,          // more than `anchor_alignment_max_cells`
    AppleWordsUnpaired,     // an Apple label of several words left a word unpaired
    AmbiguousAnchoredWord,  // two committed words could give a single Apple word its identity
    UnanchoredWord,         // a word other than a function word lies on no anchor
};

// A word paired with a committed word of another occurrence: the admission refuses it.
struct CrossOwnerWord {
    WordSlot slot;      // the word over its pin's whole range
    WordPin pin;
    WordSlot committed; // the neighbouring committed word it was paired with
};

struct AnchorNormalization {
    // Each normalised slot with the word pin it came from, in word order.
    std::vector<std::pair<WordSlot, WordPin>> slots;
    std::vector<CrossOwnerWord> cross_owner;
};

// A label's pins mapped onto committed geometry.
struct DeclaredSequenceAlignment {
    // One per pin not mapped to another occurrence, in pin order.
    std::vector<WordSlot> candidates;
    // (candidate, committed slot of another occurrence), kept apart.
    std::vector<std::pair<WordSlot, WordSlot>> cross_owner;
};

// The 76 function words (normalised): a function word that lies on no anchor
// borrows the anchors of its nearest anchored word.
bool is_anchor_function_word(std::string_view normalized);

} // namespace palavo::ledger
