/*
 * Tests the event bus and the turn registry through their process-wide instances, then awaited
 * receives on local channels with a real runtime. The process-wide state outlives a single test,
 * so the turn tests use thread ids of their own and leave no turn registered. The awaited receives
 * run in a spawned task that collects events, and its wait is ended in four ways: enough events, a
 * closed channel, a runtime shutdown and an abort.
 */
#include <palavo/agent_delivery/awaitable_receive.h>
#include <palavo/agent_delivery/delivery_bus.h>

#include <gtest/gtest.h>

#include <palavo/runtime/async_runtime.h>

namespace palavo::agent_delivery {
namespace {

using Status = ipc::Received<AgentDeliveryEvent>::Status;

TEST(DeliveryBus, EventsWithoutSubscriberAreLost)
{
    publish_agent_delivery_event(event::TextDelta { "before" });
    auto receiver = subscribe_agent_delivery();
    // A subscription starts at the current end of the channel, so the event sent just before it is
    // not replayed.
    EXPECT_EQ(receiver.try_recv().status, Status::empty);
    publish_agent_delivery_event(event::TextDelta { "after" });
    auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got.value, AgentDeliveryEvent(event::TextDelta { "after" }));
    EXPECT_EQ(sender().capacity(), 256u);
}

TEST(DeliveryBus, CancelReachesEveryTurnOfTheThreadAndEachFinishRemovesItsOwn)
{
    EXPECT_FALSE(cancel_agent_delivery_turn("never-registered"));

    auto first = register_agent_delivery_turn("thread-a");
    auto second = register_agent_delivery_turn("thread-a");
    auto other = register_agent_delivery_turn("thread-b");
    EXPECT_NE(first.token(), second.token());

    EXPECT_TRUE(cancel_agent_delivery_turn("thread-a"));
    EXPECT_TRUE(first.cancel_receiver().borrow());
    EXPECT_TRUE(second.cancel_receiver().borrow());
    EXPECT_FALSE(other.cancel_receiver().borrow());

    // True because the cancel came first. The repeated call below gives false although the turn
    // was cancelled, since the handle is spent by then.
    EXPECT_TRUE(first.finish());
    EXPECT_EQ(delivery_turn_registry().turn_count("thread-a"), 1u);
    EXPECT_FALSE(first.finish());
    EXPECT_TRUE(second.finish());
    EXPECT_EQ(delivery_turn_registry().turn_count("thread-a"), 0u);
    // With its last entry gone the thread id is unknown again, and a cancel finds nobody to
    // signal.
    EXPECT_FALSE(cancel_agent_delivery_turn("thread-a"));

    // Finished before any cancel.
    EXPECT_FALSE(other.finish());
}

TEST(DeliveryBus, DroppingAHandleFinishesIt)
{
    {
        auto turn = register_agent_delivery_turn("thread-drop");
        auto moved = std::move(turn);
        // The move hands over the duty to finish, so this scope ends with two destructors but one
        // removal.
        EXPECT_FALSE(turn.active());
        EXPECT_EQ(delivery_turn_registry().turn_count("thread-drop"), 1u);
    }
    EXPECT_EQ(delivery_turn_registry().turn_count("thread-drop"), 0u);
}

// Returns early with what it has when the channel closes. The receiver is taken by reference, so
// the caller must keep it alive until the task has ended.
runtime::asio::awaitable<std::vector<AgentDeliveryEvent>> receive_n(ipc::BroadcastReceiver<AgentDeliveryEvent>& receiver,
    std::size_t count)
{
    std::vector<AgentDeliveryEvent> got;
    while (got.size() < count) {
        auto next = co_await receive(receiver);
        if (next.status == Status::closed)
            break;
        // A result that is neither closed nor carries a value is passed over, and the loop waits
        // again.
        if (next.has_value())
            got.push_back(std::move(*next.value));
    }
    co_return got;
}

TEST(AwaitableReceive, WakesOnSendFromAnotherThread)
{
    auto runtime = runtime::Runtime::build({ .worker_threads = 1 });
    ASSERT_TRUE(runtime);
    ipc::Broadcast<AgentDeliveryEvent> channel(4);
    // Subscribed before the publisher starts, so no event can be missed; the capacity of 4 holds
    // all three even if they are sent before the task first waits.
    auto receiver = channel.subscribe();
    auto task = (*runtime)->handle().spawn(receive_n(receiver, 3));
    ASSERT_TRUE(task);
    std::thread publisher([&] {
        for (int i = 0; i < 3; ++i)
            channel.send(event::TextDelta { std::to_string(i) });
    });
    publisher.join();
    auto got = task->join_blocking();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[2], AgentDeliveryEvent(event::TextDelta { "2" }));
}

TEST(AwaitableReceive, CloseEndsTheWait)
{
    auto runtime = runtime::Runtime::build({ .worker_threads = 1 });
    ASSERT_TRUE(runtime);
    auto channel = std::make_unique<ipc::Broadcast<AgentDeliveryEvent>>(4);
    auto receiver = channel->subscribe();
    auto task = (*runtime)->handle().spawn(receive_n(receiver, 1));
    ASSERT_TRUE(task);
    // Destroying the sending side closes the channel. The task may be waiting already or not have
    // started yet, and the result must be the same.
    channel.reset();
    auto got = task->join_blocking();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST(AwaitableReceive, ShutdownDestroysAWaitingReceiveAndLaterSendsAreHarmless)
{
    ipc::Broadcast<AgentDeliveryEvent> channel(4);
    auto receiver = channel.subscribe();
    {
        auto runtime = runtime::Runtime::build({ .worker_threads = 2 });
        ASSERT_TRUE(runtime);
        // The count is far above the number of events sent, so the task cannot complete by itself
        // before the shutdown.
        auto task = (*runtime)->handle().spawn(receive_n(receiver, 1000));
        ASSERT_TRUE(task);
        channel.send(event::Done {});
        (*runtime)->shutdown();
        EXPECT_FALSE(task->join_blocking());
    }
    // The waiting frame is gone with its runtime; its registration must not be followed.
    channel.send(event::Done {});
    channel.send(event::Done {});
}

TEST(AwaitableReceive, AbortedTaskEndsPromptly)
{
    auto runtime = runtime::Runtime::build({ .worker_threads = 1 });
    ASSERT_TRUE(runtime);
    ipc::Broadcast<AgentDeliveryEvent> channel(4);
    auto receiver = channel.subscribe();
    auto task = (*runtime)->handle().spawn(receive_n(receiver, 1));
    ASSERT_TRUE(task);
    // The abort may arrive before the task has run at all or while it waits; in both cases the
    // join must return an error and not hang.
    task->abort();
    EXPECT_FALSE(task->join_blocking());
    channel.send(event::Done {});
}

} // namespace
} // namespace palavo::agent_delivery
