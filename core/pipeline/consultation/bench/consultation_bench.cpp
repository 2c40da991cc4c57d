// The consultation's own costs on the real objects: persisting the admission
// state after 10,000 completed turns (and with a queued 5 MB image) against
// writing the same bytes durably; a turn from admission to answer against
// the bare session send of it over the same loopback provider; the related
// threads of a start against the index search alone over 10,000 threads.
#include <filesystem>
#include <future>
#include <optional>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/consultation_runtime.h>
#include <palavo/agent/testing/loopback_responses_provider.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/thread_index.h>
#include <palavo/base/fs.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace palavo::agent;
namespace testing = palavo::testing;

AdmissionState completed_state(std::size_t count)
{
    AdmissionState state;
    for (std::size_t i = 0; i < count; ++i)
        state.completed.push_back(fmt::format("turn-{:08}", i));
    std::ranges::sort(state.completed);
    return state;
}

void BM_PersistAfterCompletedTurns(benchmark::State& state)
{
    testing::TempDir dir;
    ConsultationJournal journal(dir / "c.json", completed_state(std::size_t(state.range(0))), palavo::UniqueFd {});
    for (auto _ : state)
        if (!journal.persist())
            state.SkipWithError("persist failed");
    state.counters["state_bytes"] = double(fs::file_size(dir / "c.json"));
}
BENCHMARK(BM_PersistAfterCompletedTurns)->Arg(10000)->Unit(benchmark::kMillisecond);

