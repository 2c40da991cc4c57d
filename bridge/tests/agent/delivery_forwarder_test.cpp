/*
 * Drives the forwarder that takes agent delivery events off a process-wide broadcast bus and calls
 * the shell's listener through a C function table. An event goes from publish through the
 * forwarder's task to the table's functions, which write it as a string into one shared recorder,
 * and the tests wait on that recorder instead of sleeping. The forwarder, its runtime, the
 * listener slot and the recorder all outlive a single test, so the fixture empties the slot and
 * the recorder around each one. A late "free" can still slip into the next test, which is why the
 * tests filter those out.
 */
#include "agent/delivery_forwarder.h"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <palavo/runtime/async_runtime.h>

namespace palavo::bridge {
namespace {

namespace ev = agent_delivery::event;
using namespace std::chrono_literals;

// A shell listener written as the shell writes it: a C function table that
// records every call as "h{handle} {method}({arguments})".
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    // Arms a one-shot stall: the next call that may block clears this flag and parks its thread
    // until release().
    bool block_next { false };
    // True while a callback is parked. It is separate from block_next so that wait_blocked() can
    // tell a stall that has begun from one merely armed.
    bool blocked { false };

    // Records the call before it possibly parks, so a waiter sees the call while its callback is
    // still running. The wait gives up the mutex, which lets the test thread inspect the recorder
    // and call release().
    void add(std::string call, bool may_block = true)
    {
        std::unique_lock lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
        if (block_next && may_block) {
            block_next = false;
            blocked = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !blocked; });
        }
    }
    // Returns false after 60 seconds without enough calls, so a lost event fails the test instead
    // of hanging it.
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return calls.size() >= count; });
    }
    bool wait_for_call(std::string const& call)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return std::ranges::find(calls, call) != calls.end(); });
    }
    bool wait_blocked()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return blocked; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        blocked = false;
        changed.notify_all();
    }
    // Hands over the calls so far and leaves an empty list, so a later check starts from nothing.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// Never destroyed: the forwarder may still release a listener (and record
// its "free") on a worker while the process exits.
Recorder& recorder()
{
    static auto* instance = new Recorder;
    return *instance;
}

// Copies the bytes out before giving the buffer back. The callee owns each buffer argument, so
// every callback must pass each of its buffers through here exactly once.
std::string str(PalavoBuffer buffer)
{
    std::string text(reinterpret_cast<char const*>(buffer.data), buffer.len);
    buffer_release(buffer);
    return text;
}

std::string h(std::uint64_t handle) { return "h" + std::to_string(handle) + " "; }

// Releasing a listener is recorded with may_block false; otherwise a late "free" from an earlier
// listener could use up the armed stall in place of the event under test.
PalavoVTablePlAgentDeliveryListener const table {
    .free = [](std::uint64_t handle) { recorder().add(h(handle) + "free", false); },
    .clone = [](std::uint64_t handle) { return handle; },
    .on_turn_started = [](std::uint64_t handle, PalavoBuffer thread, PalavoBuffer text, void*, PalavoCallStatus*) {
        auto thread_text = str(thread);
        recorder().add(h(handle) + "on_turn_started(" + thread_text + "," + str(text) + ")");
    },
    .on_text_delta = [](std::uint64_t handle, PalavoBuffer delta, void*, PalavoCallStatus*) {
        recorder().add(h(handle) + "on_text_delta(" + str(delta) + ")");
    },
    .on_text_done = [](std::uint64_t handle, PalavoBuffer text, void*, PalavoCallStatus*) {
        recorder().add(h(handle) + "on_text_done(" + str(text) + ")");
    },
    .on_reasoning_delta = [](std::uint64_t handle, PalavoBuffer delta, void*, PalavoCallStatus*) {
        recorder().add(h(handle) + "on_reasoning_delta(" + str(delta) + ")");
    },
    .on_tool_executing = [](std::uint64_t handle, PalavoBuffer name, PalavoBuffer id, void*, PalavoCallStatus*) {
        auto name_text = str(name);
        recorder().add(h(handle) + "on_tool_executing(" + name_text + "," + str(id) + ")");
    },
    .on_tool_result = [](std::uint64_t handle, PalavoBuffer name, PalavoBuffer id, PalavoBuffer summary, std::int8_t is_error,
                          void*, PalavoCallStatus*) {
        auto name_text = str(name);
        auto id_text = str(id);
        recorder().add(h(handle) + "on_tool_result(" + name_text + "," + id_text + "," + str(summary) + ","
            + std::to_string(is_error) + ")");
    },
    .on_done = [](std::uint64_t handle, void*, PalavoCallStatus*) { recorder().add(h(handle) + "on_done()"); },
    .on_error = [](std::uint64_t handle, PalavoBuffer message, void*, PalavoCallStatus* status) {
        recorder().add(h(handle) + "on_error(" + str(message) + ")");
        // A shell breaking the contract: the forwarder logs it and goes on.
        status->code = PALAVO_CALL_UNEXPECTED_ERROR;
        status->error_buf = buffer_from(std::string_view("shell fault"));
    },
    .on_cancelled = [](std::uint64_t handle, PalavoBuffer thread, void*, PalavoCallStatus*) {
        recorder().add(h(handle) + "on_cancelled(" + str(thread) + ")");
    },
};

