// The seal state's costs: how long one sealing decision holds the capture
// over a scripted ten-minute take, and the live lexicon's rewrite, fuzzy
// matcher and registered merges over a full-size synthetic vocabulary.
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/live_lexicon.h>
#include <palavo/streaming/speech_progress.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <unistd.h>

using namespace palavo;
using namespace palavo::streaming;

namespace {

// Measures sealing by driving the seal state with a scripted take, then times the lexicon calls
// against a rules file generated on disk. In the sealing run the ingress, progress, sample buffer
// and ledger share one take identity, and each pass adds audio, opens and closes an utterance,
// lets the state observe it and only then seals its final. Timings collect in vectors that are
// reduced to percentiles after the last chunk. The lexicon runs build their vocabulary and inputs
// before the timed loop, so only the lookup or rewrite is measured.
constexpr std::uint32_t rate = 16000;

// Scores each window as silence, so the utterances come from the explicit open and close calls in
// the loop, not from detection.
class QuietDetector final : public vad::WindowDetector {
public:
    Result<float> predict(std::span<float const>) override { return 0.0f; }
};

// Nearest-rank percentile over its own sorted copy. With 3000 values and p 0.99 the rank is 2970,
// so index 2969 is returned and 30 larger values lie above it; p 1.0 gives the maximum.
double percentile(std::vector<double> values, double p)
{
    // Must come first: size() - 1 below would wrap on an empty vector.
    if (values.empty())
        return 0.0;
    std::ranges::sort(values);
    auto const index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

// A ten-minute take: an utterance of two words every 0.2 s, each closed by
// Silero and sliced from its Apple final. Every ledger lock hold of the seal
// state is timed; a whole final's sealing is reported beside it.
void BM_SealLockHold(benchmark::State& bench)
{
    for (auto _ : bench) {
        auto ledger = std::make_shared<SharedLedger>();
        LiveAudioBuffer pcm = LiveAudioBuffer::for_rate(rate);
        auto ingress = SileroIngress::with_chunker("take", 1, rate, MUST(vad::SpeechSession::with_detector(rate, std::make_unique<QuietDetector>())));
        SpeechProgress progress;
        progress.bind("take", 1, rate);
        auto state = AppleSealState::new_for_session_with_ledger(rate, "take", 1, ledger, ledger::EnergyCalibration { "bench@16000hz", 0.01, 0 });
        state.silero_slicing = true;
        auto inbox = std::make_shared<SessionInbox>();
        EngineEventSender sink(inbox);
        // A fifth of a second is 3200 samples, so the 3000 passes below make 600 seconds.
        std::vector<float> chunk(rate / 5);
        std::vector<double> decisions;
        std::vector<double> admissions;
        std::vector<double> holds;
        // Installed before the first observe call, so holds reported there are counted too,
        // although the decision timing leaves them out.
        state.lock_hold_observer = [&](std::chrono::nanoseconds held) { holds.push_back(std::chrono::duration<double, std::milli>(held).count()); };
        // Running sample count of the take. It sets the sine's phase, so the wave continues across
        // chunk borders, and gives each utterance its position.
        std::uint64_t written = 0;
        ingress.speech_set().open(0);
        for (std::size_t n = 0; n < 3000; ++n) {
            for (std::size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = 0.3f * static_cast<float>(std::sin(double(written + i) * 0.05));
            pcm.push(chunk);
            std::uint64_t const start = written;
            written += chunk.size();
            ingress.set_measured_samples(written);
            // The utterance stops 400 samples (25 ms) before the chunk does, leaving a gap before
            // the next one. The first covers samples 0 to 2800 of 3200.
            ingress.utterances().open_new(TailSampleRange { "take", 1, start, written - rate / 40 }, start);
            ingress.utterances().close_open(written - rate / 40);
            // Rebuilt on each pass because it carries the current sample count; the objects it
            // points to live for the whole take.
            SealLaneContext context { "take", 1, rate, written, &ingress, &progress, nullptr, &pcm };
            state.observe(context);
            float const s = static_cast<float>(start) / rate;
            // Both words end by 0.16 s, inside the utterance, which closes at 0.175 s.
            std::vector<TranscriptSegment> const segments { { "hello", s + 0.01f, s + 0.08f, std::nullopt }, { "world", s + 0.09f, s + 0.16f, std::nullopt } };
            auto const t0 = std::chrono::steady_clock::now();
            state.seal_utterance_final(sink, "hello world", segments, s + 0.2f);
            auto const t1 = std::chrono::steady_clock::now();
            decisions.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            // Empties the inbox after the clock has stopped, so events neither pile up over the
            // take nor count towards the decision.
            while (inbox->try_recv_event()) { }
            // The word-slot admission alone, on a copy's worth of work: one pinned label.
            OccurrenceIdentity const probe("probe", 1, start, written);
            auto const a0 = std::chrono::steady_clock::now();
            ledger->with_lock([&](AcousticLedger& l) {
                // The two pins split the chunk in half without a gap: samples 0 to 1600 and 1600
                // to 3200 in the first pass. n + 1 gives each pass its own observation number.
                l.admit_pinned_label(ledger::ObservationIdentity { ledger::ObservationProducer::Apple, n + 1, 0, probe }, "hello world",
                    { ledger::WordPin(start, start + rate / 10, "hello"), ledger::WordPin(start + rate / 10, written, "world") });
            });
            admissions.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a0).count());
        }
        bench.counters["hold_p99_ms"] = percentile(holds, 0.99);
        bench.counters["hold_max_ms"] = percentile(holds, 1.0);
        bench.counters["holds"] = static_cast<double>(holds.size());
        bench.counters["decision_p99_ms"] = percentile(decisions, 0.99);
        bench.counters["decision_max_ms"] = percentile(decisions, 1.0);
        bench.counters["word_slot_admission_p99_ms"] = percentile(admissions, 0.99);
        double total_decisions = 0.0;
        double total_admissions = 0.0;
        for (auto v : decisions)
            total_decisions += v;
        for (auto v : admissions)
            total_admissions += v;
        // The probe is timed outside the decision, so its total is added to the denominator.
        // Decisions of 6 ms and admissions of 2 ms give 2 / 8 = 0.25.
        bench.counters["word_slot_admission_share"] = total_decisions > 0.0 ? total_admissions / (total_decisions + total_admissions) : 0.0;
        // Read the timings beside this count: it shows how much of the script was really sealed.
        bench.counters["sealed"] = static_cast<double>(state.sealed_phrase_count());
    }
}
// One pass is enough, as it already yields 3000 decisions.
BENCHMARK(BM_SealLockHold)->Unit(benchmark::kMillisecond)->Iterations(1);

// A synthetic vocabulary of full size as the user's rules: 12,500 variants of
// seed-like terms and 141 term rows.
struct Vocabulary {
    std::filesystem::path dir;
    std::filesystem::path rules;
    Vocabulary()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/palavo-lexicon-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        rules = dir / "lexicon.custom.jsonl";
        std::ofstream out(rules);
        static constexpr std::string_view syllables[] = { "ka", "mo", "ra", "zy", "ne", "pol", "tri", "ax", "ul", "be", "sto", "fen" };
        // Writes n as four base-12 digits, lowest first, one syllable per digit: 3 becomes
        // zykakaka. Words repeat from 12^4 = 20736 on; the largest n used here is 2499 * 7 + 3 =
        // 17496.
        auto word = [](std::size_t n) {
            std::string w;
            for (int k = 0; k < 4; ++k) {
                w += syllables[n % 12];
                n /= 12;
            }
            return w;
        };
        // Row 0 gives the term zykakakana and five variants, zykakakan followed by each vowel.
        for (std::size_t row = 0; row < 2500; ++row) {
            out << R"({"term": ")" << word(row * 7 + 3) << "na" << R"(", "mispronunciations": [)";
            for (std::size_t v = 0; v < 5; ++v)
                out << (v ? ", " : "") << '"' << word(row * 7 + 3) << "n" << "aeiou"[v] << '"';
            out << "]}\n";
        }
        // These rows add variants of two words, such as "term kakakaka" for Term0, beside
        // single-word ones.
        for (std::size_t row = 0; row < 141; ++row)
            out << R"({"term": "Term)" << row << R"(", "mispronunciations": ["term )" << word(row) << R"(", ")" << word(row + 900) << R"("]})" << "\n";
    }
    ~Vocabulary() { std::filesystem::remove_all(dir); }
};

