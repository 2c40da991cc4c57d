/*
 * Checks AsyncMutex and the watch channel with coroutines on a two-worker runtime, while the test
 * thread holds the lock or the sender. Mutex tests poll the queue length to know that a task is
 * waiting before they take the next step. Watch tests read a bool from each task: true for a
 * value, false when the sender ended first.
 */
#include <palavo/runtime/async_mutex.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/runtime/watch.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace palavo::runtime {
namespace {

namespace asio = boost::asio;

// Has a mutex of its own, so the record stays sound even if the AsyncMutex under test let two
// tasks in at once.
struct Order {
    std::mutex mutex;
    std::vector<int> taken;
};

asio::awaitable<void> take_in_turn(AsyncMutex& gate, Order& order, int id)
{
    // Held until the coroutine ends, after the id is recorded, so the next waiter cannot record
    // before this one.
    auto guard = co_await gate.lock();
    std::lock_guard lock(order.mutex);
    order.taken.push_back(id);
}

asio::awaitable<bool> wait_change(WatchReceiver<int> receiver)
{
    bool const changed = co_await receiver.changed();
    co_return changed;
}

asio::awaitable<bool> wait_set(WatchReceiver<int> receiver)
{
    bool const set = co_await receiver.until_set();
    co_return set;
}

class AsyncPrimitives : public ::testing::Test {
protected:
    // Outlives the locals of a test body, so a task must be finished with its gate and order
    // before the body returns.
    std::unique_ptr<Runtime> runtime = std::move(*Runtime::build({ .worker_threads = 2 }));
};

TEST_F(AsyncPrimitives, WaitersTakeTheMutexInArrivalOrderAndTryLockNeverJumpsTheQueue)
{
    AsyncMutex gate;
    Order order;
    auto held = gate.try_lock();
    ASSERT_TRUE(held);
    std::vector<Task<void>> waiters;
    for (int id = 0; id < 4; ++id) {
        waiters.push_back(std::move(*runtime->handle().spawn(take_in_turn(gate, order, id))));
        // Each waiter is queued before the next one is spawned.
        while (gate.waiting() < std::size_t(id + 1))
            std::this_thread::yield();
    }
    EXPECT_FALSE(gate.try_lock());
    // Starts the chain: task 0 gets the lock, and each task that ends lets the next one in.
    held.reset();
    for (auto& waiter : waiters)
        EXPECT_TRUE(waiter.join_blocking().has_value());
    EXPECT_EQ(order.taken, (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_TRUE(gate.try_lock());
}

TEST_F(AsyncPrimitives, AnAbortedWaiterLeavesTheQueue)
{
    AsyncMutex gate;
    Order order;
    auto held = gate.try_lock();
    auto aborted = std::move(*runtime->handle().spawn(take_in_turn(gate, order, 1)));
    while (gate.waiting() < 1)
        std::this_thread::yield();
    aborted.abort();
    // The queue must shrink while the lock is still held, that is, through the abort alone.
    while (gate.waiting() > 0)
        std::this_thread::yield();
    auto waiting = std::move(*runtime->handle().spawn(take_in_turn(gate, order, 2)));
    while (gate.waiting() < 1)
        std::this_thread::yield();
    // If the aborted entry were still queued, the lock could go to a task that is gone and task 2
    // would never finish.
    held.reset();
    EXPECT_TRUE(waiting.join_blocking().has_value());
    std::lock_guard lock(order.mutex);
    EXPECT_EQ(order.taken, std::vector<int> { 2 });
    EXPECT_TRUE(gate.try_lock());
}

TEST_F(AsyncPrimitives, AWatchWakesOnAValueAndOnTheSendersEnd)
{
    auto [sender, receiver] = make_watch<int>(0);
    auto woken = std::move(*runtime->handle().spawn(wait_change(receiver)));
    // May come before the task begins to wait; the change must be reported either way.
    sender.send(5);
    EXPECT_EQ(woken.join_blocking(), true);
    EXPECT_EQ(receiver.borrow(), 5);

    // A new subscriber does not take the current 5 for a change, so only the sender's end wakes
    // it.
    auto closed = std::move(*runtime->handle().spawn(wait_change(sender.subscribe())));
    { auto gone = std::move(sender); }
    EXPECT_EQ(closed.join_blocking(), false);
    EXPECT_TRUE(receiver.is_closed());
}

TEST_F(AsyncPrimitives, AnOverwrittenWatchSenderEndsItsOwnChannelAndAnEmptiedOneEndsNone)
{
    auto [first, first_receiver] = make_watch<int>(0);
    auto [second, second_receiver] = make_watch<int>(0);
    auto ended = std::move(*runtime->handle().spawn(wait_change(first_receiver)));
    // Ends the first channel and leaves this sender in charge of the second one.
    first = std::move(second);
    EXPECT_EQ(ended.join_blocking(), false);
    EXPECT_TRUE(first_receiver.is_closed());

    { auto emptied = std::move(second); }
    EXPECT_FALSE(second_receiver.is_closed());
    // Sent through the variable that took over, the value reaches the second channel's receiver.
    first.send(4);
    EXPECT_TRUE(second_receiver.has_changed());
    EXPECT_EQ(second_receiver.borrow(), 4);
    { auto gone = std::move(first); }
    EXPECT_TRUE(second_receiver.is_closed());
}

TEST_F(AsyncPrimitives, AWatchGateOpensOnAValueAndStaysShutWhenTheSenderGoesFirst)
{
    auto [sender, receiver] = make_watch<int>(0);
    auto opened = std::move(*runtime->handle().spawn(wait_set(receiver)));
    // A 0 is a new value but does not count as set; the 3 opens the gate.
    sender.send(0);
    sender.send(3);
    EXPECT_EQ(opened.join_blocking(), true);
    // Once set, the gate answers at once, seen or not.
    auto again = std::move(*runtime->handle().spawn(wait_set(receiver)));
    EXPECT_EQ(again.join_blocking(), true);

    auto [unset_sender, unset] = make_watch<int>(0);
    auto shut = std::move(*runtime->handle().spawn(wait_set(unset)));
    { auto gone = std::move(unset_sender); }
    EXPECT_EQ(shut.join_blocking(), false);

    // A value sent just before the end still opens it.
    auto [last_sender, last] = make_watch<int>(0);
    last_sender.send(9);
    { auto gone = std::move(last_sender); }
    auto late = std::move(*runtime->handle().spawn(wait_set(last)));
    EXPECT_EQ(late.join_blocking(), true);
}

} // namespace
} // namespace palavo::runtime