// The text alone, without any write.
void BM_StateTextAfterCompletedTurns(benchmark::State& state)
{
    auto const admission = completed_state(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(admission_state_to_text(admission));
}
BENCHMARK(BM_StateTextAfterCompletedTurns)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same bytes written durably (temporary, fsync, rename, folder fsync).
void BM_WriteSameBytesDurably(benchmark::State& state)
{
    testing::TempDir dir;
    auto const text = admission_state_to_text(completed_state(std::size_t(state.range(0))));
    for (auto _ : state)
        if (!persist_json(dir / "c.json", text))
            state.SkipWithError("write failed");
}
BENCHMARK(BM_WriteSameBytesDurably)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PersistWithQueuedImage(benchmark::State& state)
{
    testing::TempDir dir;
    auto admission = completed_state(100);
    QueuedInstruction queued;
    queued.turn_id = "t-image";
    std::vector<std::uint8_t> image(std::size_t(state.range(0)));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = std::uint8_t(i * 131);
    queued.input = Message::create(Role::User, { ContentBlock::text("look"), ContentBlock::image(std::move(image), "image/png") });
    queued.provider_name = "p";
    admission.queued.push_back(std::move(queued));
    ConsultationJournal journal(dir / "c.json", std::move(admission), palavo::UniqueFd {});
    for (auto _ : state)
        if (!journal.persist())
            state.SkipWithError("persist failed");
    state.counters["state_bytes"] = double(fs::file_size(dir / "c.json"));
}
BENCHMARK(BM_PersistWithQueuedImage)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

std::string sse(std::string_view json) { return fmt::format("data: {}\n\n", json); }

void answer_every_request(testing::LoopbackHttpServer& server)
{
    server.set_handler([](testing::RecordedRequest const&) {
        return testing::Reply::sse({
            sse(R"({"type":"response.output_text.delta","delta":"done"})"),
            sse(R"({"type":"response.completed","response":{"id":"resp_1","status":"completed"}})"),
            "data: [DONE]\n\n",
        });
    });
}

struct Loopback {
    testing::TempDir dir;
    testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    testing::LoopbackHttpServer server;
    std::shared_ptr<palavo::agent::testing::LoopbackResponsesProvider> provider;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();

    Loopback()
    {
        answer_every_request(server);
        provider = std::make_shared<palavo::agent::testing::LoopbackResponsesProvider>(palavo::llm::client::HttpClient::create({}),
            server.url("/v1/responses"));
    }
};

template<typename T>
T run(asio::io_context& io, asio::awaitable<T> task)
{
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_one();
    return future.get();
}

// Turns of one consultation, each from its admission to its answer.
void BM_ConsultationTurn(benchmark::State& state)
{
    Loopback loopback;
    asio::io_context io;
    auto gateway = ThreadDeliveryGateway(MUST(ThreadStore::create_in(loopback.dir / "threads")));
    auto events = std::make_shared<AgentUiChannel>(io.get_executor(), 4096);
    AgentSession session(loopback.provider, loopback.registry, events);
    ConsultationOptions options { loopback.dir / "agent-turn.lock", AgentAssetStore(loopback.dir / "assets"), std::chrono::seconds(30), {} };
    auto runtime = std::optional(MUST(ConsultationRuntime::start(io.get_executor(), "c_bench", std::move(session), events, gateway, {}, options)));
    std::size_t n = 0;
    for (auto _ : state) {
        ConsultationTurn turn;
        turn.turn_id = fmt::format("t{}", n++);
        turn.text = "go";
        turn.model = "m";
        turn.provider_name = "loopback";
        turn.policy = palavo::config::FormattingPolicy::Vez;
        auto receiver = MUST(runtime->enqueue(std::move(turn)));
        auto reply = run(io, receiver.receive());
        if (!reply || !*reply)
            state.SkipWithError("turn failed");
    }
    // The owner ends while the io_context still runs.
    runtime.reset();
    events.reset();
    io.restart();
    io.run();
}
BENCHMARK(BM_ConsultationTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The same turns through the bare session.
void BM_BareSessionSend(benchmark::State& state)
{
    Loopback loopback;
    asio::io_context io;
    auto events = std::make_shared<AgentUiChannel>(io.get_executor(), 1 << 16);
    AgentSession session(loopback.provider, loopback.registry, events);
    for (auto _ : state) {
        if (!run(io, session.send("go", {}, StreamOptions { .model = "m" })))
            state.SkipWithError("turn failed");
        while (events->try_receive([](auto, auto) { })) { }
    }
}
BENCHMARK(BM_BareSessionSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// An index of `count` threads whose texts share words with the query.
struct IndexFixture {
    testing::TempDir dir;
    fs::path threads = dir / "threads";
    explicit IndexFixture(std::size_t count)
    {
        fs::create_directories(threads);
        std::string rows = "{\n  \"version\": 4,\n  \"threads\": [";
        for (std::size_t i = 0; i < count; ++i) {
            auto const at = format_message_time(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + i)));
            auto text = fmt::format("deploy the staging server number {} after the river review", i);
            nlohmann::ordered_json value { { "id", fmt::format("t_2026-12-18_{:06}", i) }, { "title", "Staging" },
                { "created_at", at }, { "updated_at", at }, { "message_count", 2 }, { "mode", "chat" },
                { "tags", nlohmann::json::array() }, { "summary", text }, { "has_notes", false }, { "latest_message", text },
                { "latest_note", nullptr }, { "search_text", text }, { "is_favorite", false }, { "model", nullptr },
                { "total_tokens", nullptr } };
            rows += (i ? ",\n" : "\n") + value.dump(2);
        }
        rows += "\n  ]\n}";
        MUST(palavo::write_json_atomic(threads / "index.json", rows));
    }
};

void BM_RecoveryContext(benchmark::State& state)
{
    IndexFixture fixture(std::size_t(state.range(0)));
    ThreadDeliveryGateway gateway(MUST(ThreadStore::create_in(fixture.threads)));
    std::vector<Message> history { Message::create(Role::User, { ContentBlock::text("(deploy) the staging server, please") }) };
    for (auto _ : state)
        benchmark::DoNotOptimize(MUST(gateway.consultation_recovery_context("c_bench", history)));
}
BENCHMARK(BM_RecoveryContext)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IndexSearchAlone(benchmark::State& state)
{
    IndexFixture fixture(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(MUST(ThreadIndex::load_or_create(fixture.threads)).search("deploy staging server"));
}
BENCHMARK(BM_IndexSearchAlone)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
