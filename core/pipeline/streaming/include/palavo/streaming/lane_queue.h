// The bounded queue between a live session and one of its lanes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace palavo::streaming {

// The first of `items`, moved out; none when there is none. The caller holds
// the lock that guards `items`.
template<typename T>
std::optional<T> take_front(std::deque<T>& items)
{
    if (items.empty())
        return std::nullopt;
    std::optional<T> item(std::move(items.front()));
    items.pop_front();
    return item;
}

// A bounded queue neither end waits on. Thread-safe.
template<typename T>
class LaneQueue {
public:
    enum class Offer : std::uint8_t { Sent, Full, Closed };

    explicit LaneQueue(std::size_t capacity)
        : m_capacity(capacity == 0 ? 1 : capacity)
    {
    }
    // The item is moved out only when it was sent.
    Offer try_send(T& item)
    {
        std::function<void()> wake;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return Offer::Closed;
            if (m_items.size() >= m_capacity)
                return Offer::Full;
            m_items.push_back(std::move(item));
            wake = m_wake;
        }
        if (wake)
            wake();
        return Offer::Sent;
    }
    // Called after each accepted item (the receiver's wake-up), outside the lock.
    void set_wake(std::function<void()> wake)
    {
        std::lock_guard lock(m_mutex);
        m_wake = std::move(wake);
    }
    bool has_room() const
    {
        std::lock_guard lock(m_mutex);
        return !m_closed && m_items.size() < m_capacity;
    }
    std::optional<T> try_recv()
    {
        std::lock_guard lock(m_mutex);
        return take_front(m_items);
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    bool closed_and_empty() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed && m_items.empty();
    }
    bool empty() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.empty();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    std::size_t m_capacity;
    bool m_closed { false };
    std::function<void()> m_wake;
};

} // namespace palavo::streaming
