/*
 * Checks the clock that CaptureEnergyOwner keeps for one capture: hops, each a sample range with
 * an RMS level and a zero flag. Hops get in by two routes: record_hop writes them directly, which
 * gives a test exact ranges and levels, while a CaptureLevelAccumulator bound to the owner cuts
 * pushed samples into hops that then show up in the owner. The tests read the clock back through
 * the session_ and _in questions, which take the capture name and number again. A non-finite
 * sample spoils the clock even for good blocks pushed later, whereas a hole only stops the
 * questions that need unbroken hops.
 */
#include <palavo/energy/capture_energy.h>
#include <palavo/energy/capture_level.h>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

using namespace palavo::energy;

namespace {

constexpr std::uint32_t rate_48k = 48000;
// 20 ms at 48 kHz: 48000 / 50 = 960. It must change together with rate_48k, or clock_of no longer
// records 20 ms hops.
constexpr std::uint64_t hop_48k = 960;

// Records contiguous 20 ms hops at 48 kHz with the given RMS values.
CaptureEnergyOwner clock_of(std::vector<float> const& levels)
{
    auto owner = CaptureEnergyOwner::bind("take", 1);
    // Each hop starts where the one before ended, so the clock has no hole. Three levels give the
    // hops [0, 960), [960, 1920) and [1920, 2880), and a measured edge of 2880.
    for (std::size_t i = 0; i < levels.size(); ++i)
        owner.record_hop(i * hop_48k, (i + 1) * hop_48k, 0, false, levels[i]);
    return owner;
}

std::vector<float> block(std::size_t n, float value) { return std::vector<float>(n, value); }

} // namespace

TEST(CaptureEnergy, PartialHopIsWidenedInPlaceAt48k)
{
    auto owner = CaptureEnergyOwner::bind("take", 1);
    auto acc = CaptureLevelAccumulator::bound_to_at_rate(owner, rate_48k).value();
    ASSERT_EQ(acc.hop_samples(), 960u);

    // Half a hop is already visible in the owner before the hop is full, with its end at the last
    // pushed sample.
    acc.push_samples(block(480, 0.1f));
    auto levels = owner.session_hop_levels("take", 1);
    ASSERT_TRUE(levels);
    ASSERT_EQ(levels->size(), 1u);
    EXPECT_EQ((*levels)[0], (EnergyHopLevel { 0, 480, 0.1f }));

    // The second half replaces the open entry instead of adding one. The RMS is taken over all 960
    // samples: the mean square is 0.01 * 480 / 960 = 0.005, whose root is 0.0707, or 0.1 /
    // sqrt(2).
    acc.push_samples(block(480, 0.0f));
    levels = owner.session_hop_levels("take", 1);
    ASSERT_EQ(levels->size(), 1u);
    EXPECT_EQ((*levels)[0].sample_end, 960u);
    EXPECT_NEAR((*levels)[0].rms, 0.1f / std::sqrt(2.0f), 1e-6);

    // A block spanning a hop boundary closes the hop and opens the next.
    acc.push_samples(block(1200, 0.2f));
    // The 1200 samples start at 960, so 960 of them fill the second hop and the last 240 open a
    // third that ends at 2160.
    levels = owner.session_hop_levels("take", 1);
    ASSERT_EQ(levels->size(), 3u);
    EXPECT_EQ((*levels)[1], (EnergyHopLevel { 960, 1920, 0.2f }));
    EXPECT_EQ((*levels)[2], (EnergyHopLevel { 1920, 2160, 0.2f }));
}

