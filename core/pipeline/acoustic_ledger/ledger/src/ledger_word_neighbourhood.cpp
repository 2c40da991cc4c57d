/*
 * Keeps an index beside a caller-owned list of word slots, so that slots whose reach meets a given
 * word can be found without testing the whole list. Reaches, tokens and starts are parallel
 * vectors that share the list's positions, so the caller has to mirror each change to the list
 * through set, insert, erase or sort_by_range. A lookup first refreshes reaches that ledger
 * changes may have altered, then narrows the scan by binary search while the starts are in order.
 */
#include "word_neighbourhood.h"

#include <palavo/acoustic_ledger/normalize_word.h>

#include <algorithm>
#include <limits>
#include <numeric>

namespace palavo::ledger {

WordNeighbourhood::WordNeighbourhood(AcousticLedger const& ledger, std::vector<WordSlot> const& slots, bool with_tokens)
    : m_ledger(ledger)
    , m_with_tokens(with_tokens)
{
    // These two sizes mark the ledger state the reaches were taken from; refresh compares against
    // them to see what has changed since.
    m_operations = ledger.state().slot_operations.size();
    m_anchor_words = ledger.state().anchor_words.size();
    m_reaches.reserve(slots.size());
    m_starts.reserve(slots.size());
    for (auto const& slot : slots) {
        auto f = facts(slot);
        stretch(slot.sample_start, f.reach);
        m_reaches.push_back(f.reach);
        m_tokens.push_back(std::move(f.token));
        m_in_order = m_in_order && (m_starts.empty() || m_starts.back() <= slot.sample_start);
        m_starts.push_back(slot.sample_start);
    }
}

// Records how far any reach extends before and after its slot's start. A slot starting at 1000
// with reach 900-1300 raises m_before to at least 100 and m_after to at least 300. The values only
// grow, so they stay valid bounds after a slot is replaced or erased.
void WordNeighbourhood::stretch(std::uint64_t start, WordReach const& reach)
{
    if (reach.anywhere) {
        // One unbounded reach makes the start window useless, so from here on near scans all
        // slots.
        m_anywhere = true;
        return;
    }
    // A reach always holds its slot's own range, so low <= start <= high.
    m_before = std::max(m_before, start - std::min(start, reach.low));
    m_after = std::max(m_after, reach.high - std::min(start, reach.high));
}

bool WordNeighbourhood::in_order_at(std::size_t at) const
{
    return (at == 0 || m_starts[at - 1] <= m_starts[at]) && (at + 1 >= m_starts.size() || m_starts[at] <= m_starts[at + 1]);
}

WordNeighbourhood::Facts WordNeighbourhood::facts(WordSlot const& slot) const
{
    // Tokens stay empty strings when not requested, which keeps the vectors parallel without
    // paying for normalization.
    return { m_ledger.word_reach(slot), m_with_tokens ? acoustic_ledger::normalize_word(slot.text) : std::string() };
}

void WordNeighbourhood::set(std::size_t at, WordSlot const& slot)
{
    auto f = facts(slot);
    stretch(slot.sample_start, f.reach);
    m_reaches[at] = f.reach;
    m_tokens[at] = std::move(f.token);
    m_starts[at] = slot.sample_start;
    // Checking the two neighbours is enough if the order held before. Once lost, the flag stays
    // false until sort_by_range, since a local check cannot vouch for the rest.
    m_in_order = m_in_order && in_order_at(at);
}

void WordNeighbourhood::insert(std::size_t at, WordSlot const& slot)
{
    auto f = facts(slot);
    stretch(slot.sample_start, f.reach);
    m_reaches.insert(m_reaches.begin() + std::ptrdiff_t(at), f.reach);
    m_tokens.insert(m_tokens.begin() + std::ptrdiff_t(at), std::move(f.token));
    m_starts.insert(m_starts.begin() + std::ptrdiff_t(at), slot.sample_start);
    m_in_order = m_in_order && in_order_at(at);
}

// Removing an entry cannot break an existing order, so the flag is left alone. The bounds may now
// be wider than needed, which costs extra tests but loses no match.
void WordNeighbourhood::erase(std::size_t at)
{
    m_reaches.erase(m_reaches.begin() + std::ptrdiff_t(at));
    m_tokens.erase(m_tokens.begin() + std::ptrdiff_t(at));
    m_starts.erase(m_starts.begin() + std::ptrdiff_t(at));
}

void WordNeighbourhood::sort_by_range(std::vector<WordSlot>& slots)
{
    auto const by_range = [](WordSlot const& a, WordSlot const& b) {
        return std::pair(a.sample_start, a.sample_end) < std::pair(b.sample_start, b.sample_end);
    };
    if (std::is_sorted(slots.begin(), slots.end(), by_range)) {
        m_in_order = true;
        return;
    }
    // Sorting indices instead of slots lets one permutation be applied to slots, reaches and
    // tokens alike. The sort is stable, so slots with equal ranges keep their relative order.
    std::vector<std::size_t> order(slots.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return by_range(slots[a], slots[b]); });
    std::vector<WordSlot> sorted;
    std::vector<WordReach> reaches;
    std::vector<std::string> tokens;
    sorted.reserve(slots.size());
    reaches.reserve(slots.size());
    tokens.reserve(slots.size());
    for (auto k : order) {
        sorted.push_back(std::move(slots[k]));
        reaches.push_back(m_reaches[k]);
        tokens.push_back(std::move(m_tokens[k]));
    }
    slots = std::move(sorted);
    m_reaches = std::move(reaches);
    m_tokens = std::move(tokens);
    for (std::size_t i = 0; i < slots.size(); ++i)
        m_starts[i] = slots[i].sample_start;
    m_in_order = true;
}

