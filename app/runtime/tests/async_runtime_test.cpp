/*
 * Exercises Runtime, its handles and its tasks: spawning, joining, aborting, blocking jobs and
 * shutdown. The threads are numbered "rt-1", "rt-2" and so on, workers first, so a name tells
 * whether a step ran on a worker or on a blocking thread. Destroyed coroutine frames are counted
 * to show that a cancelled task is really torn down. Gates and latches hold tasks and jobs at a
 * fixed point, so the outcome does not hang on timing.
 */
#include <palavo/runtime/async_runtime.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <palavo/base/thread.h>
#include <palavo/testing/eventually.h>

namespace palavo::runtime {
namespace {

using namespace std::chrono_literals;
using palavo::testing::eventually;

// The naming callback shares ownership of the counter, which therefore outlives this function, and
// it increments first, so names begin at "rt-1". The counter is atomic because threads may ask for
// names at the same time.
std::unique_ptr<Runtime> make_runtime(std::size_t workers, std::size_t blocking = 8, std::function<void()> on_stop = {})
{
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto runtime = Runtime::build({
        .worker_threads = workers,
        .max_blocking_threads = blocking,
        .thread_name = [counter] { return "rt-" + std::to_string(++*counter); },
        .on_thread_start = {},
        .on_thread_stop = std::move(on_stop),
    });
    EXPECT_TRUE(runtime.has_value());
    return std::move(*runtime);
}

// Counts destroyed coroutine frames.
struct FrameProbe {
    // Not owned; the counter has to outlive the frame that holds the probe.
    std::atomic<int>* destroyed;
    ~FrameProbe() { destroyed->fetch_add(1); }
};

asio::awaitable<int> forever(std::atomic<int>* destroyed, std::atomic<int>* started = nullptr)
{
    // Lives in the coroutine frame, so it counts on a normal end and on cancellation alike.
    FrameProbe probe { destroyed };
    if (started)
        started->fetch_add(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(asio::steady_timer::time_point::max());
    // Cancellation throws from here and unwinds the frame, so the 1 is never returned.
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

// A task that waits forever, spawned and seen running (an empty result when
// the spawn failed or the task never started).
RuntimeResult<Task<int>> spawn_running_forever(Runtime& runtime, std::atomic<int>& destroyed)
{
    // The coroutine touches this only before its wait. Once it reads 1, this local may end while
    // the task runs on.
    std::atomic<int> started { 0 };
    auto task = runtime.handle().spawn(forever(&destroyed, &started));
    if (task && !eventually([&] { return started.load() == 1; }))
        return std::unexpected(RuntimeFailure { "the task never started" });
    return task;
}

asio::awaitable<std::string> thread_name_of_task() { co_return current_thread_name().value_or(""); }

TEST(AsyncRuntime, TasksRunOnNamedWorkersAndBlockingThreadsContinueTheNumbering)
{
    auto runtime = make_runtime(2);
    auto handle = runtime->handle();
    // The result is nested: the outer level tells whether the task could be run, the inner one how
    // it ended.
    auto name = handle.block_on(thread_name_of_task());
    ASSERT_TRUE(name.has_value());
    ASSERT_TRUE(name->has_value());
    EXPECT_TRUE(**name == "rt-1" || **name == "rt-2") << **name;

    auto blocking = handle.spawn_blocking([] { return current_thread_name().value_or(""); });
    ASSERT_TRUE(blocking.has_value());
    auto blocking_name = blocking->join_blocking();
    ASSERT_TRUE(blocking_name.has_value());
    // The two workers took 1 and 2, so the first blocking thread is number 3.
    EXPECT_EQ(*blocking_name, "rt-3");
}

TEST(AsyncRuntime, DroppingTheHandleAbortsTheTaskAndDestroysItsFrame)
{
    auto runtime = make_runtime(2);
    std::atomic<int> destroyed { 0 };
    {
        auto task = spawn_running_forever(*runtime, destroyed);
        ASSERT_TRUE(task.has_value());
    }
    // Dropping the handle does not wait for the frame to go, so the count is polled.
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }));
}

TEST(AsyncRuntime, AnOverwrittenHandleAbortsItsOwnTaskAndAnEmptiedOneAbortsNone)
{
    auto runtime = make_runtime(2);
    std::atomic<int> destroyed { 0 };
    auto first = spawn_running_forever(*runtime, destroyed);
    auto second = spawn_running_forever(*runtime, destroyed);
    ASSERT_TRUE(first.has_value() && second.has_value());
    std::promise<void> first_ended;
    // Set on the task and not on the handle: it still fires for the first task after the handle
    // has taken over the second.
    first->on_finish([&] { first_ended.set_value(); });
    *first = std::move(*second);
    // Returns only if the assignment aborted the task that the handle held before.
    first_ended.get_future().wait();

    { auto emptied = std::move(*second); }
    EXPECT_FALSE(first->is_finished()) << "the task taken over runs on";
}

TEST(AsyncRuntime, ShutdownCancelsWaitingTasksAndDestroysTheirFrames)
{
    auto runtime = make_runtime(2);
    std::atomic<int> destroyed { 0 };
    auto task = spawn_running_forever(*runtime, destroyed);
    ASSERT_TRUE(task.has_value());
    // Joins from another thread, so that shutdown has to wake a blocked joiner.
    auto joined = std::async(std::launch::async, [&] { return task->join_blocking(); });
    runtime->shutdown();
    auto result = joined.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "task cancelled");
    // Read without polling: the frames are destroyed before shutdown returns.
    EXPECT_EQ(destroyed.load(), 1);