TEST(CaptureEnergy, ZeroRunFlagNeedsOneMillisecondOfDeadSamples)
{
    struct Case {
        std::size_t dead;
        bool flagged;
    };
    // One millisecond at 48 kHz is 48 samples, so the two cases sit on either side of the limit.
    // The run starts at sample 100 and stays well inside the hop.
    for (auto c : { Case { 47, false }, Case { 48, true } }) {
        auto owner = CaptureEnergyOwner::bind("take", 1);
        auto acc = CaptureLevelAccumulator::bound_to_at_rate(owner, rate_48k).value();
        std::vector<float> samples(960, 0.1f);
        std::fill_n(samples.begin() + 100, c.dead, 0.0f);
        acc.push_samples(samples);
        EXPECT_EQ(owner.digital_zero_in("take", 1, 0, 960), c.flagged) << c.dead;
    }

    // The run carries across hops: 24 dead samples at the end of one hop and 24
    // at the start of the next flag the second hop only.
    auto owner = CaptureEnergyOwner::bind("take", 1);
    auto acc = CaptureLevelAccumulator::bound_to_at_rate(owner, rate_48k).value();
    std::vector<float> samples(1920, 0.1f);
    // Samples 936 to 959 belong to the first hop and 960 to 983 to the second. The run reaches 48
    // samples only at 983, after the first hop has closed, so its flag stays clear.
    std::fill(samples.begin() + 936, samples.begin() + 984, 0.0f);
    acc.push_samples(samples);
    EXPECT_EQ(owner.digital_zero_in("take", 1, 0, 960), false);
    EXPECT_EQ(owner.digital_zero_in("take", 1, 960, 1920), true);
    // Dead samples are never evidence of quiet.
    EXPECT_EQ(owner.measured_quiet_in("take", 1, 960, 1920), false); // voiced
}

TEST(CaptureEnergy, NonFiniteSamplePoisonsTheClock)
{
    auto owner = CaptureEnergyOwner::bind("take", 1);
    auto acc = CaptureLevelAccumulator::bound_to_at_rate(owner, rate_48k).value();
    acc.push_samples(block(960, 0.1f));
    auto second = block(960, 0.1f);
    // Index 10 of the second block is sample 970 of the take. The questions below report 960, the
    // end of the last good hop, not the position of the sample itself.
    second[10] = std::numeric_limits<float>::quiet_NaN();
    acc.push_samples(second);
    // A good block after the bad one does not revive the clock or move the reported 960.
    acc.push_samples(block(960, 0.1f));

    auto anchors = owner.session_speech_anchors("take", 1, rate_48k, 0.01f);
    EXPECT_EQ(anchors.availability, AcousticAvailability::invalid_measurement(960));
    EXPECT_EQ(anchors.availability.as_str(), "invalid_measurement");
    EXPECT_TRUE(anchors.anchors.empty());
    auto speech = owner.session_active_speech_ranges("take", 1, rate_48k);
    EXPECT_EQ(speech.availability, AcousticAvailability::invalid_measurement(960));
    // Even [0, 960), which was measured in full before the bad sample came, no longer gets an
    // answer.
    EXPECT_FALSE(owner.session_hop_levels("take", 1));
    EXPECT_FALSE(owner.session_noise_floor_rms("take", 1));
    EXPECT_FALSE(owner.voiced_hops_in("take", 1, 0, 960));
    EXPECT_FALSE(owner.digital_zero_in("take", 1, 0, 960));
    EXPECT_FALSE(owner.measured_quiet_in("take", 1, 0, 960));

    // The accumulator can still be finalized after a bad sample. All other samples are 0.1, so the
    // one counted as digital zero is the NaN.
    auto receipt = acc.finalize(CapturePathMeta::from_open_path(rate_48k, 1, "Mic"));
    EXPECT_EQ(receipt.digital_zero_samples, 1u);
}

