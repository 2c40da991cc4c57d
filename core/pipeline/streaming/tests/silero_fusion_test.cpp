// Silero fusion: boundaries to sideband records, measured speech ranges and
// utterance identities.
#include <gtest/gtest.h>

#include <functional>

#include <palavo/streaming/silero_fusion.h>
#include <palavo/testing/testing.h>

namespace palavo::streaming {
namespace {

constexpr std::uint32_t silero_fusion_rate = 16000;

// Answers each window from a function of its index, so a test places speech by window number and
// the audio itself doesn't matter.
class ScriptedDetector final : public vad::WindowDetector {
public:
    explicit ScriptedDetector(std::function<float(std::uint64_t)> script)
        : m_script(std::move(script))
    {
    }
    Result<float> predict(std::span<float const>) override { return m_script(m_window++); }

private:
    std::function<float(std::uint64_t)> m_script;
    // Index of the next window, counted from 0 and raised once per predict call.
    std::uint64_t m_window { 0 };
};

// The default script hears no speech in any window, which leaves the boundaries to the tests that
// pass them to observe_boundaries themselves.
SileroIngress scripted_ingress(std::function<float(std::uint64_t)> script = [](std::uint64_t) { return 0.0f; })
{
    auto chunker = MUST(vad::SpeechSession::with_detector(silero_fusion_rate, std::make_unique<ScriptedDetector>(std::move(script))));
    return SileroIngress::with_chunker("take", 1, silero_fusion_rate, std::move(chunker));
}

// Multiplies before dividing, so the result is exact: 16 samples per millisecond.
std::uint64_t ms(std::uint64_t value) { return value * silero_fusion_rate / 1000; }

vad::VadBoundaryEvidence start_at(std::uint64_t sample) { return { sample, 0.9f, vad::VadBoundaryEvidence::speech_start }; }
vad::VadBoundaryEvidence end_at(std::uint64_t sample) { return { sample, 0.1f, vad::VadBoundaryEvidence::speech_end }; }

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Also checks that the evidence is observed and comes from the boundaries, so it suits an ingress
// that has a model and a measured count.
Spans evidence_ms(SileroIngress const& ingress)
{
    auto evidence = ingress.acoustic_speech_evidence();
    EXPECT_EQ(evidence.availability.as_str(), "observed");
    EXPECT_EQ(evidence.producer, "silero_boundaries");
    Spans out;
    for (auto const& r : evidence.ranges)
        out.emplace_back(r.sample_start * 1000 / silero_fusion_rate, r.sample_end * 1000 / silero_fusion_rate);
    return out;
}

TEST(SileroFusion, EvidenceWidensAndMergesMeasuredSpeech)
{
    // Each edge moves out by 64 ms: 1000 to 1500 becomes 936 to 1564. With 150 ms between two runs
    // the widened ranges lie 22 ms apart and are joined; with 250 ms they lie 122 ms apart and
    // stay two.
    struct Case {
        Spans speech_ms;
        Spans expected_ms;
    };
    for (auto const& c : std::vector<Case> {
             { { { 1000, 1500 }, { 1650, 2000 } }, { { 936, 2064 } } },              // 150 ms apart: one range
             { { { 1000, 1500 }, { 1750, 2000 } }, { { 936, 1564 }, { 1686, 2064 } } }, // 250 ms apart: two
             { { { 1000, 1010 } }, { { 936, 1074 } } },                              // 10 ms widens to 138 ms
             { { { 20, 100 } }, { { 0, 164 } } },                                    // clamped at 0
             { { { 4950, 5000 } }, { { 4886, 5000 } } },                             // clamped at the measured end
         }) {
        auto ingress = scripted_ingress();
        std::vector<vad::VadBoundaryEvidence> boundaries;
        for (auto [s, e] : c.speech_ms) {
            boundaries.push_back(start_at(ms(s)));
            boundaries.push_back(end_at(ms(e)));
        }
        ingress.observe_boundaries(boundaries);
        // The measured count is the right-hand clamp: speech ending at 5000 ms would widen to 5064
        // but stops at 5000.
        ingress.set_measured_samples(ms(5000));
        EXPECT_EQ(evidence_ms(ingress), c.expected_ms);
    }
}

TEST(SileroFusion, SilenceBetweenSpeechIsOnePauseRecordBeforeTheStart)
{
    auto ingress = scripted_ingress();
    std::vector<vad::VadBoundaryEvidence> const first { start_at(ms(200)), end_at(ms(1000)) };
    ingress.observe_boundaries(first);
    std::vector<vad::VadBoundaryEvidence> const second { start_at(ms(1600)) };
    // The end at 1000 ms came in an earlier call, so the ingress must remember it to measure the
    // 600 ms pause when the next start arrives.
    auto records = ingress.observe_boundaries(second);
    ASSERT_EQ(records.size(), 2u);
    auto const* pause = std::get_if<SidebandEvidenceKind::Pause>(&records[0].kind.value);
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->duration_samples, ms(600));
    EXPECT_EQ(records[0].range.sample_start, ms(1000));
    EXPECT_EQ(records[0].range.sample_end, ms(1600));
    EXPECT_TRUE(std::holds_alternative<SidebandEvidenceKind::SpeechStart>(records[1].kind.value));
    EXPECT_EQ(records[1].sequence, records[0].sequence + 1);
    // The open range reaches the measured count.
    ingress.set_measured_samples(ms(2000));
    // Both edges of the closed run widen by 64 ms. The open run widens at its start, 1600 to 1536,
    // and stops at the measured 2000.
    EXPECT_EQ(evidence_ms(ingress), (Spans { { 136, 1064 }, { 1536, 2000 } }));
}

TEST(SileroFusion, RingHoldsAtMost512Records)
{
    auto ingress = scripted_ingress();
    // After the first pair, each one adds a pause, a start and an end, so the loop writes well
    // over twice what the ring can hold.
    for (std::uint64_t i = 0; i < 400; ++i) {
        std::vector<vad::VadBoundaryEvidence> const pair { start_at(i * 100 + 10), end_at(i * 100 + 50) };
        ingress.observe_boundaries(pair);
    }
    EXPECT_EQ(ingress.sideband_ring().size(), sideband_ring_capacity);
    // Sequence numbers go on counting when old records fall out, and the newest record is at the
    // back.
    EXPECT_EQ(ingress.sideband_ring().back().sequence, 400u * 3 - 1);
    auto const r = ingress.push_sideband(10, 5, SidebandEvidenceKind { SidebandEvidenceKind::SpeechEnd {} });
    EXPECT_EQ(r.range.sample_end, 10u); // never before the start
}

TEST(SileroFusion, AvailabilityNamesWhatWasMeasured)
{
    auto ingress = scripted_ingress();
    EXPECT_EQ(ingress.acoustic_speech_evidence().availability.as_str(), "not_observed");
    // 1,600 samples are three whole windows of 512 and 64 left over; the measured count includes
    // the remainder.
    std::vector<float> frame(1600, 0.0f);
    ingress.feed(frame);
    EXPECT_EQ(ingress.measured_samples(), 1600u);
    EXPECT_EQ(ingress.acoustic_speech_evidence().availability.as_str(), "observed");

    // A session can be built without a detector. Its evidence then stays invalid even with a
    // measured count, so a missing model can't pass for silence.
    auto without = SileroIngress::with_chunker("take", 1, silero_fusion_rate, MUST(vad::SpeechSession::with_detector(silero_fusion_rate, nullptr)));
    EXPECT_FALSE(without.model_available());
    without.feed(frame);
    without.set_measured_samples(1600);
    EXPECT_EQ(without.acoustic_speech_evidence().availability.as_str(), "invalid_measurement");
}

TEST(SileroFusion, ChunkerSegmentsBecomeUtterancesWithALead)
{
    // Speech from window 50 (1.6 s) to window 100, then silence.
    auto ingress = scripted_ingress([](std::uint64_t w) { return w >= 50 && w < 100 ? 0.95f : 0.01f; });
    // One frame is exactly one window, so the loop index equals the window number in the script.
    // The 100 silent windows after the speech (3.2 s) give the chunker time to close the segment.
    std::vector<float> frame(512, 0.0f);
    std::optional<std::uint64_t> opened;
    std::optional<std::uint64_t> closed;
    std::vector<SidebandEvidence> records;
    for (int i = 0; i < 200; ++i) {
        auto step = ingress.feed(frame);
        if (step.utterance.opened)
            opened = step.utterance.opened;
        if (step.utterance.closed)
            closed = step.utterance.closed;
        records.insert(records.end(), step.sideband.begin(), step.sideband.end());
    }
    ASSERT_TRUE(opened);
    ASSERT_TRUE(closed);
    // Both steps carry the utterance's id, so equal values mean that the utterance opened is the
    // one closed.
    EXPECT_EQ(*opened, *closed);
    auto const& u = ingress.utterances().utterances().at(0);
    EXPECT_TRUE(u.closed);
    // The identity starts 0.4 s before the measured start (the chunker's own pre-roll included).
    EXPECT_EQ(u.range.sample_start, 50u * 512 - ms(400));
    ASSERT_TRUE(ingress.utterances().close_receipt(u.id));
    EXPECT_EQ(ingress.utterances().close_receipt(u.id)->second, UtteranceCloseKind::Silence);
    ASSERT_GE(records.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SidebandEvidenceKind::SpeechStart>(records[0].kind.value));
    EXPECT_TRUE(std::holds_alternative<SidebandEvidenceKind::SpeechEnd>(records[1].kind.value));
}

TEST(UtteranceLedger, CoveringLookupPrefersTheShorterAndOpensAtTheNext)
{
    UtteranceLedger ledger;
    ledger.open_new({ "take", 1, 0, 100 }, 0);
    ledger.close_open(100);
    ledger.open_new({ "take", 1, 100, 200 }, 100);
    ledger.close_open(150); // never shortens
    // Left open on purpose: utterance 3 spans 50 to 120, overlaps both earlier ones and is the
    // shortest of the three.
    ledger.open_new({ "take", 1, 50, 120 }, 50);
    EXPECT_EQ(ledger.utterances()[1].range.sample_end, 200u);
    struct Case {
        std::uint64_t position;
        std::optional<std::uint64_t> id;
    };
    // Ranges are half-open. At 99 both 1 (100 samples) and 3 (70) match, and the shorter wins; at
    // 100 utterance 1 has ended; 200 is the end of 2, so nothing covers it.
    for (auto const& c : std::vector<Case> { { 99, 3 }, { 100, 3 }, { 40, 1 }, { 130, 2 }, { 200, std::nullopt } }) {
        auto found = ledger.utterance_covering(c.position);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.position;
    }
    // Closing returns the id of the open utterance. The second call finds none open and returns
    // empty.
    EXPECT_EQ(ledger.close_open(130), 3u);
    EXPECT_FALSE(ledger.close_open(140));
}

TEST(AcousticSpeechSet, OpenRangeReachesNowAndClosesNoEarlierThanItsStart)
{
    AcousticSpeechSet set;
    set.open(100);
    // A "now" before the start gives an empty range at the start, not a reversed one.
    EXPECT_EQ(set.raw_ranges(50), (Spans { { 100, 100 } }));
    EXPECT_EQ(set.raw_ranges(300), (Spans { { 100, 300 } }));
    // An early close is raised to the start: 80 becomes 100.
    set.close(80);
    EXPECT_EQ(set.raw_ranges(300), (Spans { { 100, 100 } }));
}

} // namespace
} // namespace palavo::streaming
