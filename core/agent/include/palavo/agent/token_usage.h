// The tokens a thread's turns have used, as its thread file keeps them. Kept
// light (no JSON) so the thread's other forms can hold it too.
#pragma once

#include <cstdint>

namespace palavo::agent {

struct TokenUsage {
    std::uint64_t input { 0 };
    std::uint64_t output { 0 };
    bool operator==(TokenUsage const&) const = default;
};

} // namespace palavo::agent
