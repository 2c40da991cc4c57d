// The recorder's RAM ring: 16-bit mono samples in fixed-size segments. An
// append with a cap drops the excess from the head. Segments come from a pool
// that `reserve` fills beforehand, so appending (on the audio thread) does not
// allocate as long as the pool keeps ahead; when it does not, the append
// allocates rather than lose audio and counts it.
//
// Not synchronised: the owner guards it (the recorder holds it under a mutex
// that the audio thread takes for each append).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace palavo::audio {

class SampleRing {
public:
    static constexpr std::size_t segment_samples = std::size_t { 1 } << 16;
    using Segment = std::unique_ptr<std::int16_t[]>;

    SampleRing() = default;
    SampleRing(SampleRing const&) = delete;
    SampleRing& operator=(SampleRing const&) = delete;
    SampleRing(SampleRing&&) noexcept = default;
    SampleRing& operator=(SampleRing&&) noexcept = default;
    ~SampleRing();

    // Appends at the back; with a cap, drops samples from the front until at
    // most `cap` remain. Returns how many were dropped.
    std::uint64_t append(std::span<std::int16_t const> samples, std::optional<std::uint64_t> cap);

    std::uint64_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    std::vector<std::int16_t> copy() const;
    // Moves the contents out; the ring is left empty (its segments return to the pool).
    std::vector<std::int16_t> take();
    void clear();

    // Segments still missing for `samples` more samples to fit without allocating.
    std::size_t segments_short_of(std::uint64_t samples) const;
    // Adds segments to the pool and grows the bookkeeping so that appends
    // using them do not allocate. Allocate the segments outside any lock the
    // audio thread takes; this call itself only moves pointers.
    void donate(std::vector<Segment> segments);
    // Sizes the pool for `samples` more samples (allocates; not for the audio thread).
    void reserve(std::uint64_t samples);

    // Appends that had to allocate a segment or grow the bookkeeping.
    std::uint64_t allocating_appends() const { return m_allocating_appends; }

private:
    std::int16_t* take_segment();
    void release_front_segment();
    void ensure_table(std::size_t segments);

    // Circular table of the segments in use, oldest first.
    std::vector<std::int16_t*> m_table;
    std::size_t m_table_head { 0 };
    std::size_t m_table_count { 0 };
    std::vector<std::int16_t*> m_pool;
    std::size_t m_head_offset { 0 }; // first sample within the first segment
    std::size_t m_tail_fill { 0 };   // samples within the last segment
    std::uint64_t m_size { 0 };
    std::uint64_t m_allocating_appends { 0 };
};

} // namespace palavo::audio
