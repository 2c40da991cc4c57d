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

namespace palavo::agent {

template<typename T>
using OneShotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

namespace oneshot_detail {

// One end of the channel: its share of the channel, closed when the end is
// dropped or overwritten while it still holds it.
template<typename T>
class End {
public:
    End() = default;
    explicit End(std::shared_ptr<OneShotChannel<T>> channel)
        : m_channel(std::move(channel))
    {
    }
    End(End&&) noexcept = default;
    End(End const&) = delete;
    End& operator=(End&& other) noexcept
    {
        if (this != &other) {
            release();
            m_channel = std::move(other.m_channel);
        }
        return *this;
    }
    ~End() { release(); }

protected:
    // An end that used the channel (a sent value, a received one) gave it up
    // first: closing after a send would discard the buffered value.
    void release()
    {
        if (m_channel)
            m_channel->close();
        m_channel.reset();
    }

    std::shared_ptr<OneShotChannel<T>> m_channel;
};

} // namespace oneshot_detail

template<typename T>
class OneShotSender : private oneshot_detail::End<T> {
public:
    using oneshot_detail::End<T>::End;

    // False when the receiver is gone or a value was sent already.
    bool send(T value)
    {
        if (!this->m_channel)
            return false;
        auto channel = std::move(this->m_channel);
        return channel->try_send(boost::system::error_code {}, std::optional<T>(std::move(value)));
    }
    bool is_open() const { return this->m_channel && this->m_channel->is_open(); }
};

template<typename T>
class OneShotReceiver : private oneshot_detail::End<T> {
public:
    using oneshot_detail::End<T>::End;

    // The value, or nothing when the sender was dropped unsent. Once only.
    boost::asio::awaitable<std::optional<T>> receive()
    {
        if (!this->m_channel)
            co_return std::nullopt;
        auto channel = std::move(this->m_channel);
        auto [ec, value] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        channel->close();
        if (ec)
            co_return std::nullopt;
        co_return std::move(value);
    }
    bool valid() const { return this->m_channel != nullptr; }
};

template<typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(boost::asio::any_io_executor executor)
{
    auto channel = std::make_shared<OneShotChannel<T>>(std::move(executor), 1);
    return { OneShotSender<T>(channel), OneShotReceiver<T>(channel) };
}

} // namespace palavo::agent
