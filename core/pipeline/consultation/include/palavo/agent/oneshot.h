// A one-shot channel: one value from one sender to one receiver, across
// threads and executors. Dropping the sender unsent wakes the receiver with
// nothing; dropping the receiver makes a later `send` report false.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/shared_end.h>

namespace palavo::agent {

template<typename T>
using OneShotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

namespace oneshot_detail {

// An end that used the channel (a sent value, a received one) gave it up
// first: closing after a send would discard the buffered value.
struct Close {
    template<typename Channel>
    void operator()(std::shared_ptr<Channel>& channel) const
    {
        if (channel)
            channel->close();
        channel.reset();
    }
};

// One end of the channel: its share of the channel, closed when the end is
// dropped or overwritten while it still holds it.
template<typename T>
using End = SharedEnd<OneShotChannel<T>, Close>;

} // namespace oneshot_detail

template<typename T>
class OneShotSender : private oneshot_detail::End<T> {
    using End = oneshot_detail::End<T>;

public:
    using End::End;

    // False when the receiver is gone or a value was sent already.
    bool send(T value)
    {
        if (!this->m_state)
            return false;
        auto channel = std::move(this->m_state);
        return channel->try_send(boost::system::error_code {}, std::optional<T>(std::move(value)));
    }
    bool is_open() const { return this->m_state && this->m_state->is_open(); }
};

template<typename T>
class OneShotReceiver : private oneshot_detail::End<T> {
    using End = oneshot_detail::End<T>;

public:
    using End::End;

    // The value, or nothing when the sender was dropped unsent. Once only.
    boost::asio::awaitable<std::optional<T>> receive()
    {
        if (!this->m_state)
            co_return std::nullopt;
        auto channel = std::move(this->m_state);
        auto [ec, value] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        channel->close();
        if (ec)
            co_return std::nullopt;
        co_return std::move(value);
    }
    bool valid() const { return this->m_state != nullptr; }
};

template<typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(boost::asio::any_io_executor executor)
{
    auto channel = std::make_shared<OneShotChannel<T>>(std::move(executor), 1);
    return { OneShotSender<T>(channel), OneShotReceiver<T>(channel) };
}

} // namespace palavo::agent
