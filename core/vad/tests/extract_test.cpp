/*
 * Tests speech extraction and scoring on a synthesised sentence with silence around it, and on
 * plain silence. The sentence comes from espeak-ng and sox, so both programs must be installed.
 * The checks mostly compare results with each other: kept ranges with their source, 16-bit with
 * float input, and padded with unpadded ends. Few depend on what the model scores, beyond speech
 * being found and the silence staying low.
 */
#include <palavo/vad/extract.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <palavo/base/pcm16.h>
#include <palavo/testing/testing.h>

namespace palavo::vad {
namespace {

using palavo::testing::run_process;
using palavo::testing::TempDir;

// A Polish sentence from espeak-ng with one second of silence on each side,
// converted by sox to mono raw samples of `type` ("f32", "s16") at the rate.
template<typename Sample>
std::vector<Sample> padded_polish_sentence_as(std::uint32_t rate, char const* type)
{
    TempDir dir;
    auto const wav = (dir / "sentence.wav").string();
    auto const raw = (dir / "sentence.raw").string();
    auto spoken = run_process({ "espeak-ng", "-v", "pl", "-w", wav, "Dzień dobry, to jest krótkie zdanie testowe po polsku." });
    // EXPECT rather than ASSERT, since the fatal form needs a function that returns void.
    EXPECT_EQ(spoken.status, 0) << spoken.err;
    auto converted = run_process({ "sox", wav, "-r", std::to_string(rate), "-c", "1", "-t", type, raw, "pad", "1", "1" });
    EXPECT_EQ(converted.status, 0) << converted.err;
    auto const bytes = palavo::testing::read_file(raw);
    // Sample must match the format named by type; the division drops an incomplete sample at the
    // end.
    std::vector<Sample> samples(bytes.size() / sizeof(Sample));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(Sample));
    return samples;
}

std::vector<float> padded_polish_sentence(std::uint32_t rate) { return padded_polish_sentence_as<float>(rate, "f32"); }

class ExtractSentence : public ::testing::TestWithParam<std::uint32_t> { };

TEST_P(ExtractSentence, KeepsSpeechAndReportsSilenceAtBothEnds)
{
    std::uint32_t const rate = GetParam();
    auto const samples = padded_polish_sentence(rate);
    // Two seconds are padding, so this leaves more than two seconds of speech, enough for the four
    // speech windows expected below.
    ASSERT_GT(samples.size(), rate * 4);
    // One score covers half a second: 8000 samples at 16000 Hz, 24000 at 48000 Hz.
    std::uint64_t const chunk = rate / 2;
    auto const [speech, stats, ranges] = extract_speech_indexed(samples, rate);

    EXPECT_FALSE(stats.no_speech_reason) << *stats.no_speech_reason;
    // A remainder counts as a window from half a chunk upwards. At 16000 Hz, 70000 samples are 8
    // chunks and 6000 over, giving 9; 67000 leave 3000 over, giving 8.
    EXPECT_EQ(stats.total_windows, samples.size() / chunk + (samples.size() % chunk * 2 >= chunk ? 1 : 0));
    EXPECT_EQ(stats.window_probabilities.size(), stats.total_windows);
    EXPECT_GE(stats.speech_windows, 4u) << stats.sparkline;
    EXPECT_LT(stats.window_probabilities.front(), 0.5f) << stats.sparkline;
    EXPECT_LT(stats.window_probabilities.back(), 0.5f) << stats.sparkline;
    EXPECT_FLOAT_EQ(stats.speech_pct, 100.0f * stats.speech_windows / stats.total_windows);
    EXPECT_EQ(stats.fine_window_samples, 512u);
    // Fine windows are counted at 16 kHz whatever the input rate, where a chunk is 8000 samples.
    // Nine chunks give 72000 / 512, rounded down to 140.
    EXPECT_EQ(stats.fine_probabilities.size(), stats.total_windows * 8000 / 512);
    // Each block glyph takes three bytes in UTF-8, and size() counts bytes.
    EXPECT_EQ(stats.fine_sparkline.size(), 3 * stats.fine_probabilities.size());
    EXPECT_EQ(stats.sparkline.find("█") != std::string::npos || stats.sparkline.find("▓") != std::string::npos, true);

    // Every kept chunk is a copy of its source, and none lies in the padding.
    ASSERT_EQ(ranges.size(), stats.speech_windows);
    std::uint64_t kept = 0;
    for (auto const& range : ranges) {
        // The kept pieces lie end to end in the output, so each one starts where the previous one
        // stopped.
        EXPECT_EQ(range.speech_start, kept);
        EXPECT_EQ(range.speech_end - range.speech_start, range.source_end - range.source_start);
        EXPECT_EQ(range.source_start % chunk, 0u);
        // The first half second and the last must be missing from the output; both lie within the
        // one-second padding.
        EXPECT_GE(range.source_start, chunk);
        EXPECT_LE(range.source_end, samples.size() - chunk);
        EXPECT_TRUE(std::equal(speech.begin() + range.speech_start, speech.begin() + range.speech_end,
            samples.begin() + range.source_start));
        kept = range.speech_end;
    }
    // Together the ranges cover the output, with no sample left unaccounted for.
    EXPECT_EQ(kept, speech.size());

    // The plain form agrees, and a second pass on the reused detector is identical.
    auto const again = extract_speech(samples, rate);
    // Exact equality of floats is intended: state left over from the first pass would show up
    // here.
    EXPECT_EQ(again.speech, speech);
    EXPECT_EQ(again.stats.fine_probabilities, stats.fine_probabilities);
    // Scoring alone gives the same statistics without the copy.
    auto const scored = score_speech(samples, rate);
    EXPECT_EQ(scored.window_probabilities, stats.window_probabilities);
    EXPECT_EQ(scored.speech_windows, stats.speech_windows);
    EXPECT_EQ(scored.no_speech_reason, stats.no_speech_reason);
    EXPECT_EQ(scored.fine_sparkline, stats.fine_sparkline);
    // Scored with progress: after each block, every probability so far, each
    // one as the whole pass gives it.
    std::vector<std::vector<float>> seen;
    auto const followed = score_speech(samples, rate, [&](std::span<float const> so_far) {
        seen.emplace_back(so_far.begin(), so_far.end());
    });
    EXPECT_EQ(followed.window_probabilities, stats.window_probabilities);
    // One call per scored chunk, so the n-th list must hold n + 1 values and be a prefix of the
    // final result.
    ASSERT_EQ(seen.size(), stats.window_probabilities.size());
    for (std::size_t n = 0; n < seen.size(); ++n)
        EXPECT_TRUE(seen[n].size() == n + 1 && std::equal(seen[n].begin(), seen[n].end(), stats.window_probabilities.begin())) << n;
}

// 16-bit samples score exactly as their floats, progress included.
TEST_P(ExtractSentence, SixteenBitSamplesScoreAsTheirFloats)
{
    std::uint32_t const rate = GetParam();
    auto const pcm16 = padded_polish_sentence_as<std::int16_t>(rate, "s16");
    ASSERT_GT(pcm16.size(), rate * 4);
    std::vector<float> floats(pcm16.size());
    // The reference is made from the same 16-bit samples, not from a separate f32 conversion, so
    // the inputs of both passes correspond sample by sample.
    pcm16_to_float(pcm16, floats);
    std::vector<std::vector<float>> seen_floats;
    std::vector<std::vector<float>> seen_pcm16;
    auto const expected = score_speech(floats, rate, [&](std::span<float const> so_far) {
        seen_floats.emplace_back(so_far.begin(), so_far.end());
    });
    auto const scored = score_speech(std::span<std::int16_t const>(pcm16), rate, [&](std::span<float const> so_far) {
        seen_pcm16.emplace_back(so_far.begin(), so_far.end());
    });
    EXPECT_FALSE(scored.no_speech_reason);
    EXPECT_GE(scored.speech_windows, 4u) << scored.sparkline;
    EXPECT_EQ(scored.window_probabilities, expected.window_probabilities);
    EXPECT_EQ(scored.fine_probabilities, expected.fine_probabilities);
    EXPECT_EQ(scored.sparkline, expected.sparkline);
    EXPECT_EQ(scored.fine_sparkline, expected.fine_sparkline);
    EXPECT_EQ(scored.speech_windows, expected.speech_windows);
    EXPECT_EQ(scored.total_windows, expected.total_windows);
    // Compares the progress lists as well, so both forms must report the same values after the
    // same number of chunks.
    EXPECT_EQ(seen_pcm16, seen_floats);
}

// The two rates give chunks of 8000 and 24000 samples, so nothing can depend on one fixed chunk
// length.
INSTANTIATE_TEST_SUITE_P(Rates, ExtractSentence, ::testing::Values(16000u, 48000u));

// A last chunk scored as zero-padded gives what the buffer padded with zeros
// to whole chunks gives, in either sample form; as it is, a short one differs.
TEST(ExtractSpeech, ALastChunkScoredAsPaddedIsThePaddedBuffer)
{
    for (std::uint32_t rate : { 16000u, 44100u }) {
        auto const pcm16 = padded_polish_sentence_as<std::int16_t>(rate, "s16");
        std::size_t const chunk = rate / 2;
        ASSERT_GT(pcm16.size(), 8 * chunk);
        std::size_t const whole = 6 * chunk;
        // The lengths sit around the points where rounding changes. At 16000 Hz they are 48000,
        // 48001, 51999, 52000, 55999 and 2666: no remainder, one sample, just under half a chunk,
        // exactly half, one short of a full chunk, and less than one chunk in all.
        for (std::size_t length : { whole, whole + 1, whole + chunk / 2 - 1, whole + chunk / 2, whole + chunk - 1, chunk / 3 }) {
            SCOPED_TRACE(fmt::format("{} Hz, {} samples", rate, length));
            std::vector<std::int16_t> shorts(pcm16.begin(), pcm16.begin() + std::ptrdiff_t(length));
            std::vector<float> floats(length);
            pcm16_to_float(shorts, floats);
            auto padded = floats;
            // Rounds up to whole chunks: 48001 becomes 56000, while 48000 stays as it is.
            padded.resize((length + chunk - 1) / chunk * chunk, 0.0f);
            std::size_t calls = 0;
            auto const count = [&](std::span<float const>) { ++calls; };
            auto const expected = score_speech(padded, rate, count);
            // Reading the counter also sets it back to zero, so each pass is counted on its own.
            std::size_t const expected_calls = std::exchange(calls, 0);
            auto const from_floats = score_speech(floats, rate, count, LastChunk::zero_padded);
            EXPECT_EQ(std::exchange(calls, 0), expected_calls);
            auto const from_shorts = score_speech(std::span<std::int16_t const>(shorts), rate, count, LastChunk::zero_padded);
            EXPECT_EQ(std::exchange(calls, 0), expected_calls);
            EXPECT_EQ(expected.total_windows, padded.size() / chunk);
            for (auto const* scored : { &from_floats, &from_shorts }) {
                EXPECT_EQ(scored->window_probabilities, expected.window_probabilities);
                EXPECT_EQ(scored->fine_probabilities, expected.fine_probabilities);
                EXPECT_EQ(scored->sparkline, expected.sparkline);
                EXPECT_EQ(scored->speech_windows, expected.speech_windows);
                EXPECT_EQ(scored->total_windows, expected.total_windows);
                EXPECT_EQ(scored->no_speech_reason, expected.no_speech_reason);
            }
            // Without padding, a remainder below half a chunk gets no score. For 48001 samples
            // that means 6 windows instead of 7, and for 2666 none instead of 1.
            if (length % chunk != 0 && (length % chunk) * 2 < chunk) {
                EXPECT_EQ(score_speech(floats, rate, count).total_windows, expected.total_windows - 1);
            }
        }
    }
}

TEST(ExtractSpeech, TrailingShortChunkFollowsItsPredecessor)
{
    auto const samples = padded_polish_sentence(16000);
    auto const first = extract_speech_indexed(samples, 16000);
    ASSERT_FALSE(first.ranges.empty());
    // The end of the first kept chunk, so the audio cut there ends with a chunk known to be
    // speech.
    std::uint64_t const speech_end = first.ranges.front().source_end;

    // After a speech chunk, 0.1 s more is kept without a score.
    auto const cut = std::span(samples).first(speech_end + 1600);
    auto const kept = extract_speech_indexed(cut, 16000);
    EXPECT_EQ(kept.stats.total_windows, speech_end / 8000);
    ASSERT_FALSE(kept.ranges.empty());
    EXPECT_EQ(kept.ranges.back().source_start, speech_end);
    EXPECT_EQ(kept.ranges.back().source_end, speech_end + 1600);

    // After a silent chunk it is dropped.
    auto const silent = extract_speech_indexed(std::span(samples).first(8000 * 2 + 1600), 16000);
    EXPECT_EQ(silent.stats.total_windows, 2u);
    EXPECT_TRUE(silent.speech.empty());
    EXPECT_EQ(silent.stats.no_speech_reason, "vad_no_speech_detected");
}

TEST(ExtractSpeech, ReasonsWhenNothingIsKept)
{
    struct Case {
        std::size_t samples;
        std::uint32_t rate;
        char const* reason;
        std::uint64_t scored;
    };
    // At 16000 Hz, 3200 samples are under half a chunk and nothing is scored. A rate of 1 makes
    // the half-second chunk 0 samples long. 20800 samples are two chunks and 4800 over, more than
    // half, so three windows are scored before silence is reported.
    for (auto const& c : {
             Case { 3200, 16000, "vad_audio_too_short", 0 },
             Case { 0, 16000, "vad_input_empty", 0 },
             Case { 16000, 0, "vad_invalid_sample_rate", 0 },
             Case { 16000, 1, "vad_invalid_window_size", 0 },
             Case { 20800, 16000, "vad_no_speech_detected", 3 },
         }) {
        std::vector<float> silence(c.samples, 0.0f);
        auto const result = extract_speech_indexed(silence, c.rate);
        EXPECT_EQ(result.stats.no_speech_reason, c.reason) << c.samples << " at " << c.rate;
        EXPECT_EQ(result.stats.total_windows, c.scored) << c.reason;
        EXPECT_TRUE(result.speech.empty());
        EXPECT_TRUE(result.ranges.empty());
        EXPECT_EQ(result.stats.speech_pct, 0.0f);
    }
}

TEST(ExtractSpeech, DetectorSlotFollowsTheRate)
{
    auto at16 = take_extract_vad(16000);
    ASSERT_TRUE(at16);
    EXPECT_EQ(at16->sample_rate(), 16000u);
    // The 16000 Hz detector is handed back before the next request, so asking for 48000 shows that
    // a stored detector of another rate is not given out.
    return_extract_vad(16000, std::move(*at16));
    auto at48 = take_extract_vad(48000);
    ASSERT_TRUE(at48);
    EXPECT_EQ(at48->sample_rate(), 48000u);
    // A zero rate yields no detector.
    EXPECT_FALSE(take_extract_vad(0));
}

TEST(ExtractSpeech, FineSparklineCharacters)
{
    struct Case {
        float p;
        char const* glyph;
    };
    // Eight glyphs each cover 0.125: 0.124 is still the lowest, 0.125 the second, and 0.5 the
    // fifth. Values of 1 and above take the top glyph, negative values and NaN the lowest.
    for (auto [p, glyph] : { Case { -1.0f, "▁" }, Case { 0.0f, "▁" }, Case { 0.124f, "▁" }, Case { 0.125f, "▂" },
             Case { 0.5f, "▅" }, Case { 0.99f, "█" }, Case { 1.0f, "█" }, Case { 7.0f, "█" },
             Case { std::numeric_limits<float>::quiet_NaN(), "▁" } })
        EXPECT_EQ(fine_sparkline_char(p), glyph) << p;
}

} // namespace
} // namespace palavo::vad
