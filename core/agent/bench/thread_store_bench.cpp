// Speed of the thread store on the real objects: saving a long thread (and
// a short one beside indexes of growing size),
// listing and searching the index against parsing the same index.json alone,
// the agent-bus conversation search over many archives and a large bus, and
// the Markdown export.
#include <filesystem>
#include <fstream>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/bus_search.h>
#include <palavo/agent/thread_export.h>
#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo;
using namespace palavo::agent;

SystemTime at(std::string_view text) { return MUST(parse_message_time(text)); }

// Builds the same thread for the same arguments, so runs are comparable. Roles alternate from
// "user" at message 0, and `serial` sets the thread apart through its title, its update time and
// the text of each message.
Thread long_thread(std::string id, std::size_t messages, std::size_t serial = 0)
{
    Thread thread;
    thread.id = std::move(id);
    thread.created_at = at("2026-12-18T09:00:00Z");
    // `updated_at` follows `serial`, not the messages: thread 5 is updated at 09:00:05 however
    // many messages it has, which gives the threads of an index distinct, increasing times.
    thread.updated_at = thread.created_at + std::chrono::seconds(serial);
    thread.title = fmt::format("Thread number {}", serial);
    thread.mode = "chat";
    thread.tags = { "work", "benchmark" };
    for (std::size_t i = 0; i < messages; ++i) {
        ThreadMessage message;
        message.role = i % 2 ? "assistant" : "user";
        message.content.push_back(nlohmann::json { { "type", "text" },
            { "text", fmt::format("Message {} of thread {}: the quick brown fox jumps over the lazy dog near the river bank", i, serial) } });
        message.timestamp = thread.created_at + std::chrono::seconds(i);
        thread.messages.push_back(std::move(message));
    }
    return thread;
}

void BM_SaveThread(benchmark::State& state)
{
    // The thread is built before the loop, so only `save_thread` is timed. Each pass saves the
    // same id again, so the store holds one thread however many iterations run.
    palavo::testing::TempDir dir;
    auto store = MUST(ThreadStore::create_in(dir / "threads"));
    auto thread = long_thread("t_bench", std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.save_thread(thread));
}
BENCHMARK(BM_SaveThread)->Arg(1000)->Unit(benchmark::kMillisecond);

