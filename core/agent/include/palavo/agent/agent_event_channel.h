// The bounded channel a provider's stream feeds and an agent turn reads.
// An empty entry marks the end of the stream (closing the channel at once
// would drop the events still buffered).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <palavo/agent/agent_event.h>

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

private:
    std::shared_ptr<AgentEventChannel> m_channel;
};

} // namespace palavo::agent
