/*
 * Drives an ApplicationRuntime through its states: not_started, running and stopped, the last
 * being final. Starting takes a shared lease on an install lock file, and shutdown gives it back.
 * The handle, spawn and block_on calls start the runtime by themselves, so many tests never call
 * start. Latches, promises and polled snapshots bring the threads to a known point before each
 * check, because the order of those steps is what a test proves.
 */
#include <palavo/runtime/application_runtime.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <palavo/base/thread.h>
#include <palavo/testing/eventually.h>
#include <palavo/logging/logging.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::runtime {
namespace {

using namespace std::chrono_literals;
using palavo::testing::TempDir;
using palavo::testing::eventually;


// Members are built top down and destroyed bottom up: the lock path needs the directory, and the
// runtime is gone before the directory is removed. The lock file itself is not created here.
struct Fixture {
    TempDir dir;
    std::filesystem::path lock_path { dir / "install-runtime.lock" };
    ApplicationRuntime runtime { ApplicationRuntime::Options {
        .worker_count = 4,
        .install_lock_path = [path = lock_path] { return path; },
    } };
};

asio::awaitable<int> value(int v) { co_return v; }

// The timer never expires, so only cancellation ends the wait. It arrives as an exception from the
// co_await, and the co_return is not reached.
asio::awaitable<int> wait_forever()
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return 0;
}

TEST(ApplicationRuntime, WorkerCountSetting)
{
    auto log = palavo::testing::log_capture("info");
    struct Case {
        std::optional<std::string> value;
        std::size_t count;
        bool warns;
    };
    // Counts from 1 to 16 are accepted, with surrounding spaces ignored. Anything else that is
    // set, the empty string included, falls back to 4 with one warning; an unset variable gives 4
    // silently.
    for (auto const& c : std::vector<Case> {
             { std::nullopt, 4, false },
             { " 8 ", 8, false },
             { "16", 16, false },
             { "1", 1, false },
             { "0", 4, true },
             { "17", 4, true },
             { "abc", 4, true },
             { "", 4, true },
             { "-3", 4, true },
         }) {
        palavo::testing::ScopedEnv env("PALAVO_APP_RUNTIME_WORKERS", c.value);
        // Without this the warnings of earlier cases would be counted again.
        log->clear();
        EXPECT_EQ(worker_count_from_env(), c.count) << c.value.value_or("<unset>");
        auto warnings = log->lines_containing("invalid application runtime worker count");
        // Stops the test on a mismatch, since warnings[0] is read next.
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.value.value_or("<unset>");
        if (c.warns) {
            EXPECT_NE(warnings[0].find(fmt::format("value=\"{}\"", *c.value)), std::string::npos) << warnings[0];
        }
    }
}

TEST(ApplicationRuntime, SnapshotBeforeStartThenNamedWorkersAfterStart)
{
    Fixture f;
    auto before = f.runtime.snapshot();
    // The configured count is known before any thread exists, while both name lists are still
    // empty.
    EXPECT_EQ(before, (PlApplicationRuntimeSnapshot { "not_started", 4, {}, {}, 0 }));

    auto started = f.runtime.start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    std::vector<std::string> names { "palavo-app-worker-1", "palavo-app-worker-2", "palavo-app-worker-3", "palavo-app-worker-4" };
    EXPECT_EQ(started->state, "running");
    EXPECT_EQ(started->worker_names, names);

    // A blocking-pool thread is never listed.
    auto handle = f.runtime.handle();
    auto job = handle->spawn_blocking([] { return current_thread_name().value_or(""); });
    // Blocking threads draw on the same numbering as the workers, so after workers 1 to 4 the
    // first one gets 5.
    EXPECT_EQ(job->join_blocking().value_or(""), "palavo-app-worker-5");
    EXPECT_EQ(f.runtime.snapshot().worker_names, names);

    // A second start changes nothing.
    EXPECT_EQ(f.runtime.start().value(), f.runtime.snapshot());
}

