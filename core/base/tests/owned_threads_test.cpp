#include <palavo/base/owned_threads.h>

#include <gtest/gtest.h>

#include <palavo/testing/gate.h>

#include <atomic>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace palavo {
namespace {

// A body that runs until it is told to stop.
using palavo::testing::Gate;

TEST(OwnedThreads, AHandleWaitsForItsBodyAndTheThreadCarriesItsName)
{
    auto& threads = OwnedThreads::make();
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> done { false };
    std::string seen;
    auto handle = threads.start("owned-test", [&] {
        char name[16] {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        seen = name;
        gate->wait();
        done = true;
    }, [gate] { gate->open(); });
    ASSERT_TRUE(handle);
    gate->open();
    handle->join();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, "owned-test");
    handle->join(); // a second wait returns at once
}

TEST(OwnedThreads, CloseStopsEveryRunningBodyJoinsItAndRefusesLaterStarts)
{
    auto& threads = OwnedThreads::make();
    std::atomic<int> ended { 0 };
    std::vector<std::shared_ptr<Gate>> gates;
    for (int i = 0; i < 3; ++i) {
        auto gate = std::make_shared<Gate>();
        gates.push_back(gate);
        ASSERT_TRUE(threads.start("owned-test", [gate, &ended] { gate->wait(); ++ended; }, [gate] { gate->open(); }));
    }
    // A body that has already returned is not asked to stop.
    std::atomic<int> late_stops { 0 };
    auto quick = threads.start("owned-test", [] { }, [&] { ++late_stops; });
    ASSERT_TRUE(quick);
    quick->join();

    threads.close();
    EXPECT_EQ(ended, 3); // every body returned before close did
    EXPECT_EQ(late_stops, 0);
    EXPECT_FALSE(threads.start("owned-test", [] { }, [] { }));
}

TEST(OwnedThreads, AForkedChildForgetsItsParentsThreads)
{
    auto& threads = OwnedThreads::make();
    auto gate = std::make_shared<Gate>();
    auto handle = threads.start("owned-test", [gate] { gate->wait(); }, [gate] { gate->open(); });
    ASSERT_TRUE(handle);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Neither waits for a thread the child does not have.
        handle->join();
        threads.close();
        auto own = threads.start("owned-test", [] { }, [] { });
        ::_exit(own ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    gate->open();
    handle->join();
}

} // namespace
} // namespace palavo