    // A handle of a shut-down runtime spawns nothing.
    auto late = runtime->handle().spawn(thread_name_of_task());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "runtime is shut down");
}

TEST(AsyncRuntime, ShutdownWaitsForARunningBlockingJobAndDropsUnstartedOnes)
{
    // Shutdown has closed the blocking pool by the time a worker stops.
    std::promise<void> worker_stopped;
    // The stop callback can run on more than one thread, and setting a promise twice throws.
    std::once_flag once;
    // One blocking thread at most, so the second job stays queued behind the first.
    auto runtime = make_runtime(1, 1, [&] { std::call_once(once, [&] { worker_stopped.set_value(); }); });
    auto handle = runtime->handle();
    std::latch started(1);
    std::promise<void> gate;
    auto gate_future = gate.get_future().share();
    std::atomic<bool> first_done { false };
    std::atomic<bool> second_ran { false };
    auto first = handle.spawn_blocking([&] {
        started.count_down();
        gate_future.wait();
        first_done = true;
        return 7;
    });
    auto second = handle.spawn_blocking([&] { second_ran = true; });
    ASSERT_TRUE(first && second);
    // Makes the first job a running one, which shutdown waits for; unstarted it could be dropped
    // like the second.
    started.wait();

    std::atomic<bool> done_when_shutdown_returned { false };
    std::thread stopper([&] {
        runtime->shutdown();
        done_when_shutdown_returned = first_done.load();
    });
    // The gate opens only after this. Opened earlier, the first job could end with the pool still
    // open, and the second would then run.
    worker_stopped.get_future().wait();
    gate.set_value();
    stopper.join();
    EXPECT_TRUE(done_when_shutdown_returned.load());
    EXPECT_FALSE(second_ran.load());
    // The result of the finished job can be joined after shutdown, while the dropped job yields an
    // error.
    EXPECT_EQ(first->join_blocking().value_or(0), 7);
    EXPECT_FALSE(second->join_blocking().has_value());
}

// 40 from the job plus 2 makes 42. A failed join gives -1 + 2 = 1 and a failed spawn -1, so
// neither passes for success.
asio::awaitable<int> sum_on_blocking_pool(RuntimeHandle handle)
{
    auto job = handle.spawn_blocking([] { return 40; });
    if (!job)
        co_return -1;
    auto value = co_await job->join();
    co_return value.value_or(-1) + 2;
}

