// The session turn loop's own cost, on the real objects: a turn of ten
// responses over loopback SSE against draining the same ten replies with the
// agent stream alone; one iteration with a 200-message history against an
// in-memory provider; spilling a 10 MB tool result against hashing and
// writing the same bytes.
#include <filesystem>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/agent_session.h>
#include <palavo/agent/asset_store.h>
#include <palavo/agent/testing/loopback_responses_provider.h>
#include <palavo/agent/testing/plain_provider.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/llm_streaming/responses_streaming_manager.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

namespace {

namespace asio = boost::asio;
using namespace palavo::agent;
namespace testing = palavo::testing;
namespace llm = palavo::llm;
using palavo::Result;

// Frames one server-sent event; the blank line at the end is what closes it.
std::string sse(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// Nine responses asking for a tool, then the answer.
testing::Reply scripted_reply(std::size_t index)
{
    // Indexes 0 to 8 ask for the tool and index 9 answers, since 9 + 1 is no longer below 10. The
    // index also goes into the ids, which keeps them distinct within a turn.
    auto id = fmt::format("resp_{}", index);
    if (index + 1 < 10) {
        // The order matters: output_item.added links the item id to the call id and the tool name,
        // and the arguments event that follows names just the item id. Doubled braces are fmt
        // escapes, so "{{}}" is sent as an empty JSON object.
        return testing::Reply::sse({
            sse(fmt::format(R"({{"type":"response.created","response":{{"id":"{}"}}}})", id)),
            sse(fmt::format(R"({{"type":"response.output_item.added","item":{{"type":"function_call","id":"i{0}","call_id":"c{0}","name":"noop"}}}})", index)),
            sse(fmt::format(R"({{"type":"response.function_call_arguments.done","item_id":"i{}","arguments":"{{}}"}})", index)),
            sse(fmt::format(R"({{"type":"response.completed","response":{{"id":"{}","status":"completed"}}}})", id)),
            "data: [DONE]\n\n",
        });
    }
    return testing::Reply::sse({
        sse(R"({"type":"response.output_text.delta","delta":"done"})"),
        sse(fmt::format(R"({{"type":"response.completed","response":{{"id":"{}","status":"completed"}}}})", id)),
        "data: [DONE]\n\n",
    });
}

void install_replies(testing::LoopbackHttpServer& server)
{
    // The handler outlives this function, so it shares ownership of the counter. The remainder by
    // 10 restarts the script for the next turn, which holds as long as each turn fetches exactly
    // ten replies; otherwise the next one would begin in the middle.
    auto counter = std::make_shared<std::size_t>(0);
    server.set_handler([counter](testing::RecordedRequest const&) { return scripted_reply((*counter)++ % 10); });
}

// The name "noop" must match the one in the scripted replies and in InstantProvider, because that
// is the tool the session is asked to run. The tool answers at once, so its own work adds next to
// nothing to the timings.
std::shared_ptr<ToolRegistry> noop_registry()
{
    auto registry = std::make_shared<ToolRegistry>();
    (void)registry->register_native({ "noop", "does nothing", R"({"type":"object"})" },
        [](nlohmann::json) -> asio::awaitable<Result<std::vector<ToolResultContent>>> {
            co_return std::vector<ToolResultContent> { tool_result::Text { "ok" } };
        },
        ToolRisk::ReadOnly);
    return registry;
}

// The order of the members matters: `data` takes its value from `dir`, so `dir` must be
// constructed first. Destruction runs the other way round, so the variable is dealt with while the
// directory object still exists.
struct Environment {
    testing::TempDir dir;
    testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
};

// Server, client, provider and registry are built once, outside the timed loop. The io_context,
// sink and session are new in each pass, so a turn starts without the messages of the one before,
// and their construction is part of the measured time.
void BM_TurnOfTenResponses(benchmark::State& state)
{
    Environment env;
    testing::LoopbackHttpServer server;
    install_replies(server);
    auto client = llm::client::HttpClient::create({});
    auto provider = std::make_shared<palavo::agent::testing::LoopbackResponsesProvider>(client, server.url("/v1/responses"));
    auto registry = noop_registry();
    for (auto _ : state) {
        asio::io_context io;
        // Nothing reads from the sink here, so the events of a turn stay in its buffer of 4096.
        auto sink = std::make_shared<AgentUiChannel>(io.get_executor(), 4096);
        AgentSession session(provider, registry, sink);
        auto future = asio::co_spawn(io, session.send("go", {}, StreamOptions { .model = "m" }), asio::use_future);
        // Returns once the turn has finished and no work is left, so the future is ready and get()
        // does not wait.
        io.run();
        if (!future.get())
            state.SkipWithError("turn failed");
    }
}
// Real time is used because much of a turn is spent waiting on the loopback connection, which the
// CPU time of this thread would not show.
BENCHMARK(BM_TurnOfTenResponses)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline for BM_TurnOfTenResponses: the same ten replies, read without a session or tool
// calls. The difference between the two results is roughly what the session loop costs.
void BM_DrainTenStreams(benchmark::State& state)
{
    testing::LoopbackHttpServer server;
    install_replies(server);
    auto client = llm::client::HttpClient::create({});
    llm::ResponsesStreamingManager manager(client, server.url("/v1/responses"), "sk", {}, std::chrono::seconds(20), std::chrono::seconds(20));
    for (auto _ : state) {
        // The lambda is called on the spot, and its closure lives until the end of the full
        // expression. The references it captured therefore stay valid while run_awaitable drives
        // the coroutine.
        testing::run_awaitable([&]() -> asio::awaitable<int> {
            // Ten requests use up exactly one round of the script, so the next pass starts again
            // at reply 0.
            for (int i = 0; i < 10; ++i) {
                auto receiver = co_await manager.stream_agent(R"({"model":"m","input":[],"stream":true})");
                // An empty result marks the end of the stream and ends the loop.
                while (auto event = co_await receiver->receive())
                    benchmark::DoNotOptimize(*event);
            }
            co_return 0;
        }());
    }
}
BENCHMARK(BM_DrainTenStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

// A provider that answers at once from memory: what is left is the session's own work.
class InstantProvider final : public palavo::agent::testing::PlainProvider {
public:
    asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const&, std::vector<ToolDefinition> const&,
        StreamOptions const&) override
    {
        // The events are queued before the receiver is returned, with nobody reading yet. try_send
        // does not wait, so the capacity must hold a whole reply: one event, ResponseDone and the
        // empty optional that ends the stream.
        auto channel = std::make_shared<AgentEventChannel>(co_await asio::this_coro::executor, agent_event_channel_capacity);
        bool call = (m_turn++ % 2) == 0;
        if (call) {
            (void)channel->try_send(boost::system::error_code {}, AgentEvent(agent_event::ToolCallReady { "c", "noop", "{}" }));
        } else {
            (void)channel->try_send(boost::system::error_code {}, AgentEvent(agent_event::TextDone { "done" }));
        }
        (void)channel->try_send(boost::system::error_code {}, AgentEvent(agent_event::ResponseDone { "r", true }));
        (void)channel->try_send(boost::system::error_code {}, std::optional<AgentEvent> {});
        co_return AgentEventReceiver(std::move(channel));
    }
    std::string name() const override { return "instant"; }

private:
    // Counts streams over the provider's whole life, not per turn. Even values give a tool call
    // and odd ones the answer, so a turn that takes two streams leaves the count even for the
    // next.
    std::size_t m_turn { 0 };
};

// Each turn is two iterations (a tool call, then the answer): half the time is one iteration.
void BM_IterationWith200Messages(benchmark::State& state)
{
    Environment env;
    auto provider = std::make_shared<InstantProvider>();
    auto registry = noop_registry();
    std::vector<Message> history;
    // A hundred question and answer pairs make the 200 messages.
    for (int i = 0; i < 100; ++i) {
        history.push_back(Message::create(Role::User, { ContentBlock::text(fmt::format("question {} with some words in it", i)) }));
        history.push_back(Message::create(Role::Assistant, { ContentBlock::text(std::string(400, 'a')) }));
    }
    asio::io_context io;
    auto sink = std::make_shared<AgentUiChannel>(io.get_executor(), 1 << 16);
    AgentSession session(provider, registry, sink);
    for (auto _ : state) {
        state.PauseTiming();
        // Puts the session back to the same 200 messages, so what earlier turns added does not
        // make later ones slower. This and the emptying of the sink are kept out of the timing.
        session.restore_messages(history);
        while (sink->try_receive([](boost::system::error_code, AgentUiEvent) {})) { }
        state.ResumeTiming();
        auto future = asio::co_spawn(io, session.send("go", {}, {}), asio::use_future);
        // An io_context that has run out of work stays stopped, and run() would then return at
        // once without running the turn. Restarting it makes it usable again; on the first pass
        // this has no effect.
        io.restart();
        io.run();
        if (!future.get())
            state.SkipWithError("turn failed");
    }
}
BENCHMARK(BM_IterationWith200Messages)->Unit(benchmark::kMicrosecond);

// Gives 10 MiB of text that differs from round to round: the first 20 characters are the round
// number padded with zeros, so round 7 starts with nineteen zeros and a 7. Different text means a
// different hash, so no round can reuse the stored result of another.
std::string ten_megabytes(std::int64_t round)
{
    std::string text(10 << 20, 'x');
    auto stamp = fmt::format("{:020}", round);
    text.replace(0, stamp.size(), stamp);
    return text;
}

void BM_Spill10MB(benchmark::State& state)
{
    testing::TempDir dir;
    ToolOutputStore store(dir / "spill", ToolOutputStore::default_threshold);
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ContentBlock> blocks;
        // Building the text is left out of the timing, which then covers the spill itself.
        blocks.push_back(ContentBlock::text(ten_megabytes(round++)));
        state.ResumeTiming();
        if (!store.spill_content(blocks))
            state.SkipWithError("spill failed");
    }
}
BENCHMARK(BM_Spill10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline for BM_Spill10MB: hashing the same kind of text and writing it to a new file,
// without the store around it.
void BM_HashWriteFsync10MB(benchmark::State& state)
{
    testing::TempDir dir;
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto text = ten_megabytes(round);
        state.ResumeTiming();
        auto digest = palavo::sha256_hex(text);
        // The digest is already computed, so raising the round here affects just the next pass.
        // Having the round in the name as well keeps each file name new.
        if (!palavo::write_new_file(dir / fmt::format("{}-{}.txt", digest, round++), text))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_HashWriteFsync10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
