/*
 * Carries engine events and one-shot signals from sender handles to a shared inbox, with one mutex
 * over the inbox's state. Each event sender holds one count in the inbox, so the receiver can tell
 * an empty queue from one that has no senders left. A signal settles once, as fired or dropped,
 * and is taken once. Changes that the receiver may be waiting for are followed by the wake
 * callback, after the lock is released.
 */
#include <palavo/streaming/live_channels.h>

namespace palavo::streaming {

void SessionInbox::set_wake(std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

void SessionInbox::wake()
{
    // The callback is copied and then run without the lock, so it may call back into this inbox
    // without deadlock.
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        wake = m_wake;
    }
    if (wake)
        wake();
}

bool SessionInbox::push_event(EngineEvent event)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_receiver_closed)
            return false;
        m_events.push_back(std::move(event));
    }
    wake();
    return true;
}

std::optional<EngineEvent> SessionInbox::try_recv_event()
{
    std::lock_guard lock(m_mutex);
    return take_front(m_events);
}

bool SessionInbox::events_closed() const
{
    std::lock_guard lock(m_mutex);
    // Before the first sender registers, a count of zero does not mean closed; after the last one
    // leaves, queued events must still be drained.
    return m_senders_seen && m_event_senders == 0 && m_events.empty();
}

std::size_t SessionInbox::queued_events() const
{
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

void SessionInbox::add_event_sender()
{
    std::lock_guard lock(m_mutex);
    ++m_event_senders;
    m_senders_seen = true;
}

void SessionInbox::drop_event_sender()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_event_senders > 0)
            --m_event_senders;
    }
    wake();
}

void SessionInbox::close_receiver()
{
    std::lock_guard lock(m_mutex);
    m_receiver_closed = true;
    m_events.clear();
}

void SessionInbox::settle_signal(SessionSignal signal, SignalState state)
{
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_signals[static_cast<std::size_t>(signal)];
        // The first outcome wins, so a later drop cannot overwrite fired.
        if (slot != SignalState::pending)
            return;
        slot = state;
    }
    wake();
}

std::optional<SignalState> SessionInbox::take_signal(SessionSignal signal)
{
    std::lock_guard lock(m_mutex);
    auto const index = static_cast<std::size_t>(signal);
    if (m_signals[index] == SignalState::pending || m_signal_taken[index])
        return std::nullopt;
    m_signal_taken[index] = true;
    return m_signals[index];
}

EngineEventSender::EngineEventSender(std::shared_ptr<SessionInbox> inbox)
    : m_inbox(std::move(inbox))
{
    if (m_inbox)
        m_inbox->add_event_sender();
}

EngineEventSender::EngineEventSender(EngineEventSender const& other)
    : EngineEventSender(other.m_inbox)
{
}

EngineEventSender::EngineEventSender(EngineEventSender&& other) noexcept
    : m_inbox(std::move(other.m_inbox))
{
}

EngineEventSender& EngineEventSender::operator=(EngineEventSender other) noexcept
{
    // The old inbox loses its count here; any count that other holds passes over unchanged.
    reset();
    m_inbox = std::move(other.m_inbox);
    return *this;
}

EngineEventSender::~EngineEventSender() { reset(); }

bool EngineEventSender::send(EngineEvent event) const
{
    return m_inbox && m_inbox->push_event(std::move(event));
}

void EngineEventSender::reset()
{
    // Moving the pointer out empties the member, so a second reset or the destructor gives up no
    // further count.
    if (auto inbox = std::move(m_inbox))
        inbox->drop_event_sender();
}

SignalSender::SignalSender(std::shared_ptr<SessionInbox> inbox, SessionSignal signal)
    : m_inbox(std::move(inbox))
    , m_signal(signal)
{
}

SignalSender::SignalSender(SignalSender&& other) noexcept
    : m_inbox(std::move(other.m_inbox))
    , m_signal(other.m_signal)
{
}

SignalSender& SignalSender::operator=(SignalSender&& other) noexcept
{
    if (this != &other) {
        drop();
        m_inbox = std::move(other.m_inbox);
        m_signal = other.m_signal;
    }
    return *this;
}

// A sender destroyed without firing settles its signal as dropped, so the receiver is not left
// waiting.
SignalSender::~SignalSender() { drop(); }

void SignalSender::fire()
{
    if (auto inbox = std::move(m_inbox))
        inbox->settle_signal(m_signal, SignalState::fired);
}

void SignalSender::drop()
{
    if (auto inbox = std::move(m_inbox))
        inbox->settle_signal(m_signal, SignalState::dropped);
}

} // namespace palavo::streaming