TEST(CaptureEnergy, AnchorsJoinGapsUnder60ms)
{
    // voiced hop, 2400 quiet samples (50 ms), voiced hop: one 90 ms anchor
    auto owner = CaptureEnergyOwner::bind("take", 1);
    owner.record_hop(0, 960, 0, false, 0.1f);
    // The quiet stretch is recorded as two hops of 960 and 1440 samples, so the join has to go by
    // the length of the whole gap and not by a number of hops. 2400 samples is under the 60 ms
    // limit of 2880.
    owner.record_hop(960, 1920, 0, false, 0.001f);
    owner.record_hop(1920, 3360, 0, false, 0.001f);
    owner.record_hop(3360, 4320, 0, false, 0.1f);
    owner.record_hop(4320, 9600, 0, false, 0.001f);
    auto evidence = owner.session_speech_anchors("take", 1, rate_48k, 0.01f);
    EXPECT_EQ(evidence.availability, AcousticAvailability::observed(9600));
    ASSERT_EQ(evidence.anchors.size(), 1u);
    EXPECT_EQ(evidence.anchors[0].sample_start, 0u);
    EXPECT_EQ(evidence.anchors[0].sample_end, 4320u);
    EXPECT_FALSE(evidence.anchors[0].at_live_edge); // 110 ms before the edge
    EXPECT_EQ(evidence.anchors[0].identity, (CaptureEvidenceIdentity { "take", 1 }));

    // A 100 ms gap keeps them apart, and 20 ms anchors are too short to keep.
    auto apart = CaptureEnergyOwner::bind("take", 1);
    // The two voiced hops would make an anchor of 140 ms if they joined. Kept apart, each is
    // dropped for its length, and the result is an empty list that still counts as observed.
    apart.record_hop(0, 960, 0, false, 0.1f);
    apart.record_hop(960, 5760, 0, false, 0.001f);
    apart.record_hop(5760, 6720, 0, false, 0.1f);
    evidence = apart.session_speech_anchors("take", 1, rate_48k, 0.01f);
    EXPECT_EQ(evidence.availability, AcousticAvailability::observed(6720));
    EXPECT_TRUE(evidence.anchors.empty());

    // Three voiced hops at the end of the clock are at the live edge.
    auto edge = clock_of({ 0.001f, 0.1f, 0.1f, 0.1f });
    // The voiced hops cover [960, 3840), which is 60 ms and long enough to keep, and they end
    // exactly at the measured edge.
    evidence = edge.session_speech_anchors("take", 1, rate_48k, 0.01f);
    ASSERT_EQ(evidence.anchors.size(), 1u);
    EXPECT_TRUE(evidence.anchors[0].at_live_edge);
}

TEST(CaptureEnergy, AnchorAvailabilityCases)
{
    auto owner = clock_of({ 0.1f, 0.1f, 0.1f });
    EXPECT_EQ(owner.session_speech_anchors("other", 1, rate_48k, 0.01f).availability, AcousticAvailability::identity_mismatch());
    EXPECT_EQ(owner.session_speech_anchors("take", 2, rate_48k, 0.01f).availability, AcousticAvailability::identity_mismatch());
    // The floor has to be a number above 0 and not over 1. A bad floor or a zero rate is a fault
    // of the question, so the result carries 0 and not the clock's edge of 2880.
    for (float floor : { 0.0f, -1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN() })
        EXPECT_EQ(owner.session_speech_anchors("take", 1, rate_48k, floor).availability, AcousticAvailability::invalid_measurement(0));
    EXPECT_EQ(owner.session_speech_anchors("take", 1, 0, 0.01f).availability, AcousticAvailability::invalid_measurement(0));

    auto empty = CaptureEnergyOwner::bind("take", 1);
    EXPECT_EQ(empty.session_speech_anchors("take", 1, rate_48k, 0.01f).availability, AcousticAvailability::not_observed());

    auto holed = CaptureEnergyOwner::bind("take", 1);
    holed.record_hop(0, 960, 0, false, 0.1f);
    // Samples 960 to 1919 were never recorded. The discontinuous result still carries the far
    // edge, 2880.
    holed.record_hop(1920, 2880, 0, false, 0.1f);
    EXPECT_EQ(holed.session_speech_anchors("take", 1, rate_48k, 0.01f).availability, AcousticAvailability::discontinuous(2880));
    EXPECT_FALSE(holed.session_hop_levels("take", 1));
    // Active speech does not need a contiguous clock.
    EXPECT_EQ(holed.session_active_speech_ranges("take", 1, rate_48k).availability, AcousticAvailability::observed(2880));
}

