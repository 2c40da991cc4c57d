/*
 * Checks how long audio is cut into overlapping windows, how the transcripts of neighbouring
 * windows are joined at the seam, and how a whole pass runs over a file. Planning and merging are
 * called directly with hand-made silences, speech probabilities and timed segments. The pass runs
 * against ScriptedDecoder, which works out its window from the sample values and answers from a
 * script, so the order of decodes can be checked exactly. In the merge tests the accumulated
 * transcript carries the state: a merge may drop segments from it and returns the new ones, which
 * the caller has to append. The last tests go through a real engine and WhisperSlot.
 */
#include <palavo/audio/wav.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper/longform.h>
#include <palavo/whisper/slot.h>

#include "engine_fixture.h"

#include <cmath>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::whisper {
namespace {

namespace pt = palavo::testing;

// Reduces each window to its bounds, so that expected plans can be written as plain pairs.
std::vector<std::pair<float, float>> spans_of(std::vector<DecodeWindow> const& windows)
{
    std::vector<std::pair<float, float>> out;
    for (auto const& w : windows)
        out.emplace_back(w.start, w.end);
    return out;
}

TranscriptSegment seg(std::string text, float start, float end)
{
    return { std::move(text), start, end, std::nullopt };
}

// --- planning ---

TEST(LongFormPlan, ShortInputsAreOneWindowAndLongerOnesOverlap)
{
    LongFormVadEvidence none;
    // Up to 28 s stays whole, although a cut window is at most 25 s long here: 29 s already
    // becomes 0-25 and 20-29.
    EXPECT_EQ(spans_of(plan_decode_windows(20.0f, none)), (std::vector<std::pair<float, float>> { { 0, 20 } }));
    EXPECT_EQ(spans_of(plan_decode_windows(28.0f, none)), (std::vector<std::pair<float, float>> { { 0, 28 } }));
    EXPECT_EQ(spans_of(plan_decode_windows(29.0f, none)),
        (std::vector<std::pair<float, float>> { { 0, 25 }, { 20, 29 } }));
    // No probabilities at all: every cut is forced at start + 25, every next start at end - 5.
    EXPECT_EQ(spans_of(plan_decode_windows(60.0f, none)),
        (std::vector<std::pair<float, float>> { { 0, 25 }, { 20, 45 }, { 40, 60 } }));
    // A length that is zero, negative, NaN or infinite gives an empty plan and not an error.
    for (float bad : { 0.0f, -3.0f, NAN, INFINITY })
        EXPECT_TRUE(plan_decode_windows(bad, none).empty()) << bad;
}

TEST(LongFormPlan, CutsFallInSilenceOrAtTheLeastSpeech)
{
    // A silence at 23-24 s: the end cut is the point of it nearest 25 s; the
    // next start is the middle of the latest silence before that end.
    LongFormVadEvidence silent;
    // The silences are deliberately out of time order, so the planner must not take the last entry
    // for the latest one.
    silent.silences = { { 23.0f, 24.0f }, { 20.5f, 21.5f } };
    auto windows = plan_decode_windows(40.0f, silent);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].end, 24.0f);
    // The latest silence before the end at 24 s is the one the cut was made in, 23-24 s, whose
    // middle is 23.5 s. The windows then overlap by just 0.5 s.
    EXPECT_NEAR(windows[1].start, 23.5f, 1e-4);
    EXPECT_EQ(windows[1].end, 40.0f);

    // Speech everywhere except a quieter chunk (22.5-23.0 s) in the end-cut
    // range and a quieter one still (19.0-19.5 s) before it.
    LongFormVadEvidence speech;
    // Each probability covers 0.5 s, so 80 of them cover 40 s; index 45 starts at 22.5 s and index
    // 38 at 19.0 s.
    speech.probabilities.assign(80, 0.9f);
    speech.probabilities[45] = 0.2f;
    speech.probabilities[38] = 0.1f;
    windows = plan_decode_windows(40.0f, speech);
    ASSERT_EQ(windows.size(), 2u);
    // The middle of the 22.5-23.0 s chunk. The chunk at 19 s is quieter but too early for the end
    // of the window, so it decides where the next one starts.
    EXPECT_EQ(windows[0].end, 22.75f);
    EXPECT_EQ(windows[1].start, 19.25f);

    // The same chunks as silences: the end is the silence point nearest 25 s
    // and the next start the latest silence middle.
    speech.silences = silence_spans_from_vad_probabilities(speech.probabilities, 0.5f, 40.0f);
    ASSERT_EQ(speech.silences, (std::vector<SilenceSpan> { { 19.0f, 19.5f }, { 22.5f, 23.0f } }));
    windows = plan_decode_windows(40.0f, speech);
    ASSERT_EQ(windows.size(), 2u);
    // With silences listed, the cut moves from the chunk's middle (22.75 s) to its edge nearest 25
    // s (23.0 s), and the next start moves from 19.25 s to 22.75 s.
    EXPECT_EQ(windows[0].end, 23.0f);
    EXPECT_NEAR(windows[1].start, 22.75f, 1e-4);
}

