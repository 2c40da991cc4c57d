#include <palavo/base/synthetic_keys.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace palavo {
namespace {

using Clock = std::chrono::steady_clock;

// An event that never arrives (nobody listening) must not swallow a real one
// much later, and the list must not grow without bound.
constexpr auto lifetime = std::chrono::seconds(2);
constexpr std::size_t capacity = 64;

struct Expected {
    std::uint32_t keycode;
    bool press;
    Clock::time_point at;
};

struct Registry {
    std::mutex mutex;
    std::deque<Expected> pending;
};

Registry& registry()
{
    static auto* r = new Registry();
    return *r;
}

} // namespace

void expect_synthetic_key(std::uint32_t keycode, bool press)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.pending.size() >= capacity)
        r.pending.pop_front();
    r.pending.push_back({ keycode, press, Clock::now() });
}

bool take_synthetic_key(std::uint32_t keycode, bool press)
{
    auto& r = registry();
    auto const now = Clock::now();
    std::lock_guard lock(r.mutex);
    while (!r.pending.empty() && now - r.pending.front().at > lifetime)
        r.pending.pop_front();
    for (auto it = r.pending.begin(); it != r.pending.end(); ++it) {
        if (it->keycode == keycode && it->press == press) {
            r.pending.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace palavo
