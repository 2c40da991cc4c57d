// A sender's share of a channel whose state counts its senders: a copy adds
// one, a drop (destruction, or assignment over it) removes one, a move hands
// the count on. The state's `add_sender()` and `remove_sender()` take its own
// lock; its reader sees the end once the last sender is gone.
//
//   CountedSender<Queue> sender(queue);   // one sender
//   auto copy = sender;                   // two
#pragma once

#include <memory>
#include <utility>

namespace palavo::audio {

template <class State>
class CountedSender {
public:
    explicit CountedSender(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
        if (m_state)
            m_state->add_sender();
    }
    CountedSender(CountedSender const& other)
        : CountedSender(other.m_state)
    {
    }
    CountedSender(CountedSender&& other) noexcept = default;
    // One assignment for copies and moves: `other` is already this side's new
    // share (a copy has added its sender), and the old share drops with it.
    CountedSender& operator=(CountedSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~CountedSender() { drop(); }

    explicit operator bool() const { return m_state != nullptr; }
    State* operator->() const { return m_state.get(); }

private:
    void drop()
    {
        // Moved out first, so that when this was the last owner the state
        // (and its mutex) dies only after `remove_sender` has unlocked.
        if (auto state = std::move(m_state))
            state->remove_sender();
    }

    std::shared_ptr<State> m_state;
};

} // namespace palavo::audio
