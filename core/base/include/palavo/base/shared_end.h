// One end of a state that two ends of a channel share: moving hands the end
// over, and an end that is overwritten or destroyed first lets go of what it
// still holds, so the other end learns that this one has gone.
#pragma once

#include <memory>
#include <utility>

namespace palavo {

// `LetGo{}(state)` is called with the end's pointer, which may be empty.
template<typename State, typename LetGo>
class SharedEnd {
public:
    SharedEnd() = default;
    explicit SharedEnd(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    SharedEnd(SharedEnd&&) noexcept = default;
    SharedEnd(SharedEnd const&) = delete;
    SharedEnd& operator=(SharedEnd&& other) noexcept
    {
        if (this != &other) {
            LetGo {}(m_state);
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    SharedEnd& operator=(SharedEnd const&) = delete;
    ~SharedEnd() { LetGo {}(m_state); }

protected:
    std::shared_ptr<State> m_state;
};

} // namespace palavo
