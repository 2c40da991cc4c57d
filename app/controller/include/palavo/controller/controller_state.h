// The controller's state, its names, and the small building blocks of the
// controller record: a value behind a reader/writer lock that is never held
// across a suspension, and a guard over an atomic flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace palavo::controller {

enum class State : std::uint8_t { IDLE = 0, REC_HOLD = 1, REC_TOGGLE = 2, BUSY = 3, CONVERSATION = 4 };

// "IDLE", "REC_HOLD", … (the state-transition log lines).
std::string_view display_name(State state);
// "idle", "rec_hold", "rec_toggle", "busy", "conversation".
std::string_view to_ipc_str(State state);
// The same; a state that could not be read is "unknown".
std::string_view to_ipc_str(std::optional<State> state);

enum class HoldMode : std::uint8_t { Raw, Chat, Selection };

// A small value behind a reader/writer lock. Every access copies in or out
// under the lock, so the lock is never held across a suspension; the `try_`
// reads never wait and answer none while a writer (or `hold`) has it.
template<typename T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value)
        : m_value(std::move(value))
    {
    }
    Locked(Locked const&) = delete;
    Locked& operator=(Locked const&) = delete;

    T get() const
    {
        std::shared_lock lock(m_mutex);
        return m_value;
    }
    std::optional<T> try_get() const
    {
        std::shared_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        return m_value;
    }
    void set(T value)
    {
        std::unique_lock lock(m_mutex);
        m_value = std::move(value);
    }
    T exchange(T value)
    {
        std::unique_lock lock(m_mutex);
        return std::exchange(m_value, std::move(value));
    }
    // Runs `f` on the value under the write lock; `f` must not suspend.
    template<typename F>
    decltype(auto) with(F&& f)
    {
        std::unique_lock lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }
    // Runs `f` under the write lock only when it is free; none when busy.
    template<typename F>
    auto try_with(F&& f) -> std::optional<decltype(std::forward<F>(f)(std::declval<T&>()))>
    {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        return std::forward<F>(f)(m_value);
    }
    // Holds the lock exclusively until the returned lock is released (a
    // writer that decides in several steps).
    std::unique_lock<std::shared_mutex> hold() { return std::unique_lock(m_mutex); }

private:
    mutable std::shared_mutex m_mutex;
    T m_value {};
};

// Sets a shared flag while alive.
class AtomicFlagGuard {
public:
    explicit AtomicFlagGuard(std::shared_ptr<std::atomic<bool>> flag)
        : m_flag(std::move(flag))
    {
        m_flag->store(true);
    }
    AtomicFlagGuard(AtomicFlagGuard const&) = delete;
    AtomicFlagGuard& operator=(AtomicFlagGuard const&) = delete;
    ~AtomicFlagGuard() { m_flag->store(false); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace palavo::controller
