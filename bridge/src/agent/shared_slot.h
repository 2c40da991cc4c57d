// A process-wide slot holding one shared object that any thread may replace
// or read. The lock is held only to swap or copy the reference; a replaced
// object is released outside it, and a reader keeps its copy alive.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace palavo::bridge {

template<typename T>
class SharedSlot {
public:
    void set(std::shared_ptr<T> value)
    {
        {
            std::unique_lock lock(m_mutex);
            m_value.swap(value);
        }
        // `value` now holds the previous one, released here.
    }
    std::shared_ptr<T> get() const
    {
        std::shared_lock lock(m_mutex);
        return m_value;
    }

private:
    mutable std::shared_mutex m_mutex;
    std::shared_ptr<T> m_value;
};

} // namespace palavo::bridge