TEST(LongFormPlan, SilenceSpansFromProbabilities)
{
    // Chunks 0 and 1 merge into 0-1 s and chunks 4 and 5 into 2-3 s. The NaN at index 3 does not
    // count as silence; if it did, the second span would start at 1.5 s.
    std::vector<float> p { 0.1f, 0.2f, 0.9f, NAN, 0.1f, 0.4f, 0.6f, 0.0f };
    EXPECT_EQ(silence_spans_from_vad_probabilities(p, 0.5f, 100.0f),
        (std::vector<SilenceSpan> { { 0.0f, 1.0f }, { 2.0f, 3.0f }, { 3.5f, 4.0f } }));
    // The last span is clipped to the length; an emptied one disappears.
    EXPECT_EQ(silence_spans_from_vad_probabilities(p, 0.5f, 3.75f),
        (std::vector<SilenceSpan> { { 0.0f, 1.0f }, { 2.0f, 3.0f }, { 3.5f, 3.75f } }));
    // At 3.5 s the last span would start and end at the same point, so it is dropped.
    EXPECT_EQ(silence_spans_from_vad_probabilities(p, 0.5f, 3.5f),
        (std::vector<SilenceSpan> { { 0.0f, 1.0f }, { 2.0f, 3.0f } }));
    // A threshold that is not a number, a zero length and missing probabilities each give no
    // spans.
    EXPECT_TRUE(silence_spans_from_vad_probabilities(p, NAN, 10.0f).empty());
    EXPECT_TRUE(silence_spans_from_vad_probabilities(p, 0.5f, 0.0f).empty());
    EXPECT_TRUE(silence_spans_from_vad_probabilities({}, 0.5f, 10.0f).empty());
}

TEST(LongFormPlan, LeastSpeechPoint)
{
    // The value 0.2 occurs in chunks 1, 3 and 5, whose middles are 0.75, 1.75 and 2.75 s, so the
    // ties are settled by distance. The NaN chunk is passed over.
    std::vector<float> p { 0.5f, 0.2f, 0.9f, 0.2f, NAN, 0.2f };
    // Lowest probability; ties: nearer the preferred point, then earlier.
    EXPECT_EQ(least_speech_point(p, 0.0f, 3.0f, 1.6f), (CutPoint { 1.75f, 0.2f }));
    EXPECT_EQ(least_speech_point(p, 0.0f, 3.0f, 0.0f), (CutPoint { 0.75f, 0.2f }));
    // 0.75 and 1.75 are both 0.5 s away from 1.25.
    EXPECT_EQ(least_speech_point(p, 0.0f, 3.0f, 1.25f), (CutPoint { 0.75f, 0.2f })) << "equally near: the earlier";
    // Clipped to the range: the middle of the clipped chunk.
    auto clipped = least_speech_point(p, 0.6f, 0.8f, 0.0f);
    // Chunk 1 covers 0.5-1.0 s; the range leaves 0.6-0.8 s of it, with its middle at 0.7 s.
    EXPECT_NEAR(clipped.seconds, 0.7f, 1e-6);
    EXPECT_EQ(clipped.speech_probability, 0.2f);
    // No chunk in range: the preferred point clamped, no probability.
    EXPECT_EQ(least_speech_point(p, 10.0f, 12.0f, 20.0f), (CutPoint { 12.0f, std::nullopt }));
    // Without any chunks the preferred 0 s is still pulled into the range, to its lower end at 1
    // s.
    EXPECT_EQ(least_speech_point({}, 1.0f, 2.0f, 0.0f), (CutPoint { 1.0f, std::nullopt }));
}

