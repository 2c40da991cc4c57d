// An asynchronous mutex for coroutine tasks: `lock` is awaited without
// blocking a thread, waiters are served first come first served, and
// `try_lock` never waits (it fails while the mutex is held or while others
// already queue for it, so a latecomer never jumps the queue).
//
//   AsyncMutex start_lock;
//   auto guard = co_await start_lock.lock();          // held across awaits
//   if (auto held = start_lock.try_lock()) { ... }     // a check that never waits
//
// The guard unlocks when destroyed. A waiter whose coroutine is cancelled
// (or destroyed) leaves the queue; a waiter that was handed the mutex but
// never resumed gives it on to the next one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace palavo::runtime {

class AsyncMutex;

// Ownership of a locked `AsyncMutex`; unlocks when destroyed.
class AsyncLockGuard {
public:
    AsyncLockGuard() = default;
    AsyncLockGuard(AsyncLockGuard&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept
    {
        if (this != &other) {
            unlock();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    AsyncLockGuard(AsyncLockGuard const&) = delete;
    AsyncLockGuard& operator=(AsyncLockGuard const&) = delete;
    ~AsyncLockGuard() { unlock(); }

    bool owns_lock() const { return m_state != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    inline void unlock();

private:
    friend class AsyncMutex;
    struct State;
    explicit AsyncLockGuard(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<State> m_state;
};

struct AsyncLockGuard::State {
    struct Waiter {
        // Runs the parked handler (posting it to its executor).
        std::move_only_function<void(boost::system::error_code)> resume;
        std::weak_ptr<State> owner;
        bool granted { false };
        bool claimed { false };
        ~Waiter();
    };

    std::mutex mutex;
    bool locked { false };
    std::deque<std::shared_ptr<Waiter>> waiters;

    // Hands the mutex to the first waiter, or frees it.
    void release()
    {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                locked = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
            next->granted = true;
        }
        std::exchange(next->resume, nullptr)(boost::system::error_code());
    }
};

inline AsyncLockGuard::State::Waiter::~Waiter()
{
    // Granted but the coroutine never took it (destroyed before resuming).
    if (granted && !claimed)
        if (auto state = owner.lock())
            state->release();
}

inline void AsyncLockGuard::unlock()
{
    if (auto state = std::exchange(m_state, nullptr))
        state->release();
}

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    // The mutex when it is free and nobody queues for it; none otherwise.
    std::optional<AsyncLockGuard> try_lock()
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->locked)
            return std::nullopt;
        m_state->locked = true;
        return AsyncLockGuard(m_state);
    }

    // How many wait in line (a snapshot).
    std::size_t waiting() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->waiters.size();
    }

    // Whether the mutex is held (a snapshot).
    bool is_locked() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->locked;
    }

private:
    using State = AsyncLockGuard::State;

    template<typename Token>
    auto async_wait(std::shared_ptr<State::Waiter> waiter, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = m_state, waiter](auto handler) mutable {
                auto executor = boost::asio::get_associated_executor(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(state->mutex);
                if (!state->locked) {
                    // Freed between the try and the park.
                    state->locked = true;
                    waiter->granted = true;
                    lock.unlock();
                    boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
                    return;
                }
                waiter->resume = [executor, handler = std::move(handler)](boost::system::error_code error) mutable {
                    boost::asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                };
                state->waiters.push_back(waiter);
                if (slot.is_connected()) {
                    slot.assign([weak_state = std::weak_ptr<State>(state), weak = std::weak_ptr<State::Waiter>(waiter)](boost::asio::cancellation_type) {
                        auto held = weak_state.lock();
                        auto parked = weak.lock();
                        if (!held || !parked)
                            return;
                        std::move_only_function<void(boost::system::error_code)> resume;
                        {
                            std::lock_guard guard(held->mutex);
                            if (parked->granted)
                                return;
                            std::erase(held->waiters, parked);
                            resume = std::exchange(parked->resume, nullptr);
                        }
                        if (resume)
                            resume(boost::asio::error::operation_aborted);
                    });
                }
            },
            token);
    }

    std::shared_ptr<State> m_state { std::make_shared<State>() };

public:
    // Waits in line for the mutex. A cancelled wait throws
    // `operation_aborted` at the suspension point, as every Asio wait does.
    boost::asio::awaitable<AsyncLockGuard> lock()
    {
        if (auto held = try_lock())
            co_return std::move(*held);
        auto waiter = std::make_shared<State::Waiter>();
        waiter->owner = m_state;
        co_await async_wait(waiter, boost::asio::use_awaitable);
        waiter->claimed = true;
        co_return AsyncLockGuard(m_state);
    }
};

} // namespace palavo::runtime
