// Audio waiting for a recogniser's worker thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace palavo::stt_bridge {

// Bounded: a producer faster than recognition waits for room instead of
// filling memory (the wait reaches back to whoever writes the PCM). A block
// larger than the bound is still taken when the queue is empty, so no push
// waits forever on a queue that will not drain.
class SampleQueue {
public:
    explicit SampleQueue(std::size_t max_samples)
        : m_max(max_samples)
    {
    }

    // Queues the samples (and, with `last`, the end of audio), first waiting
    // while the queue holds `max_samples` or more. False when the queue was
    // closed or had already ended: the samples are dropped.
    bool push(std::vector<float> samples, bool last);

    struct Taken {
        std::vector<float> samples;
        bool last { false };
        bool closed { false };
    };
    // Waits for samples, the end of audio or closing; takes everything queued.
    Taken take_all();

    // The consumer is gone (cancelled or finished): wakes every waiter, and
    // later pushes are dropped.
    void close();

    std::size_t queued_samples() const;
    // Whether a producer is waiting for room.
    bool producer_waiting() const;

private:
    std::size_t const m_max;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<float> m_samples;
    bool m_ended { false };
    bool m_closed { false };
    int m_waiting { 0 };
};

} // namespace palavo::stt_bridge
