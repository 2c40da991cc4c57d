/*
 * Hands audio samples from producers to a consumer through one buffer guarded by a mutex and a
 * condition variable. push blocks while the buffer is full, take_all blocks while it is empty, and
 * close releases both sides and discards what is queued.
 */
#include <palavo/stt_bridge/sample_queue.h>

namespace palavo::stt_bridge {

bool SampleQueue::push(std::vector<float> samples, bool last)
{
    std::unique_lock guard(m_lock);
    ++m_waiting;
    // The limit is tested before the append, so one push can take the buffer past m_max; a block
    // is never split.
    m_changed.wait(guard, [&] { return m_closed || m_ended || m_samples.size() < m_max; });
    --m_waiting;
    if (m_closed || m_ended)
        return false;
    m_samples.insert(m_samples.end(), samples.begin(), samples.end());
    m_ended = last;
    m_changed.notify_all();
    return true;
}

SampleQueue::Taken SampleQueue::take_all()
{
    std::unique_lock guard(m_lock);
    // Once the last block is in, this no longer waits, so a later call returns an empty block
    // marked last.
    m_changed.wait(guard, [&] { return m_closed || m_ended || !m_samples.empty(); });
    Taken taken;
    taken.closed = m_closed;
    if (!m_closed) {
        taken.samples.swap(m_samples);
        taken.last = m_ended;
    }
    m_changed.notify_all();
    return taken;
}

void SampleQueue::close()
{
    std::lock_guard guard(m_lock);
    m_closed = true;
    m_samples.clear();
    m_samples.shrink_to_fit();
    m_changed.notify_all();
}

std::size_t SampleQueue::queued_samples() const
{
    std::lock_guard guard(m_lock);
    return m_samples.size();
}

bool SampleQueue::producer_waiting() const
{
    std::lock_guard guard(m_lock);
    return m_waiting > 0 && !m_closed && !m_ended && m_samples.size() >= m_max;
}

} // namespace palavo::stt_bridge
