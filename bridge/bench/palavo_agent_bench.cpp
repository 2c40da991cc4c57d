// Typed agent turns of PalavoAgent on a loopback assistive lane:
// - 20,000 text deltas reach a C listener at no less than 0.8 times the rate
//   at which the same provider stream drains directly ("ratio", same run);
// - a reply on a thread of 200 stored messages reaches its first request
//   within 30 ms ("first_request_ms");
// - a turn of 16 images of 8 MiB peaks at no more than 3 times the image
//   bytes of resident memory ("peak_rss_per_image_byte").
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/message_json.h>
#include <palavo/agent/thread.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/received_count.h>
#include <palavo/testing/testing.h>

#include "agent/palavo_agent.h"

namespace {

using namespace palavo;
using namespace palavo::bridge;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Relaxed increments are enough, as the number is only a tally and does not publish other data.
std::atomic<std::uint64_t> deltas_seen { 0 };

// Callbacks that are handed a buffer own it and must release it, or 20,000 deltas would leave
// 20,000 buffers behind. The handle is ignored, so clone can return it as it is and free has
// nothing to do.
PalavoVTablePlAgentListener const counting_table {
    .free = [](std::uint64_t) {},
    .clone = [](std::uint64_t handle) { return handle; },
    .on_text_delta = [](std::uint64_t, PalavoBuffer delta, void*, PalavoCallStatus*) {
        buffer_release(delta);
        deltas_seen.fetch_add(1, std::memory_order_relaxed);
    },
    .on_text_done = [](std::uint64_t, PalavoBuffer text, void*, PalavoCallStatus*) { buffer_release(text); },
    .on_done = [](std::uint64_t, void*, PalavoCallStatus*) {},
    .on_error = [](std::uint64_t, PalavoBuffer message, void*, PalavoCallStatus*) { buffer_release(message); },
};

// Builds the event stream of one complete message: a start, the same text delta repeated, a stop
// reason and the end. A blank line closes each event, which is why the pieces end in two newlines.
std::string anthropic_stream(std::size_t deltas)
{
    std::string out = "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_b\"}}\n\n";
    auto const delta = std::string("data: ")
        + json { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", "word " } } } }
              .dump()
        + "\n\n";
    // Reserves room for everything at once; the 128 spare bytes cover the 98 bytes of the closing
    // events.
    out.reserve(out.size() + delta.size() * deltas + 128);
    for (std::size_t i = 0; i < deltas; ++i)
        out += delta;
    out += "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\ndata: {\"type\":\"message_stop\"}\n\n";
    return out;
}

// Answers every request with one stream, reading and dropping the body, so
// that the server holds no copy of a large request.
class DiscardingLane {
public:
    explicit DiscardingLane(std::string stream)
        : m_stream(std::move(stream))
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        // The port stays zero in the cleared address, so the kernel picks a free one, and
        // getsockname reads it back for url.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_socket, 4);
        socklen_t size = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        // Started last, once the socket listens and the port is known, because serve uses the
        // members from its first step.
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting the socket down makes a blocked accept fail, which ends serve. The join has to come
    // before the members are destroyed, since the thread reads the socket and the stream; a reply
    // under way is finished first.
    ~DiscardingLane()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_thread.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/messages", m_port); }

private:
    // Handles one connection at a time on a single thread: read the request to the end of its
    // body, send the stream, close.
    void serve()
    {
        for (;;) {
            int peer = ::accept(m_socket, nullptr, nullptr);
            if (peer < 0)
                return;
            // Collects the headers and whatever part of the body arrives with them. Later reads
            // overwrite the same 64 KiB buffer, so memory use does not grow with the request.
            std::string head;
            char buffer[65536];
            std::size_t remaining = 0;
            bool in_body = false;
            for (;;) {
                auto n = ::read(peer, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                if (!in_body) {
                    head.append(buffer, static_cast<std::size_t>(n));
                    auto end = head.find("\r\n\r\n");
                    // Goes back to reading without reaching the check for remaining below, which
                    // is still zero here and would end the request too early.
                    if (end == std::string::npos)
                        continue;
                    // Leaving out the first letter lets one search match both "Content-Length" and
                    // "content-Length"; the second search covers the lowercase "length". The
                    // pattern is 15 characters long, hence the offset, and stoull stops at the
                    // line end. Without the field the body counts as empty.
                    auto field = head.find("ontent-Length: ");
                    if (field == std::string::npos)
                        field = head.find("ontent-length: ");
                    std::size_t length = field == std::string::npos ? 0 : std::stoull(head.substr(field + 15));
                    // Body bytes already read lie after the four characters of the blank line.
                    // With 700 bytes in head and end at 196, 500 belong to the body; of a length
                    // of 2000, 1500 are still to come.
                    std::size_t have = head.size() - end - 4;
                    remaining = length > have ? length - have : 0;
                    in_body = true;
                } else {
                    // Stops at zero, because an unsigned subtraction below it would wrap to a huge
                    // remainder.
                    remaining = static_cast<std::size_t>(n) >= remaining ? 0 : remaining - static_cast<std::size_t>(n);
                }
                if (remaining == 0)
                    break;
            }
            // The reply closes the connection, so each request arrives on a new one and goes
            // through accept again.
            auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\nConnection: "
                                     "close\r\n\r\n{}",
                m_stream.size(), m_stream);
            // A write may take only part of a large reply, so the loop continues from the bytes
            // already sent and gives up on an error.
            for (std::size_t sent = 0; sent < reply.size();) {
                auto n = ::write(peer, reply.data() + sent, reply.size() - sent);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(peer);
        }
    }

    std::string m_stream;
    int m_socket { -1 };
    int m_port { 0 };
    std::thread m_thread;
};

// A private data folder and an Anthropic lane at `endpoint`.
struct Lane {
    palavo::testing::TempDir temp;
    palavo::testing::ScopedEnv keychain_off { "PALAVO_DISABLE_KEYCHAIN", "1" };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", temp.path().string() };
    palavo::testing::ScopedEnv key { "LLM_ANTHROPIC_API_KEY", "sk-bench" };
    std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    AgentSnapshot settings;
    agent::providers::ProviderServices services;
    std::shared_ptr<PalavoAgent> agent;

    explicit Lane(std::string const& endpoint, std::string model = "claude-sonnet-bench")
    {
        // The settings start from a regular snapshot whose files lie in the temporary folder. Only
        // the assistive lane is then overwritten by hand.
        auto inputs = std::make_shared<config::CapturedRuntimeInputs>(
            calibration::SealedEnergyCalibration::load(temp.path() / "energy.json"));
        inputs->settings_path = temp.path() / "settings.json";
        inputs->energy_calibration_path = temp.path() / "energy.json";
        auto snap = config::runtime_snapshot_from_captured(inputs);
        auto& lane = snap.assistive_lane;
        lane.provider.endpoint = endpoint;
        lane.provider.wire = llm::WireFamily::AnthropicMessages;
        lane.provider.provider = llm::ProviderRef::vendor(llm::ProviderKind::AnthropicMessages);
        lane.provider.key_required = true;
        lane.model = std::move(model);
        // Names the same account as the environment variable set above, while the snapshot itself
        // carries no key.
        lane.credential.key_account = "LLM_ANTHROPIC_API_KEY";
        lane.credential.api_key.reset();
        lane.account_auth = false;
        // Clears what the capture may have noted against the lane, since the fields it judged have
        // just been replaced.
        lane.refusal.reset();
        lane.unavailable_reason.reset();
        // Lane edits have to come before this line: the local reference points into snap, which is
        // moved into a shared constant snapshot here.
        settings = std::make_shared<config::RuntimeSettingsSnapshot const>(std::move(snap));
        services.client = llm::client::HttpClient::create({});
        services.assets = std::make_shared<agent::AgentAssetStore const>(temp.path() / "assets");

        PalavoAgentServices with;
        // This callback and the thread store's hold the address of the Lane, so the object must
        // stay where it is while the agent exists.
        with.load_settings = [this]() -> Result<AgentSnapshot> { return settings; };
        // The history benchmark saves its thread in this same folder, which is how the agent finds
        // it.
        with.thread_store = [this] { return agent::ThreadStore::create_in(temp.path() / "threads"); };
        // The registry is empty, so a reply is offered no tools from here.
        with.reply_registry = []() -> Result<agent::ToolRegistry> { return agent::ToolRegistry(); };
        with.max_host = [] { return std::shared_ptr<MaxConsultationHost>(); };
        with.provider_services = services;
        with.report = [](std::string_view) {};
        agent = *PalavoAgent::create(std::move(with));
        agent_listener_table().store(&counting_table);
    }

    // Makes a new listener for each turn over the counting table. The 1 is a handle that the table
    // ignores.
    std::shared_ptr<AgentTurnListener> listener() const
    {
        return std::make_shared<HostAgentListener>(std::make_shared<HostAgentListenerHandle>(agent_listener_table(), 1));
    }

    template<typename T>
    T run(boost::asio::awaitable<T> body)
    {
        return std::move(**rt->handle().block_on(std::move(body)));
    }
};

// The baseline for the ratio: it pulls the same stream straight from the provider and counts what
// arrives, with no agent or C listener between. The history, tools and options are locals of the
// coroutine, so they stay alive while it is suspended.
boost::asio::awaitable<std::size_t> drain_directly(agent::AgentProvider& provider)
{
    std::vector<agent::Message> history { agent::Message::create(agent::Role::User, { agent::ContentBlock::text("go") }) };
    std::vector<agent::ToolDefinition> tools;
    agent::StreamOptions options;
    auto receiver = co_await provider.stream(history, tools, options);
    co_return co_await palavo::testing::received_count(receiver);
}

void BM_DeltasToCListener(benchmark::State& state)
{
    constexpr std::size_t deltas = 20000;
    palavo::testing::LoopbackHttpServer server;
    Lane lane(server.url("/v1/messages"));
    auto stream = anthropic_stream(deltas);
    // Both times are summed over all passes before they are divided. 400 ms direct against 500 ms
    // through the listener gives a ratio of 0.8.
    double turn_seconds = 0;
    double direct_seconds = 0;
    for (auto _ : state) {
        server.enqueue(palavo::testing::Reply::sse({ stream }));
        // Created before the clock starts, so the direct time covers the request and its stream
        // but not the provider's construction.
        auto provider = *agent::providers::create_agent_provider(*lane.settings, lane.services);
        auto started = Clock::now();
        benchmark::DoNotOptimize(lane.run(drain_directly(*provider)));
        direct_seconds += std::chrono::duration<double>(Clock::now() - started).count();

        server.enqueue(palavo::testing::Reply::sse({ stream }));
        // Reset for each turn, so the check below compares this turn alone with 20,000 and catches
        // missing and surplus deltas alike.
        deltas_seen = 0;
        started = Clock::now();
        auto text = lane.run(lane.agent->stream_reply("go", "t_bench", lane.listener()));
        turn_seconds += std::chrono::duration<double>(Clock::now() - started).count();
        if (!text || deltas_seen.load() != deltas)
            state.SkipWithError("the turn lost deltas");
    }
    state.counters["direct_ms"] = benchmark::Counter(direct_seconds * 1000 / state.iterations());
    state.counters["turn_ms"] = benchmark::Counter(turn_seconds * 1000 / state.iterations());
    // Deltas per second through the listener over deltas per second drained directly.
    state.counters["ratio"] = benchmark::Counter(direct_seconds / turn_seconds);
}
BENCHMARK(BM_DeltasToCListener)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FirstRequestWith200MessageHistory(benchmark::State& state)
{
    palavo::testing::LoopbackHttpServer server;
    Lane lane(server.url("/v1/messages"));
    // Opens the folder that the agent's own thread store uses, so the thread saved here is the one
    // the turn loads.
    auto store = *agent::ThreadStore::create_in(lane.temp.path() / "threads");
    agent::Thread thread;
    thread.id = "t_long";
    thread.mode = "assistive";
    auto at = std::chrono::system_clock::now();
    for (int i = 0; i < 200; ++i) {
        // Roles alternate from User at 0 to Assistant at 199, so the user's next message continues
        // the pattern.
        auto role = i % 2 == 0 ? agent::Role::User : agent::Role::Assistant;
        auto message = agent::Message::create(role, { agent::ContentBlock::text(fmt::format("message {} {}", i, std::string(300, 'x'))) });
        // The messages are one second apart, so their timestamps follow their order in the thread.
        message.timestamp = at + std::chrono::seconds(i);
        thread.messages.push_back(agent::ThreadMessage::from_message(message));
    }
    auto one_word = anthropic_stream(1);
    double first_request_ms = 0;
    std::size_t turns = 0;
    for (auto _ : state) {
        // Saving the original thread again before each pass undoes what the previous turn stored,
        // so each turn starts from 200 messages. Neither this nor queueing the reply is timed.
        state.PauseTiming();
        (void)store.save_thread(thread);
        server.enqueue(palavo::testing::Reply::sse({ one_word }));
        auto before = server.request_count();
        state.ResumeTiming();
        auto started = Clock::now();
        // Spawned and not blocked on, so this thread is free to watch the server. The sample is
        // taken when the request arrives, and the turn is joined only after that.
        auto task = lane.rt->handle().spawn(lane.agent->stream_reply("next", "t_long", lane.listener()));
        server.wait_for_requests(before + 1);
        first_request_ms += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        (void)task->join_blocking();
        ++turns;
    }
    state.counters["first_request_ms"] = benchmark::Counter(first_request_ms / static_cast<double>(turns));
}
BENCHMARK(BM_FirstRequestWith200MessageHistory)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Reads one line of the process status, with the colon as part of the field name. From "VmRSS:
// 12345 kB" it returns 12345, as stoull skips the blanks and stops before the unit. A missing
// field gives 0.
std::size_t rss_kib(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size()));
    }
    return 0;
}

