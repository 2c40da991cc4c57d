// Waits for a condition that other threads make true. The bound only turns a
// hang into a failure; no test measures time with it.
//
//   EXPECT_TRUE(palavo::testing::eventually([&] { return started.load() == 1; }));
#pragma once

#include <chrono>
#include <thread>

namespace palavo::testing {

template<typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace palavo::testing
