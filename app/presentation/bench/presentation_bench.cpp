// The reducer's cost per ledger event and one Light+ tick, over documents of
// 100, 1,000 and 5,000 committed occurrences.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/light_plus/light_plus.h>
#include <palavo/presentation/light_plus_tick.h>
#include <palavo/presentation/transcript_reducer.h>

namespace {

using namespace palavo;
using namespace palavo::presentation;
using ledger::testing::ScriptedLedger;
using ledger::testing::ScriptedWordAdmission;

constexpr char take[] = "take-1";

// Each index owns a slot 1600 wide of which it fills 1500, so neighbours never overlap: index 2
// spans 3200 to 4700. The same index gives an equal identity again, which is how the benchmarks
// relabel an existing occurrence instead of growing the document.
OccurrenceIdentity occurrence_at(std::size_t i) { return { take, 1, i * 1600, i * 1600 + 1500 }; }
ObservationIdentity apple(OccurrenceIdentity const& occurrence, std::uint64_t generation) { return { ObservationProducer::Apple, 1, generation, occurrence }; }

// A ledger and a reducer fed in step. `generation` must advance with each observation made for
// this document; code that bypasses `commit`, as `reducer_event` does, has to take its number from
// the same counter.
struct Document {
    ScriptedLedger scripted { light_plus::apply_live_span };
    TranscriptReducer reducer { [] { return std::string("2026-12-17T10:00:00.000000Z"); } };
    std::uint64_t generation { 0 };

    // Sentences Light+ leaves as they are ("Słowo 7."), or plain words that it would change.
    explicit Document(std::size_t occurrences, bool polished = false)
    {
        scripted.trail->enabled = false;
        for (std::size_t i = 0; i < occurrences; ++i) {
            auto const occurrence = occurrence_at(i);
            // Evidence is registered once per index, before its first label. Later commits to that
            // index add only a label.
            scripted.ledger.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 });
            commit(occurrence, polished ? "Słowo " + std::to_string(i) + "." : "myślę że słowo " + std::to_string(i));
        }
        // Light+ has seen every sentence, as it would have during the take.
        if (polished) {
            // Runs after the last commit, so every shaping call sees the whole document rather
            // than a growing one.
            for (std::size_t i = 0; i < occurrences; ++i)
                benchmark::DoNotOptimize(reducer.apply_incremental_shaping_with_pause(scripted.ledger, occurrence_at(i), 0.7f));
        }
    }
    std::optional<TranscriptRevision> commit(OccurrenceIdentity const& occurrence, std::string label)
    {
        // The ledger and the reducer are handed the same observation, and the receipt from the
        // first call goes into the second.
        auto const observation = apple(occurrence, generation++);
        auto receipt = ScriptedWordAdmission::commit_label(scripted.ledger, observation, std::move(label));
        return reducer.apply_ledger_mutation(scripted.ledger, observation, receipt);
    }
};

// Measures applying one receipt to the reducer plus authenticating the resulting revision; the
// ledger commit stays outside the clock.
void reducer_event(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    Document document(size);
    // Picks the occurrence and makes the label unique. The stride 7919 shares no factor with 100,
    // 1000 or 5000, so each index comes up once before any repeats: at 100 the walk goes 0, 19,
    // 38. A new size should keep that property.
    std::size_t n = 0;
    for (auto _ : state) {
        // The ledger decides the label untimed; a different occurrence each time, so that no one
        // occurrence's decisions pile up. Timed by hand: pausing the timer costs more than a small event.
        auto const observation = apple(occurrence_at((n * 7919) % size), document.generation++);
        auto receipt = ScriptedWordAdmission::commit_label(document.scripted.ledger, observation, "inne słowo " + std::to_string(n++));
        auto const start = std::chrono::steady_clock::now();
        auto revision = document.reducer.apply_ledger_mutation(document.scripted.ledger, observation, receipt);
        // The null check comes first, so an absent revision counts as a failure and is never
        // dereferenced.
        bool const ok = revision && revision->authenticates_publication(document.scripted.ledger, take);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("revision did not authenticate");
    }
}
// Manual time makes the report use the value given to `SetIterationTime`, so the label commit in
// the loop is not counted.
BENCHMARK(reducer_event)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The two whole-document steps of every event, apart: minting and authentication.
void revision_mint(benchmark::State& state)
{
    Document document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(document.reducer.apply_seal_coverage({}, std::nullopt));
}
BENCHMARK(revision_mint)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void revision_authentication(benchmark::State& state)
{
    Document document(static_cast<std::size_t>(state.range(0)));
    // Relabels occurrence 0 once, before the loop. Nothing is committed afterwards, so every pass
    // checks the same revision against the same ledger contents.
    auto revision = document.commit(occurrence_at(0), "inne");
    for (auto _ : state)
        benchmark::DoNotOptimize(revision->authenticates_publication(document.scripted.ledger, take));
}
BENCHMARK(revision_authentication)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Counts publications and deadline rows and drops the rest, so the tick's time includes no output
// work. The benchmark reads `published` to tell whether a tick did anything.
struct NullPublisher final : TickPublisher {
    std::uint64_t published { 0 };
    std::uint64_t deadlines { 0 };
    void publish(ledger::AcousticLedger const&, TranscriptRevision const&) override { ++published; }
    void paint(TranscriptRevision const&) override { }
    void append_deadline_row(std::uint64_t) override { ++deadlines; }
    void warn(std::string_view, std::string_view) override { }
};

// One tick in a document Light+ has already seen, with a new label at its end to shape.
void light_plus_tick(benchmark::State& state)
{
    Document document(static_cast<std::size_t>(state.range(0)), true);
    // The final index, 99 for a size of 100. Each iteration relabels this one, so the document
    // keeps its size.
    auto const last = occurrence_at(static_cast<std::size_t>(state.range(0)) - 1);
    std::mutex reducer_mutex;
    NullPublisher publisher;
    auto const start = std::chrono::steady_clock::now();
    // Gives the time elapsed since setup ended. All ticks share this origin, and each schedules
    // its own budget from it.
    auto const clock = [start] { return std::chrono::steady_clock::now() - start; };
    std::size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        document.commit(last, "wiem że tak " + std::to_string(n++));
        // Read after the commit and before the tick, so a change can only come from the tick.
        auto const before = publisher.published;
        state.ResumeTiming();
        run_light_plus_tick(LightPlusTick { document.reducer, reducer_mutex, document.scripted.ledger, publisher,
            TickBudget::schedule(clock), take, std::vector { last }, 0.7f, false });
        if (publisher.published == before) {
            state.SkipWithError("the tick published nothing");
            break;
        }
    }
    // A total over all iterations, not an average per tick.
    state.counters["deadline_misses"] = static_cast<double>(publisher.deadlines);
}
BENCHMARK(light_plus_tick)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