TEST(AsyncRuntime, ATaskAwaitsABlockingJob)
{
    // The only worker must be free while the task waits, since co_await suspends the task and does
    // not block the thread.
    auto runtime = make_runtime(1);
    auto result = runtime->handle().block_on(sum_on_blocking_pool(runtime->handle()));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, 42);
}

// The threads a task ran on around a blocking job it awaited.
struct ResumedOn {
    // Written by the job itself, the other fields by the task.
    std::string job;
    std::string after_join;
    std::string after_next_wait;
    int value { 0 };
};

// The threads a task runs on around a blocking job held until `gate` opens;
// with `then_post` false the join is the task's last step.
asio::awaitable<ResumedOn> threads_around_a_blocking_job(
    RuntimeHandle handle, bool tail, std::shared_future<void> gate, bool then_post)
{
    ResumedOn seen;
    // The job writes into the task's frame by reference. The task reads the field only after the
    // join, when the job has finished with it.
    auto job = handle.spawn_blocking([&seen, gate] {
        gate.wait();
        seen.job = current_thread_name().value_or("");
        return 40;
    });
    if (!job)
        co_return seen;
    std::expected<int, TaskFailure> joined;
    if (tail)
        joined = co_await job->join_tail();
    else
        joined = co_await job->join();
    seen.after_join = current_thread_name().value_or("");
    seen.value = joined.value_or(0);
    if (then_post) {
        // Posting goes through the task's own executor, which brings a task resumed by join_tail
        // back to a worker.
        co_await asio::post(asio::use_awaitable);
        seen.after_next_wait = current_thread_name().value_or("");
    }
    co_return seen;
}

asio::awaitable<void> nothing_at_all() { co_return; }

// A task on a one-worker runtime around a blocking job held until `open` is
// set; built once the task waits for that job (the worker runs the next task
// only then), so the job always ends after the wait began.
struct GatedTask {
    // Declared first and so destroyed last. An unset promise goes before it, which also releases a
    // job still waiting at the gate.
    std::unique_ptr<Runtime> runtime;
    std::promise<void> open;
    std::optional<Task<ResumedOn>> task;
};

std::unique_ptr<GatedTask> spawn_gated_task(bool tail, bool then_post)
{
    auto gated = std::make_unique<GatedTask>();
    gated->runtime = make_runtime(1);
    auto handle = gated->runtime->handle();
    auto task = handle.spawn(threads_around_a_blocking_job(handle, tail, gated->open.get_future().share(), then_post));
    if (task)
        gated->task.emplace(std::move(*task));
    // With one worker this empty task can run only once the gated task has suspended, so its end
    // is the signal that the wait began.
    EXPECT_TRUE(handle.block_on(nothing_at_all()).has_value());
    return gated;
}

TEST(AsyncRuntime, AfterABlockingJobATaskGoesOnOnAWorkerOrWithJoinTailWhereTheJobRan)
{
    for (bool tail : { false, true }) {
        SCOPED_TRACE(tail ? "join_tail" : "join");
        auto gated = spawn_gated_task(tail, true);
        ASSERT_TRUE(gated->task.has_value());
        gated->open.set_value();
        auto seen = gated->task->join_blocking();
        ASSERT_TRUE(seen.has_value());
        // The only worker is "rt-1", which makes the job's thread "rt-2". A plain join resumes on
        // "rt-1"; join_tail stays on "rt-2" until the next wait.
        EXPECT_EQ(seen->job, "rt-2");
        EXPECT_EQ(seen->after_join, tail ? "rt-2" : "rt-1");
        EXPECT_EQ(seen->after_next_wait, "rt-1");
        EXPECT_EQ(seen->value, 40);
    }
}

