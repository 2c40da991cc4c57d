// `palavo trace` over a trail of 100,000 records (decisions with pins,
// frontiers, projections), beside a plain parse of the same lines into
// generic JSON values: the reader's typing and the report on top of it.
#include <palavo/cli/trace.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Wraps `body`, a list of JSON members without outer braces, in the fields common to all records.
// Doubled braces in the format are literal ones; `body` is an argument, so its own braces need no
// doubling.
std::string line(std::uint64_t ns, std::string_view body)
{
    return fmt::format(R"({{"schema":"palavo.decision-trail.v3","session":"take-0100","capture_epoch":1,"observed_ns":{},{}}})", ns, body) + "\n";
}

// One text slot of 4,000 samples: start 4000 gives the range 4000 to 8000. The text goes in
// unescaped, so it must hold no quotes or backslashes.
std::string slot(std::uint64_t start, std::string_view text)
{
    return fmt::format(R"({{"sample_start":{},"sample_end":{},"text":"{}","producer":"Apple","observation":{{"producer":"Apple","request":1,"generation":2,"occurrence":{{"session":"take-0100","capture_epoch":1,"sample_start":0,"sample_end":16000}}}},"witness":"Unwitnessed","confidence":null,"surface_rewritten":false}})",
        start, start + 4000, text);
}

struct Trail {
    palavo::testing::TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    fs::path path { dir / "take-0100.trail.jsonl" };

    // Writes exactly `records` lines and needs at least 3: one start, `records - 3` in the loop,
    // then a checkpoint and an end. The stream closes as the constructor returns, so readers find
    // the file complete.
    explicit Trail(std::size_t records)
    {
        auto const occurrence = R"({"session":"take-0100","capture_epoch":1,"sample_start":0,"sample_end":16000})";
        auto const before = fmt::format("[{},{}]", slot(0, "ala"), slot(4000, "kot"));
        auto const after = fmt::format("[{},{}]", slot(0, "ala"), slot(4000, "kota"));
        // Formatted once and reused, so decision lines differ only in their timestamp. The
        // occurrence fills two places; the source and result slots differ in their second word,
        // "kot" against "kota".
        auto const decision = fmt::format(
            R"("kind":"decision","decision":{{"ordinal":3,"receipt_id":"apple-1-2-3","producer":"apple","layer":"apple","observation":{{"producer":"Apple","request":1,"generation":2,"occurrence":{}}},"candidate_label":"ala kota","candidate_tokens":["ala","kota"],"verdict":{{"Correct":{{"occurrence":{},"from":"Apple","to":"Apple"}}}},"predecessor_ordinal":2,"clock_lie":false,"clock_lie_blocker":null,"input":{{"source_slots":{},"offered_slots":null,"slot_revision":false,"capture_rate_hz":null,"non_mutating":null}},"result_slots":{},"revision_before":null,"revision_after":null,"scheduled_ns":null,"returned_ns":null,"transferred_ns":null}})",
            occurrence, occurrence, before, after);
        std::string const frontier = R"("kind":"frontier","occurrence":{"session":"take-0100","capture_epoch":1,"sample_start":0,"sample_end":16000},"operation":"schedule","producers":["Apple","Whisper"])";
        std::string const projection = R"("kind":"projection","revision_before":1,"revision_after":2,"action":"apply","decision_receipts":["apple-1-2-3"])";
        std::ofstream out(path, std::ios::binary);
        out << line(0, R"("kind":"start","sample_clock":"capture_samples")");
        // Cycles frontier, projection, decision from 1. For 100,000 records the last index is
        // 99,997, giving 33,333 frontiers and 33,332 of each other kind.
        for (std::size_t i = 1; i + 2 < records; ++i) {
            auto const kind = i % 3;
            out << line(i, kind == 0 ? decision : kind == 1 ? frontier : projection);
        }
        // Counts only the loop's records, 99,997 of 100,000, leaving out the start, this line and
        // the end.
        out << line(records, fmt::format(R"("kind":"checkpoint","record_count":{})", records - 3));
        out << line(records, R"("kind":"end","dropped_records":0,"persistence_complete":true,"evidence_complete":false)");
    }
};

Trail const& trail()
{
    // One shared trail, so both benchmarks read the same bytes.
    static Trail const instance(100000);
    return instance;
}

void trace_100k(benchmark::State& state)
{
    for (auto _ : state) {
        auto report = palavo::cli::trace_report(trail().path, std::nullopt);
        if (!report)
            state.SkipWithError(report.error().to_string().c_str());
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(trace_100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void nlohmann_parse_100k(benchmark::State& state)
{
    for (auto _ : state) {
        std::ifstream in(trail().path, std::ios::binary);
        std::string text;
        std::size_t count = 0;
        while (std::getline(in, text)) {
            // Each line is a whole JSON document, and parse throws on a malformed one. Only one
            // value is alive at a time, so the trail is never held in memory as a whole.
            auto value = nlohmann::json::parse(text);
            // Adds the number of top-level members, 8 for a frontier line, so that the parsed
            // value is used.
            count += value.size();
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(nlohmann_parse_100k)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
