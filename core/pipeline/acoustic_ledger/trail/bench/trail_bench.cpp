// What the session artefacts cost the thread that makes ledger decisions when
// the disk does not keep up: `record` with the trail's writer stalled (its
// queue full, so every record after the first 64 is counted and dropped), and
// `seal` with both the slot receipt writer and the trail writer stalled. The
// counters give the time per call: median, 99th percentile and worst.
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/decision_trail/ledger_decision_trail.h>
#include <palavo/decision_trail/session_artefacts.h>
#include <palavo/decision_trail/slot_receipts.h>
#include <palavo/decision_trail/trail_reader.h>
#include <palavo/decision_trail/trail_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace palavo::decision_trail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using P = ObservationProducer;

// A fresh directory for one benchmark's session files, removed afterwards.
struct BenchDir {
    BenchDir()
        : path(fs::temp_directory_path() / ("palavo-trail-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
    {
        fs::create_directories(path);
    }
    ~BenchDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    static inline int counter = 0;
    fs::path path;
};

void report(benchmark::State& state, std::vector<double>& ns)
{
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, std::size_t(q * double(ns.size())))]; };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = ns.back();
}

void BM_RecordWithStalledWriter(benchmark::State& state)
{
    BenchDir dir;
    auto stall = std::make_shared<WriterStall>();
    stall->hold();
    auto sink = TrailSink::open_in(dir.path, "bench-record", 1, { {}, stall });
    if (!sink) {
        state.SkipWithError(sink.error().to_string().c_str());
        return;
    }
    OccurrenceIdentity const occurrence { "bench-record", 1, 16000, 32000 };
    std::vector<double> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        auto const start = Clock::now();
        record(occurrence, TrailEvent::frontier(occurrence, "return", { P::Whisper }));
        auto const took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (ns.size() < ns.capacity())
            ns.push_back(took);
    }
    report(state, ns);
    stall->release();
    sink->reset();
}
BENCHMARK(BM_RecordWithStalledWriter);

// One occurrence of eight words: four Apple slots and, from two Whisper decodes,
// two words each over the same audio, so each Apple slot gets survival evidence.
CommittedObservation eight_words(OccurrenceIdentity const& occurrence, std::uint64_t index)
{
    CommittedObservation committed = CommittedObservation::from_label({ P::Apple, index, 0, occurrence }, "x");
    committed.slots.clear();
    char const* const words[] = { "ala", "ma", "kota", "psa" };
    auto const step = occurrence.sample_len() / 4;
    for (std::uint64_t w = 0; w < 4; ++w) {
        auto const start = occurrence.sample_start + w * step;
        auto const apple = WordSlot::of({ P::Apple, index, 0, occurrence }, start, start + step, words[w]);
        committed.slots.push_back(apple);
        auto whisper = apple;
        whisper.producer = P::Whisper;
        whisper.observation = { P::Whisper, index * 2 + w / 2, 0, occurrence };
        whisper.sample_start += step / 8;
        committed.slots.push_back(whisper);
    }
    committed.recompose();
    return committed;
}

// Seals of eight-word occurrences, one after another in one ledger; only
// `seal` is timed. With `artefacts`, the capture's slot receipts and trail are
// open and both writers are held, as by a disk that does not answer.
void seal_occurrences(benchmark::State& state, bool artefacts_open)
{
    BenchDir dir;
    auto slot_stall = std::make_shared<WriterStall>();
    auto trail_stall = std::make_shared<WriterStall>();
    slot_stall->hold();
    trail_stall->hold();
    std::unique_ptr<SlotReceiptSink> artefacts;
    if (artefacts_open) {
        artefacts = SlotReceiptSink::open(dir.path, "bench-seal", 1, 16000, { slot_stall, { {}, trail_stall } });
        if (!artefacts) {
            state.SkipWithError("session artefacts did not open");
            return;
        }
    }
    AcousticLedger ledger(LedgerDeps { {}, std::make_shared<LedgerDecisionTrail>(), {}, {}, {} });
    std::vector<double> ns;
    ns.reserve(1 << 18);
    std::uint64_t index = 0;
    for (auto _ : state) {
        state.PauseTiming();
        OccurrenceIdentity const occurrence { "bench-seal", 1, index * 16000, (index + 1) * 16000 };
        ledger.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 });
        ledger.schedule_frontier(occurrence, { P::Apple });
        ledger::testing::ScriptedWordAdmission::commit(ledger, { P::Apple, index, 0, occurrence }, eight_words(occurrence, index));
        ledger.note_frontier_return(occurrence, P::Apple);
        ++index;
        state.ResumeTiming();

        auto const start = Clock::now();
        auto sealed = ledger.seal(occurrence);
        auto const took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        benchmark::DoNotOptimize(sealed);
        if (!sealed) {
            state.SkipWithError("seal refused");
            break;
        }
        if (ns.size() < ns.capacity())
            ns.push_back(took);
    }
    report(state, ns);
    slot_stall->release();
    trail_stall->release();
    artefacts.reset();
}

