// A watched value: one sender publishes, any number of receivers read the
// latest value and can await a change. When the sender is destroyed, waiting
// receivers wake and learn that the channel closed.
//
//   auto [sender, receiver] = make_watch<std::optional<int>>(std::nullopt);
//   sender.send(7);
//   bool open = co_await receiver.changed();   // false: the sender is gone
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/shared_end.h>

namespace palavo::runtime {

namespace detail {

template<typename T>
struct WatchState {
    using Resume = std::move_only_function<void(boost::system::error_code)>;
    struct Parked {
        std::uint64_t id { 0 };
        Resume resume;
    };

    explicit WatchState(T initial)
        : value(std::move(initial))
    {
    }

    mutable std::mutex mutex;
    T value;
    std::uint64_t version { 0 };
    bool closed { false };
    std::uint64_t next_parked { 0 };
    std::vector<Parked> parked;

    void wake_all()
    {
        std::vector<Parked> woken;
        {
            std::lock_guard lock(mutex);
            woken.swap(parked);
        }
        for (auto& entry : woken)
            entry.resume(boost::system::error_code());
    }
};

// The sender's going closes the channel and wakes every waiting receiver.
struct CloseWatch {
    template<typename State>
    void operator()(std::shared_ptr<State>& held) const
    {
        if (!held)
            return;
        auto state = std::move(held);
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
        }
        state->wake_all();
    }
};

} // namespace detail

template<typename T>
class WatchSender;
template<typename T>
class WatchReceiver;
template<typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template<typename T>
class WatchReceiver {
public:
    // The latest value (a copy).
    T borrow() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    // Whether a value was sent since this receiver last looked.
    bool has_changed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }
    bool is_closed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }
    // The latest value, marking it seen.
    T borrow_and_update()
    {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }

    // Waits until a value newer than the one last seen was sent (true, and
    // marks it seen) or the sender is gone (false).
    boost::asio::awaitable<bool> changed()
    {
        for (;;) {
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->version != m_seen) {
                    m_seen = m_state->version;
                    co_return true;
                }
                if (m_state->closed)
                    co_return false;
            }
            co_await park(boost::asio::use_awaitable);
        }
    }

    // Waits until the value differs from a value-initialised one (true) or
    // the sender is gone with it still unset (false): a gate that opens once.
    boost::asio::awaitable<bool> until_set()
    {
        // No temporary lives across the suspension: GCC 12 mishandles one in
        // a loop's condition around a `co_await`.
        T const unset {};
        for (;;) {
            if (borrow() != unset)
                co_return true;
            bool const open = co_await changed();
            if (!open)
                co_return borrow() != unset;
        }
    }

private:
    template<typename U>
    friend class WatchSender;
    template<typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state))
    {
    }

    template<typename Token>
    auto park(Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = m_state, seen = m_seen](auto handler) mutable {
                auto executor = boost::asio::get_associated_executor(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                typename detail::WatchState<T>::Resume resume = [executor, handler = std::move(handler)](boost::system::error_code error) mutable {
                    boost::asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                };
                std::unique_lock lock(state->mutex);
                if (state->version != seen || state->closed) {
                    lock.unlock();
                    resume(boost::system::error_code());
                    return;
                }
                auto id = ++state->next_parked;
                state->parked.push_back({ id, std::move(resume) });
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<detail::WatchState<T>>(state), id](boost::asio::cancellation_type) {
                        auto held = weak.lock();
                        if (!held)
                            return;
                        typename detail::WatchState<T>::Resume found;
                        {
                            std::lock_guard guard(held->mutex);
                            for (auto it = held->parked.begin(); it != held->parked.end(); ++it) {
                                if (it->id == id) {
                                    found = std::move(it->resume);
                                    held->parked.erase(it);
                                    break;
                                }
                            }
                        }
                        if (found)
                            found(boost::asio::error::operation_aborted);
                    });
                }
            },
            token);
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen { 0 };
};

template<typename T>
class WatchSender : private SharedEnd<detail::WatchState<T>, detail::CloseWatch> {
    using End = SharedEnd<detail::WatchState<T>, detail::CloseWatch>;

public:
    void send(T value)
    {
        if (!this->m_state)
            return;
        {
            std::lock_guard lock(this->m_state->mutex);
            this->m_state->value = std::move(value);
            ++this->m_state->version;
        }
        this->m_state->wake_all();
    }
    T borrow() const
    {
        std::lock_guard lock(this->m_state->mutex);
        return this->m_state->value;
    }
    // How many receivers wait in `changed()` now.
    std::size_t waiting() const
    {
        std::lock_guard lock(this->m_state->mutex);
        return this->m_state->parked.size();
    }
    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const
    {
        WatchReceiver<T> receiver(this->m_state);
        std::lock_guard lock(this->m_state->mutex);
        receiver.m_seen = this->m_state->version;
        return receiver;
    }

private:
    template<typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : End(std::move(state))
    {
    }
};

template<typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial)
{
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return { WatchSender<T>(state), WatchReceiver<T>(state) };
}

} // namespace palavo::runtime
