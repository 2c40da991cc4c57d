// Word adjudication on the live tick: one source adjudication in a ledger that
// holds the full 4,096 word components, and one speechless-word verdict over
// five seconds of 48 kHz audio. The counters give the 99th percentile and the
// worst call in milliseconds; the goal is a tenth of the 40 ms tick.
#include "latency.h"

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/acoustic_ledger/word_verdict.h>
#include <palavo/energy/capture_energy.h>

#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>

namespace palavo::ledger {
namespace {

using Clock = std::chrono::steady_clock;

WordSlot whisper_slot(ObservationIdentity const& o, std::uint64_t start, std::uint64_t end, std::string text)
{
    auto slot = WordSlot::of(o, start, end, std::move(text));
    slot.producer = ObservationProducer::Whisper;
    return slot;
}

// The state is written straight into the ledger instead of being admitted, so the entries must
// agree with each other. Two Whisper observations of one occurrence hear different words, "dom"
// and "dym", on the same samples 16000 to 24000. The benchmark library may run this function
// several times while it settles the iteration count, and each run builds the ledger again.
void BM_AdjudicateWordSources(benchmark::State& state)
{
    testing::PlainLedger plain;
    auto& ledger = plain.ledger;
    auto& ledger_state = testing::ScriptedWordAdmission::mutable_state(ledger);
    OccurrenceIdentity const owner { "take-bench", 1, 0, 48000 };
    ObservationIdentity const current_by { ObservationProducer::Whisper, 1, 0, owner };
    ObservationIdentity const candidate_by { ObservationProducer::Whisper, 2, 0, owner };
    auto const current = whisper_slot(current_by, 16000, 24000, "dom");
    auto const candidate = whisper_slot(candidate_by, 16000, 24000, "dym");
    // Both decode windows hold the whole word: the current one leaves 16,000 samples before it and
    // 24,000 after, the candidate's 8,000 and 16,000.
    for (auto const& [o, window] : { std::pair(current_by, SampleWindow { 0, 48000 }), std::pair(candidate_by, SampleWindow { 8000, 40000 }) }) {
        ledger_state.slotted_observations.insert(o);
        ledger_state.decode_windows[o] = window;
        ledger_state.word_decode_ranges[o].emplace_back(16000, 24000);
    }
    CommittedObservation committed;
    committed.slots = { current };
    committed.producer = ObservationProducer::Whisper;
    committed.recompose();
    // Only the current word is committed; the candidate reaches the ledger as an argument of the
    // timed call.
    ledger_state.committed[owner] = committed;
    // 4,095 settled components of earlier occurrences, one word each.
    for (std::uint64_t i = 0; i < WordAdjudicationState::max_components - 1; ++i) {
        // These lie on capture epoch 0 and the contested word on epoch 1, so none shares a capture
        // with it. They sit end to end: i = 2 covers samples 16000 to 24000.
        OccurrenceIdentity const earlier { "take-bench", 0, i * 8000, i * 8000 + 8000 };
        ObservationIdentity const by { ObservationProducer::Whisper, i, 0, earlier };
        auto slot = whisper_slot(by, earlier.sample_start, earlier.sample_end, "słowo");
        auto component = ledger.component_for_sources(earlier, { slot });
        // Building a component does not insert it, so it is appended here. The loop stops one
        // below the maximum, which leaves one place free when the timing starts.
        ledger_state.word_adjudication.components.push_back(std::move(component));
    }

    std::vector<double> ms;
    std::uint8_t answer = 0;
    std::string reason;
    for (auto _ : state) {
        auto const start = Clock::now();
        answer = ledger.adjudicate_word_sources(candidate_by, { current }, { candidate });
        benchmark::DoNotOptimize(answer);
        // The clock is read before the vector grows, and the receipts are read and cleared after
        // that, so neither counts towards the call.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        auto& choices = ledger_state.word_adjudication.word_choices;
        if (!choices.empty())
            reason = choices.back().reason;
        // One ledger serves all iterations; without this the receipts would pile up from call to
        // call.
        choices.clear();
    }
    state.SetLabel(reason);
    state.counters["components"] = double(ledger.word_components().size());
    // 0 or 1: the call went through the whole adjudication (2 would mean it was turned away).
    state.counters["answer"] = double(answer);
    bench::report(state, ms);
}
BENCHMARK(BM_AdjudicateWordSources);

void BM_AdjudicateWordPcm(benchmark::State& state)
{
    constexpr std::uint64_t samples = 48'000 * 5;
    // The word covers samples 48,000 to 288,000, and the buffer below holds one silent sample for
    // each of them.
    OccurrenceIdentity const word { "take-bench", 1, 48'000, 48'000 + samples };
    std::vector<float> pcm(samples, 0.0f);
    energy::AcousticSpeechEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(10 * samples);
    evidence.identity = { "take-bench", 1 };
    evidence.producer = "silero_boundaries";
    // The 64 stretches run from sample 400,000 to 704,800, within the observed 2,400,000 but past
    // the word's end, so none overlaps it.
    for (std::uint64_t s = 0; s < 64; ++s)
        evidence.ranges.push_back({ "take-bench", 1, 400'000 + s * 4800, 400'000 + s * 4800 + 2400 });
    std::vector<double> ms;
    for (auto _ : state) {
        auto const start = Clock::now();
        benchmark::DoNotOptimize(adjudicate_word_pcm(word, word, pcm, evidence));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Reporting sorts the times in place, so it comes after the loop; with 200 calls the 99th
    // percentile is the entry at index 198.
    bench::report(state, ms);
}
BENCHMARK(BM_AdjudicateWordPcm);

} // namespace
} // namespace palavo::ledger

BENCHMARK_MAIN();
