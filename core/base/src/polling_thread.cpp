#include <palavo/base/polling_thread.h>

#include <palavo/base/thread.h>

#include <unistd.h>

namespace palavo {

PollingThread::PollingThread(std::string name, std::chrono::milliseconds period, std::function<void()> tick)
    : m_owner(::getpid())
{
    m_thread = std::thread([this, name = std::move(name), period, tick = std::move(tick)] {
        set_current_thread_name(name);
        std::unique_lock lock(m_mutex);
        m_named = true;
        m_wake.notify_all();
        while (!m_wake.wait_for(lock, period, [this] { return m_stop; })) {
            lock.unlock();
            tick();
            lock.lock();
        }
    });
    // Named before anyone can look for it by its name.
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_named; });
}

PollingThread::~PollingThread()
{
    if (::getpid() != m_owner) {
        m_thread.detach();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

} // namespace palavo
