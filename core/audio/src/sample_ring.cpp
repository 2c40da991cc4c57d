/*
 * Stores a run of 16-bit samples in fixed-size heap segments, so that neither appending nor
 * evicting moves samples already stored. Live segments sit in a circular table of pointers, and
 * released ones go to a pool for reuse. Valid data starts at m_head_offset in the first segment
 * and ends at m_tail_fill in the last. Calling reserve() or donate() beforehand lets later appends
 * run without allocating.
 */
#include <palavo/audio/sample_ring.h>

#include <algorithm>
#include <cstring>

namespace palavo::audio {

SampleRing::~SampleRing()
{
    // Frees just the live slots: the others may still hold pointers that have since moved to the
    // pool, and would be freed twice.
    for (std::size_t i = 0; i < m_table_count; ++i)
        delete[] m_table[(m_table_head + i) % m_table.size()];
    for (auto* segment : m_pool)
        delete[] segment;
}

void SampleRing::ensure_table(std::size_t segments)
{
    if (segments > m_table.size()) {
        // The slot arithmetic depends on the table size, so growing also unrolls the circle. With
        // 4 slots, head 3 and count 2, slots 3 and 0 move to 0 and 1.
        std::vector<std::int16_t*> table(std::max(segments, m_table.size() * 2));
        for (std::size_t i = 0; i < m_table_count; ++i)
            table[i] = m_table[(m_table_head + i) % m_table.size()];
        m_table = std::move(table);
        m_table_head = 0;
    }
    // Every segment can return to the pool without the pool growing.
    if (m_pool.capacity() < m_table.size() + m_pool.size())
        m_pool.reserve(m_table.size() + m_pool.size());
}

std::int16_t* SampleRing::take_segment()
{
    bool allocated = false;
    std::int16_t* segment = nullptr;
    if (!m_pool.empty()) {
        segment = m_pool.back();
        m_pool.pop_back();
    } else {
        segment = new std::int16_t[segment_samples];
        allocated = true;
    }
    // The second test keeps room in the pool for each live segment, so that
    // release_front_segment() can push without allocating.
    if (m_table_count + 1 > m_table.size() || m_pool.capacity() < m_table_count + 1 + m_pool.size()) {
        ensure_table(m_table_count + 1);
        allocated = true;
    }
    m_table[(m_table_head + m_table_count) % m_table.size()] = segment;
    ++m_table_count;
    m_tail_fill = 0;
    if (allocated)
        ++m_allocating_appends;
    return segment;
}

void SampleRing::release_front_segment()
{
    m_pool.push_back(m_table[m_table_head]);
    m_table_head = (m_table_head + 1) % m_table.size();
    --m_table_count;
    m_head_offset = 0;
    if (m_table_count == 0)
        m_tail_fill = 0;
}

std::uint64_t SampleRing::append(std::span<std::int16_t const> samples, std::optional<std::uint64_t> cap)
{
    while (!samples.empty()) {
        std::int16_t* tail = nullptr;
        if (m_table_count == 0 || m_tail_fill == segment_samples)
            tail = take_segment();
        else
            tail = m_table[(m_table_head + m_table_count - 1) % m_table.size()];
        std::size_t const n = std::min(samples.size(), segment_samples - m_tail_fill);
        std::memcpy(tail + m_tail_fill, samples.data(), n * sizeof(std::int16_t));
        m_tail_fill += n;
        m_size += n;
        samples = samples.subspan(n);
    }
    if (!cap || m_size <= *cap)
        return 0;
    // Evicts after copying, so a chunk longer than the cap keeps its newest samples. With a cap of
    // 10, 8 stored and 5 appended, the size reaches 13 and the oldest 3 go.
    std::uint64_t const evict = m_size - *cap;
    std::uint64_t left = evict;
    while (left > 0) {
        std::size_t const end = m_table_count == 1 ? m_tail_fill : segment_samples;
        std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, end - m_head_offset));
        m_head_offset += n;
        m_size -= n;
        left -= n;
        if (m_head_offset == end && (m_table_count > 1 || m_size == 0))
            release_front_segment();
    }
    return evict;
}

std::vector<std::int16_t> SampleRing::copy() const
{
    std::vector<std::int16_t> out;
    out.reserve(m_size);
    for (std::size_t i = 0; i < m_table_count; ++i) {
        std::int16_t const* segment = m_table[(m_table_head + i) % m_table.size()];
        // The first and last segments may be partly used; a lone segment has both limits.
        std::size_t const begin = i == 0 ? m_head_offset : 0;
        std::size_t const end = i + 1 == m_table_count ? m_tail_fill : segment_samples;
        out.insert(out.end(), segment + begin, segment + end);
    }
    return out;
}

std::vector<std::int16_t> SampleRing::take()
{
    // clear() returns the segments to the pool, so later appends can reuse them.
    auto out = copy();
    clear();
    return out;
}

void SampleRing::clear()
{
    while (m_table_count > 0)
        release_front_segment();
    m_size = 0;
    m_head_offset = 0;
    m_tail_fill = 0;
}

// Counts the segments still to be allocated once the tail's free room and the pool are used up.
std::size_t SampleRing::segments_short_of(std::uint64_t samples) const
{
    std::uint64_t const tail_room = m_table_count == 0 ? 0 : segment_samples - m_tail_fill;
    if (samples <= tail_room)
        return 0;
    std::uint64_t const needed = (samples - tail_room + segment_samples - 1) / segment_samples;
    return needed > m_pool.size() ? static_cast<std::size_t>(needed - m_pool.size()) : 0;
}

void SampleRing::donate(std::vector<Segment> segments)
{
    // Makes room first, so that no push below can throw after release() has given up ownership.
    // The second call restores the spare room for the larger pool.
    ensure_table(m_table_count + m_pool.size() + segments.size() + 1);
    for (auto& segment : segments)
        m_pool.push_back(segment.release());
    ensure_table(m_table_count + m_pool.size() + 1);
}

void SampleRing::reserve(std::uint64_t samples)
{
    std::vector<Segment> segments(segments_short_of(samples));
    for (auto& segment : segments)
        segment = std::make_unique<std::int16_t[]>(segment_samples); // zeroed: touched now, not on the audio thread
    donate(std::move(segments));
}

} // namespace palavo::audio
