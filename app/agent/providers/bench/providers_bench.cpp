// The providers against a loopback server: an Anthropic stream of 10,000 text
// deltas beside the shared Responses stream of the same deltas, the chain
// tracking of the Responses provider beside the bare stream, the time to the
// first event, and the request bodies of a long conversation with many tools.
#include <palavo/agent/providers/anthropic_provider.h>
#include <palavo/agent/providers/openai_provider.h>

#include <palavo/testing/http_server.h>
#include <palavo/testing/received_count.h>
#include <palavo/testing/run_awaitable.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>


using namespace palavo;
using namespace palavo::agent;
using namespace palavo::agent::providers;
namespace pt = palavo::testing;

namespace {

// Serves both as the length of the streams and as the number of items per iteration, so the
// reported rate is in deltas per second.
constexpr int delta_count = 10'000;

// Builds a whole Anthropic stream in one string: a start event, the text deltas and a stop event.
// The empty line after each data line ends a server-sent event.
std::string anthropic_body(int deltas)
{
    std::string out = "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\"}}\n\n";
    for (int i = 0; i < deltas; ++i)
        out += "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"word \"}}\n\n";
    out += "data: {\"type\":\"message_stop\"}\n\n";
    return out;
}

// The same text deltas in the Responses format. The closing event carries the response id
// "resp_1", which a chained provider can pick up.
std::string responses_body(int deltas)
{
    std::string out;
    for (int i = 0; i < deltas; ++i)
        out += "data: {\"type\":\"response.output_text.delta\",\"delta\":\"word \"}\n\n";
    out += "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":\"completed\"}}\n\n";
    return out;
}

ProviderServices loopback_services()
{
    ProviderServices services;
    services.client = llm::client::HttpClient::create({});
    // The folder is not meant to exist, so the providers run without asset files from the machine.
    services.assets = std::make_shared<AgentAssetStore const>("/nonexistent-assets");
    return services;
}

// Runs one stream from start to end and returns the number of received events. Start must return
// an awaitable that yields the receiver, so the time of opening the request is part of the
// measurement.
template<typename Start>
std::size_t run_stream(Start start)
{
    // The coroutine reads start through the lambda object, which is a temporary. It lives until
    // run_awaitable has returned the count, so the coroutine never outlasts it.
    return pt::run_awaitable([&]() -> boost::asio::awaitable<std::size_t> {
        auto receiver = co_await start();
        co_return co_await pt::received_count(receiver);
    }());
}

// These inputs are built once at program start, so their construction is not part of a measured
// loop.
std::vector<Message> const one_message = { Message::create(Role::User, { ContentBlock::text("hi") }) };
std::vector<ToolDefinition> const no_tools;
StreamOptions const no_options;

void BM_AnthropicProviderDeltas(benchmark::State& state)
{
    pt::LoopbackHttpServer server;
    // The body is handed over as a single piece, so the server does not pace the deltas one by
    // one.
    server.set_fallback(pt::Reply::sse({ anthropic_body(delta_count) }));
    // The provider is made before the loop; setting it up is not timed, and its client is shared
    // by the iterations.
    auto provider
        = AnthropicProvider::from_configuration(server.url("/v1/messages"), "claude-bench", "sk-bench-key", {}, loopback_services()).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(run_stream([&] { return provider->stream(one_message, no_tools, no_options); }));
    // One iteration handles delta_count deltas, so the total is the product of both.
    state.SetItemsProcessed(state.iterations() * delta_count);
}
// Wall time is used because waiting for the loopback server does not show up as CPU time of this
// thread.
BENCHMARK(BM_AnthropicProviderDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamAgentDeltas(benchmark::State& state)
{
    pt::LoopbackHttpServer server;
    server.set_fallback(pt::Reply::sse({ responses_body(delta_count) }));
    llm::ResponsesStreamingManager manager(llm::client::HttpClient::create({}), server.url("/v1/responses"), "sk-bench-key", {},
        std::chrono::seconds(30), std::chrono::seconds(30));
    // A ready-made body: this loop does not include turning messages and tools into JSON, which
    // the provider benchmarks start from.
    std::string const request = R"({"model":"m","input":[],"stream":true})";
    for (auto _ : state)
        benchmark::DoNotOptimize(run_stream([&] { return manager.stream_agent(request); }));
    state.SetItemsProcessed(state.iterations() * delta_count);
}
BENCHMARK(BM_StreamAgentDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 1: the response chain is followed (the receiver's observer); 0: chaining off.
void BM_OpenAiProviderChained(benchmark::State& state)
{
    pt::LoopbackHttpServer server;
    server.set_fallback(pt::Reply::sse({ responses_body(delta_count) }));
    auto provider = OpenAiProvider::from_configuration(server.url("/v1/responses"), "gpt-4o", "sk-bench-key", {}, loopback_services()).value();
    // The argument switches the chaining, and the rest of the loop is the same for both runs, so
    // their difference is the cost of following the chain.
    provider->set_chaining(state.range(0) != 0);
    for (auto _ : state) {
        // The chain is cleared before each iteration, so the "resp_1" of the previous stream does
        // not carry over into the next request. The reset lies outside the timer, and it is done
        // with chaining off too, which gives both runs the same pauses.
        state.PauseTiming();
        pt::run_awaitable(provider->restore_response_chain(std::nullopt));
        state.ResumeTiming();
        benchmark::DoNotOptimize(run_stream([&] { return provider->stream(one_message, no_tools, no_options); }));
    }
    state.SetItemsProcessed(state.iterations() * delta_count);
    state.SetLabel(state.range(0) ? "chain followed" : "chaining off");
}
BENCHMARK(BM_OpenAiProviderChained)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// With a single delta the fixed cost of a request outweighs the parsing. The time runs to the end
// of that short stream, as the label says.
void BM_FirstEvent(benchmark::State& state)
{
    pt::LoopbackHttpServer server;
    bool const anthropic = state.range(0) == 0;
    server.set_fallback(pt::Reply::sse({ anthropic ? anthropic_body(1) : responses_body(1) }));
    auto services = loopback_services();
    // The common base type lets one loop measure both providers; the virtual call is the same for
    // each.
    std::unique_ptr<AgentProvider> provider;
    if (anthropic)
        provider = AnthropicProvider::from_configuration(server.url("/v1/messages"), "claude-bench", "sk-bench-key", {}, services).value();
    else
        provider = OpenAiProvider::from_configuration(server.url("/v1/responses"), "gpt-4o", "sk-bench-key", {}, services).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(run_stream([&] { return provider->stream(one_message, no_tools, no_options); }));
    state.SetLabel(anthropic ? "anthropic: request to end of a one-delta stream" : "openai: request to end of a one-delta stream");
}
BENCHMARK(BM_FirstEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A hundred turns of one user and one assistant message give the 200 messages named in the label.
// The assistant's part holds 400 characters of text and a tool call with its own id, from c0 to
// c99.
std::vector<Message> long_history()
{
    std::vector<Message> out;
    for (int i = 0; i < 100; ++i) {
        out.push_back(Message::create(Role::User, { ContentBlock::text(fmt::format("Question {} about the project, with some words in it.", i)) }));
        out.push_back(Message::create(Role::Assistant,
            { ContentBlock::text(std::string(400, 'a')), ContentBlock::tool_use(fmt::format("c{}", i), "lookup", R"({"query":"x","limit":5})") }));
    }
    return out;
}

std::vector<ToolDefinition> many_tools()
{
    std::vector<ToolDefinition> out;
    for (int i = 0; i < 126; ++i) {
        // The schema mixes a plain string, a string with a lookahead pattern and an integer with a
        // minimum, so a request body carries more than one kind of property.
        nlohmann::json schema = { { "type", "object" },
            { "properties",
                { { "path", { { "type", "string" }, { "description", "A path." } } }, { "mail", { { "type", "string" }, { "pattern", "^(?!x)[a-z]+$" } } },
                    { "limit", { { "type", "integer" }, { "minimum", 1 } } } } },
            { "required", { "path" } } };
        // The definition takes the schema as text, so it is serialised here and not in the
        // measured loop.
        out.push_back({ fmt::format("tool_{}", i), "Does a thing with a path.", schema.dump() });
    }
    return out;
}

// Measures building the body alone. No request is sent, so the addresses below serve just to
// configure the providers.
void BM_BuildRequest(benchmark::State& state)
{
    auto history = long_history();
    auto tools = many_tools();
    StreamOptions options;
    options.instructions = std::string(4000, 'p');
    auto services = loopback_services();
    // Both providers are built whichever one is measured; the argument picks one before the loop
    // starts.
    auto anthropic = AnthropicProvider::from_configuration("https://api.example.com/v1/messages", "claude-bench", "k", {}, services).value();
    auto openai = OpenAiProvider::from_configuration("https://api.example.com/v1/responses", "gpt-5", "k", {}, services).value();
    bool const messages = state.range(0) == 0;
    for (auto _ : state) {
        if (messages)
            benchmark::DoNotOptimize(anthropic->build_request_body(history, tools, options));
        else
            benchmark::DoNotOptimize(openai->build_request_body(history, tools, options));
    }
    state.SetLabel(messages ? "anthropic, 200 messages, 126 tools" : "openai, 200 messages, 126 tools");
}
// No wall time is asked for here, because the work is done on this thread without waiting for a
// server.
BENCHMARK(BM_BuildRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