TEST(CaptureEnergy, ActiveSpeechJoinsGapsUpToAFifthOfTheRate)
{
    struct Case {
        std::uint64_t gap;
        std::size_t ranges;
    };
    // A fifth of 48000 is 9600, and a gap of exactly that length still joins. One sample more
    // splits the speech, so the first range then ends at 960 instead of 1920 + 9600 = 11520.
    for (auto c : { Case { 9600, 1 }, Case { 9601, 2 } }) {
        auto owner = CaptureEnergyOwner::bind("take", 4);
        owner.record_hop(0, 960, 0, false, 0.1f);
        owner.record_hop(960, 960 + c.gap, 0, false, 0.00001f);
        owner.record_hop(960 + c.gap, 1920 + c.gap, 0, false, 0.1f);
        auto evidence = owner.session_active_speech_ranges("take", 4, rate_48k);
        EXPECT_EQ(evidence.availability, AcousticAvailability::observed(1920 + c.gap));
        EXPECT_EQ(evidence.producer, "capture_energy");
        ASSERT_EQ(evidence.ranges.size(), c.ranges) << c.gap;
        EXPECT_EQ(evidence.ranges.front(), (palavo::ledger::TailSampleRange { "take", 4, 0, c.ranges == 1 ? 1920 + c.gap : 960 }));
    }
}

TEST(CaptureEnergy, RangedQuestions)
{
    auto empty = CaptureEnergyOwner::bind("take", 1);
    // The result has to be dereferenced to reach its spans, so EXPECT_FALSE here asks for no
    // answer at all, which differs from an answer with an empty list.
    EXPECT_FALSE(empty.voiced_hops_in("take", 1, 0, 10));

    auto owner = clock_of({ 0.1f, 0.00005f, 0.1f });
    EXPECT_FALSE(owner.voiced_hops_in("take", 1, 0, 2881)); // past the measured edge
    EXPECT_FALSE(owner.voiced_hops_in("take", 1, 5, 5));
    EXPECT_FALSE(owner.voiced_hops_in("other", 1, 0, 960));

    // Voiced hops are clipped to the question. Hop 0 gives [480, 960), the quiet hop 1 gives
    // nothing, and hop 2 gives [1920, 2400).
    auto parts = owner.voiced_hops_in("take", 1, 480, 2400);
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, (std::vector<SampleSpan> { { 480, 960 }, { 1920, 2400 } }));
    EXPECT_EQ(owner.measured_quiet_in("take", 1, 1000, 1900), true);
    // Starting at 900 takes in the last 60 samples of voiced hop 0, enough to turn the answer to
    // false.
    EXPECT_EQ(owner.measured_quiet_in("take", 1, 900, 1900), false);
    EXPECT_EQ(owner.digital_zero_in("take", 1, 0, 2880), false);

    // A hole inside the range makes the answer absent.
    auto holed = CaptureEnergyOwner::bind("take", 1);
    holed.record_hop(0, 960, 0, false, 0.1f);
    holed.record_hop(1920, 2880, 0, false, 0.1f);
    EXPECT_FALSE(holed.voiced_hops_in("take", 1, 0, 2880));
    // The same clock does answer for a range that stays clear of the hole.
    EXPECT_TRUE(holed.voiced_hops_in("take", 1, 1920, 2880));

    // Measured quiet over dead hops is not evidence.
    auto dead = CaptureEnergyOwner::bind("take", 1);
    dead.record_hop(0, 960, 0, true, 0.0f);
    EXPECT_EQ(dead.digital_zero_in("take", 1, 0, 960), true);
    EXPECT_FALSE(dead.measured_quiet_in("take", 1, 0, 960));
}

TEST(CaptureEnergy, NoiseFloorIsTheTenthPercentile)
{
    // Levels go in from loudest to quietest, so the floor has to come from sorted values: index 2
    // is 0.03 in rising order but 0.18 in the order recorded.
    std::vector<float> levels;
    for (int i = 20; i >= 1; --i)
        levels.push_back(float(i) / 100.0f);
    auto owner = clock_of(levels);
    EXPECT_EQ(owner.session_noise_floor_rms("take", 1), 0.03f); // index 20 / 10 = 2
    EXPECT_FALSE(CaptureEnergyOwner::bind("take", 1).session_noise_floor_rms("take", 1));
}
