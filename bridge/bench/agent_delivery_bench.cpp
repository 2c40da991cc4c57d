// The delivery forwarder behind a C listener: a steady 1,000 events per
// second against a listener that takes 0.5 ms per call must lose nothing
// (the "lagged" counter stays 0), and the cost per forwarded event.
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/delivery_forwarder.h"

namespace {

using namespace palavo;
using namespace palavo::bridge;
using namespace std::chrono_literals;

// Events sent into a broadcast channel are picked up by a forwarding task on a two-thread runtime
// and handed to the C function table below, whose callback counts them in delivered. The
// benchmarks wait on that count, so each sets it to zero before sending. Both variables are global
// because the table's lambdas have no captures to carry state.
std::atomic<std::uint64_t> delivered { 0 };
std::atomic<int> listener_delay_us { 0 };

void spin_for(std::chrono::microseconds delay)
{
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) { }
}

PalavoVTablePlAgentDeliveryListener const table {
    .free = [](std::uint64_t) {},
    .clone = [](std::uint64_t handle) { return handle; },
    .on_text_delta = [](std::uint64_t, PalavoBuffer delta, void*, PalavoCallStatus*) {
        buffer_release(delta);
        if (auto delay = listener_delay_us.load())
            spin_for(std::chrono::microseconds(delay));
        // Counted after the delay, so reaching a count means the listener's work for those events
        // is done.
        delivered.fetch_add(1);
    },
};

struct Forwarder {
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    ipc::Broadcast<agent_delivery::AgentDeliveryEvent> channel { agent_delivery::agent_delivery_capacity };
    DeliveryListenerSlot slot;
    std::atomic<std::uint64_t> lagged { 0 };
    // Last, because its initialiser start() uses the members above; it is therefore also destroyed
    // before them.
    runtime::Task<void> task;

    Forwarder()
        : task(start())
    {
    }
    runtime::Task<void> start()
    {
        agent_delivery_listener_table().store(&table);
        slot.set(std::make_shared<HostAgentDeliveryListener>(
            std::make_shared<HostDeliveryListenerHandle>(agent_delivery_listener_table(), 1)));
        // subscribe() is evaluated here, before the constructor returns, so whatever a benchmark
        // sends comes after the subscription.
        return std::move(*runtime->handle().spawn(
            forward_delivery_events(channel.subscribe(), slot, [this](std::string_view) { lagged.fetch_add(1); })));
    }
    void wait_for(std::uint64_t count)
    {
        while (delivered.load() < count)
            std::this_thread::yield();
    }
};

void BM_SteadyBusSlowListener(benchmark::State& state)
{
    Forwarder forwarder;
    listener_delay_us = 500;
    for (auto _ : state) {
        delivered = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            // Each deadline is counted from start, so a late wake does not push back later events:
            // event 250 is due at 250 ms. At 0.5 ms a call the listener is busy about half the
            // time.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
            forwarder.channel.send(agent_delivery::event::TextDelta { "x" });
        }
        forwarder.wait_for(1000);
    }
    listener_delay_us = 0;
    state.counters["lagged"] = double(forwarder.lagged.load());
}
BENCHMARK(BM_SteadyBusSlowListener)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ForwardedEvent(benchmark::State& state)
{
    Forwarder forwarder;
    std::uint64_t sent = 0;
    delivered = 0;
    // With 500 sent and 300 delivered the gap is 200, so the sender waits until 301 are through.
    for (auto _ : state) {
        // Stay within the ring so nothing is dropped.
        while (sent - delivered.load() >= 200)
            std::this_thread::yield();
        forwarder.channel.send(agent_delivery::event::TextDelta { "token" });
        ++sent;
    }
    forwarder.wait_for(sent);
    state.counters["lagged"] = double(forwarder.lagged.load());
}
BENCHMARK(BM_ForwardedEvent);

} // namespace

BENCHMARK_MAIN();
