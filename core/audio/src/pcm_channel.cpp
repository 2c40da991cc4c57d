/*
 * Carries PCM blocks from senders to a receiver through a bounded queue. Both ends share one
 * state, whose mutex guards the queue and whose single condition variable signals new blocks,
 * freed room and the departure of either side. When the senders are gone, the receiver still
 * drains what is queued before it sees the end.
 */
#include <palavo/audio/pcm_channel.h>

#include "sender_count.h"

namespace palavo::audio {

namespace detail {

struct PcmChannelState : SenderCount {
    std::deque<PcmBlock> blocks;
    std::size_t capacity { 1 };
    bool receiver_alive { true };
};

} // namespace detail

namespace {

class ChannelReceiver final : public PcmReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<detail::PcmChannelState> state)
        : m_state(std::move(state))
    {
    }
    ~ChannelReceiver() override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->blocks.clear();
        // Wakes a send() that waits for room; it then finds the receiver gone and returns false.
        m_state->changed.notify_all();
    }
    std::optional<PcmBlock> recv() override
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return ready(); });
        return pop();
    }
    std::optional<PcmBlock> recv_for(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(m_state->mutex);
        // The wait's result is not needed: pop() gives nothing after a timeout and at the end
        // alike, and closed() tells the two apart.
        m_state->changed.wait_for(lock, timeout, [&] { return ready(); });
        return pop();
    }
    bool closed() const override
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0 && m_state->blocks.empty();
    }

private:
    // The caller holds the state's mutex.
    bool ready() const { return !m_state->blocks.empty() || m_state->senders == 0; }
    std::optional<PcmBlock> pop()
    {
        if (m_state->blocks.empty())
            return std::nullopt;
        auto block = std::move(m_state->blocks.front());
        m_state->blocks.pop_front();
        // Wakes all, because readers and senders wait on the same variable and a single wake could
        // reach the wrong side.
        m_state->changed.notify_all();
        return block;
    }

    std::shared_ptr<detail::PcmChannelState> m_state;
};

} // namespace

PcmSender::PcmSender(std::shared_ptr<detail::PcmChannelState> state)
    : m_state(std::move(state))
{
}

PcmSender::PcmSender(PcmSender const&) = default;
PcmSender& PcmSender::operator=(PcmSender const&) = default;
PcmSender::PcmSender(PcmSender&&) noexcept = default;
PcmSender& PcmSender::operator=(PcmSender&&) noexcept = default;
PcmSender::~PcmSender() = default;

// Does not wait for room: a full queue leaves the chunk uncopied and returns full.
PcmSender::SendResult PcmSender::try_send(std::span<float const> chunk) const
{
    if (!m_state)
        return SendResult::closed;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive)
            return SendResult::closed;
        if (m_state->blocks.size() >= m_state->capacity)
            return SendResult::full;
        m_state->blocks.emplace_back(chunk.begin(), chunk.end());
    }
    m_state->changed.notify_all();
    return SendResult::sent;
}

bool PcmSender::send(PcmBlock block) const
{
    if (!m_state)
        return false;
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return !m_state->receiver_alive || m_state->blocks.size() < m_state->capacity; });
    if (!m_state->receiver_alive)
        return false;
    m_state->blocks.push_back(std::move(block));
    m_state->changed.notify_all();
    return true;
}

std::pair<PcmSender, std::shared_ptr<PcmReceiver>> make_pcm_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::PcmChannelState>();
    // With a capacity of 0, send() could never find room, so 0 becomes 1.
    state->capacity = std::max<std::size_t>(capacity, 1);
    PcmSender sender(state);
    return { std::move(sender), std::make_shared<ChannelReceiver>(state) };
}

} // namespace palavo::audio