// --- the seam ---

struct SeamCase {
    std::string name;
    // The single silence fixes the cut at its middle; apart from that the cases feed the merge the
    // same input.
    std::vector<SilenceSpan> silences;
    std::vector<TranscriptSegment> expected;
};

TEST(WindowSeam, AWordBothWindowsMeasuredIsKeptOnceByTheCut)
{
    // Both windows heard this word, 0.02 s apart. Its middle lies at about 24.25 s, between the
    // two cuts tried below, so each cut hands it to a different window.
    auto const prior_beta = seg("beta", 24.1f, 24.4f);
    auto const next_beta = seg("beta", 24.12f, 24.42f);
    SeamCase const cases[] = {
        // Cut at 23.75 s, before beta's middle: the later window's copy wins.
        { "cut before", { { 23.6f, 23.9f } }, { seg("alpha", 23.0f, 23.5f), next_beta, seg("gamma", 26.0f, 26.5f) } },
        // Cut at 24.7 s, after it: the earlier window's copy stays.
        { "cut after", { { 24.5f, 24.9f } }, { seg("alpha", 23.0f, 23.5f), prior_beta, seg("gamma", 26.0f, 26.5f) } },
    };
    for (auto const& c : cases) {
        AccumulatedTranscript acc;
        append_merged_segments(acc, { seg("alpha", 23.0f, 23.5f), prior_beta });
        // Each admitted range has to match a segment already accumulated, start and end alike, or
        // the merge refuses the input.
        acc.admitted = { { 23.0f, 23.5f }, { 24.1f, 24.4f } };
        // The phrase covers all three words in one segment; the measured times of the single words
        // come in separately.
        RawTranscript window { "alpha beta gamma", { seg("alpha beta gamma", 23.0f, 26.5f) } };
        std::vector<TranscriptSegment> words { seg("alpha", 23.05f, 23.5f), next_beta, seg("gamma", 26.0f, 26.5f) };
        LongFormVadEvidence vad { c.silences, {} };
        // The last numbers are the start of the overlap, the end of the earlier window and the end
        // of this one. The accumulator is passed to be changed: in the first case the earlier
        // "beta" has to leave it.
        auto added = merge_chunk_transcripts(acc, window, words, 20.0f, 25.0f, 45.0f, vad);
        ASSERT_TRUE(added) << c.name << ": " << added.error().to_string();
        append_merged_segments(acc, std::move(*added));
        // "alpha" lies before both cuts, so the earlier window's timing (23.0 s) stays and the
        // later 23.05 s is dropped.
        EXPECT_EQ(acc.segments, c.expected) << c.name;
        EXPECT_EQ(acc.text, "alpha beta gamma") << c.name;
        // Every admitted range is still an accumulated segment.
        EXPECT_EQ(acc.admitted.size(), acc.segments.size()) << c.name;
    }
}

