// One-shot settling and cancellable deadlines shared by every recognition path.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <palavo/stt_bridge/speech_platform.h>

namespace palavo::stt_bridge {

// Decides the single finisher of one recognition and keeps its task for cancelling.
class SettleGate {
public:
    // True only for the first caller. Settling cancels the task (the outcome
    // is decided; what it would still report is ignored) and lets the task and
    // the retained delegate go, so no task keeps its observer, and through it
    // this gate, alive.
    bool try_settle();
    bool is_settled() const;
    // Stores the running task; a gate that already settled cancels it at once.
    void store_task(std::shared_ptr<RecognitionTask> task);
    // Keeps the delegate alive until settling (ignored once settled).
    void store_delegate(std::shared_ptr<void> delegate);
    void cancel_task();

private:
    mutable std::mutex m_lock;
    bool m_settled { false };
    std::shared_ptr<RecognitionTask> m_task;
    std::shared_ptr<void> m_delegate;
};

// Runs `action` on its own thread after `seconds`. Work items are detached: the
// action must hold what it uses (shared pointers).
void run_after(double seconds, std::function<void()> action);

// A deadline that can be cancelled before it fires.
class TimeoutCancel : public std::enable_shared_from_this<TimeoutCancel> {
public:
    static std::shared_ptr<TimeoutCancel> create() { return std::shared_ptr<TimeoutCancel>(new TimeoutCancel); }
    // Schedules the action after `seconds`, replacing an earlier schedule. The
    // action does not run when the timer is gone or was cancelled by then. The
    // timer holds the action (not the sleeping thread), and cancelling drops
    // it, so an action that refers back to the timer's owner leaves no cycle.
    void schedule(double seconds, std::function<void()> action);
    void cancel();
    bool is_cancelled() const;

private:
    TimeoutCancel() = default;
    mutable std::mutex m_lock;
    bool m_cancelled { false };
    unsigned m_generation { 0 };
    std::function<void()> m_action;
};

// One live request's audio input. Appends and the end of audio never overlap
// (the work of a serial queue); after the end of audio the task is let go, so
// the handle keeps nothing alive that points back at its owner.
class RequestHandle {
public:
    explicit RequestHandle(std::shared_ptr<AudioBufferTask> task)
        : m_task(std::move(task))
    {
    }
    void append(std::span<float const> frames);
    void end_audio();
    // Ends the audio and runs `caught_up` once the recogniser has taken in all
    // of it (at once when the audio had already ended).
    void end_audio(std::function<void()> caught_up);

private:
    std::mutex m_lock;
    std::shared_ptr<AudioBufferTask> m_task;
};

// A value delivered once from any thread and awaited by one caller.
template<typename T>
class OneShot {
public:
    // Delivers the value; later deliveries are ignored.
    void resume(T value)
    {
        std::lock_guard guard(m_lock);
        if (m_value)
            return;
        m_value.emplace(std::move(value));
        m_ready.notify_all();
    }
    T wait()
    {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, [&] { return m_value.has_value(); });
        return std::move(*m_value);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::optional<T> m_value;
};

} // namespace palavo::stt_bridge