// Cycles through the pool, so any length gives the same text on each run; zero words give an empty
// string.
std::string label(std::size_t words)
{
    static constexpr std::string_view pool[] = { "we", "open", "the", "web", "socket", "and", "postgress", "runs", "on", "kubernetis" };
    std::string out;
    for (std::size_t i = 0; i < words; ++i)
        out += (i ? " " : "") + std::string(pool[i % 10]);
    return out;
}

void BM_LexiconRewrite(benchmark::State& bench)
{
    Vocabulary vocabulary;
    auto const text = label(static_cast<std::size_t>(bench.range(0)));
    (void)live_lexicon::rewrite(text, vocabulary.rules);
    for (auto _ : bench)
        benchmark::DoNotOptimize(live_lexicon::rewrite(text, vocabulary.rules));
}
// Ten words use the pool once, a hundred repeat it ten times, which shows how the cost grows with
// the text.
BENCHMARK(BM_LexiconRewrite)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_FuzzyCandidate(benchmark::State& bench)
{
    Vocabulary vocabulary;
    // Loaded once, outside the loop, so reading the rules is not part of the lookup's time.
    auto const fuzzy = live_lexicon::FuzzyLexicon::load(vocabulary.rules);
    for (auto _ : bench)
        benchmark::DoNotOptimize(fuzzy.candidate("kubernettes")); // a near miss: the edit-distance search runs
}
BENCHMARK(BM_FuzzyCandidate)->Unit(benchmark::kMicrosecond);

void BM_RegisteredMerges(benchmark::State& bench)
{
    Vocabulary vocabulary;
    std::vector<std::string> tokens;
    // Places "web" next to "socket" at positions 3 and 4 and again at 13 and 14; the substr(0, 0)
    // part adds no characters.
    for (std::size_t i = 0; i < 20; ++i)
        tokens.push_back(label(20).substr(0, 0) + std::string(i % 10 == 3 ? "web" : i % 10 == 4 ? "socket" : "word"));
    for (auto _ : bench)
        benchmark::DoNotOptimize(live_lexicon::registered_merges(tokens, vocabulary.rules));
}
BENCHMARK(BM_RegisteredMerges)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
