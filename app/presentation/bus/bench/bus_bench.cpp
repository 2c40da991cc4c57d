// The chunk codec on a 64 MiB row: encoding it into chunk rows (a generic
// value, whose summary is parsed back, and a typed row), and decoding
// the parsed chunk rows back into the row (hash and summary checked).
// Appending rows to a bus of 1, 365 and 3650 generations (tmpfs and disk),
// and reading a 1 GiB bus of 365 generations back line by line. A recording's
// document history at the end of a 200 MB bus, and one whose start lies beyond the scan budget.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/document_history.h>

namespace {

using palavo::presentation::row_json::Json;
namespace fs = std::filesystem;
namespace gen = palavo::presentation::generation;

std::string big_row()
{
    Json row = Json::object();
    row["schema"] = "palavo.transcript-evidence.v1";
    row["session_id"] = "take-1";
    row["rendered_text"] = std::string(std::size_t { 64 } << 20, 'a');
    return palavo::ledger::json::dump(row, palavo::ledger::JsonStyle::compact);
}

void chunk_codec_encode(benchmark::State& state)
{
    auto const row = big_row();
    for (auto _ : state)
        benchmark::DoNotOptimize(palavo::presentation::encode_row(row));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(row.size()));
}
BENCHMARK(chunk_codec_encode)->Unit(benchmark::kMillisecond);

// A typed row names its own summary: no parse of the long text.
void chunk_codec_encode_typed(benchmark::State& state)
{
    palavo::presentation::TranscriptBusEvidenceEvent row;
    row.session_id = "take-1";
    row.rendered_text = std::string(std::size_t { 64 } << 20, 'a');
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = palavo::presentation::encode(row);
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(row.rendered_text.size()));
    state.counters["encoded_bytes"] = double(bytes);
}
BENCHMARK(chunk_codec_encode_typed)->Unit(benchmark::kMillisecond);

void chunk_codec_decode(benchmark::State& state)
{
    auto const row = big_row();
    auto const bytes = palavo::presentation::encode_row(row);
    std::vector<Json> lines;
    for (std::size_t start = 0; start < bytes.size();) {
        auto end = bytes.find('\n', start);
        lines.push_back(*palavo::json::parse_strict(std::string_view(bytes).substr(start, end - start)));
        start = end + 1;
    }
    for (auto _ : state) {
        palavo::presentation::BusDecoder decoder;
        std::size_t rows = 0;
        for (auto const& line : lines)
            rows += decoder.push(line).value().size();
        if (rows != 1)
            state.SkipWithError("the row did not come back");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(row.size()));
}
BENCHMARK(chunk_codec_decode)->Unit(benchmark::kMillisecond);

// ---- appending and reading a bus of many generations ----------------------