// The write and its two fsyncs alone, for comparison with the save.
void BM_WriteAndSyncSameBytes(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    // Serialising happens once, before the loop. The gap between this figure and BM_SaveThread is
    // therefore what a save spends beyond putting the bytes on disk.
    auto bytes = thread_to_json_text(long_thread("t_bench", std::size_t(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(write_json_atomic(dir / "x.json", bytes));
}
BENCHMARK(BM_WriteAndSyncSameBytes)->Arg(1000)->Unit(benchmark::kMillisecond);

// An index of `count` threads, each with a full search text.
struct IndexFixture {
    // `dir` must stay declared before `threads`: members are initialised in declaration order, and
    // `threads` is computed from `dir`.
    palavo::testing::TempDir dir;
    fs::path threads = dir / "threads";
    explicit IndexFixture(std::size_t count)
    {
        fs::create_directories(threads);
        ThreadIndexData data;
        auto index = MUST(ThreadIndex::load_or_create(threads));
        // The index text is put together by hand, one row at a time, so the keys written here and
        // in the row below must match the format that `ThreadIndex` loads.
        std::string rows = "{\n  \"version\": 4,\n  \"threads\": [";
        for (std::size_t i = 0; i < count; ++i) {
            // Zero padding keeps the ids equally long and in numeric order when sorted as text:
            // row 42 becomes t_2026-12-18_000042. The 200 messages give each row plenty of text to
            // draw its search text from.
            auto thread = long_thread(fmt::format("t_2026-12-18_{:06}", i), 200, i);
            // Passes true for rows 0, 7, 14 and so on, which is 143 rows out of 1,000.
            auto row = ThreadSummary::from_thread(thread, i % 7 == 0);
            // `ordered_json` writes the keys in the order listed, where plain `json` would sort
            // them. `latest_message` is dereferenced unchecked, which relies on the thread having
            // messages.
            nlohmann::ordered_json value { { "id", row.id }, { "title", row.title }, { "created_at", format_message_time(row.created_at) },
                { "updated_at", format_message_time(row.updated_at) }, { "message_count", row.message_count }, { "mode", row.mode },
                { "tags", row.tags }, { "summary", nullptr }, { "has_notes", row.has_notes }, { "latest_message", *row.latest_message },
                { "latest_note", nullptr }, { "search_text", row.search_text }, { "is_favorite", row.is_favorite }, { "model", nullptr },
                { "total_tokens", nullptr } };
            // The separator goes before the row: a bare newline for row 0, a comma and newline for
            // the rest. This leaves no trailing comma, which JSON would reject.
            rows += (i ? ",\n" : "\n") + value.dump(2);
        }
        rows += "\n  ]\n}";
        MUST(write_json_atomic(threads / "index.json", rows));
    }
};

void BM_ParseIndexAlone(benchmark::State& state)
{
    // Baseline for BM_IndexList and BM_IndexSearch, which load the same fixture through
    // `ThreadIndex`.
    IndexFixture fixture(std::size_t(state.range(0)));
    for (auto _ : state) {
        // The read is inside the loop, so the figure covers reading and parsing together.
        auto text = MUST(read_file_bounded(fixture.threads / "index.json", thread_index_read_limit));
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
    state.counters["index_bytes"] = double(fs::file_size(fixture.threads / "index.json"));
}
BENCHMARK(BM_ParseIndexAlone)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A two-message save beside an index of `count` threads: its cost must not
// grow with the index. The first save folds the stored index once, outside
// the timing; BM_FoldIndex is what a fold costs when the journal outgrows it.
void BM_SaveBesideIndex(benchmark::State& state)
{
    IndexFixture fixture(std::size_t(state.range(0)));
    auto store = MUST(ThreadStore::create_in(fixture.threads));
    // The fixture's ids start with t_2026-12-18, so this id is a new thread beside them. Repeated
    // saves then keep the total at `count` + 1.
    auto thread = long_thread("t_2026-12-28_saved0", 2);
    MUST(store.save_thread(thread));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.save_thread(thread));
    state.counters["index_bytes"] = double(fs::file_size(fixture.threads / "index.json"));
}
BENCHMARK(BM_SaveBesideIndex)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FoldIndex(benchmark::State& state)
{
    // Both the load and the save are timed. From the second pass on, the load reads what the
    // previous save left behind.
    IndexFixture fixture(std::size_t(state.range(0)));
    for (auto _ : state)
        MUST(MUST(ThreadIndex::load_or_create(fixture.threads)).save());
    state.counters["index_bytes"] = double(fs::file_size(fixture.threads / "index.json"));
}
BENCHMARK(BM_FoldIndex)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IndexList(benchmark::State& state)
{
    // The index is loaded again on every pass, so the figure is load plus list. Subtract
    // BM_ParseIndexAlone at the same size to see what is spent beyond the parse.
    IndexFixture fixture(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(MUST(ThreadIndex::load_or_create(fixture.threads)).list());
}
BENCHMARK(BM_IndexList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IndexSearch(benchmark::State& state)
{
    // "river" is in every message, while "number 99" is only in titles: threads 99 and 990 to 999
    // in an index of 1,000. The whole query never occurs as one phrase in a title or a message.
    // Loading is timed here too.
    IndexFixture fixture(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(MUST(ThreadIndex::load_or_create(fixture.threads)).search("river number 99"));
}
BENCHMARK(BM_IndexSearch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ExportMarkdown(benchmark::State& state)
{
    // Works on a thread in memory, and passes its creation time instead of the clock, so the
    // arguments are identical on every run.
    auto thread = long_thread("t_bench", std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(thread_to_markdown(thread, false, thread.created_at));
}
BENCHMARK(BM_ExportMarkdown)->Arg(1000)->Unit(benchmark::kMillisecond);

// The lease id is the first 16 bytes of the SHA-256 digest, as 32 hex digits. Archives and bus
// rows both take it from here, so the two agree for a session.
std::string lease_of(std::string const& provider, std::string const& session)
{
    // The zero byte keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would hash
    // alike. It is built with a length because a "\0" literal would be read as an empty string.
    auto digest = sha256(provider + std::string(1, '\0') + session);
    return to_hex(std::string_view(reinterpret_cast<char const*>(digest.data()), 16));
}

// The high-water mark of the whole process, which never goes down. Linux gives `ru_maxrss` in
// kilobytes.
long peak_rss_kb()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 1,000 archives on one bus of about `range(0)` MB of reply and transcript
// rows; replies and utterances are revised (5,000 keys per kind), as a live
// bus revises its rows.
void BM_BusSearch(benchmark::State& state)
{
    palavo::testing::TempDir root;
    fs::create_directories(root / "archives");
    fs::create_directories(root / "buses");
    auto bus = root / "buses" / "main.jsonl";
    constexpr int owners = 1000;
    for (int i = 0; i < owners; ++i) {
        auto session = fmt::format("s-{}", i);
        auto lease = lease_of("codex", session);
        nlohmann::json archive { { "schema", "palavo.agent-archive.v1" }, { "released", true }, { "provider", "codex" },
            { "provider_session_id", session }, { "lease_id", lease }, { "channel", "1" }, { "bus", bus.string() },
            { "time", "2026-12-01T00:00:00Z" } };
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(root / "archives" / (lease + "-1.json")) << archive.dump();
    }
    // Megabytes to bytes: 64 becomes 67,108,864.
    auto target = std::uint64_t(state.range(0)) << 20;
    {
        // The enclosing block closes the stream, so the whole bus is on disk before its size is
        // taken and the search starts.
        std::ofstream out(bus, std::ios::binary);
        std::uint64_t written = 0;
        // Stops after the row that reaches the target, so the file overshoots by less than one
        // line.
        for (std::uint64_t row = 0; written < target; ++row) {
            // `owners` is even, so a row and its session are both odd or both even: odd sessions
            // get only replies, even ones only transcripts.
            auto i = int(row % owners);
            auto session = fmt::format("s-{}", i);
            nlohmann::json value;
            if (row % 2) {
                // Ids repeat every 5,000 rows, a multiple of `owners`, so a revision stays with
                // its session: row 5001 rewrites r1 of s-1, as row 1 did.
                value = { { "schema", "palavo.agent-reply.v1" }, { "reply_id", fmt::format("r{}", row % 5000) }, { "provider", "codex" },
                    { "provider_session_id", session }, { "lease_id", lease_of("codex", session) },
                    { "text", fmt::format("reply {} about deploying the staging service", row % 5000) }, { "emitted_at", "2026-12-10T10:00:00Z" } };
            } else {
                // `sequence` is the row number, so it keeps growing while `utterance_id` repeats:
                // rows 2 and 5002 share utterance 2 with sequences 2 and 5002.
                value = { { "schema", "palavo.transcript.v1" }, { "session_id", session }, { "audience", "agents" },
                    { "utterance_id", row % 5000 }, { "sequence", row }, { "text", "spoken words that keep replacing themselves" },
                    { "emitted_at", "2026-12-10T10:00:00Z" },
                    { "recipients", nlohmann::json::array({ { { "provider", "codex" }, { "provider_session_id", session },
                                        { "lease_id", lease_of("codex", session) } } }) } };
            }
            auto line = value.dump() + "\n";
            out << line;
            written += line.size();
        }
    }
    auto size = fs::file_size(bus);
    // Taken after the bus is written, so the set-up is not counted as growth. Only memory above
    // the earlier peak of the process shows up, including that of benchmarks run before this one.
    auto before = peak_rss_kb();
    // Both query words occur in every reply, though not side by side, and in no transcript row.
    for (auto _ : state)
        benchmark::DoNotOptimize(MUST(search_bus_conversations(root.path(), "deploying staging")));
    state.SetBytesProcessed(std::int64_t(size) * state.iterations());
    state.counters["peak_rss_growth_mb"] = double(peak_rss_kb() - before) / 1024.0;
}
// One iteration keeps the library from calling the function again with larger counts, which would
// rebuild the bus each time, and ties the memory figure to a single search.
BENCHMARK(BM_BusSearch)->Arg(64)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
