/*
 * Reads events until an error or an empty entry, then closes the channel, as destroying the
 * receiver also does.
 */
#include <palavo/stream_events/agent_event_channel.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace palavo::agent {

namespace asio = boost::asio;

AgentEventReceiver::~AgentEventReceiver() { close(); }

void AgentEventReceiver::close()
{
    // A moved-from receiver has no channel.
    if (m_channel)
        m_channel->close();
}

asio::awaitable<std::optional<AgentEvent>> AgentEventReceiver::receive()
{
    if (!m_channel)
        co_return std::nullopt;
    // `as_tuple` returns a closed channel's error as a value instead of throwing.
    auto [ec, event] = co_await m_channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !event) {
        m_channel->close();
        co_return std::nullopt;
    }
    if (m_observer)
        m_observer(*event);
    co_return std::move(event);
}

} // namespace palavo::agent
