#include <palavo/stt_bridge/settle.h>

#include <chrono>
#include <thread>

namespace palavo::stt_bridge {

bool SettleGate::try_settle()
{
    std::shared_ptr<void> released;
    std::lock_guard guard(m_lock);
    if (m_settled)
        return false;
    m_settled = true;
    released = std::move(m_delegate);
    return true;
}

bool SettleGate::is_settled() const
{
    std::lock_guard guard(m_lock);
    return m_settled;
}

void SettleGate::store_task(std::shared_ptr<RecognitionTask> task)
{
    bool settled;
    {
        std::lock_guard guard(m_lock);
        m_task = task;
        settled = m_settled;
    }
    if (settled && task)
        task->cancel();
}

void SettleGate::store_delegate(std::shared_ptr<void> delegate)
{
    std::lock_guard guard(m_lock);
    if (!m_settled)
        m_delegate = std::move(delegate);
}

void SettleGate::cancel_task()
{
    std::shared_ptr<RecognitionTask> task;
    {
        std::lock_guard guard(m_lock);
        task = m_task;
    }
    if (task)
        task->cancel();
}

void run_after(double seconds, std::function<void()> action)
{
    std::thread([seconds, action = std::move(action)] {
        if (seconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        action();
    }).detach();
}

void TimeoutCancel::schedule(double seconds, std::function<void()> action)
{
    unsigned generation;
    {
        std::lock_guard guard(m_lock);
        generation = ++m_generation;
    }
    std::weak_ptr<TimeoutCancel> weak = weak_from_this();
    run_after(seconds, [weak, generation, action = std::move(action)] {
        auto timer = weak.lock();
        if (!timer)
            return;
        {
            std::lock_guard guard(timer->m_lock);
            if (timer->m_cancelled || timer->m_generation != generation)
                return;
        }
        timer.reset();
        action();
    });
}

void TimeoutCancel::cancel()
{
    std::lock_guard guard(m_lock);
    m_cancelled = true;
}

bool TimeoutCancel::is_cancelled() const
{
    std::lock_guard guard(m_lock);
    return m_cancelled;
}

} // namespace palavo::stt_bridge
