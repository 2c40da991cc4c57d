// The bounded channel a provider's stream feeds and an agent turn reads.
// An empty entry marks the end of the stream (closing the channel at once
// would drop the events still buffered).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <palavo/stream_events/agent_event.h>

namespace palavo::agent {

// Providers use 256 entries; the stream task waits while it is full.
inline constexpr std::size_t agent_event_channel_capacity = 256;

using AgentEventChannel
    = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<AgentEvent>)>;

// The receiving end of a provider stream. `receive` gives the next event, or
// none when the stream is over. Dropping the receiver closes the channel,
// which ends the stream task.
class AgentEventReceiver {
public:
    explicit AgentEventReceiver(std::shared_ptr<AgentEventChannel> channel)
        : m_channel(std::move(channel))
    {
    }
    AgentEventReceiver(AgentEventReceiver&&) = default;
    AgentEventReceiver& operator=(AgentEventReceiver&&) = default;
    ~AgentEventReceiver();

    boost::asio::awaitable<std::optional<AgentEvent>> receive();
    void close();
    // The channel itself, for a task that forwards events without a
    // suspension per buffered event (`try_receive`).
    std::shared_ptr<AgentEventChannel> const& channel() const { return m_channel; }
    // Called with every event `receive` hands out, just before the caller
    // gets it: a provider rewrites or follows its events in place, without
    // a second channel and task. Replaces an earlier observer.
    void observe(std::function<void(AgentEvent&)> observer) { m_observer = std::move(observer); }

private:
    std::shared_ptr<AgentEventChannel> m_channel;
    std::function<void(AgentEvent&)> m_observer;
};

} // namespace palavo::agent
