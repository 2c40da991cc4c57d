// Ledger time of a live take: a synthetic ten-minute take at 16 kHz, ticked
// every 40 ms as the live session ticks, with about 3,000 occurrences
// qualified, decided, sealed and composed for the presentation as they close.
// The counters give the ledger time per tick (mean, 99th percentile, worst);
// the stop benchmark gives coverage, terminal seal and finality at the end.
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/energy/capture_energy.h>

#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>

namespace palavo::ledger {
namespace {

constexpr std::uint32_t rate = 16'000;
constexpr std::uint64_t tick_samples = rate / 25; // 40 ms
constexpr std::uint64_t take_samples = std::uint64_t { rate } * 600;
constexpr std::uint64_t occurrence_samples = 3'200; // 200 ms: 3,000 occurrences in ten minutes
constexpr char session[] = "take-bench";

// The scripted evidence (200 ms here), at this bench's own levels.
AcousticEvidence evidence_for(OccurrenceIdentity const& occurrence)
{
    auto evidence = testing::evidence_for(occurrence);
    evidence.energy_integral = 1.5;
    evidence.mean_rms_dbfs = -28.5;
    evidence.peak_dbfs = -7.25;
    return evidence;
}

// One occurrence's life as the live session drives it once its speech closed.
void settle_occurrence(AcousticLedger& ledger, OccurrenceIdentity const& occurrence, std::uint64_t index)
{
    using enum ObservationProducer;
    EnergyCalibration const calibration { "v3@16000hz", 0.5, 160 };
    ledger.qualify(evidence_for(occurrence), calibration);
    ledger.schedule_frontier(occurrence, { Apple, Whisper });
    ledger.note_frontier_return(occurrence, Apple);
    // Two short words at a speaking rate (25 characters a second), as Apple
    // commits them, then Whisper's check of the same span.
    ObservationIdentity const apple { Apple, index, 0, occurrence };
    auto committed = CommittedObservation::from_label(apple, "to");
    auto second = committed.slots[0];
    committed.slots[0].sample_end = occurrence.sample_start + occurrence_samples / 2;
    second.sample_start = committed.slots[0].sample_end;
    second.text = "my";
    committed.slots.push_back(second);
    committed.recompose();
    testing::ScriptedWordAdmission::commit(ledger, apple, std::move(committed));
    ledger.refuse_replacement({ Whisper, index, 0, occurrence }, "to my", RefuseReasonCode::SlotAdmissionRejected);
    ledger.note_frontier_return(occurrence, Whisper);
    benchmark::DoNotOptimize(ledger.seal(occurrence));
}

struct TakeTimes {
    std::vector<double> tick_us;
};

TakeTimes run_take(AcousticLedger& ledger)
{
    TakeTimes times;
    times.tick_us.reserve(take_samples / tick_samples);
    std::uint64_t next_occurrence = 0;
    std::uint64_t index = 0;
    for (std::uint64_t now = tick_samples; now <= take_samples; now += tick_samples) {
        auto const start = std::chrono::steady_clock::now();
        while (next_occurrence + occurrence_samples <= now) {
            settle_occurrence(ledger, { session, 1, next_occurrence, next_occurrence + occurrence_samples }, index++);
            next_occurrence += occurrence_samples;
        }
        // The presentation composes the last second of committed text every tick.
        auto const from = now > rate ? now - rate : 0;
        benchmark::DoNotOptimize(ledger.compose({ session, 1, from, now }));
        auto const elapsed = std::chrono::steady_clock::now() - start;
        times.tick_us.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
    return times;
}

void BM_TenMinuteTakeLedgerPerTick(benchmark::State& state)
{
    std::vector<double> all;
    for (auto _ : state) {
        AcousticLedger ledger;
        ledger.set_sample_rate(rate);
        auto times = run_take(ledger);
        all.insert(all.end(), times.tick_us.begin(), times.tick_us.end());
        state.counters["occurrences"] = double(ledger.state().seals.size());
    }
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (auto t : all)
        sum += t;
    state.counters["ticks"] = double(all.size()) / double(state.iterations());
    state.counters["tick_mean_us"] = sum / double(all.size());
    state.counters["tick_p99_us"] = all[all.size() * 99 / 100];
    state.counters["tick_max_us"] = all.back();
}
BENCHMARK(BM_TenMinuteTakeLedgerPerTick)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TenMinuteTakeStop(benchmark::State& state)
{
    AcousticLedger ledger;
    ledger.set_sample_rate(rate);
    run_take(ledger);
    energy::AcousticSpeechEvidence speech;
    speech.availability = energy::AcousticAvailability::observed(take_samples);
    speech.identity = { session, 1 };
    for (std::uint64_t start = 0; start + occurrence_samples <= take_samples; start += occurrence_samples)
        speech.ranges.push_back({ session, 1, start + 100, start + occurrence_samples - 100 });
    for (auto _ : state) {
        auto coverage = ledger.assess_seal_coverage(session, 1, speech, 4'800);
        ledger.record_seal_coverage(coverage);
        benchmark::DoNotOptimize(ledger.seal_terminal(session, 1));
        benchmark::DoNotOptimize(ledger.terminal_finality(session, 1));
    }
}
BENCHMARK(BM_TenMinuteTakeStop)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace palavo::ledger

BENCHMARK_MAIN();