// A bus directory made for one benchmark and removed afterwards.
class ScratchDir {
public:
    explicit ScratchDir(fs::path const& parent)
    {
        std::string pattern = (parent / "palavo-bus-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

palavo::SystemTime const bench_now = palavo::from_unix_ms(1797500000000);

gen::Hooks bench_hooks()
{
    return { .clock = [] { return bench_now; } };
}

// A bus whose manifest records `segments` - 1 closed segments (each holding
// `segment_bytes` of whole rows, digested so nothing is queued for archiving)
// and an empty active segment dated today.
palavo::Result<fs::path> make_bus(fs::path const& dir, std::size_t segments, std::size_t segment_bytes)
{
    auto const bus = dir / "bus.jsonl";
    std::string line = "{\"schema\":\"palavo.transcript-evidence.v1\",\"text\":\"" + std::string(1000, 'x') + "\"}\n";
    std::string content;
    while (content.size() + line.size() <= std::max(segment_bytes, line.size()))
        content += line;
    auto const digest = palavo::sha256_hex(content);
    gen::Manifest m;
    m.root = gen::absolute(bus);
    m.stream_id = palavo::uuid_v4();
    std::uint64_t start = 0;
    for (std::size_t i = 0; i + 1 < segments; ++i) {
        auto const day = gen::local_day(bench_now - std::chrono::hours(24) * std::int64_t(segments - i));
        auto const day_dir = gen::events_directory(bus) / day;
        fs::create_directories(day_dir);
        auto const id = palavo::uuid_v4();
        auto const path = day_dir / (id + ".jsonl");
        TRY(palavo::write_new_file(path, content, 0600));
        auto segment = TRY(gen::new_segment(path, start, day));
        segment.id = id;
        segment.sha256 = digest;
        start += segment.length;
        m.segments.push_back(std::move(segment));
    }
    auto fd = TRY(palavo::presentation::open_bus_append_file(bus));
    m.active = TRY(gen::new_segment(bus, start, gen::local_day(bench_now)));
    m.stream_dev = m.segments.empty() ? m.active.dev : m.segments.front().dev;
    m.stream_inode = m.segments.empty() ? m.active.ino : m.segments.front().ino;
    TRY(gen::write_manifest(bus, m));
    return bus;
}

fs::path bench_root(bool tmpfs) { return tmpfs ? fs::path("/dev/shm") : fs::temp_directory_path(); }

// Arguments: row size in KiB (1 or 600), segments (1, 365, 3650), file system (0 tmpfs, 1 disk).
void bus_append(benchmark::State& state)
{
    auto const row_kib = std::size_t(state.range(0));
    auto const segments = std::size_t(state.range(1));
    bool const tmpfs = state.range(2) == 0;
    ScratchDir dir(bench_root(tmpfs));
    auto bus = make_bus(dir.path(), segments, 1024);
    if (!bus) {
        state.SkipWithError(bus.error().to_string().c_str());
        return;
    }
    auto file = palavo::presentation::shared_bus_file(*bus);
    if (!file) {
        state.SkipWithError(file.error().to_string().c_str());
        return;
    }
    Json row = Json::object();
    row["schema"] = "palavo.transcript-evidence.v1";
    row["session_id"] = "take-1";
    row["rendered_text"] = std::string(row_kib * 1024 - 80, 'a');
    auto const bytes = palavo::presentation::encode(row);
    auto const hooks = bench_hooks();
    std::uint64_t written = 0;
    for (auto _ : state) {
        if (auto appended = gen::append(**file, bytes, hooks); !appended) {
            state.SkipWithError(appended.error().to_string().c_str());
            break;
        }
        written += bytes.size();
        if (written > (std::uint64_t { 64 } << 20)) {
            // Keeps the active file small; its length is measured anew on every append.
            state.PauseTiming();
            if (::ftruncate((*file)->fd.get(), 0) != 0)
                state.SkipWithError("truncate");
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["manifest_bytes"] = double(fs::file_size(gen::manifest_path(*bus)));
}
BENCHMARK(bus_append)
    ->ArgsProduct({ { 1, 600 }, { 1, 365, 3650 }, { 0, 1 } })
    ->ArgNames({ "row_kib", "segments", "disk" })
    ->Unit(benchmark::kMicrosecond);

std::size_t status_kib(std::string_view key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key))
            return std::size_t(std::strtoull(line.c_str() + key.size(), nullptr, 10));
    }
    return 0;
}

// A 1 GiB bus in 365 segments on disk (read from the page cache after the
// first pass), read whole through a buffered line reader.
void bus_read(benchmark::State& state)
{
    ScratchDir dir(bench_root(false));
    auto const total = std::size_t { 1 } << 30;
    auto bus = make_bus(dir.path(), 366, total / 365);
    if (!bus) {
        state.SkipWithError(bus.error().to_string().c_str());
        return;
    }
    std::uint64_t bytes = 0;
    // The resident high-water mark is reset before the first pass, which also
    // warms the page cache: every pass counts against it.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const rss_before = status_kib("VmRSS:");
    {
        auto lines = palavo::presentation::BusLines(gen::Reader::open(*bus).value());
        while (auto line = lines.next().value())
            bytes += line->size();
    }
    std::uint64_t lines_read = 0;
    std::uint64_t stream_end = 0;
    for (auto _ : state) {
        auto reader = gen::Reader::open(*bus);
        if (!reader) {
            state.SkipWithError(reader.error().to_string().c_str());
            break;
        }
        stream_end = reader->end();
        palavo::presentation::BusLines lines(std::move(*reader));
        for (;;) {
            auto line = lines.next();
            if (!line) {
                state.SkipWithError(line.error().to_string().c_str());
                break;
            }
            if (!*line)
                break;
            ++lines_read;
        }
    }
    state.SetBytesProcessed(std::int64_t(stream_end) * std::int64_t(state.iterations()));
    state.counters["stream_MiB"] = double(bytes) / double(1 << 20);
    state.counters["rss_growth_KiB"] = double(status_kib("VmHWM:")) - double(rss_before);
    benchmark::DoNotOptimize(lines_read);
}
BENCHMARK(bus_read)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- document history -------------------------------------------------------

std::uint64_t read_chars()
{
    std::ifstream in("/proc/self/io");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("rchar:"))
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// A plain 200 MB bus (disk, page cache warm) of two recordings' evidence rows
// with 1 KB texts. Argument 0: the session asked for started 10 MB from the
// end; 1: it started at the bus's beginning, so the scan stops at its budget.
void document_history(benchmark::State& state)
{
    namespace p = palavo::presentation;
    bool const older = state.range(0) == 1;
    ScratchDir dir(bench_root(false));
    auto const bus = dir.path() / "bus.jsonl";
    auto row = [](std::string session, std::uint64_t revision) {
        p::TranscriptBusEvidenceEvent event;
        event.session_id = std::move(session);
        event.reducer_revision = revision;
        event.reducer_action = "apply_ledger_decision";
        event.rendered_text = std::string(1000, 'w');
        event.emitted_at = fmt::format("2026-12-18T08:{:08}Z", revision);
        return p::encode(event);
    };
    auto started = [](std::string session) {
        p::CleanTranscriptEvent event;
        event.session_id = std::move(session);
        event.status = "session_started";
        return p::encode(event);
    };
    std::size_t const total = 200'000'000;
    std::size_t const tail = 10'000'000;
    {
        std::ofstream out(bus, std::ios::binary);
        std::size_t written = 0;
        std::uint64_t revision = 0;
        auto put = [&](std::string const& bytes) {
            out << bytes;
            written += bytes.size();
        };
        if (older)
            put(started("take-asked"));
        while (written < total - tail) {
            ++revision;
            put(row(revision % 2 && older ? "take-asked" : "take-other", revision));
        }
        if (!older)
            put(started("take-asked"));
        while (written < total) {
            ++revision;
            put(row(revision % 2 ? "take-asked" : "take-other", revision));
        }
    }
    std::size_t entries = 0;
    benchmark::DoNotOptimize(p::document_history_at(bus, "take-asked")); // page cache
    std::uint64_t read_bytes = 0;
    for (auto _ : state) {
        auto const before = read_chars();
        auto history = p::document_history_at(bus, "take-asked");
        read_bytes = read_chars() - before;
        if (!history) {
            state.SkipWithError(history.error().to_string().c_str());
            break;
        }
        entries = history->size();
    }
    state.counters["entries"] = double(entries);
    state.counters["read_MiB"] = double(read_bytes) / double(1 << 20);
}
BENCHMARK(document_history)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
