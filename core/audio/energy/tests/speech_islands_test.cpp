/*
 * Checks how speech ranges become islands with measured surroundings. Ranges are sorted, joined
 * across short gaps and cut at the observed end; the hop levels then class the silence on both
 * sides of an island and supply the syllable onsets inside it. Most tests build the hops by hand
 * at 16 kHz, where a level list stands for consecutive 20 ms hops and a position is a hop index
 * times 320. The last one runs the whole path instead, from synthesized speech through
 * CaptureLevelAccumulator and CaptureEnergyOwner to measure_speech_islands.
 */
#include <palavo/energy/capture_level.h>
#include <palavo/energy/speech_islands.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

using namespace palavo::energy;
using palavo::ledger::SilenceUnderSpan;

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint32_t rate_16k = 16000;
// 20 ms at 16 kHz: 16000 / 50 = 320. Expected positions below are written as multiples of it.
constexpr std::uint64_t hop_16k = 320;

std::vector<EnergyHopLevel> hops_of(std::vector<float> const& levels)
{
    std::vector<EnergyHopLevel> hops;
    for (std::size_t i = 0; i < levels.size(); ++i)
        hops.push_back({ i * hop_16k, (i + 1) * hop_16k, levels[i] });
    return hops;
}

// The take "take" at 16 kHz, observed through the hops of these levels.
SpeechIslandInput input_of_levels(std::vector<float> const& levels)
{
    // Speech ranges and the sound floor are left for each test to set. The observed length ends
    // exactly with the last hop, so no part of the take lacks a level.
    SpeechIslandInput input;
    input.capture_id = "take";
    input.sample_rate = rate_16k;
    input.observed_samples = levels.size() * hop_16k;
    input.hops = hops_of(levels);
    return input;
}

// A noise bed of 0.001 RMS with triangular peaks (0.3, 0.5, 0.3) centred on the given hops.
std::vector<float> peaks_at(std::size_t count, std::vector<std::pair<std::size_t, float>> const& peaks, float between = 0.001f,
    std::pair<std::size_t, std::size_t> bridge = { 0, 0 })
{
    std::vector<float> levels(count, 0.001f);
    // The default bridge { 0, 0 } is empty and leaves the bed untouched. The bridge has to be laid
    // before the peaks, since it would otherwise overwrite them.
    for (std::size_t i = bridge.first; i < bridge.second; ++i)
        levels[i] = between;
    for (auto [centre, peak] : peaks) {
        // A peak writes to both neighbours, so a centre has to lie between 1 and count - 2.
        levels[centre - 1] = peak * 0.6f;
        levels[centre] = peak;
        levels[centre + 1] = peak * 0.6f;
    }
    return levels;
}

} // namespace

TEST(SpeechIslands, JoiningAt16k)
{
    struct Case {
        Ranges ranges;
        std::vector<JoinedIsland> expected;
    };
    // At 16 kHz the joining limit G is 400 ms, or 6400 samples, and only a shorter gap joins. The
    // third field of an island counts the gaps it swallowed: 1 for the gap of 4800, 0 for ranges
    // that touch or overlap. The second case is given in reverse order, so input need not be
    // sorted. In the last case the limit of 20000 shortens the second range and drops the third
    // entirely.
    std::vector<Case> cases {
        { { { 0, 4800 }, { 14400, 19200 } }, { { 0, 4800, 0 }, { 14400, 19200, 0 } } }, // gap 9600 >= 6400
        { { { 9600, 14400 }, { 0, 4800 } }, { { 0, 14400, 1 } } },                     // gap 4800 joins
        { { { 0, 4800 }, { 4800, 9600 } }, { { 0, 9600, 0 } } },                        // touching
        { { { 0, 4800 }, { 11200, 12000 } }, { { 0, 4800, 0 }, { 11200, 12000, 0 } } }, // gap exactly G
        { { { 0, 4800 }, { 1000, 2000 } }, { { 0, 4800, 0 } } },                        // overlap
        { { { 0, 4800 }, { 19000, 25000 }, { 30000, 31000 } }, { { 0, 4800, 0 }, { 19000, 20000, 0 } } }, // cut at the limit
    };
    for (auto const& c : cases)
        EXPECT_EQ(join_speech_islands(c.ranges, rate_16k, 20000), c.expected);
}