void BM_SealWithStalledSlotWriter(benchmark::State& state) { seal_occurrences(state, true); }
void BM_SealWithoutArtefacts(benchmark::State& state) { seal_occurrences(state, false); }
BENCHMARK(BM_SealWithStalledSlotWriter)->Iterations(20000);
BENCHMARK(BM_SealWithoutArtefacts)->Iterations(20000);

// The two halves of one slot receipt: built under the ledger lock, serialised on the writer.
void BM_BuildSlotReceipt(benchmark::State& state)
{
    OccurrenceIdentity const occurrence { "bench-seal", 1, 0, 16000 };
    auto const committed = eight_words(occurrence, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(build_receipt(occurrence, committed.slots, {}, 16000));
}
BENCHMARK(BM_BuildSlotReceipt);

void BM_SlotReceiptLine(benchmark::State& state)
{
    OccurrenceIdentity const occurrence { "bench-seal", 1, 0, 16000 };
    auto const receipt = build_receipt(occurrence, eight_words(occurrence, 1).slots, {}, 16000);
    for (auto _ : state)
        benchmark::DoNotOptimize(to_json_line(receipt));
}
BENCHMARK(BM_SlotReceiptLine);

// Reading a trail back: 10,000 decision lines (eight committed slots each)
// through the typed reader, against a plain nlohmann parse of the same lines
// (the goal: the reader keeps at least 0.3 of the plain parse's rate).
std::vector<std::string> decision_lines()
{
    std::vector<std::string> lines;
    for (std::uint64_t i = 0; i < 10000; ++i) {
        OccurrenceIdentity const occurrence { "bench-trail", 1, i * 16000, (i + 1) * 16000 };
        TrailDecision decision;
        decision.ordinal = i;
        decision.receipt_id = "receipt-" + std::to_string(i);
        decision.producer = "apple";
        decision.layer = "layer0";
        decision.observation = { P::Apple, i, 0, occurrence };
        decision.candidate_label = "ala ma kota psa";
        decision.candidate_tokens = { "ala", "ma", "kota", "psa" };
        decision.verdict = MutationReceipt { MutationReceipt::Insert { occurrence } };
        decision.result_slots = eight_words(occurrence, i).slots;
        lines.push_back(to_json_line({ "bench-trail", 1, i, TrailEvent::decision(std::move(decision)) }));
    }
    return lines;
}

// Bytes and lines per second of a pass over every line.
void count_lines(benchmark::State& state, std::vector<std::string> const& lines)
{
    std::size_t bytes = 0;
    for (auto const& line : lines)
        bytes += line.size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TrailReaderDecisionLines(benchmark::State& state)
{
    auto const lines = decision_lines();
    for (auto _ : state) {
        for (auto const& line : lines) {
            auto record = read_trail_line(line);
            if (!record) {
                state.SkipWithError(record.error().to_string().c_str());
                return;
            }
            benchmark::DoNotOptimize(record);
        }
    }
    count_lines(state, lines);
}
BENCHMARK(BM_TrailReaderDecisionLines)->Unit(benchmark::kMillisecond);

void BM_PlainParseDecisionLines(benchmark::State& state)
{
    auto const lines = decision_lines();
    for (auto _ : state) {
        for (auto const& line : lines)
            benchmark::DoNotOptimize(nlohmann::json::parse(line));
    }
    count_lines(state, lines);
}
BENCHMARK(BM_PlainParseDecisionLines)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace palavo::decision_trail

BENCHMARK_MAIN();