void BM_SixteenImageTurnPeakRss(benchmark::State& state)
{
    constexpr std::size_t images = 16;
    constexpr std::size_t image_bytes = composer_attachment_bytes;
    // The server runs in this process, so anything it kept of a request would count towards the
    // measured peak.
    DiscardingLane server(anthropic_stream(1));
    Lane lane(server.url());
    std::vector<PlAttachment> attachments;
    for (std::size_t i = 0; i < images; ++i) {
        auto path = lane.temp.path() / fmt::format("image-{}.png", i);
        // The length is given as 8 to match the PNG signature exactly. After it the file is padded
        // to full size with one letter, from a to p, so no two images are the same.
        std::string bytes("\x89PNG\r\n\x1a\n", 8);
        bytes.resize(image_bytes, static_cast<char>('a' + i));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the turn reads it.
        std::ofstream(path, std::ios::binary) << bytes;
        attachments.push_back({ path.string() });
    }
    double ratio = 0;
    for (auto _ : state) {
        // Resets the peak to the current size.
        std::ofstream("/proc/self/clear_refs") << "5";
        // Read after the peak has been reset, so the later high-water mark and this baseline start
        // from about the same size.
        auto baseline = rss_kib("VmRSS:");
        auto text = lane.run(lane.agent->stream_reply_with_attachments("describe", "t_images", attachments, lane.listener()));
        if (!text)
            state.SkipWithError(text.error().display().c_str());
        auto peak = rss_kib("VmHWM:");
        // Memory is read in KiB, hence the 1024. A rise from 50,000 to 312,144 KiB is 268,435,456
        // bytes, twice the 134,217,728 bytes of the images, so the result is 2. A peak below the
        // baseline counts as zero and does not wrap.
        ratio = static_cast<double>(peak > baseline ? peak - baseline : 0) * 1024 / static_cast<double>(images * image_bytes);
    }
    state.counters["peak_rss_per_image_byte"] = benchmark::Counter(ratio);
}
BENCHMARK(BM_SixteenImageTurnPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