TEST(SpeechIslands, WithoutHopsEverythingIsUnmeasured)
{
    SpeechIslandInput input;
    input.capture_id = "take";
    input.capture_epoch = 3;
    input.speech_ranges = { { 1600, 4800 }, { 16000, 17600 } };
    input.observed_samples = 20000;
    input.sample_rate = rate_16k;
    input.sound_floor_rms = 0.01f;

    auto evidence = measure_speech_islands(input);
    EXPECT_EQ(evidence.capture_id, "take");
    EXPECT_EQ(evidence.capture_epoch, 3u);
    EXPECT_EQ(evidence.gap_ms, 400u);
    EXPECT_FALSE(evidence.onset_threshold_dbfs);
    ASSERT_TRUE(evidence.sound_floor_dbfs);
    // 20 * log10(0.01) = -40. The given floor is reported even though there are no hops to compare
    // with it.
    EXPECT_NEAR(*evidence.sound_floor_dbfs, -40.0f, 1e-4);
    ASSERT_EQ(evidence.islands.size(), 2u);
    EXPECT_EQ(evidence.islands[0].silence_before, (IslandSilence { 1600, SilenceUnderSpan::EnergyUnmeasured }));
    // The after-side runs to the next island, 16000 - 4800 = 11200. For the last island it runs to
    // the observed end, 20000 - 17600 = 2400.
    EXPECT_EQ(evidence.islands[0].silence_after, (IslandSilence { 11200, SilenceUnderSpan::EnergyUnmeasured }));
    EXPECT_EQ(evidence.islands[1].silence_after, (IslandSilence { 2400, SilenceUnderSpan::EnergyUnmeasured }));
    EXPECT_EQ(evidence.islands[0].onsets, 0u);

    // An island ending exactly at the observed edge has no after-side; an
    // island starting at 0 has no before-side.
    input.speech_ranges = { { 0, 20000 } };
    // A hop list that is present but empty gives no onset threshold either, just like an absent
    // one.
    input.hops = std::vector<EnergyHopLevel> {};
    evidence = measure_speech_islands(input);
    ASSERT_EQ(evidence.islands.size(), 1u);
    EXPECT_FALSE(evidence.islands[0].silence_before);
    EXPECT_FALSE(evidence.islands[0].silence_after);
    EXPECT_FALSE(evidence.onset_threshold_dbfs);
}

TEST(SpeechIslands, SilenceClassesAgainstTheFloor)
{
    // hops: 0..9 dead, 10..19 at 0.001, 20..29 at 0.02, speech at 30..39
    std::vector<float> levels;
    for (int i = 0; i < 40; ++i)
        levels.push_back(i < 10 ? 0.0f : i < 20 ? 0.001f : i < 30 ? 0.02f : 0.3f);
    auto input = input_of_levels(levels);
    input.sound_floor_rms = 0.01f;
    // The before-gap of an island starting at hop h covers hops [0, h); its
    // loudest hop decides.
    auto dead_only = input;
    // The gap covers hops 0 to 9, all of them zero.
    dead_only.speech_ranges = { { 10 * hop_16k, 40 * hop_16k } };
    auto evidence = measure_speech_islands(dead_only);
    EXPECT_EQ(evidence.islands[0].silence_before->silence, SilenceUnderSpan::DigitalZero);
    auto quiet = input;
    // The gap now also takes in hops 10 to 19. One hop above zero is enough to leave the
    // digital-zero class, and 0.001 is under the floor of 0.01.
    quiet.speech_ranges = { { 20 * hop_16k, 40 * hop_16k } };
    EXPECT_EQ(measure_speech_islands(quiet).islands[0].silence_before->silence, SilenceUnderSpan::BelowFloor);
    auto sound = input;
    // Hops 20 to 29 join the gap, and their 0.02 exceeds the floor, although the gap still holds
    // twenty quieter hops.
    sound.speech_ranges = { { 30 * hop_16k, 40 * hop_16k } };
    EXPECT_EQ(measure_speech_islands(sound).islands[0].silence_before->silence, SilenceUnderSpan::SoundWithoutSpeech);
    sound.sound_floor_rms = std::nullopt; // the floor then comes from the onset threshold
    auto derived = measure_speech_islands(sound);
    ASSERT_TRUE(derived.onset_threshold_dbfs);
    EXPECT_EQ(derived.sound_floor_dbfs, derived.onset_threshold_dbfs);
}