TEST(WindowSeam, SpeechHeardByOneSideStays)
{
    AccumulatedTranscript acc;
    // "late" lies after the cut (23.75 s) and no later word is within 0.2 s of it.
    append_merged_segments(acc, { seg("early", 22.0f, 22.4f), seg("late", 24.5f, 24.8f) });
    // Both earlier words are measured, so the words decide the seam and not the ends of the
    // phrases.
    acc.admitted = { { 22.0f, 22.4f }, { 24.5f, 24.8f } };
    RawTranscript window { "aside next", { seg("aside next", 21.0f, 27.0f) } };
    // "aside" lies before the cut with no earlier word within 0.2 s.
    std::vector<TranscriptSegment> words { seg("aside", 20.5f, 20.9f), seg("next", 26.0f, 27.0f) };
    LongFormVadEvidence vad { { { 23.6f, 23.9f } }, {} };
    auto added = merge_chunk_transcripts(acc, window, words, 20.0f, 25.0f, 45.0f, vad);
    ASSERT_TRUE(added) << added.error().to_string();
    append_merged_segments(acc, std::move(*added));
    // The pieces are ordered by start time and not by window: "aside" came from the later window
    // but starts first, at 20.5 s.
    EXPECT_EQ(acc.text, "aside early late next");
}

TEST(WindowSeam, WithoutWordsSegmentEndsDecide)
{
    AccumulatedTranscript acc;
    // This segment has no admitted range, so it counts as unmeasured, and it reaches into the
    // overlap that starts at 20 s.
    append_merged_segments(acc, { seg("one two", 1.0f, 24.0f) });
    RawTranscript window { "two three four", { seg("two", 21.0f, 24.5f), seg("three", 24.0f, 26.0f),
                                                   seg("four", 30.0f, 31.0f) } };
    // No words on this side, or an unmeasured accumulated segment in the
    // overlap: phrase segments that end after the earlier coverage join.
    for (bool with_words : { false, true }) {
        // Each round merges into its own copy, because a merge may change the accumulator.
        AccumulatedTranscript copy = acc;
        std::optional<std::vector<TranscriptSegment>> words;
        if (with_words)
            words = std::vector<TranscriptSegment> { seg("two", 21.0f, 21.5f) };
        auto added = merge_chunk_transcripts(copy, window, words, 20.0f, 25.0f, 45.0f, {});
        ASSERT_TRUE(added);
        // The limit is the earlier window's end at 25 s, not its last segment's end at 24 s. "two"
        // ends at 24.5 s and is dropped; "three" starts at 24 s but ends at 26 s and joins.
        EXPECT_EQ(*added, (std::vector<TranscriptSegment> { seg("three", 24.0f, 26.0f), seg("four", 30.0f, 31.0f) }))
            << with_words;
    }
}

TEST(WindowSeam, Refusals)
{
    auto const words = [](std::vector<TranscriptSegment> w) { return std::optional(std::move(w)); };
    struct Case {
        std::string expected;
        AccumulatedTranscript acc;
        RawTranscript window;
        std::optional<std::vector<TranscriptSegment>> words;
        // The defaults describe a valid overlap, so a case has to name only the bound it spoils.
        float overlap_start { 20.0f };
        float ownership_bound { 25.0f };
        float window_end { 45.0f };
    };
    RawTranscript const ok_window { "a", { seg("a", 21.0f, 22.0f) } };
    // The cases cover accumulated text without segments, decoded text without segments, a range
    // matching no segment, words that are blank, of zero length or NaN, and bounds that are NaN,
    // infinite or in the wrong order.
    Case const cases[] = {
        { "overlap assembly requires segment provenance for accumulated text", { "earlier", {}, {} }, ok_window,
            std::nullopt },
        { "overlap assembly refused non-empty decode without timestamped segments", {}, { "text", {} }, std::nullopt },
        { "file seam word coverage requires an admitted segment for every range",
            { "x", { seg("x", 1.0f, 2.0f) }, { { 1.0f, 2.5f } } }, ok_window, std::nullopt },
        { "file seam requires positive measured word ranges", {}, ok_window, words({ seg(" ", 21.0f, 22.0f) }) },
        { "file seam requires positive measured word ranges", {}, ok_window, words({ seg("a", 21.0f, 21.0f) }) },
        { "file seam requires positive measured word ranges", {}, ok_window, words({ seg("a", NAN, 22.0f) }) },
        { "file seam requires a bounded overlap interval", {}, ok_window, words({ seg("a", 21.0f, 22.0f) }), 20.0f,
            25.0f, NAN },
        { "file seam requires a bounded overlap interval", {}, ok_window, words({ seg("a", 21.0f, 22.0f) }), 50.0f,
            25.0f, 45.0f },
        { "file seam requires a bounded overlap interval", {}, ok_window, words({ seg("a", 21.0f, 22.0f) }), 20.0f,
            INFINITY, 45.0f },
    };
    for (auto const& c : cases) {
        // A fresh copy, since the merge needs an accumulator it may change and the cases are
        // const.
        auto acc = c.acc;
        auto added = merge_chunk_transcripts(acc, c.window, c.words, c.overlap_start, c.ownership_bound, c.window_end,
            {});
        ASSERT_FALSE(added) << c.expected;
        EXPECT_EQ(added.error().message(), c.expected);
    }
    // An empty window adds nothing, even over text without segments.
    AccumulatedTranscript acc;
    // Two blanks count as empty. Taken as text, this window would be refused for having no
    // timestamped segments.
    auto added = merge_chunk_transcripts(acc, RawTranscript { "  ", {} }, std::nullopt, 0.0f, 0.0f, 10.0f, {});
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->empty());
}

