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

    // Indices, ascending, of the slots whose reach meets the slot's.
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

    AcousticLedger const& m_ledger;
    bool m_with_tokens;
    std::vector<WordReach> m_reaches;
    std::vector<std::string> m_tokens;
    std::size_t m_operations { 0 };
    std::size_t m_anchor_words { 0 };
};

} // namespace palavo::ledger
