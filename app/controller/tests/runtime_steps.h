// Runs a controller test's body on the test's own runtime to its end.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

namespace palavo::controller::test_steps {

// Runs `body` on `runtime` (a runtime::Runtime) to its end; a body that did
// not run or failed is a test failure.
template<typename Runtime, typename T>
T run_to_end(Runtime& runtime, boost::asio::awaitable<T> body)
{
    auto done = runtime.handle().block_on(std::move(body));
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(done->has_value());
    if constexpr (!std::is_void_v<T>)
        return std::move(**done);
}

} // namespace palavo::controller::test_steps