TEST(WindowSeam, RebuiltTextHasSingleSpacesAndNoEmptyPieces)
{
    AccumulatedTranscript acc;
    // The input is out of order and has an empty and a blank piece. Sorting by start, trimming and
    // dropping blanks leaves "a" before "b".
    append_merged_segments(acc, { seg(" b ", 2.0f, 3.0f), seg("", 1.5f, 1.6f), seg("a", 1.0f, 2.0f), seg("  ", 4, 5) });
    EXPECT_EQ(acc.text, "a b");
    EXPECT_EQ(acc.segments.front().text, "a");
}

// --- the pass, with scripted window decodes ---

// Audio whose sample i holds the value i, so that each decode knows its window.
std::vector<float> ramp(float seconds)
{
    // Counting in float is exact up to 2^24, which is about 1048 s at 16 kHz, far above the 60 s
    // used here.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000.0f));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i);
    return samples;
}

// What the scripted decoder returns for one window. Both parts use times relative to the window's
// start, as a real decode would; the pass has to add the start.
struct ScriptedWindow {
    RawTranscript transcript; // window-relative times
    std::optional<std::vector<TranscriptSegment>> words;
};

class ScriptedDecoder final : public LongFormDecoder {
public:
    // Receives the window's bounds in seconds of the whole audio, so a script can tell the first
    // window from a later one or from a half.
    std::function<ScriptedWindow(float start, float end)> script;
    // The windows in the order they were decoded, including those that are decoded again in
    // halves.
    std::vector<std::pair<float, float>> decoded;
    // Carries the words from decode_window() to the align_window() call that follows it.
    std::optional<std::vector<TranscriptSegment>> pending_words;

    Result<std::string> detect_language(std::span<float const>, LocalExecutionControl const&) override
    {
        return std::string("en");
    }
    Result<RawTranscript> decode_window(std::span<float const> samples, std::optional<std::string_view>, bool,
        LocalExecutionControl const&) override
    {
        // The first sample's value is its position in the whole audio. The window must not be
        // empty, or front() has nothing to read.
        float const start = samples.front() / 16000.0f;
        // The last value plus one is the exclusive end: for 9 s the last sample holds 143999, and
        // 144000 / 16000 is 9.
        float const end = (samples.back() + 1.0f) / 16000.0f;
        decoded.emplace_back(start, end);
        auto window = script(start, end);
        pending_words = std::move(window.words);
        return window.transcript;
    }
    Result<std::optional<std::vector<TranscriptSegment>>> align_window(std::optional<std::string_view>) override
    {
        // Takes the words out, so a window without an alignment of its own cannot be given those
        // of the one before.
        return std::exchange(pending_words, std::nullopt);
    }
    std::vector<float> features(std::span<float const> samples) override
    {
        // Two bins for each frame of 160 samples, plus 1500 frames of padding that the pass must
        // leave out of its energy figures.
        return std::vector<float>(2 * (samples.size() / 160 + 1500), 0.5f);
    }
    std::size_t mel_bins() const override { return 2; }
};

