// The channels between a live session task and its stream worker. The worker
// is a plain thread; the task is a coroutine that must never block its runtime
// thread, so every worker-to-task channel rings the task's doorbell after a
// change and the task polls them without waiting:
//
//   auto inbox = std::make_shared<SessionInbox>();
//   inbox->set_wake([&] { doorbell.try_send(...); });
//   EngineEventSender events(inbox);        // the worker's end
//   events.send(pipeline::events::NoSpeech { "…" });
//   auto next = inbox->try_recv_event();    // the task's end
//
// Threading: every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <palavo/base/shared_end.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/streaming/lane_queue.h>

namespace palavo::streaming {

using pipeline::EngineEvent;

// A one-shot signal of nothing: fired (carried a value) or dropped unfired.
enum class SignalState : std::uint8_t { pending, fired, dropped };
enum class SessionSignal : std::uint8_t { flush = 0, finals_admitted = 1, end_of_capture = 2 };

class SessionInbox {
public:
    // Called after every change; the task installs its doorbell here.
    void set_wake(std::function<void()> wake);

    // Engine events: unbounded, closed once every sender has gone.
    bool push_event(EngineEvent event);
    std::optional<EngineEvent> try_recv_event();
    // True when every sender has gone and nothing is queued.
    bool events_closed() const;
    std::size_t queued_events() const;
    void add_event_sender();
    void drop_event_sender();
    // The task's end has gone: further sends fail.
    void close_receiver();

    void settle_signal(SessionSignal signal, SignalState state);
    // The settled state of a signal, taken once (pending while unsettled or taken).
    std::optional<SignalState> take_signal(SessionSignal signal);

private:
    void wake();
    mutable std::mutex m_mutex;
    std::deque<EngineEvent> m_events;
    std::size_t m_event_senders { 0 };
    bool m_senders_seen { false };
    bool m_receiver_closed { false };
    std::array<SignalState, 3> m_signals { SignalState::pending, SignalState::pending, SignalState::pending };
    std::array<bool, 3> m_signal_taken { false, false, false };
    std::function<void()> m_wake;
};

// The worker's end of the engine-event channel; copies share it. A send to a
// closed channel fails silently (false): producers never stop on it.
class EngineEventSender {
public:
    EngineEventSender() = default;
    explicit EngineEventSender(std::shared_ptr<SessionInbox> inbox);
    EngineEventSender(EngineEventSender const& other);
    EngineEventSender(EngineEventSender&& other) noexcept;
    EngineEventSender& operator=(EngineEventSender other) noexcept;
    ~EngineEventSender();

    bool send(EngineEvent event) const;
    // Drops this end (the channel closes when it was the last).
    void reset();
    bool valid() const { return m_inbox != nullptr; }

private:
    std::shared_ptr<SessionInbox> m_inbox;
};

// One end of a one-shot signal: fire() once; dropping it unfired settles it as dropped.
class SignalSender {
public:
    SignalSender() = default;
    SignalSender(std::shared_ptr<SessionInbox> inbox, SessionSignal signal);
    SignalSender(SignalSender&& other) noexcept;
    SignalSender& operator=(SignalSender&& other) noexcept;
    SignalSender(SignalSender const&) = delete;
    SignalSender& operator=(SignalSender const&) = delete;
    ~SignalSender();

    void fire();
    void drop();
    bool pending() const { return m_inbox != nullptr; }

private:
    std::shared_ptr<SessionInbox> m_inbox;
    SessionSignal m_signal { SessionSignal::flush };
};

namespace detail {
template<typename T>
struct BoundedState {
    std::mutex mutex;
    std::condition_variable space;
    std::deque<T> items;
    std::size_t capacity { 1 };
    bool receiver_alive { true };
    bool sender_alive { true };
    std::function<void()> wake;
};

// The sender gone: the receiver is woken to see it.
struct SenderGone {
    template<typename T>
    void operator()(std::shared_ptr<BoundedState<T>>& state) const
    {
        if (!state)
            return;
        std::function<void()> wake;
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            wake = state->wake;
        }
        state.reset();
        if (wake)
            wake();
    }
};

// The receiver gone: what it held is dropped and a waiting sender gives up.
struct ReceiverGone {
    template<typename T>
    void operator()(std::shared_ptr<BoundedState<T>> const& state) const
    {
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        state->items.clear();
        state->space.notify_all();
    }
};
} // namespace detail

// A bounded worker-to-task channel: the worker's send waits while it is full;
// the task only polls. Dropping the sender closes it.
template<typename T>
class BoundedSender : private SharedEnd<detail::BoundedState<T>, detail::SenderGone> {
    using End = SharedEnd<detail::BoundedState<T>, detail::SenderGone>;
    using End::m_state;

public:
    using End::End;

    // False when the receiver has gone (the item is dropped).
    bool send(T item) const
    {
        if (!m_state)
            return false;
        std::function<void()> wake;
        {
            std::unique_lock lock(m_state->mutex);
            m_state->space.wait(lock, [&] { return !m_state->receiver_alive || m_state->items.size() < m_state->capacity; });
            if (!m_state->receiver_alive)
                return false;
            m_state->items.push_back(std::move(item));
            wake = m_state->wake;
        }
        if (wake)
            wake();
        return true;
    }
    // Never waits: a full channel keeps the item with the caller.
    enum class TrySend : std::uint8_t { sent, full, closed };
    TrySend try_send(T const& item) const
    {
        if (!m_state)
            return TrySend::closed;
        std::function<void()> wake;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                return TrySend::closed;
            if (m_state->items.size() >= m_state->capacity)
                return TrySend::full;
            m_state->items.push_back(item);
            wake = m_state->wake;
        }
        if (wake)
            wake();
        return TrySend::sent;
    }
    bool is_closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }
    void reset() { detail::SenderGone {}(m_state); }
    bool valid() const { return m_state != nullptr; }
};

template<typename T>
class BoundedReceiver : private SharedEnd<detail::BoundedState<T>, detail::ReceiverGone> {
    using End = SharedEnd<detail::BoundedState<T>, detail::ReceiverGone>;
    using End::m_state;

public:
    using End::End;

    void set_wake(std::function<void()> wake)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->wake = std::move(wake);
    }
    std::optional<T> try_recv()
    {
        if (!m_state)
            return std::nullopt;
        std::lock_guard lock(m_state->mutex);
        auto item = take_front(m_state->items);
        if (item)
            m_state->space.notify_all();
        return item;
    }
    // True when the sender has gone and nothing is left.
    bool drained_and_closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return !m_state->sender_alive && m_state->items.empty();
    }
    bool empty() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->items.empty();
    }
    // Keeps its share of the state: `valid()` stays true.
    void close() { detail::ReceiverGone {}(m_state); }
    bool valid() const { return m_state != nullptr; }
};

template<typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::BoundedState<T>>();
    state->capacity = std::max<std::size_t>(capacity, 1);
    return { BoundedSender<T>(state), BoundedReceiver<T>(state) };
}

} // namespace palavo::streaming
