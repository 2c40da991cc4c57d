// Anchor normalisation and declared-sequence alignment at the size cap: a label
// of 1,023 words over 1,023 anchored committed words (a 1,024 x 1,024 pairing
// table, the largest accepted), with one word changed so the positional pairing
// fails and the order-preserving alignment runs. Argument 0: every word
// distinct; argument 1: every word the same ("tak"), where every cell of the
// table holds equal words and runs the owner, anchor and frequency tests. The counters give the peak heap the
// call adds over what the ledger already holds, from the program's own
// allocation counter.
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/energy/capture_level.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include <malloc.h>

#include <benchmark/benchmark.h>

namespace {

std::atomic<std::size_t> heap_now { 0 };
std::atomic<std::size_t> heap_peak { 0 };

void note_allocated(void* pointer)
{
    if (!pointer)
        throw std::bad_alloc();
    auto const now = heap_now.fetch_add(::malloc_usable_size(pointer)) + ::malloc_usable_size(pointer);
    auto peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) { }
}

void release(void* pointer)
{
    if (pointer)
        heap_now.fetch_sub(::malloc_usable_size(pointer));
    std::free(pointer);
}

} // namespace

void* operator new(std::size_t size)
{
    void* pointer = std::malloc(size ? size : 1);
    note_allocated(pointer);
    return pointer;
}
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }

namespace palavo::ledger {
namespace {

constexpr std::uint32_t rate = 16'000;
constexpr std::size_t words = 1'023;
constexpr std::uint64_t word_samples = 640;
constexpr char session[] = "take-bench";

struct Setup {
    testing::PlainLedger plain;
    ObservationIdentity label;
    std::vector<WordPin> pins;
    std::vector<WordSlot> committed;
    std::size_t records { 0 };

    explicit Setup(bool repeated)
    {
        auto& ledger = plain.ledger;
        auto& state = testing::ScriptedWordAdmission::mutable_state(ledger);
        OccurrenceIdentity const owner { session, 1, 0, words * word_samples };
        // One long tone, measured by a real level accumulator.
        auto energy = energy::CaptureEnergyOwner::bind(session, 1);
        auto accumulator = energy::CaptureLevelAccumulator::bound_to_at_rate(energy, rate).value();
        std::vector<float> tone(words * word_samples);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.1f * float(std::sin(2.0 * 3.14159265358979 * 440.0 * double(i) / rate));
        accumulator.push_samples(tone);
        ledger.set_sample_rate(rate);
        ledger.record_speech_anchor_evidence(energy.session_speech_anchors(session, 1, rate, 0.01f));
        ledger.record_speech_evidence(energy.session_active_speech_ranges(session, 1, rate));

        ObservationIdentity const whisper { ObservationProducer::Whisper, 1, 0, owner };
        CommittedObservation committed_observation;
        for (std::size_t i = 0; i < words; ++i) {
            auto const start = i * word_samples;
            auto slot = WordSlot::of(whisper, start, start + word_samples, repeated ? "tak" : "słowo" + std::to_string(i));
            AnchorWordRecord record;
            record.pin = WordPin(slot.sample_start, slot.sample_end, slot.text);
            record.slot = slot;
            record.identity = WordAnchorIdentity::from_anchors({ owner }, slot.sample_start, slot.sample_end);
            record.prior_range = { session, 1, slot.sample_start, slot.sample_end };
            state.anchor_words.push_back(std::move(record));
            pins.emplace_back(start + 16, start + word_samples - 16, i == words / 2 ? "inne" : slot.text);
            committed_observation.slots.push_back(std::move(slot));
        }
        committed_observation.producer = ObservationProducer::Whisper;
        committed_observation.recompose();
        testing::ScriptedWordAdmission::commit(ledger, whisper, committed_observation);
        state.slotted_observations.insert(whisper);
        committed = committed_observation.slots;
        label = { ObservationProducer::CloudLive, 2, 0, owner };
        records = state.anchor_words.size();
    }
};

// What `call` returns; `peak` rises to the most heap the call held above what
// was held before it.
template<typename Call>
auto measuring_heap(std::size_t& peak, Call&& call)
{
    auto const base = heap_now.load();
    heap_peak.store(base);
    auto result = call();
    peak = std::max(peak, heap_peak.load() - base);
    return result;
}

void report_peak(benchmark::State& state, std::size_t peak)
{
    state.counters["peak_heap_MiB"] = double(peak) / (1024.0 * 1024.0);
}

void BM_AnchorNormalizationAtTheCap(benchmark::State& state)
{
    Setup setup(state.range(0) == 1);
    auto& ledger = setup.plain.ledger;
    std::size_t peak = 0;
    for (auto _ : state) {
        {
            auto result = measuring_heap(peak, [&] { return ledger.normalize_anchor_words(setup.label, setup.pins, setup.committed); });
            if (!result || result->slots.size() != words)
                state.SkipWithError("the normalisation did not align");
            state.PauseTiming();
        }
        // Each run appends its records; drop them so every run sees the same ledger.
        testing::ScriptedWordAdmission::mutable_state(ledger).anchor_words.resize(setup.records);
        state.ResumeTiming();
    }
    report_peak(state, peak);
}
BENCHMARK(BM_AnchorNormalizationAtTheCap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DeclaredSequenceAlignmentAtTheCap(benchmark::State& state)
{
    Setup setup(state.range(0) == 1);
    auto& ledger = setup.plain.ledger;
    std::size_t peak = 0;
    for (auto _ : state) {
        auto alignment = measuring_heap(peak, [&] { return ledger.declared_sequence_alignment(setup.label, setup.pins, setup.committed); });
        if (!alignment || alignment->candidates.size() != words)
            state.SkipWithError("the alignment did not run");
        benchmark::DoNotOptimize(alignment);
    }
    report_peak(state, peak);
}
BENCHMARK(BM_DeclaredSequenceAlignmentAtTheCap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace palavo::ledger

BENCHMARK_MAIN();
