// Words tied to speech anchors: the voiced stretches of a capture that its
// energy meter measured above the anchor floor. Two recognisers pin the same
// spoken word a few tens of milliseconds apart; tied to the same anchor and
// declared on the same stretch of it, they are one word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

// One white-space separated word of a producer's word pin.
struct LexicalAnchorPin {
    WordPin const* pin { nullptr }; // the pin the word comes from; outlives this value
    std::string word;
    std::size_t index { 0 }; // among the pin's words, from 0
    std::size_t count { 0 }; // the pin's number of words

    // The word's share of the pin's range: the whole range for an empty range or
    // a single word, else the index-th of `count` equal parts (floored ends).
    std::pair<std::uint64_t, std::uint64_t> declared() const;
};

// Every word of every pin, pins in order and words in order within a pin.
std::vector<LexicalAnchorPin> lexical_anchor_pins(std::vector<WordPin> const& pins);

// The anchors a word lies on and, for each, the word's declared range on that
// anchor's capture (the two lists run in step).
struct WordAnchorIdentity {
    std::vector<OccurrenceIdentity> anchors;
    std::vector<OccurrenceIdentity> declared;

    static WordAnchorIdentity from_anchors(std::vector<OccurrenceIdentity> anchors, std::uint64_t declared_start,
        std::uint64_t declared_end);
    // Some anchor of each overlaps the other's on one capture, and the words'
    // declared ranges on them describe the same word.
    bool shares_word(WordAnchorIdentity const& other) const;

    bool operator==(WordAnchorIdentity const&) const = default;
};

// A word that was normalised onto anchors; the ledger keeps every one.
struct AnchorWordRecord {
    WordPin pin;        // the producer's pin the word came from
    WordSlot slot;      // the normalised slot
    WordAnchorIdentity identity;
    OccurrenceIdentity prior_range; // the capture with the whole pin's start and end
    std::optional<WordSlot> paired_slot; // the committed slot the word was paired with
    std::size_t word_index { 0 };

    bool operator==(AnchorWordRecord const&) const = default;
};

} // namespace palavo::ledger