// The code told of a task's end (a shell's continuation) may shut the runtime
// down on the thread the task ended on, inside the handler that ended it.
TEST(AsyncRuntime, WhatATasksEndCallsMayShutTheRuntimeDownOnTheThreadItEndedOn)
{
    for (bool tail : { false, true }) {
        SCOPED_TRACE(tail ? "join_tail" : "join");
        // Without the extra post the join is the last step, so the task ends on the thread that
        // resumed it: the worker for join, the job's thread for join_tail.
        auto gated = spawn_gated_task(tail, false);
        ASSERT_TRUE(gated->task.has_value());
        std::promise<std::string> shut_down_on;
        gated->task->on_finish([runtime = gated->runtime.get(), &shut_down_on] {
            // Runs on one of the runtime's own threads, so shutdown has to finish without waiting
            // for the thread that called it.
            runtime->shutdown();
            shut_down_on.set_value(current_thread_name().value_or(""));
        });
        gated->open.set_value();
        EXPECT_EQ(shut_down_on.get_future().get(), tail ? "rt-2" : "rt-1");
        EXPECT_TRUE(gated->runtime->handle().is_shut_down());
        // The result belongs to the finished task and can still be taken after the shutdown.
        auto seen = gated->task->take();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->value, 40);
    }
}

// Every worker blocks on a task that itself needs a worker: without a lent
// thread this would never finish.
asio::awaitable<int> inner() { co_return 1; }
asio::awaitable<int> blocks_on_inner(RuntimeHandle handle, std::latch* all_inside)
{
    // No worker goes on until all are inside, so every one of them is occupied when the block_on
    // calls begin.
    all_inside->arrive_and_wait();
    auto value = handle.block_on(inner());
    co_return value && *value ? **value : 0;
}

TEST(AsyncRuntime, WorkersBlockingOnTasksAtOnceAllReturn)
{
    constexpr int workers = 4;
    auto runtime = make_runtime(workers);
    auto handle = runtime->handle();
    std::latch all_inside(workers);
    std::vector<Task<int>> tasks;
    for (int i = 0; i < workers; ++i)
        tasks.push_back(std::move(*handle.spawn(blocks_on_inner(handle, &all_inside))));
    int total = 0;
    for (auto& task : tasks)
        total += task.join_blocking().value_or(0);
    // Each task adds 1 and a failed one 0, so 4 means that all of them returned.
    EXPECT_EQ(total, workers);
}

asio::awaitable<void> abort_child_then_report(RuntimeHandle handle, std::atomic<int>* destroyed, std::atomic<bool>* cancelled)
{
    auto child = handle.spawn(forever(destroyed));
    if (!child)
        co_return;
    // Ends the first child only; the parent then waits on the second, which nobody aborts
    // directly.
    child->abort();
    auto again = handle.spawn(forever(destroyed));
    auto joined = co_await again->join();
    *cancelled = !joined.has_value();
}

TEST(AsyncRuntime, AJoinThatIsAbortedFromOutsideEndsTheAwaitedTaskToo)
{
    auto runtime = make_runtime(2);
    std::atomic<int> destroyed { 0 };
    std::atomic<bool> cancelled { false };
    auto parent = runtime->handle().spawn(abort_child_then_report(runtime->handle(), &destroyed, &cancelled));
    ASSERT_TRUE(parent.has_value());
    // Both children wait; aborting the parent aborts the joined child.
    ASSERT_TRUE(eventually([&] { return destroyed.load() == 1; }));
    // The first destroyed frame was the child that the parent aborted itself. The second can only
    // come from this abort passing through the join.
    parent->abort();
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 2; }));
}

// Waits in an awaitable-operator race whose every branch waits for ever;
// three branches wrap the cancellation twice.
asio::awaitable<void> racing_forever(std::atomic<int>* destroyed, std::atomic<int>* started, int branches)
{
    using namespace asio::experimental::awaitable_operators;
    FrameProbe probe { destroyed };
    // The branches count here, so that the caller's counter sees the outer frame alone and reaches
    // exactly 1.
    std::atomic<int> branch_frames { 0 };
    started->fetch_add(1);
    if (branches == 3)
        (void)co_await (forever(&branch_frames) || forever(&branch_frames) || forever(&branch_frames));
    else
        (void)co_await (forever(&branch_frames) || forever(&branch_frames));
}