TEST(SpeechIslands, AllDeadHopsAreNotMeasured)
{
    auto input = input_of_levels(std::vector<float>(100, 0.0f));
    input.speech_ranges = { { 40 * hop_16k, 60 * hop_16k } };
    auto evidence = measure_speech_islands(input);
    // With no hop above zero there is no noise level to derive a threshold from, and so no derived
    // sound floor. The digital-zero class needs neither, and both sides still get it.
    EXPECT_FALSE(evidence.onset_threshold_dbfs);
    EXPECT_FALSE(evidence.sound_floor_dbfs);
    ASSERT_EQ(evidence.islands.size(), 1u);
    EXPECT_EQ(evidence.islands[0].silence_before->silence, SilenceUnderSpan::DigitalZero);
    EXPECT_EQ(evidence.islands[0].silence_after->silence, SilenceUnderSpan::DigitalZero);
    EXPECT_EQ(evidence.islands[0].onsets, 0u);
}

TEST(SpeechIslands, NoSpeechRangesStillMeasureOnsets)
{
    auto const input = input_of_levels(peaks_at(100, { { 50, 0.5f } }));
    auto evidence = measure_speech_islands(input);
    EXPECT_TRUE(evidence.islands.empty());
    ASSERT_TRUE(evidence.onset_threshold_dbfs);
    EXPECT_NEAR(*evidence.onset_threshold_dbfs, -50.0f, 0.01f); // noise bed -60 dB + 10
    // The floor is derived from the hops even when there is no island to use it on.
    EXPECT_TRUE(evidence.sound_floor_dbfs);
}

// The bridge keeps the hops between two peaks above the onset threshold, so both peaks lie in one
// burst and the valley between them decides. Under the weaker peak of 0.3, a valley of 0.02 is 20
// * log10(0.3 / 0.02) = 23.5 dB deep and separates them; one of 0.2 is only 3.5 dB deep and does
// not.
TEST(SpeechIslands, PeakSpacingAndValleys)
{
    // Turns onsets from sample positions into hop indexes, so they compare directly with the
    // centres given to peaks_at: 32000 / 320 = 100.
    auto onsets = [](std::vector<float> const& levels) {
        auto hops = hops_of(levels);
        auto nuclei = syllable_nuclei(hops, rate_16k);
        EXPECT_TRUE(nuclei);
        std::vector<std::size_t> at;
        for (auto onset : nuclei->onsets)
            at.push_back(std::size_t(onset / hop_16k));
        return at;
    };
    // Closer than round(120 / 20) = 6 hops: only the louder survives.
    EXPECT_EQ(onsets(peaks_at(200, { { 100, 0.3f }, { 104, 0.5f } }, 0.05f, { 98, 107 })), std::vector<std::size_t> { 104 });
    // Far apart with a deep valley: both.
    EXPECT_EQ(onsets(peaks_at(200, { { 100, 0.5f }, { 110, 0.3f } }, 0.02f, { 98, 113 })), (std::vector<std::size_t> { 100, 110 }));
    // Far apart but the valley is less than 4 dB under the weaker peak: one.
    EXPECT_EQ(onsets(peaks_at(200, { { 100, 0.5f }, { 110, 0.3f } }, 0.2f, { 98, 113 })), std::vector<std::size_t> { 100 });
    // Separate bursts each give their peak.
    EXPECT_EQ(onsets(peaks_at(200, { { 50, 0.5f }, { 150, 0.4f } })), (std::vector<std::size_t> { 50, 150 }));
}

TEST(SpeechIslands, WordsPerIsland)
{
    std::vector<SpeechIsland> islands(2);
    islands[0].sample_start = 0;
    islands[0].sample_end = 100;
    islands[1].sample_start = 200;
    islands[1].sample_end = 300;
    // A word goes to the island it overlaps most. Island 0 gets [10, 20) and, by the tie, [90,
    // 210); island 1 gets [150, 250), with an overlap of 50, and [250, 400).
    Ranges words { { 10, 20 }, { 150, 250 }, { 110, 190 }, { 90, 210 }, { 250, 400 } };
    auto counted = words_per_island(islands, words);
    EXPECT_EQ(counted.words_outside, 1u); // [110, 190) lies in the pause
    // [150, 250) overlaps only island 1; [90, 210) overlaps both by 10: the earlier wins.
    EXPECT_EQ(counted.islands[0], (IslandWords { 10, 210, 2 }));
    // The word span of an island is not clipped to it: it starts at 150 and ends at 400, although
    // the island is [200, 300).
    EXPECT_EQ(counted.islands[1], (IslandWords { 150, 400, 2 }));
}