// An observer that agrees to everything, for tests that look at the result alone.
Result<void> accept_all(std::span<TranscriptSegment const>)
{
    return {};
}

TEST(LongFormPass, TextWithoutTimestampsIsSplitEarlierHalfFirst)
{
    ScriptedDecoder decoder;
    decoder.script = [](float start, float end) -> ScriptedWindow {
        // The whole window gives text but no segments, which is what makes the pass cut it in two.
        if (start == 0.0f && end == 9.0f)
            return { { "hello there", {} } };
        if (start == 0.0f)
            return { { "hello", { seg("hello", 0.5f, 1.5f) } } };
        // Relative to the second half: with its start at 4.5 s the segment lands at 5.5-6.5 s in
        // the result.
        return { { "there", { seg("there", 1.0f, 2.0f) } } };
    };
    auto audio = ramp(9.0f);
    // The middle of this silence, 4.5 s, is where the window is split.
    LongFormVadEvidence vad { { { 4.0f, 5.0f } }, {} };
    auto result = transcribe_long_pass(decoder, audio, 16000, "en", vad, accept_all, {});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(decoder.decoded, (std::vector<std::pair<float, float>> { { 0, 9 }, { 0, 4.5f }, { 4.5f, 9 } }));
    EXPECT_EQ(result->text, "hello there");
    EXPECT_EQ(result->segments, (std::vector<TranscriptSegment> { seg("hello", 0.5f, 1.5f), seg("there", 5.5f, 6.5f) }));
    EXPECT_TRUE(result->refused_windows.empty());
    ASSERT_TRUE(result->energy);
    // 144000 samples / 160 = 900 frames; the padding added by features() is not counted.
    EXPECT_EQ(result->energy->frame_mean.size(), 900u);
}

TEST(LongFormPass, WindowsThatNeverGetTimestampsAreRefusedAndCounted)
{
    ScriptedDecoder decoder;
    decoder.script = [](float, float) -> ScriptedWindow { return { { "words", {} } }; };
    // 1.5 s: too short to split, refused at once.
    auto short_audio = ramp(1.5f);
    auto result = transcribe_long_pass(decoder, short_audio, 16000, "en", {}, accept_all, {});
    // A refused window does not fail the pass: the call succeeds with no text and lists the span
    // that was lost.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->refused_windows, (std::vector<pipeline::RefusedWindow> { { 0.0f, 1.5f } }));
    EXPECT_EQ(decoder.decoded.size(), 1u);

    // 9 s: split, split again, then the four quarters are refused in order.
    decoder.decoded.clear();
    auto audio = ramp(9.0f);
    result = transcribe_long_pass(decoder, audio, 16000, "en", {}, accept_all, {});
    ASSERT_TRUE(result);
    // One whole window, two halves and four quarters. The quarters are 2.25 s long and are
    // refused, not split again.
    EXPECT_EQ(decoder.decoded.size(), 7u);
    EXPECT_EQ(result->refused_windows,
        (std::vector<pipeline::RefusedWindow> { { 0.0f, 2.25f }, { 2.25f, 4.5f }, { 4.5f, 6.75f }, { 6.75f, 9.0f } }));
}

ScriptedWindow three_phrases(float, float)
{
    // Relative times, so the same phrases come back shifted in each window: "a" ends at 3 s, then
    // at 23 s and at 43 s.
    return { { "a b c", { seg("a", 1.0f, 3.0f), seg("b", 10.0f, 12.0f), seg("c", 17.0f, 19.0f) } } };
}