// The table has to be stored before the handle is lifted, because the wrapper makes its calls
// through that table. The handle number becomes the "h1 " style prefix of the recorded calls,
// which tells the listeners apart.
std::shared_ptr<AgentDeliveryListener> host_listener(std::uint64_t handle)
{
    agent_delivery_listener_table().store(&table, std::memory_order_release);
    auto wrapped = lift_callback("listener", agent_delivery_listener_table(), handle);
    EXPECT_TRUE(wrapped);
    return std::make_shared<HostAgentDeliveryListener>(std::move(*wrapped));
}

// The process-wide forwarder runs on one runtime for every test of this program.
runtime::RuntimeHandle forwarder_runtime()
{
    // Built on first use and kept until the program exits. The forwarder is spawned once per
    // process, so a runtime owned by one test would take it away from the tests that follow.
    static auto runtime = [] {
        auto built = runtime::Runtime::build({ .worker_threads = 2 });
        EXPECT_TRUE(built);
        return std::move(*built);
    }();
    return runtime->handle();
}

void publish(agent_delivery::AgentDeliveryEvent event) { agent_delivery::publish_agent_delivery_event(std::move(event)); }

class DeliveryForwarder : public ::testing::Test {
protected:
    // Only the first spawn in the process starts a forwarder; later ones change nothing. The
    // subscriber count is checked straight after the call because an event published before the
    // subscription exists would be lost.
    void SetUp() override
    {
        spawn_delivery_forwarder(forwarder_runtime());
        ASSERT_EQ(agent_delivery::sender().receiver_count(), 1u);
        shared_delivery_listener().set(nullptr);
        recorder().take();
    }
    void TearDown() override
    {
        shared_delivery_listener().set(nullptr);
        recorder().take();
    }
};

TEST_F(DeliveryForwarder, ASecondSpawnAddsNoSubscriberAndEveryEventArrivesOnceInOrder)
{
    // False means that a forwarder is already running. A second subscriber would deliver every
    // event twice.
    EXPECT_FALSE(spawn_delivery_forwarder(forwarder_runtime()));
    EXPECT_EQ(agent_delivery::sender().receiver_count(), 1u);
    shared_delivery_listener().set(host_listener(1));
    publish(ev::TurnStarted { "t-1", "hello" });
    publish(ev::TextDelta { "Hi" });
    publish(ev::ReasoningDelta { "think" });
    publish(ev::ToolExecuting { "read", "c1" });
    publish(ev::ToolResult { "read", "c1", "ok", true });
    publish(ev::TextDone { "Hi there" });
    // The table's on_error also reports a fault status, so the on_done() that follows shows that a
    // failing callback does not stop the forwarder.
    publish(ev::Error { "failed" });
    publish(ev::Done {});
    ASSERT_TRUE(recorder().wait_for_call("h1 on_done()"));
    auto calls = recorder().take();
    std::erase_if(calls, [](std::string const& call) { return call.ends_with(" free"); });
    EXPECT_EQ(calls, (std::vector<std::string> { "h1 on_turn_started(t-1,hello)", "h1 on_text_delta(Hi)",
                                    "h1 on_reasoning_delta(think)", "h1 on_tool_executing(read,c1)",
                                    "h1 on_tool_result(read,c1,ok,1)", "h1 on_text_done(Hi there)", "h1 on_error(failed)",
                                    "h1 on_done()" }));
}