void WordNeighbourhood::refresh(std::vector<WordSlot> const& slots)
{
    auto const& operations = m_ledger.state().slot_operations;
    auto const anchor_words = m_ledger.state().anchor_words.size();
    // A shorter operation list means the remembered position no longer marks a known prefix, so
    // that case also takes everything again.
    if (anchor_words != m_anchor_words || operations.size() < m_operations) {
        // New anchor words can give any word an identity: take every reach again.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            m_reaches[i] = m_ledger.word_reach(slots[i]);
            stretch(m_starts[i], m_reaches[i]);
        }
    } else {
        // An operation changes only its outputs' sources (and a rewritten word's own source).
        for (auto k = m_operations; k < operations.size(); ++k) {
            for (auto const& output : operations[k].outputs) {
                for (std::size_t i = 0; i < slots.size(); ++i) {
                    // The cheap range comparison comes first, so the full slot comparison runs
                    // only for likely matches.
                    if (slots[i].sample_start == output.sample_start && slots[i].sample_end == output.sample_end && slots[i] == output) {
                        m_reaches[i] = m_ledger.word_reach(slots[i]);
                        stretch(m_starts[i], m_reaches[i]);
                    }
                }
            }
        }
    }
    m_operations = operations.size();
    m_anchor_words = anchor_words;
}

// Returns ascending positions into slots, which must have the same length and order as the index.
// A slot equal to the query is not filtered out.
std::vector<std::size_t> WordNeighbourhood::near(std::vector<WordSlot> const& slots, WordSlot const& slot)
{
    refresh(slots);
    auto const reach = m_ledger.word_reach(slot);
    std::vector<std::size_t> near;
    near.reserve(8); // a word meets a few neighbours: one allocation, not three
    std::size_t from = 0;
    std::size_t to = m_reaches.size();
    if (m_in_order && !m_anywhere && !reach.anywhere) {
        // A slot starting before reach.low - m_after ends its reach before reach.low; one starting after
        // reach.high + m_before starts its reach after reach.high.
        auto const lowest = reach.low - std::min(reach.low, m_after);
        auto const highest = reach.high + std::min(m_before, std::numeric_limits<std::uint64_t>::max() - reach.high);
        from = std::size_t(std::lower_bound(m_starts.begin(), m_starts.end(), lowest) - m_starts.begin());
        to = std::size_t(std::upper_bound(m_starts.begin(), m_starts.end(), highest) - m_starts.begin());
    }
    // The window only skips slots that cannot match; meets makes the actual decision.
    for (std::size_t i = from; i < to; ++i) {
        if (m_reaches[i].meets(reach))
            near.push_back(i);
    }
    return near;
}

} // namespace palavo::ledger
