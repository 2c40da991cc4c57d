// A multi-producer, multi-consumer broadcast channel over a fixed ring. Every
// receiver sees every value sent after it subscribed, at its own pace; one that
// falls more than `capacity` values behind loses the oldest and is told how
// many it missed, then continues with the oldest value still held.
//
//   Broadcast<int> channel(256);
//   auto receiver = channel.subscribe();
//   channel.send(7);
//   auto got = receiver.try_recv();   // got.value == 7
//
// Thread safety: `Broadcast` (the sending side) and distinct receivers may be
// used from any threads; one receiver is used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace palavo::ipc {

template<typename T>
struct Received {
    enum class Status : unsigned char { value, lagged, closed, empty };
    Status status { Status::empty };
    std::optional<T> value;    // for Status::value
    std::uint64_t missed { 0 }; // for Status::lagged

    bool has_value() const { return status == Status::value; }
};

namespace detail {

template<typename T>
struct BroadcastState {
    struct Slot {
        std::optional<T> value;
        std::uint64_t position { 0 };
        std::size_t remaining { 0 }; // receivers that still have to read this value
    };

    explicit BroadcastState(std::size_t capacity)
        : slots(capacity)
    {
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Slot> slots;
    std::uint64_t tail { 0 }; // position of the next value to send
    std::size_t receivers { 0 };
    std::size_t senders { 0 };
    // One-shot calls the next send or the close makes (asynchronous receivers).
    std::vector<std::move_only_function<void()>> wakers;

    std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
    void release(Slot& slot)
    {
        if (slot.remaining > 0 && --slot.remaining == 0)
            slot.value.reset();
    }
};

} // namespace detail

template<typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : m_state(std::move(other.m_state))
        , m_next(other.m_next)
    {
    }
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept
    {
        if (this != &other) {
            detach();
            m_state = std::move(other.m_state);
            m_next = other.m_next;
        }
        return *this;
    }
    BroadcastReceiver(BroadcastReceiver const&) = delete;
    BroadcastReceiver& operator=(BroadcastReceiver const&) = delete;
    ~BroadcastReceiver() { detach(); }

    // The next value, a lag report, `closed` when every sender is gone and all
    // values were read, or `empty`.
    Received<T> try_recv()
    {
        std::unique_lock lock(m_state->mutex);
        return take(lock);
    }

    // Waits for the next value, a lag report or the close.
    Received<T> recv()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->arrived.wait(lock, [&] { return m_next < m_state->tail || m_state->senders == 0; });
        return take(lock);
    }

    // Like recv, but gives up after `timeout` with `empty`.
    template<typename Rep, typename Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_state->mutex);
        m_state->arrived.wait_for(lock, timeout, [&] { return m_next < m_state->tail || m_state->senders == 0; });
        return take(lock);
    }

    // Like try_recv; when it finds nothing, `wake` is kept and called once by
    // the next send or the close, on the sending thread outside the channel's
    // lock. What an asynchronous receive waits on.
    Received<T> try_recv_or_register(std::move_only_function<void()> wake)
    {
        std::unique_lock lock(m_state->mutex);
        auto out = take(lock);
        if (out.status == Received<T>::Status::empty)
            m_state->wakers.push_back(std::move(wake));
        return out;
    }

    // Values sent but not yet read (capped by the ring's capacity).
    std::size_t pending()
    {
        std::lock_guard lock(m_state->mutex);
        auto start = std::max(m_next, m_state->oldest());
        return std::size_t(m_state->tail - start);
    }

private:
    template<typename>
    friend class Broadcast;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : m_state(std::move(state))
        , m_next(next)
    {
    }

    Received<T> take(std::unique_lock<std::mutex>&)
    {
        auto& state = *m_state;
        Received<T> out;
        auto oldest = state.oldest();
        if (m_next < oldest) {
            out.status = Received<T>::Status::lagged;
            out.missed = oldest - m_next;
            m_next = oldest;
            return out;
        }
        if (m_next == state.tail) {
            out.status = state.senders == 0 ? Received<T>::Status::closed : Received<T>::Status::empty;
            return out;
        }
        auto& slot = state.slots[m_next % state.slots.size()];
        out.status = Received<T>::Status::value;
        if (slot.remaining == 1) {
            out.value = std::move(slot.value);
            slot.value.reset();
            slot.remaining = 0;
        } else {
            out.value = slot.value;
            state.release(slot);
        }
        ++m_next;
        return out;
    }

    void detach()
    {
        if (!m_state)
            return;
        // Declared before the lock, so that when this was the last owner the
        // state (and its mutex) dies only after the unlock.
        auto owned = std::move(m_state);
        std::lock_guard lock(owned->mutex);
        auto& state = *owned;
        for (auto position = std::max(m_next, state.oldest()); position < state.tail; ++position)
            state.release(state.slots[position % state.slots.size()]);
        --state.receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::uint64_t m_next { 0 };
};

// The sending side. Copies share one channel; the channel closes for its
// receivers when the last copy is destroyed.
template<typename T>
class Broadcast {
public:
    // A capacity of 0 is taken as 1.
    explicit Broadcast(std::size_t capacity)
        : m_state(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity))
    {
        m_state->senders = 1;
    }
    Broadcast(Broadcast const& other)
        : m_state(other.m_state)
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    Broadcast& operator=(Broadcast const&) = delete;
    ~Broadcast()
    {
        std::vector<std::move_only_function<void()>> woken;
        {
            std::lock_guard lock(m_state->mutex);
            if (--m_state->senders == 0)
                woken.swap(m_state->wakers);
        }
        m_state->arrived.notify_all();
        for (auto& wake : woken)
            wake();
    }

    std::size_t capacity() const { return m_state->slots.size(); }

    // A receiver of every value sent from now on.
    BroadcastReceiver<T> subscribe()
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
        return BroadcastReceiver<T>(m_state, m_state->tail);
    }

    std::size_t receiver_count() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers;
    }

    // Sends to every current receiver and returns how many there were. With no
    // receiver the value is dropped and 0 is returned.
    std::size_t send(T value)
    {
        std::size_t receivers;
        std::vector<std::move_only_function<void()>> woken;
        {
            std::lock_guard lock(m_state->mutex);
            auto& state = *m_state;
            receivers = state.receivers;
            if (receivers == 0)
                return 0;
            woken.swap(state.wakers);
            auto& slot = state.slots[state.tail % state.slots.size()];
            slot.value = std::move(value);
            slot.position = state.tail;
            slot.remaining = receivers;
            ++state.tail;
        }
        m_state->arrived.notify_all();
        for (auto& wake : woken)
            wake();
        return receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> m_state;
};

} // namespace palavo::ipc