TEST(LongFormPass, SegmentsReachTheObserverOnceEachInOrder)
{
    ScriptedDecoder decoder;
    decoder.script = three_phrases;
    auto audio = ramp(60.0f);
    std::vector<TranscriptSegment> seen;
    std::size_t calls = 0;
    auto observer = [&](std::span<TranscriptSegment const> settled) -> Result<void> {
        ++calls;
        // Collected over all calls, so a segment reported twice or out of order would show in the
        // comparison with the result.
        seen.insert(seen.end(), settled.begin(), settled.end());
        return {};
    };
    auto result = transcribe_long_pass(decoder, audio, 16000, "en", {}, observer, {});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(decoder.decoded, (std::vector<std::pair<float, float>> { { 0, 25 }, { 20, 45 }, { 40, 60 } }));
    EXPECT_EQ(seen, result->segments);
    EXPECT_GT(calls, 1u) << "settled segments stream before the pass ends";
    // Window 2 adds what ends after 25 s, window 3 what ends after 45 s.
    EXPECT_EQ(result->text, "a b c b c b c");
    EXPECT_EQ(result->segments.back(), seg("c", 57.0f, 59.0f));
}

TEST(LongFormPass, AnObserverErrorStopsThePass)
{
    ScriptedDecoder decoder;
    decoder.script = three_phrases;
    auto audio = ramp(60.0f);
    auto observer = [](std::span<TranscriptSegment const>) -> Result<void> { return err("viewer gone"); };
    auto result = transcribe_long_pass(decoder, audio, 16000, "en", {}, observer, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "viewer gone");
    // The observer is called after the first window and its error ends the pass there, before the
    // second window is decoded.
    EXPECT_EQ(decoder.decoded.size(), 1u);
}

TEST(LongFormPass, MeasuredWordsAcrossASeamAreKeptOnce)
{
    ScriptedDecoder decoder;
    // "seam" is heard at 23.0-23.4 s by both windows (0-25 s and 20-35 s).
    decoder.script = [](float start, float) -> ScriptedWindow {
        if (start == 0.0f)
            return { { "first seam", { seg("first seam", 1.0f, 23.4f) } },
                std::vector<TranscriptSegment> { seg("first", 1.0f, 1.5f), seg("seam", 23.0f, 23.4f) } };
        // The script is written in times of the whole audio; subtracting the window's start makes
        // them relative, as the pass expects.
        float const o = start;
        return { { "seam last", { seg("seam last", 23.0f - o, 30.0f - o) } },
            std::vector<TranscriptSegment> { seg("seam", 23.02f - o, 23.4f - o), seg("last", 29.0f - o, 30.0f - o) } };
    };
    auto audio = ramp(35.0f);
    auto result = transcribe_long_pass(decoder, audio, 16000, "en", {}, accept_all, {});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(decoder.decoded, (std::vector<std::pair<float, float>> { { 0, 25 }, { 20, 35 } }));
    EXPECT_EQ(result->text, "first seam last");
    ASSERT_EQ(result->segments.size(), 3u);
    // The two copies of "seam" start at 23.00 and 23.02 s, and this start tells which one was
    // kept.
    EXPECT_NEAR(result->segments[1].start_ts, 23.02f, 1e-4) << "the later window's copy, after the cut";
}

TEST(LongFormPass, CancellationAndEmptyAudio)
{
    ScriptedDecoder decoder;
    decoder.script = three_phrases;
    auto empty = transcribe_long_pass(decoder, {}, 16000, "en", {}, accept_all, {});
    ASSERT_TRUE(empty);
    // Empty audio is a success with a default transcript here, not an error.
    EXPECT_EQ(*empty, RawTranscript {});

    LocalExecutionControl control;
    // Cancelled before the pass begins, so not even the first window may be decoded.
    control.cancel();
    auto audio = ramp(30.0f);
    auto cancelled = transcribe_long_pass(decoder, audio, 16000, "en", {}, accept_all, control);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled));
    EXPECT_TRUE(decoder.decoded.empty());
}