TEST_F(DeliveryForwarder, AnEventBeforeTheListenerIsLostAndAReplacedListenerGetsOnlyLaterEvents)
{
    publish(ev::TextDelta { "lost" });
    // Nothing observable marks the lost event's handling; a second event
    // through a listener installed afterwards shows both the loss and the order.
    shared_delivery_listener().set(host_listener(3));
    publish(ev::TextDelta { "first" });
    ASSERT_TRUE(recorder().wait_for_call("h3 on_text_delta(first)"));
    shared_delivery_listener().set(host_listener(5));
    publish(ev::Cancelled { "t-9" });
    ASSERT_TRUE(recorder().wait_for_call("h5 on_cancelled(t-9)"));
    // The old listener is released once neither the slot nor a running delivery holds it. The
    // expected list puts this "free" ahead of listener 5's first call, so the forwarder must not
    // keep the old listener while it handles the next event.
    ASSERT_TRUE(recorder().wait_for_call("h3 free"));
    auto calls = recorder().take();
    // "lost" may or may not have reached the forwarder before listener 3 was set.
    std::erase(calls, "h3 on_text_delta(lost)");
    // An earlier test's listener may be released on the forwarder meanwhile.
    std::erase_if(calls, [](std::string const& call) { return call.ends_with(" free") && call != "h3 free"; });
    EXPECT_EQ(calls, (std::vector<std::string> { "h3 on_text_delta(first)", "h3 free", "h5 on_cancelled(t-9)" }));
}

TEST_F(DeliveryForwarder, ABlockedListenerLosesTheOverflowReportedOnceOnStandardError)
{
    shared_delivery_listener().set(host_listener(7));
    {
        // The flag is shared with callbacks on worker threads, so it is set under the recorder's
        // mutex.
        std::lock_guard lock(recorder().mutex);
        recorder().block_next = true;
    }
    ::testing::internal::CaptureStderr();
    publish(ev::TextDelta { "head" });
    // "head" must have left the bus before the flood starts. If it were still queued, it would
    // count among the dropped events and the total would be 45, not 44.
    ASSERT_TRUE(recorder().wait_blocked());
    // The bus keeps the newest 256 events, so of these 300 the oldest 44 (0 to 43) are dropped and
    // 44 to 299 survive.
    for (int i = 0; i < 300; ++i)
        publish(ev::TextDelta { std::to_string(i) });
    recorder().release();
    ASSERT_TRUE(recorder().wait_for_call("h7 on_text_delta(299)"));
    // Published only after the backlog has drained; sent while the listener was still parked, it
    // would push out one more event.
    publish(ev::Done {});
    ASSERT_TRUE(recorder().wait_for_call("h7 on_done()"));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Agent delivery forwarder lagged; dropped 44 event(s)\n"), std::string::npos) << err;
    // Searches again from just past the first hit, so a second lag report would be found.
    EXPECT_EQ(err.find("lagged", err.find("lagged") + 1), std::string::npos);
    auto calls = recorder().take();
    // The previous test's listener may be released on the forwarder meanwhile.
    std::erase_if(calls, [](std::string const& call) { return call.ends_with(" free"); });
    // One "head", 256 survivors and one on_done() make 258 calls, so index 1 holds "44" and index
    // 256 holds "299".
    ASSERT_EQ(calls.size(), 1u + 256 + 1);
    EXPECT_EQ(calls[0], "h7 on_text_delta(head)");
    EXPECT_EQ(calls[1], "h7 on_text_delta(44)");
    EXPECT_EQ(calls[256], "h7 on_text_delta(299)");
    EXPECT_EQ(calls.back(), "h7 on_done()");
}

TEST(DeliveryForwarderLoop, EndsWhenTheBusCloses)
{
    auto runtime = runtime::Runtime::build({ .worker_threads = 1 });
    ASSERT_TRUE(runtime);
    // A private bus and runtime keep this test away from the process-wide forwarder, which would
    // otherwise lose its bus.
    auto channel = std::make_unique<ipc::Broadcast<agent_delivery::AgentDeliveryEvent>>(4);
    DeliveryListenerSlot slot;
    auto task = (*runtime)->handle().spawn(forward_delivery_events(channel->subscribe(), slot, [](std::string_view) {}));
    ASSERT_TRUE(task);
    // Destroying the sender closes the bus, which is the loop's signal to finish. The join then
    // returns while the slot is still in scope.
    channel.reset();
    EXPECT_TRUE(task->join_blocking());
}

} // namespace
} // namespace palavo::bridge