asio::awaitable<int> seven();

TEST(AsyncRuntime, AbortingATaskThatWaitsInARaceOfWaitsCancelsItAndTheRuntimeRunsOn)
{
    for (int branches : { 2, 3 }) {
        auto runtime = make_runtime(2);
        std::atomic<int> destroyed { 0 };
        std::atomic<int> started { 0 };
        auto task = runtime->handle().spawn(racing_forever(&destroyed, &started, branches));
        ASSERT_TRUE(task.has_value());
        ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
        task->abort();
        EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; })) << branches;
        // A fresh task must still run, which shows that the cancelled race left the workers
        // usable.
        auto after = runtime->handle().block_on(seven());
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->value_or(0), 7);
    }
}

TEST(AsyncRuntime, CancellationIsOperationAbortedHoweverOftenARaceWrappedIt)
{
    auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    auto refused = std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused));
    auto fault = std::make_exception_ptr(std::runtime_error("fault"));
    // Wraps an error the way a race does; applied twice it gives the nesting of a three-branch
    // race.
    auto wrap = [](std::exception_ptr inner) { return std::make_exception_ptr(asio::multiple_exceptions(inner)); };
    struct Case {
        std::exception_ptr error;
        bool cancellation;
    };
    // The wrapping is peeled layer by layer and the innermost error decides. A null pointer, bare
    // or wrapped, holds no error and is not a cancellation.
    Case const cases[] = {
        { aborted, true },
        { wrap(aborted), true },
        { wrap(wrap(aborted)), true },
        { refused, false },
        { wrap(refused), false },
        { fault, false },
        { wrap(fault), false },
        { wrap(nullptr), false },
        { nullptr, false },
    };
    for (std::size_t index = 0; index < std::size(cases); ++index)
        EXPECT_EQ(is_cancellation(cases[index].error), cases[index].cancellation) << index;
}

asio::awaitable<int> seven() { co_return 7; }

// Spawns before its first suspension: started from a worker, this body runs
// while its own spawn is still being launched.
asio::awaitable<int> spawns_before_suspending(RuntimeHandle handle)
{
    auto child = handle.spawn(seven());
    if (!child)
        co_return 0;
    co_return (co_await child->join()).value_or(0);
}

// Runs on a worker and spawns from there, which is the case in which the new task's body may start
// during its own launch.
asio::awaitable<int> spawn_from_worker(RuntimeHandle handle)
{
    auto parent = handle.spawn(spawns_before_suspending(handle));
    if (!parent)
        co_return 0;
    co_return (co_await parent->join()).value_or(0);
}

TEST(AsyncRuntime, ATaskThatSpawnsAtOnceFromAWorkerDoesNotBlockItsLaunch)
{
    auto runtime = make_runtime(2);
    auto task = runtime->handle().spawn(spawn_from_worker(runtime->handle()));
    ASSERT_TRUE(task.has_value());
    // Polls instead of joining, so a launch that blocks itself is reported as a failure and does
    // not hang the test.
    if (!eventually([&] { return task->is_finished(); })) {
        ADD_FAILURE() << "the nested spawn never returned";
        std::_Exit(1); // the stuck worker would also hang the runtime's shutdown
    }
    // The 7 comes up through three tasks, and a failed spawn or join at any level would make it 0.
    EXPECT_EQ(task->take().value_or(0), 7);
}

TEST(AsyncRuntime, CurrentNamesTheRuntimeOfTheCallingThread)
{
    auto runtime = make_runtime(1);
    // The test thread belongs to no runtime, even though one exists in the process.
    EXPECT_FALSE(current().has_value());
    // A blocking thread counts as part of the runtime, just as a worker does.
    auto job = runtime->handle().spawn_blocking([] { return current().has_value(); });
    EXPECT_TRUE(job->join_blocking().value_or(false));
}

} // namespace
} // namespace palavo::runtime