TEST(LongFormPass, DebugTokensSwitch)
{
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    Case const cases[] = { { std::nullopt, false }, { "0", false }, { "FALSE", false }, { "false", false },
        { "1", true }, { "yes", true }, { "", true } };
    for (auto const& c : cases) {
        // Lives for one round and then puts the variable back, so no case sees the value of the
        // one before.
        pt::ScopedEnv env("PALAVO_DEBUG_TOKENS", c.value);
        EXPECT_EQ(debug_tokens_enabled(), c.on) << c.value.value_or("<unset>");
    }
}

// --- the file path, with a real (random) engine ---

std::vector<std::int16_t> silence(std::size_t n)
{
    return std::vector<std::int16_t>(n, 0);
}

TEST(LongFormFile, ASilentFileGivesAnEmptyVerdictWithoutDecoding)
{
    pt::TempDir data;
    pt::ScopedEnv data_dir("PALAVO_DATA_DIR", data.path().string());
    auto const path = data / "quiet.wav";
    // 48000 samples are 3 s; the verdict below counts them as 6 windows of 0.5 s.
    auto samples = silence(16000 * 3);
    ASSERT_TRUE(audio::write_wav_i16(path, samples, 16000));

    auto engine = test::load_engine();
    int encoder_runs = 0;
    // Both the encoder and the observer below return errors, so a pass that decoded or reported
    // something would fail and not just give other text.
    engine.seams().encoder = [&](Tensor const&) -> Result<Tensor> {
        ++encoder_runs;
        return err("the decoder must not run");
    };
    for (bool note : { false, true }) {
        auto verdict = engine.transcribe_file_with_language_observed(path, std::nullopt, note,
            [](std::span<TranscriptSegment const>) -> Result<void> { return err("nothing to observe"); });
        ASSERT_TRUE(verdict) << verdict.error().to_string();
        EXPECT_EQ(verdict->text, "");
        EXPECT_EQ(verdict->transcript, RawTranscript {});
        ASSERT_TRUE(verdict->vad);
        EXPECT_FALSE(verdict->vad->speech_found);
        EXPECT_EQ(verdict->vad->total_windows, 6u);
        // The reason for skipping is filled in only when the caller asks for it; the speech
        // verdict is there either way.
        EXPECT_EQ(verdict->skipped_final_pass.has_value(), note);
        if (note) {
            EXPECT_EQ(verdict->skipped_final_pass->reason, "no_speech");
        }
    }
    EXPECT_EQ(encoder_runs, 0);
}

TEST(LongFormFile, AFileOutsideTheConfigurationDirectoryIsTranscribedWithoutALease)
{
    pt::TempDir data;
    pt::TempDir elsewhere;
    pt::ScopedEnv data_dir("PALAVO_DATA_DIR", data.path().string());
    auto const outside = elsewhere / "take.wav";
    auto samples = silence(16000);
    ASSERT_TRUE(audio::write_wav_i16(outside, samples, 16000));
    // The loader is moved into the slot, so it shares the counter instead of holding its own copy.
    auto loads = std::make_shared<int>(0);
    WhisperSlot::Deps deps;
    deps.load_engine = [loads]() -> Result<LoadedEngine> {
        ++*loads;
        // Failing here is enough: an error from the loader shows that the path itself was
        // accepted, and no model is needed.
        return err("no model here");
    };
    WhisperSlot slot(std::move(deps));
    // The second spelling begins with the data directory but leaves it through "..", so comparing
    // the text of the paths would place it inside.
    for (auto const& path : { outside, data / ".." / elsewhere.path().filename() / "take.wav" }) {
        // The slot is asked for its engine: the file is not refused for where it lies.
        auto verdict = slot.transcribe_file_verdict_observed(path, std::nullopt, false, accept_all);
        ASSERT_FALSE(verdict);
        EXPECT_THAT(verdict.error().to_string(), ::testing::HasSubstr("no model here"));
    }
    // One load per call: the first failure is not remembered as the answer for the second.
    EXPECT_EQ(*loads, 2);
}

} // namespace
} // namespace palavo::whisper
