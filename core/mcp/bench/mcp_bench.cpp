// The MCP client's costs against their baselines: a stdio probe against a
// bare exchange with the same server, the event-stream reader's throughput,
// and a 16 MiB JSON response body read and parsed against parsing the bytes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <palavo/base/child.h>
#include <palavo/base/json.h>
#include <palavo/mcp/mcp_client.h>
#include <palavo/mcp/remote_connection.h>
#include <palavo/testing/build_paths.h>
#include <palavo/testing/http_server.h>

namespace {

namespace asio = boost::asio;
using namespace palavo;
using namespace palavo::mcp;

// An absolute path, because posix_spawn does not search PATH.
std::string const python = "/usr/bin/python3";
std::string const script = std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/servers/fake_server.py";

// Runs one coroutine to its end on a context of its own. `make` may be captured by reference
// because `context.run()` returns only when the work is done. The optional spares the result type
// a default constructor.
template<typename Make>
auto run(Make make)
{
    asio::io_context context(1);
    using T = typename decltype(make())::value_type;
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
    context.run();
    return std::move(*out);
}

void BM_StdioProbe(benchmark::State& state)
{
    McpServerConfig server;
    server.command = python;
    // "-S" keeps Python from importing its site module at start-up. The bare exchange passes it
    // too, so both pay the same interpreter cost.
    server.args = { "-S", script };
    McpClient client(server);
    for (auto _ : state) {
        auto probe = run([&] { return client.probe(); });
        if (!probe)
            state.SkipWithError(probe.error().to_string().c_str());
    }
}
// Most of the time goes to the child process, which this thread's CPU time would not show, so wall
// time is measured.
BENCHMARK(BM_StdioProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least a client can do: spawn with three pipes, three lines each way, wait.
void BM_BareStdioExchange(benchmark::State& state)
{
    std::string const lines[] = {
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})" "\n",
        R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})" "\n",
        R"({"id":3,"jsonrpc":"2.0","method":"shutdown","params":{}})" "\n",
    };
    for (auto _ : state) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of
        // in[1], it would never see the end of its own input.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
            state.SkipWithError("pipe");
            return;
        }
        ChildSpawnAttributes attributes(ProcessGroup::own);
        // posix_spawn takes pointers to mutable characters, so the strings are copied. The
        // environment is empty.
        std::string a0 = python, a1 = "-S", a2 = script;
        char* argv[] = { a0.data(), a1.data(), a2.data(), nullptr };
        char* envp[] = { nullptr };
        pid_t pid = -1;
        {
            // The copies made on 0, 1 and 2 stay open across the exec. The parent closes the
            // child's ends right after the spawn; if it kept out[1], its read would never report
            // end of file.
            ChildFileActions actions({ { in[0], 0 }, { out[1], 1 }, { err[1], 2 } });
            ::posix_spawn(&pid, python.c_str(), actions.get(), attributes.get(), argv, envp);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        std::string received;
        char buffer[65536];
        for (auto const& line : lines) {
            (void)!::write(in[1], line.data(), line.size());
            // Exchanges go in step: the next line is sent once one more newline has arrived than
            // was there before, so after the first answer the loop waits for a second newline.
            auto want = std::count(received.begin(), received.end(), '\n') + 1;
            while (std::count(received.begin(), received.end(), '\n') < want) {
                auto n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                received.append(buffer, std::size_t(n));
            }
        }
        ::close(in[1]);
        // The child's input is closed first, so that a server still reading gets end of file and
        // can exit; waiting before that could block for good.
        reap_child(pid);
        ::close(out[0]);
        ::close(err[0]);
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_BareStdioExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads `stream` to its response with a fresh reader per iteration, in
// 64 KiB chunks as a body arrives.
void read_stream_in_chunks(benchmark::State& state, std::string const& stream)
{
    for (auto _ : state) {
        // 1 is the request id that the streams built below answer.
        McpSseReader reader(1, "tools/call");
        std::string_view rest = stream;
        McpSseReader::Outcome outcome;
        while (!rest.empty() && !outcome) {
            outcome = reader.push_bytes(rest.substr(0, 65536));
            // `substr` shortens the last chunk by itself, but `remove_prefix` beyond the end is
            // undefined, hence the minimum.
            rest.remove_prefix(std::min<std::size_t>(65536, rest.size()));
        }
        // The outer value says that the response was reached, the inner one that it was a success.
        if (!outcome || !*outcome)
            state.SkipWithError("no result");
        benchmark::DoNotOptimize(outcome);
    }
    // Counting the whole stream is right because the response is complete only at its very end.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
}

// `head`, then `unit` again and again until the text nears 16 MiB, then `tail`.
std::string near_16_mib(std::string head, std::string const& unit, std::string_view tail)
{
    // Stopping 4096 bytes early leaves room for the last unit and the tail, so the text ends just
    // under 16 MiB.
    while (head.size() < (16u << 20) - 4096)
        head += unit;
    head += tail;
    return head;
}

// A 16 MiB response spread over many "data:" lines of one event.
std::string const& sse_stream()
{
    // The reader joins the data lines with newlines, which JSON allows between array elements.
    // "end" closes the list without a comma after it. The static is built once, before the timed
    // loop starts.
    static std::string const stream = near_16_mib("data: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"lines\":[\n",
        "data: \"" + std::string(1000, 'x') + "\",\n", "data: \"end\"]}}\n\n");
    return stream;
}

void BM_SseReader(benchmark::State& state)
{
    auto const& stream = sse_stream();
    read_stream_in_chunks(state, stream);
}
BENCHMARK(BM_SseReader)->Unit(benchmark::kMillisecond);

// A tools/list answer of about 16 MiB to request id 1.
// 16 MiB of event-stream framing (comments, ids, event names) around a
// small response: the reader's own cost without a large JSON parse.
std::string const& sse_framing_stream()
{
    // The unit holds no blank line, so no event is complete until the data line at the end.
    static std::string const stream = near_16_mib("", ": keep-alive " + std::string(200, '.') + "\nevent: message\nid: 12345\n",
        "data: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n\n");
    return stream;
}

void BM_SseReaderFraming(benchmark::State& state)
{
    auto const& stream = sse_framing_stream();
    read_stream_in_chunks(state, stream);
}
BENCHMARK(BM_SseReaderFraming)->Unit(benchmark::kMillisecond);

std::string const& json_body()
{
    static std::string const body = [] {
        nlohmann::json items = nlohmann::json::array();
        std::size_t size = 0;
        for (int i = 0; size < (16u << 20) - 65536; ++i) {
            items.push_back({ { "name", "tool" + std::to_string(i) }, { "n", i }, { "text", std::string(200, 'y') } });
            // 240 is an estimate of one item's length, not a measurement: item 12345 takes 241
            // bytes with its comma. The 65536 spare bytes absorb the difference and keep the body
            // under 16 MiB.
            size += 240;
        }
        return nlohmann::json { { "id", 1 }, { "jsonrpc", "2.0" }, { "result", { { "items", items } } } }.dump();
    }();
    return body;
}

void BM_RemoteJsonBody(benchmark::State& state)
{
    auto const& body = json_body();
    testing::LoopbackHttpServer server;
    server.set_fallback(testing::Reply::json(200, body));
    McpServerConfig config;
    config.endpoint = server.url("/mcp");
    for (auto _ : state) {
        // Connecting is inside the timed loop, so its cost counts in each iteration.
        auto connection = RemoteConnection::connect(config, { std::chrono::seconds(30), std::chrono::seconds(30) });
        auto result = run([&] { return (*connection)->request("tools/list", nlohmann::json::object()); });
        if (!result)
            state.SkipWithError(result.error().to_string().c_str());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}
BENCHMARK(BM_RemoteJsonBody)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NlohmannParse(benchmark::State& state)
{
    auto const& body = json_body();
    // `ordered_json` keeps keys in document order, unlike the `nlohmann::json` that built the
    // body.
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(body));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// The strict reader every response goes through, on the same bytes.
void BM_StrictParse(benchmark::State& state)
{
    auto const& body = json_body();
    // The limit is 16,777,216 bytes, which is why `json_body` stops short of it.
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse_strict(body, { .max_bytes = 16u << 20, .max_depth = 256 }));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
