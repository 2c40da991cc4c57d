// Cloud live session benchmarks against the scripted loopback gateway.
//   cloud_push:       push_audio + drain per 40 ms frame at 48 kHz (the caller's cost)
//   cloud_stream:     ten minutes of 48 kHz audio through transport and gateway, unpaced
//   commit_to_final:  a commit until its final is at the session, over loopback
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/asr_session/cloud/session.h>
#include <palavo/testing/gateway_script.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/proc_status.h>

namespace {

using namespace palavo;
using namespace palavo::asr_session;
using palavo::testing::LoopbackHttpServer;
using palavo::testing::Reply;
using palavo::testing::WebSocketScript;
using Action = WebSocketScript::Action;

std::shared_ptr<WebSocketScript> answering_gateway()
{
    return std::make_shared<WebSocketScript>([](WebSocketScript::Message const& message, std::size_t) {
        if (message.payload.find("\"type\":\"chunk\"") != std::string::npos)
            return std::vector<Action> {};
        auto const [type, id] = palavo::testing::gateway_message(message);
        std::vector<Action> out;
        if (type == "flush" || type == "end")
            out.push_back(palavo::testing::gateway_final("ok", id));
        if (type == "end")
            out.push_back(palavo::testing::gateway_end());
        return out;
    });
}

std::unique_ptr<LiveCloudAsrSession> open_session(LoopbackHttpServer& server, std::uint32_t rate, CloudSessionLimits limits = {})
{
    server.enqueue(Reply::websocket_scripted(answering_gateway()));
    auto connection = GatewayConnection::make(fmt::format("ws://127.0.0.1:{}/live", server.port()), "");
    auto transport = GatewayWebSocketTransport::create(*connection, limits);
    auto session = std::move(*LiveCloudAsrSession::create(std::move(*transport), limits));
    (void)session->open({ "bench", "pl", rate });
    return session;
}

long rss_kib() { return long(palavo::testing::proc_status_kib("VmRSS:")); }

void cloud_push(benchmark::State& state)
{
    LoopbackHttpServer server;
    auto session = open_session(server, 48000);
    std::vector<float> frame(1920, 0.1f);
    std::vector<double> micros;
    std::uint64_t refused = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!session->push_audio(frame))
            ++refused;
        benchmark::DoNotOptimize(session->drain());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // the worker sends it, as between real frames
        state.ResumeTiming();
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p99_us"] = micros.empty() ? 0 : micros[micros.size() * 99 / 100];
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(cloud_push)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void cloud_stream(benchmark::State& state)
{
    for (auto _ : state) {
        LoopbackHttpServer server;
        auto script = answering_gateway();
        script->set_keep_payloads(false);
        server.enqueue(Reply::websocket_scripted(script));
        auto connection = GatewayConnection::make(fmt::format("ws://127.0.0.1:{}/live", server.port()), "");
        auto transport = std::move(*GatewayWebSocketTransport::create(*connection, CloudSessionLimits {}));
        (void)transport->start(GatewaySessionConfig::from_input({ "bench", "pl", 48000 }));
        std::vector<float> frame(1920, 0.1f);
        auto const pcm = samples_to_pcm_s16le(frame);
        std::uint64_t const frames = 10 * 60 * 25; // ten minutes of 40 ms frames
        long const rss_start = rss_kib();
        long rss_peak = rss_start;
        std::uint64_t waits = 0;
        auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < frames; ++i) {
            // Every frame goes through: a full queue is waited out here (the session would drop it).
            while (true) {
                auto sent = transport->try_send_pcm({ pcm, i + 1 });
                if (sent || sent.error() != AsrSessionError::backpressure)
                    break;
                ++waits;
                while (transport->poll()) { }
                std::this_thread::yield();
            }
            while (transport->poll()) { }
            if (i % 1500 == 0)
                rss_peak = std::max(rss_peak, rss_kib());
            if (i == frames / 4)
                state.counters["rss_growth_at_2m30_kib"] = static_cast<double>(rss_kib() - rss_start);
        }
        for (;;) {
            auto ended = transport->begin_end(std::nullopt);
            if (ended || ended.error() != AsrSessionError::backpressure)
                break;
            std::this_thread::yield();
        }
        for (;;) {
            auto signal = transport->poll();
            if (signal && std::holds_alternative<WorkerClosed>(*signal))
                break;
            if (!signal)
                std::this_thread::yield();
        }
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["x_real_time"] = 600.0 / seconds;
        state.counters["rss_growth_kib"] = static_cast<double>(rss_peak - rss_start);
        state.counters["backpressure_waits"] = static_cast<double>(waits);
        state.counters["gateway_messages"] = static_cast<double>(script->message_count());
    }
}
BENCHMARK(cloud_stream)->Iterations(1)->Unit(benchmark::kMillisecond);

void commit_to_final(benchmark::State& state)
{
    LoopbackHttpServer server;
    auto session = open_session(server, 16000);
    std::vector<float> frame(640, 0.1f);
    std::uint64_t position = 0;
    std::vector<double> millis;
    for (auto _ : state) {
        (void)session->push_audio(frame);
        position += frame.size();
        auto start = std::chrono::steady_clock::now();
        (void)session->commit(position);
        bool got = false;
        while (!got) {
            for (auto const& event : session->drain())
                got = got || std::holds_alternative<AsrFinal>(event);
            if (!got)
                std::this_thread::yield();
        }
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(millis.begin(), millis.end());
    state.counters["p99_ms"] = millis.empty() ? 0 : millis[millis.size() * 99 / 100];
}
BENCHMARK(commit_to_final)->Iterations(500)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