TEST(ApplicationRuntime, StartRefusedWhileAnInstallerHoldsTheLock)
{
    Fixture f;
    int installer = ::open(f.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(installer, 0);
    // A flock belongs to the open file description, so this descriptor conflicts with the
    // runtime's own even inside one process. Closing it releases the lock.
    ASSERT_EQ(::flock(installer, LOCK_EX | LOCK_NB), 0);

    auto refused = f.runtime.start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("application runtime cannot overlap Palavo installation: ")) << refused.error().message;
    // A refused start must leave the state untouched, or the retry below could not succeed.
    EXPECT_EQ(f.runtime.snapshot().state, "not_started");

    ::close(installer);
    ASSERT_TRUE(f.runtime.start().has_value());

    // The runtime's lease is shared: an installer's exclusive lock now fails.
    int again = ::open(f.lock_path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
    f.runtime.shutdown();
    // The lease is already released when shutdown returns, so no polling is needed.
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
}

TEST(ApplicationRuntime, ShutdownWaitsForBlockingWorkCancelsWaitersAndIsFinal)
{
    auto log = palavo::testing::log_capture("info");
    Fixture f;
    ASSERT_TRUE(f.runtime.start().has_value());

    std::latch job_started(1);
    std::promise<void> gate;
    std::atomic<bool> job_done { false };
    auto job = f.runtime.handle()->spawn_blocking([&, wait = gate.get_future().share()] {
        job_started.count_down();
        wait.wait();
        job_done = true;
    });
    job->detach();
    // The job must be running before shutdown begins: a job that is still queued could be dropped
    // instead of waited for.
    job_started.wait();

    auto waiting = std::async(std::launch::async, [&] { return f.runtime.block_on(wait_forever()); });
    ASSERT_TRUE(eventually([&] { return f.runtime.snapshot().active_tasks == 1; }));

    std::atomic<bool> job_done_at_return { false };
    std::thread stopper([&] {
        auto stopped = f.runtime.shutdown();
        // Read at once after the return: true proves that shutdown outlasted the job.
        job_done_at_return = job_done.load();
        EXPECT_EQ(stopped.state, "stopped");
        EXPECT_EQ(stopped.stopped_worker_names, stopped.worker_names);
        EXPECT_EQ(stopped.worker_names.size(), 4u);
        EXPECT_EQ(stopped.active_tasks, 0u);
    });
    // The gate is still shut here, so the waiter has to be cancelled while the blocking job runs
    // on. If shutdown waited for the job first, this get would never return.
    auto waited = waiting.get();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message, "application runtime task failed: task cancelled");
    gate.set_value();
    stopper.join();
    EXPECT_TRUE(job_done_at_return.load());
    EXPECT_EQ(log->count("Palavo application runtime stopped"), 1u);

    // Each call that would start the runtime reports the same error. The list copies the messages,
    // so they outlive the results they come from.
    for (auto const& failure : {
             f.runtime.start().error().message,
             f.runtime.handle().error().message,
             f.runtime.spawn(value(1)).error().message,
             f.runtime.block_on(value(1)).error().message,
         })
        EXPECT_EQ(failure, "application runtime cannot restart after shutdown");

    // Repeating the shutdown is harmless and logs no second line.
    EXPECT_EQ(f.runtime.shutdown().state, "stopped");
    EXPECT_EQ(log->count("Palavo application runtime stopped"), 1u);
}

// A shell may shut down from a continuation, which runs on a worker: that
// worker is listed as stopped with the rest.
TEST(ApplicationRuntime, ShutdownFromAWorkerListsEveryWorkerStopped)
{
    Fixture f;
    ASSERT_TRUE(f.runtime.start().has_value());
    auto handle = f.runtime.handle();
    ASSERT_TRUE(handle.has_value());
    // The shutdown destroys the io_context: it waits until this thread's post
    // is out of it, since a post may still touch the context after its
    // handler started.
    std::promise<void> posted;
    std::promise<PlApplicationRuntimeSnapshot> stopped;
    asio::post(handle->executor(), [&, posted_out = posted.get_future()] {
        posted_out.wait();
        stopped.set_value(f.runtime.shutdown());
    });
    posted.set_value();
    auto snapshot = stopped.get_future().get();
    EXPECT_EQ(snapshot.state, "stopped");
    EXPECT_EQ(snapshot.worker_names.size(), 4u);
    EXPECT_EQ(snapshot.stopped_worker_names, snapshot.worker_names);
}

TEST(ApplicationRuntime, ShutdownBeforeStartIsFinal)
{
    Fixture f;
    auto stopped = f.runtime.shutdown();
    EXPECT_EQ(stopped.state, "stopped");
    // No worker was ever started, so there is no name to list.
    EXPECT_TRUE(stopped.worker_names.empty());
    EXPECT_EQ(f.runtime.start().error().message, "application runtime cannot restart after shutdown");
}

TEST(ApplicationRuntime, DroppedRootTaskIsAbortedAndUncounted)
{
    Fixture f;
    {
        // The returned handle aborts its task when destroyed, which happens at the end of this
        // block.
        auto task = f.runtime.spawn(wait_forever());
        ASSERT_TRUE(task.has_value());
        EXPECT_EQ(f.runtime.snapshot().active_tasks, 1u);
    }
    // The abort is only requested by the drop, so the count falls a little later.
    EXPECT_TRUE(eventually([&] { return f.runtime.snapshot().active_tasks == 0; }));
    EXPECT_EQ(f.runtime.block_on(value(5)).value_or(0), 5);
    // Read without polling: a task is uncounted before block_on hands back its result.
    EXPECT_EQ(f.runtime.snapshot().active_tasks, 0u);
}

