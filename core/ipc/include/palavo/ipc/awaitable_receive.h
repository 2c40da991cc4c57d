// An awaitable receive on an `ipc::Broadcast` receiver: the coroutine waits on
// a timer of its own executor, which the next send (or the close) cancels, so
// no runtime thread blocks while the channel is quiet, and shutting the
// runtime down simply destroys the waiting frame.
//
//   auto got = co_await ipc::receive(receiver);   // value, lagged or closed
//
// The awaiting coroutine's executor must be a strand (as every task of the
// runtime is): the wake is posted to it, so it cannot run before the wait began.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/ipc/broadcast.h>

namespace palavo::ipc {

namespace detail {

// What a sender reaches to wake one waiting receive. `closed` is set as the
// waiting frame leaves; a wake after that does nothing, and a wake before it
// posts while the frame (and so its executor's context) still lives.
struct WakeCell : std::enable_shared_from_this<WakeCell> {
    std::mutex mutex;
    bool closed { false };
    boost::asio::steady_timer* timer { nullptr };
    boost::asio::any_io_executor executor;

    void wake()
    {
        std::lock_guard lock(mutex);
        if (closed)
            return;
        boost::asio::post(executor, [self = shared_from_this()] {
            std::lock_guard inner(self->mutex);
            if (!self->closed)
                self->timer->cancel();
        });
    }
};

struct CloseOnExit {
    std::shared_ptr<WakeCell> cell;
    ~CloseOnExit()
    {
        std::lock_guard lock(cell->mutex);
        cell->closed = true;
    }
};

} // namespace detail

// The next value, a lag report or the close. A cancelled awaiting coroutine
// gets `empty`.
template<typename T>
boost::asio::awaitable<Received<T>> receive(BroadcastReceiver<T>& receiver)
{
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
        auto cell = std::make_shared<detail::WakeCell>();
        cell->timer = &timer;
        cell->executor = executor;
        detail::CloseOnExit close { cell };
        auto got = receiver.try_recv_or_register([weak = std::weak_ptr<detail::WakeCell>(cell)] {
            if (auto held = weak.lock())
                held->wake();
        });
        if (got.status != Received<T>::Status::empty)
            co_return got;
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return Received<T> {};
    }
}

} // namespace palavo::ipc
