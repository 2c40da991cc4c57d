// A value that threads share, read and replaced under its own lock. Process-wide
// slots keep one in a function's static so it is made on first use:
//
//   Guarded<std::shared_ptr<Lane>>& lane_slot() { static Guarded<std::shared_ptr<Lane>> slot; return slot; }
//   lane_slot().set(std::move(lane));
//   auto lane = lane_slot().get();
#pragma once

#include <mutex>
#include <utility>

namespace palavo {

template <class T> class Guarded {
public:
    // A copy of the value.
    T get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    // Replaces the value; the old one is destroyed under the lock.
    void set(T value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    // `fn(value)` under the lock, for a read-and-change; returns what `fn` returns.
    template <class F> decltype(auto) with(F&& fn)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(fn)(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

} // namespace palavo
