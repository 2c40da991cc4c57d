// The per-command runtime: one worker per processor core and a blocking pool
// that runs work off the calling thread.
#include <palavo/cli/blocking_runtime.h>

#include <palavo/runtime/async_runtime.h>

#include <thread>

#include <gtest/gtest.h>

namespace palavo::cli {
namespace {

TEST(BlockingRuntime, OneWorkerPerCoreAndABlockingPool)
{
    auto runtime = blocking_runtime();
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    EXPECT_EQ((*runtime)->worker_threads(), std::max(1u, std::thread::hardware_concurrency()));
    auto caller = std::this_thread::get_id();
    auto job = (*runtime)->handle().spawn_blocking([] { return std::this_thread::get_id(); });
    auto ran_on = job->join_blocking();
    ASSERT_TRUE(ran_on);
    EXPECT_NE(*ran_on, caller);
}

} // namespace
} // namespace palavo::cli
