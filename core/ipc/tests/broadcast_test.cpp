#include <palavo/ipc/broadcast.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace palavo::ipc {
namespace {

using Status = Received<int>::Status;

TEST(Broadcast, EveryReceiverSeesValuesSentAfterSubscribing)
{
    Broadcast<int> channel(4);
    EXPECT_EQ(channel.send(1), 0u); // nobody listens: dropped
    auto a = channel.subscribe();
    EXPECT_EQ(channel.send(2), 1u);
    auto b = channel.subscribe();
    EXPECT_EQ(channel.send(3), 2u);
    EXPECT_EQ(*a.try_recv().value, 2);
    EXPECT_EQ(*a.try_recv().value, 3);
    EXPECT_EQ(a.try_recv().status, Status::empty);
    EXPECT_EQ(*b.try_recv().value, 3);
    EXPECT_EQ(b.try_recv().status, Status::empty);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed)
{
    Broadcast<int> channel(256);
    auto slow = channel.subscribe();
    for (int i = 0; i < 300; ++i)
        channel.send(i);
    auto lag = slow.try_recv();
    ASSERT_EQ(lag.status, Status::lagged);
    EXPECT_EQ(lag.missed, 44u);
    EXPECT_EQ(slow.pending(), 256u);
    // It continues with the oldest value still held, then sees the rest in order.
    for (int expected = 44; expected < 300; ++expected) {
        auto got = slow.try_recv();
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got.value, expected);
    }
    EXPECT_EQ(slow.try_recv().status, Status::empty);
}

TEST(Broadcast, ClosesAfterTheLastSenderIsGone)
{
    std::optional<Broadcast<int>> channel(std::in_place, 8);
    auto receiver = channel->subscribe();
    {
        auto copy = *channel;
        copy.send(5);
    }
    channel.reset();
    EXPECT_EQ(*receiver.recv().value, 5); // values sent before the close are still read
    EXPECT_EQ(receiver.recv().status, Status::closed);
}

// The receiver that outlives every sender owns the channel's last reference:
// leaving must not free the state before its own lock is released (the
// thread sanitizer build sees the mutex unlocked after its memory is freed).
TEST(Broadcast, LastReceiverLeavesAfterEverySenderWithoutTouchingFreedState)
{
    for (bool moved : { false, true }) {
        auto channel = std::make_unique<Broadcast<std::string>>(4);
        auto receiver = std::make_unique<BroadcastReceiver<std::string>>(channel->subscribe());
        channel->send("unread");
        channel.reset();
        if (moved) {
            // A move assignment leaves the old state the same way.
            Broadcast<std::string> other(4);
            *receiver = other.subscribe();
        }
        receiver.reset();
    }
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverReadThem)
{
    Broadcast<std::shared_ptr<int>> channel(8);
    auto a = channel.subscribe();
    auto b = channel.subscribe();
    auto value = std::make_shared<int>(1);
    channel.send(value);
    EXPECT_EQ(value.use_count(), 2);
    a.try_recv();
    EXPECT_EQ(value.use_count(), 2); // b has not read it yet
    {
        auto dropped = std::move(b); // a receiver that goes away no longer holds it
    }
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, RecvWakesOnSendFromAnotherThread)
{
    Broadcast<int> channel(8);
    auto receiver = channel.subscribe();
    std::thread sender([channel]() mutable { channel.send(9); });
    auto got = receiver.recv_for(std::chrono::seconds(5));
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got.value, 9);
    EXPECT_EQ(receiver.recv_for(std::chrono::milliseconds(1)).status, Status::empty);
}

TEST(Broadcast, ConcurrentSendersNeverLoseCountOfValues)
{
    constexpr int senders = 4;
    constexpr int per_sender = 2000;
    std::optional<Broadcast<int>> channel(std::in_place, 16);
    auto receiver = channel->subscribe();
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t)
        threads.emplace_back([copy = *channel]() mutable {
            for (int i = 0; i < per_sender; ++i)
                copy.send(i);
        });
    channel.reset();
    std::uint64_t values = 0;
    std::uint64_t missed = 0;
    for (;;) {
        auto got = receiver.recv();
        if (got.status == Status::closed)
            break;
        if (got.status == Status::lagged)
            missed += got.missed;
        else
            ++values;
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(values + missed, std::uint64_t(senders * per_sender));
}

} // namespace
} // namespace palavo::ipc
