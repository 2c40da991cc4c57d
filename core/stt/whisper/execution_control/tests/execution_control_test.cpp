/*
 * Checks which state copies of a control share and which they keep apart. Each test makes a copy,
 * changes one side and looks at the other: cancel and deadline must cross over, an attached
 * observation must not.
 */
#include <palavo/stt_execution/execution_control.h>

#include <thread>

#include <gtest/gtest.h>

namespace palavo::stt {
namespace {

using Clock = LocalExecutionControl::Clock;

TEST(LocalExecutionControl, FreshControlPassesAndCopiesShareCancel)
{
    LocalExecutionControl owner;
    EXPECT_TRUE(owner.check());
    EXPECT_FALSE(owner.drain_deadline());
    EXPECT_EQ(owner.observation(), nullptr);

    auto worker = owner;
    // The thread cancels through its own captured copy, and join() makes sure that has happened
    // before the worker checks.
    std::thread([copy = owner]() mutable { copy.cancel(); }).join();
    auto checked = worker.check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "local execution cancelled or drain deadline expired");
    EXPECT_TRUE(checked.error().is(ErrorKind::cancelled));
}

TEST(LocalExecutionControl, DrainDeadlineFailsAtOrAfterItAndCanBeCleared)
{
    LocalExecutionControl owner;
    auto worker = owner;
    owner.set_drain_deadline(Clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(worker.check());
    // "At or past": a deadline that is already now has expired.
    owner.set_drain_deadline(Clock::now());
    // The clock never runs backwards, so this later reading is equal to or past the deadline.
    EXPECT_FALSE(worker.check());
    // Expiry is worked out afresh in each check() and not remembered, so removing the deadline
    // lets the control pass again.
    owner.set_drain_deadline(std::nullopt);
    EXPECT_TRUE(worker.check());
}

TEST(LocalExecutionControl, ObservationBelongsToTheCopyItWasAttachedTo)
{
    LocalExecutionControl owner;
    auto worker = owner;
    auto observation = std::make_shared<TailExecutionObservation const>(
        TailExecutionObservation::make({ 7, { "s", 1, 10, 20 } }, 10, 16000, 8));
    worker.set_observation(observation);
    EXPECT_EQ(owner.observation(), nullptr);
    EXPECT_EQ(worker.observation()->identity.request_id, 7u);
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(worker.observation()->execution_id.size(), 36u);
    auto other = TailExecutionObservation::make({}, 0, 0, 0);
    EXPECT_NE(other.execution_id, observation->execution_id);
    // Cancel still reaches the copy with the observation.
    owner.cancel();
    EXPECT_FALSE(worker.check());
}

} // namespace
} // namespace palavo::stt
