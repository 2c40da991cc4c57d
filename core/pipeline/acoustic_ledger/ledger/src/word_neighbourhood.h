// The reach of every slot of a list of words, kept current against the
// ledger's operations and anchor words, so that a relation between one slot
// and the list is tested only on the words it can hold for. The list is the
// caller's: each change to it is mirrored here.
#pragma once

#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <string>
#include <vector>

namespace palavo::ledger {

class WordNeighbourhood {
public:
    // `with_tokens`: also keeps each word's normalised token.
    WordNeighbourhood(AcousticLedger const& ledger, std::vector<WordSlot> const& slots, bool with_tokens = false);

    void set(std::size_t at, WordSlot const& slot);
    void insert(std::size_t at, WordSlot const& slot);
    void erase(std::size_t at);
    // Sorts the slots by range, stably, carrying the reaches along.
    void sort_by_range(std::vector<WordSlot>& slots);

    // Indices, ascending, of the slots whose reach meets the slot's. While the slots lie in order of
    // their starts, only those whose starts lie within the widest reach around the slot's are tested.
    std::vector<std::size_t> near(std::vector<WordSlot> const& slots, WordSlot const& slot);
    std::string const& token(std::size_t at) const { return m_tokens[at]; }

private:
    struct Facts {
        WordReach reach;
        std::string token;
    };
    Facts facts(WordSlot const& slot) const;
    // Catches up with operations and anchor words recorded since the reaches were taken.
    void refresh(std::vector<WordSlot> const& slots);
    // Widens the bounds on how far reaches stretch from their slots' starts.
    void stretch(std::uint64_t start, WordReach const& reach);
    bool in_order_at(std::size_t at) const;

    AcousticLedger const& m_ledger;
    bool m_with_tokens;
    std::vector<WordReach> m_reaches;
    std::vector<std::string> m_tokens;
    std::vector<std::uint64_t> m_starts; // each slot's start
    // No reach starts further before its slot's start than `m_before`, nor ends further after it than
    // `m_after` (bounds only ever widened); `m_anywhere` reaches lie partly on another capture.
    std::uint64_t m_before { 0 };
    std::uint64_t m_after { 0 };
    bool m_anywhere { false };
    bool m_in_order { true }; // the starts ascend
    std::size_t m_operations { 0 };
    std::size_t m_anchor_words { 0 };
};

} // namespace palavo::ledger
