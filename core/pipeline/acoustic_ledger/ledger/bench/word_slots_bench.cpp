// The word-slot admission pipeline on the live path: a Whisper decode of n
// words over n committed Apple words (each on its own measured anchor), with
// no other word components or with the full 4,096; a trial selection over
// 4,096 unresolved components; and the heap a 30-minute take leaves behind. The counters
// give the 99th percentile and the worst call in milliseconds; the goal is
// under 4 ms at 200 words. Three untimed decodes run first: the first calls of
// a process pay for page faults and first-use set-up, not for the pipeline (after
// a single one, the first timed call still grew the heap again: 160 page faults,
// twice the time of the others).
#include "latency.h"

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/energy/capture_energy.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

namespace palavo::ledger {
namespace {

using Clock = std::chrono::steady_clock;
using P = ObservationProducer;

constexpr char session[] = "take-bench";
constexpr std::uint64_t word_samples = 8000; // half a second a word at 16 kHz

EnergyCalibration calibration() { return { "v3@16000hz", 0.5, 160 }; }

// One anchor a word: [start + 1000, start + 7000) of every word's half second, on capture epoch 1.
energy::SpeechAnchorEvidence anchors_for(std::uint64_t from, std::size_t words, std::uint64_t reach)
{
    energy::SpeechAnchorEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(reach);
    evidence.identity = { session, 1 };
    for (std::size_t k = 0; k < words; ++k) {
        energy::SpeechAnchor anchor;
        anchor.identity = { session, 1 };
        anchor.sample_start = from + k * word_samples + 1000;
        anchor.sample_end = from + k * word_samples + 7000;
        evidence.anchors.push_back(anchor);
    }
    return evidence;
}

std::vector<WordPin> pins_for(std::uint64_t from, std::size_t words, std::string_view prefix, std::optional<SampleWindow> window)
{
    std::vector<WordPin> pins;
    for (std::size_t k = 0; k < words; ++k) {
        WordPin pin(from + k * word_samples + 1000, from + k * word_samples + 7000, std::string(prefix) + std::to_string(k));
        if (window) {
            pin.decode_start = window->first;
            pin.decode_end = window->second;
        }
        pins.push_back(std::move(pin));
    }
    return pins;
}

// One-word components of earlier occurrences (capture epoch 0), up to `count`: settled, or
// unresolved with their words committed, so that a trial selection has to weigh every one.
void fill_components(AcousticLedger& ledger, std::size_t count, bool unresolved = false)
{
    auto& components = testing::ScriptedWordAdmission::mutable_state(ledger).word_adjudication.components;
    for (std::uint64_t i = 0; components.size() < count; ++i) {
        OccurrenceIdentity const earlier { session, 0, i * word_samples, i * word_samples + word_samples };
        ObservationIdentity const whisper { P::Whisper, i, 0, earlier };
        auto const slot = WordSlot::of(whisper, earlier.sample_start, earlier.sample_end, "słowo");
        if (unresolved) {
            CommittedObservation committed;
            committed.slots = { slot };
            committed.producer = P::Whisper;
            committed.recompose();
            testing::ScriptedWordAdmission::commit(ledger, whisper, std::move(committed));
        }
        components.push_back(ledger.component_for_sources(earlier, { slot }));
        components.back().unresolved = unresolved;
    }
}

// A ledger holding n committed Apple words on their anchors, ready for the Whisper decode of the same stretch.
std::unique_ptr<testing::PlainLedger> apple_words(std::size_t words, std::size_t components)
{
    auto scripted = std::make_unique<testing::PlainLedger>();
    scripted->trail->enabled = false;
    auto& ledger = scripted->ledger;
    ledger.set_sample_rate(16000);
    OccurrenceIdentity const owner { session, 1, 0, words * word_samples };
    ledger.qualify(testing::evidence_for(owner), calibration());
    ledger.record_speech_anchor_evidence(anchors_for(0, words, owner.sample_end));
    fill_components(ledger, components);
    ledger.admit_word_slots({ P::Apple, 1, 0, owner }, pins_for(0, words, "w", std::nullopt));
    return scripted;
}

// The Whisper decode of the same stretch, hearing every other word differently.
std::vector<WordPin> whisper_pins(std::size_t words)
{
    auto pins = pins_for(0, words, "w", SampleWindow { 0, words * word_samples });
    for (std::size_t k = 0; k < pins.size(); k += 2)
        pins[k].text = "v" + std::to_string(k);
    return pins;
}

void BM_AdmitWordSlots(benchmark::State& state)
{
    auto const words = std::size_t(state.range(0));
    auto const components = std::size_t(state.range(1));
    OccurrenceIdentity const owner { session, 1, 0, words * word_samples };
    auto const pins = whisper_pins(words);
    for (int warm = 0; warm < 3; ++warm)
        apple_words(words, components)->ledger.admit_word_slots({ P::Whisper, 2, 0, owner }, pins);
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        auto scripted = apple_words(words, components);
        state.ResumeTiming();
        auto const start = Clock::now();
        benchmark::DoNotOptimize(scripted->ledger.admit_word_slots({ P::Whisper, 2, 0, owner }, pins));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.PauseTiming();
        scripted.reset();
        state.ResumeTiming();
    }
    state.counters["words"] = double(words);
    state.counters["components"] = double(components);
    bench::report(state, ms);
}
BENCHMARK(BM_AdmitWordSlots)
    ->ArgsProduct({ { 10, 50, 200 }, { 0, 4096 } })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK(BM_AdmitWordSlots)->Args({ 1000, 0 })->Args({ 1000, 4096 })->Unit(benchmark::kMillisecond)->Iterations(20);

// A trial selection over 4,096 unresolved components whose words are committed: every one is weighed
// (its trial sources, its support, its fit in the decode). A trial that opens is closed again, untimed.
void BM_SelectWordTrial(benchmark::State& state)
{
    testing::PlainLedger plain;
    plain.trail->enabled = false;
    auto& ledger = plain.ledger;
    ledger.set_sample_rate(16000);
    fill_components(ledger, WordAdjudicationState::max_components, true);
    OccurrenceIdentity const request { session, 0, 0, 4096 * word_samples };
    std::vector<double> ms;
    std::size_t opened = 0;
    for (auto _ : state) {
        auto const start = Clock::now();
        auto trial = ledger.select_word_trial(request, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (trial) {
            state.PauseTiming();
            ++opened;
            ledger.close_word_trial(*trial, "unresolved");
            state.ResumeTiming();
        }
    }
    auto const& components = ledger.word_components();
    state.counters["components"] = double(components.size());
    state.counters["unresolved"] = double(std::count_if(components.begin(), components.end(), [](auto const& c) { return c.unresolved; }));
    state.counters["trials_opened"] = double(opened);
    bench::report(state, ms);
}
BENCHMARK(BM_SelectWordTrial)->Iterations(200);

// Thirty minutes of three-second occurrences, six words each: Apple words, a Whisper decode over them, the seal.
// The counters give the heap in use (malloc's allocated bytes, less those in use before the take) after minutes
// 1, 10, 20 and 30, its growth per minute of audio, the process's peak resident set (meaningful when this case
// runs alone), and the 99th percentile of one admission in the first and in the last minute.
void BM_ThirtyMinuteTakeMemory(benchmark::State& state)
{
    constexpr std::uint64_t occurrence_samples = 3 * 16000;
    constexpr std::size_t per_minute = 60 / 3;
    constexpr std::size_t occurrences = 30 * per_minute;
    constexpr std::size_t words = 6;
    for (auto _ : state) {
        auto const before = mallinfo2().uordblks;
        auto heap_mib = [&] { return double(mallinfo2().uordblks - before) / (1024.0 * 1024.0); };
        std::vector<double> first_minute;
        std::vector<double> last_minute;
        {
            testing::PlainLedger plain;
            plain.trail->enabled = false;
            auto& ledger = plain.ledger;
            ledger.set_sample_rate(16000);
            for (std::size_t i = 0; i < occurrences; ++i) {
                auto const from = i * occurrence_samples;
                OccurrenceIdentity const owner { session, 1, from, from + occurrence_samples };
                ledger.qualify(testing::evidence_for(owner), calibration());
                ledger.record_speech_anchor_evidence(anchors_for(0, (i + 1) * occurrence_samples / word_samples, owner.sample_end));
                ledger.schedule_frontier(owner, { P::Apple });
                auto const apple = pins_for(from, words, "w", std::nullopt);
                auto const whisper = pins_for(from, words, "w", SampleWindow { from, owner.sample_end });
                auto const start = Clock::now();
                ledger.admit_word_slots({ P::Apple, 2 * i, 0, owner }, apple);
                auto const apple_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                ledger.note_frontier_return(owner, P::Apple);
                auto const second = Clock::now();
                ledger.admit_word_slots({ P::Whisper, 2 * i + 1, 0, owner }, whisper);
                auto const whisper_ms = std::chrono::duration<double, std::milli>(Clock::now() - second).count();
                benchmark::DoNotOptimize(ledger.seal(owner));
                auto& minute = i < per_minute ? first_minute : last_minute;
                if (i < per_minute || i >= occurrences - per_minute) {
                    minute.push_back(apple_ms);
                    minute.push_back(whisper_ms);
                }
                auto const done = i + 1;
                for (std::size_t m : { 1, 10, 20, 30 }) {
                    if (done == m * per_minute)
                        state.counters["heap_mib_minute_" + std::to_string(m)] = heap_mib();
                }
            }
            state.counters["heap_per_minute_kib"] = heap_mib() * 1024.0 / 30.0;
            state.counters["layer_decisions"] = double(ledger.layer_trail().size());
            state.counters["components_left"] = double(ledger.word_components().size());
        }
        state.counters["first_minute_p99_ms"] = bench::p99(first_minute);
        state.counters["last_minute_p99_ms"] = bench::p99(last_minute);
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ThirtyMinuteTakeMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace palavo::ledger

BENCHMARK_MAIN();