TEST(SpeechIslands, IslandSilenceJson)
{
    IslandSilence silence { 4800, SilenceUnderSpan::SoundWithoutSpeech };
    EXPECT_EQ(island_silence_json(silence), R"({"samples":4800,"silence":"sound_without_speech"})");
    // Parsing accepts the keys in any order and ignores unknown ones such as note.
    EXPECT_EQ(parse_island_silence(R"({"note":1,"silence":"sound_without_speech","samples":4800})").value(), silence);
    // Refused in turn: a negative count, an unknown silence name, broken JSON and a missing field.
    for (auto bad : { R"({"samples":-1,"silence":"below_floor"})", R"({"samples":1,"silence":"loud"})", "[", R"({"samples":1})" })
        EXPECT_FALSE(parse_island_silence(bad)) << bad;
}

TEST(SpeechIslands, SpokenSyllablesGiveOnsets)
{
    palavo::testing::TempDir dir;
    auto wav = dir / "pa.wav";
    auto raw = dir / "pa.f32";
    auto spoken = palavo::testing::run_process({ "espeak-ng", "-v", "en-us", "-s", "120", "-w", wav.string(), "pa pa pa pa" });
    // A missing synthesizer skips the test, but once speech exists a failed conversion is an
    // error.
    if (spoken.status != 0)
        GTEST_SKIP() << "espeak-ng unavailable";
    // The output has no header, only mono 32-bit floats at 16 kHz, so its bytes can be copied
    // straight into a float vector.
    auto converted = palavo::testing::run_process({ "sox", wav.string(), "-r", "16000", "-c", "1", "-t", "f32", raw.string() });
    ASSERT_EQ(converted.status, 0) << converted.err;
    std::string bytes = palavo::testing::read_file(raw);
    std::vector<float> words(bytes.size() / sizeof(float));
    std::memcpy(words.data(), bytes.data(), words.size() * sizeof(float));
    // A take: half a second of room noise (about -60 dBFS) around the words.
    std::vector<float> samples(words.size() + rate_16k, 0.0f);
    // The buffer is one second longer than the words, and they start 8000 samples in, which leaves
    // 8000 samples after them.
    std::copy(words.begin(), words.end(), samples.begin() + rate_16k / 2);
    // The fixed seed gives the same noise on each run. The multiplication wraps modulo 2^32, which
    // is well defined for unsigned values.
    std::uint32_t seed = 12345;
    for (float& x : samples) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 lie in [0, 1), so the added noise stays within 0.00085
        // of zero. It also keeps the padding from being pure digital zero.
        x += 0.0017f * (float(seed >> 8) / float(1u << 24) - 0.5f);
    }

    auto owner = CaptureEnergyOwner::bind("take", 1);
    auto acc = CaptureLevelAccumulator::bound_to_at_rate(owner, rate_16k).value();
    // Blocks of 512 do not line up with hops of 320, so hops have to be assembled across pushes.
    // The last block is cut to what remains.
    for (std::size_t offset = 0; offset < samples.size(); offset += 512)
        acc.push_samples(std::span<float const>(samples).subspan(offset, std::min<std::size_t>(512, samples.size() - offset)));

    SpeechIslandInput input;
    input.capture_id = "take";
    input.capture_epoch = 1;
    input.sample_rate = rate_16k;
    input.observed_samples = samples.size();
    // Read only after the last push, so the list also holds the final hop, even when it is partly
    // filled.
    input.hops = owner.session_hop_levels("take", 1);
    ASSERT_TRUE(input.hops);
    // One range over the whole take makes a single island, so all onsets are counted in one place.
    input.speech_ranges = { { 0, samples.size() } };
    auto evidence = measure_speech_islands(input);
    ASSERT_EQ(evidence.islands.size(), 1u);
    // Four syllables are spoken; a tolerance of one allows for differences in the synthesized
    // voice.
    EXPECT_NEAR(double(evidence.islands[0].onsets), 4.0, 1.0) << evidence.islands[0].onsets;
}
