// A value behind its own mutex: the process-wide test seams and hooks of the
// settings surface, read by library threads and replaced by tests.
#pragma once

#include <mutex>

namespace palavo::bridge {

template<typename T>
class Guarded {
public:
    T get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

} // namespace palavo::bridge