// The kernel names (15 characters at most) of this process's threads.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        auto name = palavo::testing::read_file(entry.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(std::move(name));
    }
    return names;
}

// Keeps a root task unfinished until the gate opens, with the wait itself on a blocking thread. A
// failed join turns into 0, which the caller can tell from 7.
asio::awaitable<int> wait_for_gate(RuntimeHandle handle, std::shared_future<void> gate)
{
    auto job = handle.spawn_blocking([gate] {
        gate.wait();
        return 7;
    });
    co_return (co_await job->join()).value_or(0);
}

// A block_on whose task is still running waits on a thread of its own, named
// for it, which ends with the wait.
TEST(ApplicationRuntime, ABlockOnThatMustWaitWaitsOnAWaiterThread)
{
    Fixture f;
    auto handle = f.runtime.handle();
    ASSERT_TRUE(handle.has_value());
    std::promise<void> gate;
    auto waiting = std::async(std::launch::async, [&] { return f.runtime.block_on(wait_for_gate(*handle, gate.get_future().share())); });
    // The name is cut to the kernel's 15 characters. The workers' names are cut to
    // "palavo-app-work", so they are not counted.
    auto waiters = [] { return std::ranges::count(thread_names(), std::string("palavo-app-runt")); };
    EXPECT_TRUE(eventually([&] { return waiters() == 1; }));
    gate.set_value();
    EXPECT_EQ(waiting.get().value_or(0), 7);
    // The result may arrive before the waiter thread has ended, hence the polling.
    EXPECT_TRUE(eventually([&] { return waiters() == 0; }));
}

// Awaits a second root task from inside the first: 20 from the inner one plus 1 makes 21.
asio::awaitable<int> run_nested(ApplicationRuntime* runtime)
{
    auto inner = co_await runtime->run(value(20));
    co_return inner.value_or(0) + 1;
}

TEST(ApplicationRuntime, RunAwaitsARootTask)
{
    Fixture f;
    EXPECT_EQ(f.runtime.block_on(run_nested(&f.runtime)).value_or(0), 21);
}

asio::awaitable<int> block_on_from_worker(ApplicationRuntime* runtime, std::latch* all_inside)
{
    all_inside->arrive_and_wait();
    co_return runtime->block_on(value(1)).value_or(0);
}

TEST(ApplicationRuntime, BlockOnFromEveryWorkerAtOnceReturns)
{
    Fixture f;
    // The latch must match the worker count. With all four workers inside, none is left to run the
    // tasks they block on; a larger number would never open the latch.
    std::latch all_inside(4);
    std::vector<AbortOnDropTask<int>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(std::move(*f.runtime.spawn(block_on_from_worker(&f.runtime, &all_inside))));
    int total = 0;
    for (auto& task : tasks)
        total += task.join_blocking().value_or(0);
    EXPECT_EQ(total, 4);
}

TEST(ApplicationRuntime, CompactionRunsOnItsOwnThreadAfterEverySuccessfulStart)
{
    Fixture f;
    std::atomic<int> runs { 0 };
    std::mutex names_mutex;
    std::vector<std::string> names;
    auto compaction = [&] {
        std::lock_guard lock(names_mutex);
        names.push_back(current_thread_name().value_or(""));
        // Counted after the name is stored and under the same lock, so a count of 2 means that
        // both names are in the list.
        ++runs;
    };
    ASSERT_TRUE(f.runtime.start_with_compaction(compaction).has_value());
    // The runtime already runs, yet this start counts as successful too and runs the compaction
    // once more.
    ASSERT_TRUE(f.runtime.start_with_compaction(compaction).has_value());
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
    std::lock_guard lock(names_mutex);
    EXPECT_EQ(names, (std::vector<std::string> { "palavo-bus-compaction", "palavo-bus-compaction" }));
}

// The co_return makes this a coroutine, so the throw happens when the task runs and not when the
// function is called.
asio::awaitable<int> throws()
{
    throw std::runtime_error("broken invariant");
    co_return 0;
}

TEST(ApplicationRuntime, AThrowingRootTaskEndsTheProcessWithAPanicReport)
{
    TempDir dir;
    auto err_path = dir / "stderr.txt";
    // The child's stderr goes to a file that the parent reads afterwards. Should block_on return
    // normally, the child would return 0 and the status check would fail.
    int status = palavo::testing::run_in_child([&] {
        int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        palavo::logging::install_panic_hook();
        Fixture f;
        (void)f.runtime.block_on(throws());
        return 0;
    });
    EXPECT_NE(status, 0);
    auto text = palavo::testing::read_file(err_path);
    EXPECT_NE(text.find("PANIC:"), std::string::npos) << text;
    EXPECT_NE(text.find("broken invariant"), std::string::npos) << text;
}

} // namespace
} // namespace palavo::runtime
