// A bounded single-producer, single-consumer queue of PCM chunks whose storage
// is allocated once, up front. The producer (an audio callback) copies a chunk
// in or is refused at once: it never blocks, never allocates and never takes a
// lock. The consumer copies chunks out in order.
//
//   PcmQueue<float> queue(128, 128 * 4096);   // chunks, samples
//   if (!queue.try_push(chunk)) ++dropped;     // audio thread
//   std::vector<float> out;
//   while (queue.try_pop(out)) use(out);        // worker thread
//
// Exactly one thread may push and one thread may pop at a time. Storage is
// touched at construction, so pushes take no page faults.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace palavo::audio {

template<typename T>
class PcmQueue {
public:
    PcmQueue(std::size_t max_chunks, std::size_t max_samples)
        : m_chunk_capacity(std::max<std::size_t>(max_chunks, 1))
        , m_sample_capacity(std::max<std::size_t>(max_samples, 1))
        , m_lengths(std::make_unique<std::size_t[]>(m_chunk_capacity))
        // Zeroed, so every page is touched here and not by the first pushes
        // on the audio thread.
        , m_samples(std::make_unique<T[]>(m_sample_capacity))
    {
    }

    PcmQueue(PcmQueue const&) = delete;
    PcmQueue& operator=(PcmQueue const&) = delete;

    // Producer: false (nothing queued) when the chunk does not fit.
    bool try_push(std::span<T const> chunk)
    {
        auto const chunks_in = m_chunks_in.load(std::memory_order_relaxed);
        auto const samples_in = m_samples_in.load(std::memory_order_relaxed);
        if (chunks_in - m_chunks_out.load(std::memory_order_acquire) >= m_chunk_capacity)
            return false;
        if (chunk.size() > m_sample_capacity - (samples_in - m_samples_out.load(std::memory_order_acquire)))
            return false;
        copy_in(samples_in, chunk);
        m_lengths[chunks_in % m_chunk_capacity] = chunk.size();
        m_samples_in.store(samples_in + chunk.size(), std::memory_order_release);
        m_chunks_in.store(chunks_in + 1, std::memory_order_release);
        return true;
    }

    // Consumer: the oldest chunk into `out` (replacing its contents); false
    // when the queue is empty.
    bool try_pop(std::vector<T>& out)
    {
        auto const chunks_out = m_chunks_out.load(std::memory_order_relaxed);
        if (m_chunks_in.load(std::memory_order_acquire) == chunks_out)
            return false;
        auto const samples_out = m_samples_out.load(std::memory_order_relaxed);
        std::size_t const length = m_lengths[chunks_out % m_chunk_capacity];
        out.resize(length);
        std::size_t const at = samples_out % m_sample_capacity;
        std::size_t const first = std::min(length, m_sample_capacity - at);
        copy(out.data(), m_samples.get() + at, first);
        copy(out.data() + first, m_samples.get(), length - first);
        m_samples_out.store(samples_out + length, std::memory_order_release);
        m_chunks_out.store(chunks_out + 1, std::memory_order_release);
        return true;
    }

    // Chunks waiting (either side may ask; the answer may be stale at once).
    std::size_t queued_chunks() const
    {
        return static_cast<std::size_t>(m_chunks_in.load(std::memory_order_acquire) - m_chunks_out.load(std::memory_order_acquire));
    }
    std::size_t queued_samples() const
    {
        return static_cast<std::size_t>(m_samples_in.load(std::memory_order_acquire) - m_samples_out.load(std::memory_order_acquire));
    }
    std::size_t chunk_capacity() const { return m_chunk_capacity; }
    std::size_t sample_capacity() const { return m_sample_capacity; }

private:
    void copy_in(std::uint64_t position, std::span<T const> chunk)
    {
        std::size_t const at = position % m_sample_capacity;
        std::size_t const first = std::min(chunk.size(), m_sample_capacity - at);
        copy(m_samples.get() + at, chunk.data(), first);
        copy(m_samples.get(), chunk.data() + first, chunk.size() - first);
    }

    // An empty chunk's (or empty vector's) data pointer may be null, which
    // memcpy must never see, even for zero bytes.
    static void copy(T* to, T const* from, std::size_t count)
    {
        if (count > 0)
            std::memcpy(to, from, count * sizeof(T));
    }

    std::size_t m_chunk_capacity;
    std::size_t m_sample_capacity;
    std::unique_ptr<std::size_t[]> m_lengths;
    std::unique_ptr<T[]> m_samples;
    alignas(64) std::atomic<std::uint64_t> m_chunks_in { 0 };
    std::atomic<std::uint64_t> m_samples_in { 0 };
    alignas(64) std::atomic<std::uint64_t> m_chunks_out { 0 };
    std::atomic<std::uint64_t> m_samples_out { 0 };
};

} // namespace palavo::audio
