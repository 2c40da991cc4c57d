// A gate a test's thread waits at until the test opens it; the test can first
// wait until a thread has come to it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace palavo::testing {

class Gate {
public:
    // Says the gate is reached, then waits until it opens.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    // Until a thread has reached the gate.
    void wait_entered()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_entered; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered { false };
    bool m_open { false };
};

} // namespace palavo::testing
