/*
 * Lets several threads race to end one request with a single winner, and supplies the delayed
 * actions and audio hand-off around that race. Each class guards its state with its own lock. The
 * gate cancels its task, and a timer runs its action, only after the lock is released, so either
 * may call back in.
 */
#include <palavo/stt_bridge/settle.h>

#include <chrono>
#include <utility>
#include <thread>

namespace palavo::stt_bridge {

// The first caller gets true and has to do the finishing; later callers get false. Moving both
// references into locals also delays their release until after the unlock.
bool SettleGate::try_settle()
{
    std::shared_ptr<void> delegate;
    std::shared_ptr<RecognitionTask> task;
    {
        std::lock_guard guard(m_lock);
        if (m_settled)
            return false;
        m_settled = true;
        delegate = std::move(m_delegate);
        task = std::move(m_task);
    }
    if (task)
        task->cancel();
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
        settled = m_settled;
        if (!settled)
            m_task = task;
    }
    // A task that arrives after settling was not there for try_settle to cancel, so it is
    // cancelled here.
    if (settled && task)
        task->cancel();
}

void SettleGate::store_delegate(std::shared_ptr<void> delegate)
{
    std::lock_guard guard(m_lock);
    if (!m_settled)
        m_delegate = std::move(delegate);
}

// The gate stays open and keeps the task, so a later try_settle cancels it again.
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

// A new call outdates the one before: after two calls the first thread wakes with generation 1,
// finds 2 and returns. The thread holds only a weak pointer, so an action whose timer is gone does
// not run.
void TimeoutCancel::schedule(double seconds, std::function<void()> action)
{
    unsigned generation;
    std::function<void()> replaced;
    {
        std::lock_guard guard(m_lock);
        generation = ++m_generation;
        replaced = std::exchange(m_action, std::move(action));
    }
    std::weak_ptr<TimeoutCancel> weak = weak_from_this();
    run_after(seconds, [weak, generation] {
        auto timer = weak.lock();
        if (!timer)
            return;
        std::function<void()> action;
        {
            std::lock_guard guard(timer->m_lock);
            if (timer->m_cancelled || timer->m_generation != generation)
                return;
            action = std::move(timer->m_action);
            timer->m_action = nullptr;
        }
        timer.reset();
        if (action)
            action();
    });
}

void TimeoutCancel::cancel()
{
    // Declared before the guard, so the action is destroyed after the unlock.
    std::function<void()> dropped;
    std::lock_guard guard(m_lock);
    m_cancelled = true;
    dropped = std::move(m_action);
    m_action = nullptr;
}

// Holding the lock during the append means no frame can follow end_audio. Once that has taken the
// task, frames are dropped.
void RequestHandle::append(std::span<float const> frames)
{
    std::lock_guard guard(m_lock);
    if (m_task)
        m_task->append(frames);
}

void RequestHandle::end_audio()
{
    std::shared_ptr<AudioBufferTask> task;
    std::lock_guard guard(m_lock);
    task = std::move(m_task);
    if (task)
        task->end_audio();
}

// If the audio had already ended, caught_up runs at once on the calling thread.
void RequestHandle::end_audio(std::function<void()> caught_up)
{
    std::shared_ptr<AudioBufferTask> task;
    {
        std::lock_guard guard(m_lock);
        task = std::move(m_task);
        if (task)
            task->end_audio();
    }
    if (task)
        task->when_caught_up(std::move(caught_up));
    else
        caught_up();
}

bool TimeoutCancel::is_cancelled() const
{
    std::lock_guard guard(m_lock);
    return m_cancelled;
}

} // namespace palavo::stt_bridge
