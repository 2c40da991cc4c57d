// Ranges listed in order of their starts, with the furthest end reached up to each position: the ranges
// that can meet a query form one run of positions, found by two binary searches instead of a scan. A list
// out of order answers every position.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace palavo::ledger {

// Whether the half-open sample ranges [a_start, a_end) and [b_start, b_end) share a sample.
constexpr bool ranges_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end)
{
    return a_start < b_end && b_start < a_end;
}

class OrderedRanges {
public:
    template<typename List, typename Start, typename End>
    OrderedRanges(List const& list, Start start_of, End end_of)
        : m_size(list.size())
    {
        m_ordered = std::is_sorted(list.begin(), list.end(), [&](auto const& a, auto const& b) { return start_of(a) < start_of(b); });
        if (!m_ordered)
            return;
        m_starts.reserve(list.size());
        m_reach.reserve(list.size());
        for (auto const& item : list) {
            m_starts.push_back(start_of(item));
            m_reach.push_back(std::max(m_reach.empty() ? 0 : m_reach.back(), end_of(item)));
        }
    }

    // The positions from the first whose furthest end so far is at least `reached` to the last starting at
    // or before `latest_start`; no position outside them has both.
    std::pair<std::size_t, std::size_t> run(std::uint64_t reached, std::uint64_t latest_start) const
    {
        if (!m_ordered)
            return { 0, m_size };
        auto const from = std::size_t(std::lower_bound(m_reach.begin(), m_reach.end(), reached) - m_reach.begin());
        auto const to = std::size_t(std::upper_bound(m_starts.begin(), m_starts.end(), latest_start) - m_starts.begin());
        return { from, std::max(from, to) };
    }

    // The positions whose ranges can overlap [start, end): from the first whose furthest end so far passes
    // `start` to the last starting before `end`.
    std::pair<std::size_t, std::size_t> overlapping(std::uint64_t start, std::uint64_t end) const
    {
        if (!m_ordered)
            return { 0, m_size };
        auto const from = std::size_t(std::upper_bound(m_reach.begin(), m_reach.end(), start) - m_reach.begin());
        auto const to = std::size_t(std::lower_bound(m_starts.begin(), m_starts.end(), end) - m_starts.begin());
        return { from, std::max(from, to) };
    }

private:
    std::size_t m_size;
    bool m_ordered { false };
    std::vector<std::uint64_t> m_starts;
    std::vector<std::uint64_t> m_reach;
};

} // namespace palavo::ledger
