/*
 * Checks word alignment from the whole engine call down to its single steps. Engine tests plant a
 * capture, replace the attention replay with a drawn diagonal or let the network run, and compare
 * the resulting words with times worked out from the same diagonal. Step tests hand cost tables,
 * boundary times and score rows straight to the warping path, the measuring and the onset search.
 * One table walks through the reasons for declining and reads each from the shared log, and two
 * tests demand equal words with and without several threads.
 */
#include "engine_fixture.h"

#include <palavo/whisper/alignment.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <functional>
#include <random>

#include <gmock/gmock.h>

namespace palavo::whisper {
namespace {

using namespace test;

constexpr std::size_t first_frame = 25; // the first word starts 0.5 s into the window
constexpr std::size_t frames_per_token = 6;

// A decoded window planted into the engine: the capture of "Hello big world
// test now" between two timestamps, and attention on a known diagonal: the
// row that predicts text token r attends to frames [s_r, s_r + 6).
struct Diagonal {
    // Declared first, so it is built before the constructor body encodes the text with its
    // tokenizer.
    LocalWhisperEngine engine = load_engine();
    std::vector<std::uint32_t> text_ids;
    std::vector<float> logprobs;
    std::vector<std::size_t> word_starts; // text token index of each word's first token
    std::vector<std::string> word_texts;
    // Knobs for the decline table.
    long extra_rows { 0 };
    // Frame count of the second head alone. At 100 it is shorter than the 150 frames of the 3 s
    // window, which the alignment must decline.
    std::size_t second_head_frames { 1500 };

    // The capture must hold tokens and encoder output, or `align_captured_words` returns no words
    // before it asks for scores.
    Diagonal()
    {
        text_ids = MUST(engine.tokenizer().encode("Hello big world test now"));
        for (std::size_t i = 0; i < text_ids.size(); ++i) {
            auto token = *engine.tokenizer().id_to_token(text_ids[i]);
            if (i == 0 || token.starts_with("\u0120"))
                word_starts.push_back(i);
        }
        word_texts = { "Hello", "big", "world", "test", "now" };
        auto const b = engine.timestamp_range()->begin;
        auto& capture = engine.window_capture();
        // The two timestamps have ids above end-of-text, so alignment drops them. They shift the
        // text by one: text token `i` sits at capture index `i + 1`.
        capture.tokens.push_back(b);
        capture.tokens.insert(capture.tokens.end(), text_ids.begin(), text_ids.end());
        capture.tokens.push_back(b + 100);
        // Each token gets its own, falling value (-0.1, -0.2, -0.3 and so on), so a
        // log-probability taken from a neighbouring token shows up in the confidence.
        for (std::size_t i = 0; i < capture.tokens.size(); ++i)
            capture.logprobs.push_back(-0.1f * float(i + 1));
        logprobs = capture.logprobs;
        capture.encoder_output = dummy_audio(engine.config());
        // 48000 samples at 16 kHz are 3 s, or 150 encoder frames of 0.02 s.
        capture.window_samples = 3 * 16000;
        // The lambda keeps `this`, so a `Diagonal` must stay where it was built; a copy's engine
        // would still ask the first object. The audio argument is ignored, which is why dummy
        // encoder output is enough.
        engine.seams().alignment_qk = [this](std::span<std::uint32_t const> tokens, Tensor const&,
                                          std::span<std::pair<std::size_t, std::size_t> const> heads) {
            return scores(tokens, heads.size());
        };
    }

    // Text token 2 starts at frame 25 + 2 * 6 = 37, or 0.74 s. The count of text tokens is a valid
    // argument too and gives the end of the last word.
    std::size_t frame_of(std::size_t text_token) const { return first_frame + text_token * frames_per_token; }

    // Draws the attention for the sequence it is given and finds the prompt length in that
    // sequence, so it follows the prompt the engine really built. `P` is the row of
    // `<|notimestamps|>`, which predicts text token 0.
    Result<std::vector<Tensor>> scores(std::span<std::uint32_t const> tokens, std::size_t head_count) const
    {
        auto const no_timestamps = id_of(engine, "<|notimestamps|>");
        auto const P = std::size_t(std::find(tokens.begin(), tokens.end(), no_timestamps) - tokens.begin());
        // `extra_rows` is signed, hence the sum in `long`. Any value but 0 gives rows that no
        // longer match the replayed tokens.
        auto const L = std::size_t(long(tokens.size()) + extra_rows);
        std::vector<Tensor> out;
        for (std::size_t h = 0; h < head_count; ++h) {
            auto const A = h == 1 ? second_head_frames : std::size_t(1500);
            Tensor t;
            t.shape = { L, A };
            t.data.assign(L * A, 0.0f);
            // `r` runs up to and including the text token count: the last text token's row
            // predicts end-of-text, and its frames mark where the last word ends. The bound on `j`
            // keeps a shortened head from writing into its next row.
            for (std::size_t r = 0; r + P < L && r <= text_ids.size(); ++r)
                for (std::size_t j = frame_of(r); j < frame_of(r) + frames_per_token && j < A; ++j)
                    t.data[(P + r) * A + j] = 10.0f;
            out.push_back(std::move(t));
        }
        return out;
    }
};

// Expected times come from `frame_of`, the same function that draws the attention. The tolerance
// of 0.0201 s is one frame of 0.02 s plus room for float rounding.
TEST(AlignCapturedWords, DiagonalAttentionGivesWordTimesWithinOneFrame)
{
    Diagonal d;
    auto words = d.engine.align_captured_words("en");
    ASSERT_TRUE(words) << words.error().to_string();
    ASSERT_TRUE(*words);
    ASSERT_EQ((*words)->size(), d.word_texts.size());
    for (std::size_t w = 0; w < d.word_texts.size(); ++w) {
        auto const& word = (**words)[w];
        auto const first = d.word_starts[w];
        // One past the word's last token: the start of the next word, or the end of the text for
        // the last word.
        auto const end = w + 1 < d.word_starts.size() ? d.word_starts[w + 1] : d.text_ids.size();
        EXPECT_EQ(word.text, d.word_texts[w]);
        EXPECT_NEAR(word.start_ts, float(d.frame_of(first)) * 0.02f, 0.0201f) << word.text;
        EXPECT_NEAR(word.end_ts, float(d.frame_of(end)) * 0.02f, 0.0201f) << word.text;
        // Confidence: the least likely token of the word, in thousandths.
        float lowest = 0;
        // Starting from 0 works because the planted log-probabilities are all negative. A word
        // that ends with text token 2 reads capture index 3, which holds -0.4, so -400 is
        // expected.
        for (auto i = first; i < end; ++i)
            lowest = std::min(lowest, d.logprobs[i + 1]); // the capture starts with a timestamp
        ASSERT_TRUE(word.confidence);
        EXPECT_EQ(word.confidence->source, ledger::WordConfidenceSource::WhisperTokenLogprob);
        EXPECT_EQ(word.confidence->milli_value, std::lround(lowest * 1000));
        EXPECT_EQ(word.confidence->token_count, end - first);
    }
    // The first word starts at the predictive onset, not at frame 0 of the path.
    EXPECT_FLOAT_EQ((*words)->front().start_ts, 0.5f);
    EXPECT_TRUE(d.engine.window_capture().encoder_output); // alignment leaves the capture alone

    // Without as many log-probabilities as tokens there is no confidence.
    d.engine.window_capture().logprobs.pop_back();
    // The capture now has one value fewer than tokens. Words and times must still come out; only
    // the confidence goes.
    auto unsure = d.engine.align_captured_words("en");
    ASSERT_TRUE(unsure && *unsure);
    for (auto const& word : **unsure)
        EXPECT_FALSE(word.confidence) << word.text;
}

// The network's attention has no known answer here, so words and a decline both pass. An error
// does not, and any word must have a positive length inside the window.
TEST(AlignCapturedWords, RealReplayProducesTimesInsideTheWindowOrDeclines)
{
    Diagonal d;
    d.engine.seams().alignment_qk = nullptr; // the network's own attention
    auto words = d.engine.align_captured_words("en");
    ASSERT_TRUE(words) << words.error().to_string();
    if (*words) {
        for (auto const& word : **words) {
            EXPECT_GE(word.start_ts, 0.0f);
            // The planted capture is 48000 samples long, so 3.0 s is the end of the window.
            EXPECT_LE(word.end_ts, 3.0f);
            EXPECT_LT(word.start_ts, word.end_ts);
        }
    }
    // The replay's caches are reset by the next decode; an explicit reset works too.
    d.engine.model().reset_kv_cache();
    // The replay runs the decoder and fills its caches; after the reset no cached position may be
    // left for a later decode.
    EXPECT_EQ(d.engine.model().decoder().cached_len(), 0u);
}

// The replay spreads its products over the pool in equal slices and row
// parts, which moves the scores in their last bits only: a window of ~100 text
// tokens over real encoder features gets the same words and times on 8
// threads as on one.
TEST(AlignCapturedWords, ReplayOverThePoolGivesTheWordsOfOneThread)
{
    // Both engines must hold the same weights, or the comparison at the end would measure more
    // than the threads.
    auto one = load_engine();
    auto many = MUST(LocalWhisperEngine::create(timestamp_bundle(), 8));
    // A fixed seed gives the same audio on every run, so a difference between the engines can be
    // repeated.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> samples(30 * 16000);
    for (auto& v : samples)
        v = noise(rng);
    std::string text;
    // 14 rounds of five words are 70 words. The leading space keeps "now" and the next "Hello"
    // apart as two words.
    for (int i = 0; i < 14; ++i)
        text += " Hello big world test now";
    auto const ids = MUST(one.tokenizer().encode(text));
    ASSERT_GE(ids.size(), 60u);
    for (auto* engine : { &one, &many }) {
        auto& capture = engine->window_capture();
        capture.tokens = { engine->timestamp_range()->begin };
        capture.tokens.insert(capture.tokens.end(), ids.begin(), ids.end());
        // 1500 steps of 0.02 s are 30.00 s, the end of the full window.
        capture.tokens.push_back(engine->timestamp_range()->begin + 1500);
        capture.logprobs.assign(capture.tokens.size(), -0.25f);
        // Both captures are encoded by `one`, so the encoder output is identical and any
        // difference in the words comes from the replay or the measuring.
        capture.encoder_output = MUST(one.model().encoder().forward(one.mel_tensor_16k(samples)));
        capture.window_samples = samples.size();
    }
    auto const alone = MUST(one.align_captured_words("en"));
    auto const spread = MUST(many.align_captured_words("en"));
    ASSERT_TRUE(alone && spread);
    // Words can be dropped for lack of length, so fewer than 70 may remain. The bound keeps the
    // equality below from passing on two nearly empty lists.
    EXPECT_GE(alone->size(), 20u);
    EXPECT_EQ(*alone, *spread);
}

// The warping path against a plain row-by-row fill of the cost table, on
// costs with many ties (small integers), infinities and NaNs, and on shapes
// from one cell to a whole window.
TEST(DtwPath, MatchesARowByRowFill)
{
    // The reference keeps an extra row and column of infinity around the table, with only the
    // corner at 0, so a path can start nowhere but in the first cell.
    auto plain = [](std::span<float const> cost, std::size_t rows, std::size_t frames) {
        auto const inf = std::numeric_limits<float>::infinity();
        auto const width = frames + 1;
        std::vector<float> D((rows + 1) * width, inf);
        std::vector<unsigned char> move((rows + 1) * width, 0);
        D[0] = 0;
        for (std::size_t i = 1; i <= rows; ++i)
            for (std::size_t j = 1; j <= frames; ++j) {
                float const c0 = D[(i - 1) * width + j - 1], c1 = D[(i - 1) * width + j], c2 = D[i * width + j - 1];
                // Move 0 is diagonal, 1 comes from the row before, 2 from the frame before. The
                // first two need a cost strictly below both others; anything else is 2. With `c0`
                // = `c1` = 1 and `c2` = 5 the move is 2 and 5 is added. A NaN fails every
                // comparison and so gives 2 as well. `dtw_path` must break ties the same way.
                unsigned char m = (c0 < c1 && c0 < c2) ? 0 : (c1 < c0 && c1 < c2) ? 1 : 2;
                D[i * width + j] = cost[(i - 1) * frames + j - 1] + (m == 0 ? c0 : m == 1 ? c1 : c2);
                move[i * width + j] = m;
            }
        std::vector<std::pair<std::size_t, long>> path;
        std::size_t i = rows, j = frames;
        while (i > 0 || j > 0) {
            // Table indices are one above cell indices. On the border the missing index is
            // recorded as -1, in the row's case wrapped to the largest `std::size_t`; the compared
            // paths must agree there too.
            path.emplace_back(i == 0 ? std::size_t(-1) : i - 1, long(j) - 1);
            // On the border one direction is left: along the frames when the rows are used up,
            // along the rows when the frames are. This makes the walk end at the corner whatever
            // `move` holds there.
            unsigned char m = i == 0 ? 2 : j == 0 ? 1 : move[i * width + j];
            // Move 0 steps back in both directions, 1 only in the rows, 2 only in the frames.
            i -= m != 2;
            j -= m != 1;
        }
        std::reverse(path.begin(), path.end());
        return path;
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> small(-3, 3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    struct Case {
        std::size_t rows, frames;
        bool ties, odd_values;
    };
    // The shapes include a single row and a single column, where the path has no choice, and more
    // rows than frames, where a frame must serve several rows.
    for (auto [rows, frames, ties, odd_values] : { Case { 1, 1, false, false }, Case { 1, 9, true, false },
             Case { 9, 1, true, false }, Case { 7, 13, true, false }, Case { 13, 7, false, true },
             Case { 40, 300, true, true }, Case { 102, 1500, false, false }, Case { 102, 1500, true, false } }) {
        std::vector<float> cost(rows * frames);
        for (auto& v : cost)
            v = ties ? float(small(rng)) : normal(rng);
        // Every fifth cell is odd: `k` = 0 gives NaN, 5 gives plus infinity, 10 gives minus
        // infinity, 15 gives NaN again.
        if (odd_values)
            for (std::size_t k = 0; k < cost.size(); k += 5)
                cost[k] = k % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                     : (k % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
        // Paths are pairs of integers and can be compared exactly. Accumulated costs could not,
        // since NaN never equals itself.
        EXPECT_EQ(dtw_path(cost, rows, frames), plain(cost, rows, frames))
            << rows << " x " << frames << ", ties " << ties << ", odd values " << odd_values;
    }
}

// Sums the token counts so that the words cover the text exactly; a test for a mismatch changes
// the sum afterwards. The default window is 3 s. No log-probabilities are set.
AlignmentProblem words_problem(std::vector<AlignmentWord> words, std::size_t window_samples = 48000)
{
    AlignmentProblem problem;
    for (auto const& w : words)
        problem.text_token_count += w.token_count;
    problem.words = std::move(words);
    problem.window_samples = window_samples;
    return problem;
}

TEST(MeasureWords, ZeroLengthMarksJoinTheirNeighbours)
{
    // Hello ( big world . with "(" and "." aligned to zero length.
    auto problem = words_problem({ { 0, 1, "Hello" }, { 1, 1, "(" }, { 2, 1, "big" }, { 3, 1, "world" }, { 4, 1, "." } });
    // Token `t` runs from time `t` to time `t + 1`, so five tokens need six times: "(" is 0.5 to
    // 0.5, "big" 0.5 to 1.0, "." 1.5 to 1.5. An opening mark joins the word after it, a closing
    // one the word before.
    auto words = measure_words({ 0.0f, 0.5f, 0.5f, 1.0f, 1.5f, 1.5f }, problem);
    ASSERT_TRUE(words);
    ASSERT_EQ(words->size(), 3u);
    EXPECT_EQ((*words)[0].text, "Hello");
    EXPECT_EQ((*words)[1].text, "(big");
    EXPECT_FLOAT_EQ((*words)[1].start_ts, 0.5f);
    EXPECT_EQ((*words)[2].text, "world.");
    EXPECT_FLOAT_EQ((*words)[2].end_ts, 1.5f);

    // A positive-length comma merges into the word before it.
    auto comma = measure_words({ 0.0f, 0.5f, 0.6f }, words_problem({ { 0, 1, "Hello" }, { 1, 1, "," } }));
    ASSERT_TRUE(comma);
    ASSERT_EQ(comma->size(), 1u);
    EXPECT_EQ((*comma)[0].text, "Hello,");
    EXPECT_FLOAT_EQ((*comma)[0].end_ts, 0.6f);

    // No time past the window: 1.2 s clamps the last word's end.
    auto clamped = measure_words({ 0.0f, 0.5f, 1.5f }, words_problem({ { 0, 1, "one" }, { 1, 1, "two" } }, 19200));
    ASSERT_TRUE(clamped);
    // 19200 samples at 16 kHz are 1.2 s, while the boundary times would let "two" run to 1.5 s.
    EXPECT_FLOAT_EQ(clamped->back().end_ts, 1.2f);

    // A zero-length lexical word is dropped, not guessed.
    auto dropped
        = measure_words({ 0.0f, 0.5f, 0.5f, 1.0f }, words_problem({ { 0, 1, "a" }, { 1, 1, "b" }, { 2, 1, "c" } }));
    ASSERT_TRUE(dropped);
    ASSERT_EQ(dropped->size(), 2u);
    // "b" runs from 0.5 to 0.5. Unlike a punctuation mark, its text is not joined to a neighbour.
    EXPECT_EQ((*dropped)[1].text, "c");
}

TEST(PredictiveOnset, FirstFrameOfTheRisingRunBeforeTheLastPeak)
{
    auto nan = std::nanf("");
    // The last peak is the second 2, at frame 4. Going back, frame 3 (2) and frame 2 (1, exactly
    // half the peak) still belong to the run; frame 1 (0) ends it.
    EXPECT_EQ(predictive_onset_frame(std::vector<float> { 0, 0, 1, 2, 2, 0 }), 2u);
    EXPECT_EQ(predictive_onset_frame(std::vector<float> { 3, 0, 1, 3, 0 }), 3u); // 1 is below half the peak
    // NaN frames are passed over: the peak is 0.4 at frame 2, and 0.1 lies below its half, 0.2.
    EXPECT_EQ(predictive_onset_frame(std::vector<float> { nan, 0.1f, 0.4f, nan }), 2u);
    // A flat row, a row without a positive value and an empty row have no onset.
    EXPECT_FALSE(predictive_onset_frame(std::vector<float> { 1, 1, 1 }));
    EXPECT_FALSE(predictive_onset_frame(std::vector<float> { -2, -1, -3 }));
    EXPECT_FALSE(predictive_onset_frame(std::vector<float> {}));
}

TEST(AlignmentDeclines, OneRowPerReasonEachLoggedWithoutWords)
{
    auto& log = captured_log();
    using Run = std::function<bool()>; // true when the alignment declined
    // The fixture is built inside the run, so each case starts from a fresh engine that only its
    // own tweak has changed. An error does not count as a decline.
    auto engine_row = [](std::function<void(Diagonal&)> tweak) -> Run {
        return [tweak] {
            Diagonal d;
            tweak(d);
            auto words = d.engine.align_captured_words("en");
            EXPECT_TRUE(words) << words.error().to_string();
            return words && !*words;
        };
    };
    // For steps called without an engine: here the reason itself comes back as the error and is
    // compared, besides the log line the loop looks for.
    auto pure_row = [](std::function<Aligned<std::vector<TranscriptSegment>>()> run, std::string reason) -> Run {
        return [run, reason] {
            auto result = run();
            EXPECT_FALSE(result);
            if (!result) {
                EXPECT_EQ(result.error().reason, reason);
            }
            return !result;
        };
    };
    auto one_word = [] { return words_problem({ { 0, 1, "word" } }); };
    struct Case {
        char const* reason;
        Run run;
        char const* logged;
    };
    // The logged numbers follow from the fixture. 319 samples are one short of a 320-sample
    // encoder frame, so `content_frames` is 0; the untouched window has 150 frames, more than the
    // 100 of the shortened head.
    std::vector<Case> cases = {
        { "no heads", engine_row([](Diagonal& d) { d.engine.alignment_heads().clear(); }),
            "tail_word_pins_unavailable: checkpoint has no alignment_heads" },
        { "invalid_alignment_inputs", engine_row([](Diagonal& d) { d.engine.window_capture().window_samples = 319; }),
            "reason=invalid_alignment_inputs head_count=2 word_count=5 text_count=5 content_frames=0" },
        { "inconsistent_token_rows", engine_row([](Diagonal& d) {
              // The old function is copied before it is replaced. The wrapper calls that copy;
              // calling through the engine's member would call itself without end.
              auto seam = d.engine.seams().alignment_qk;
              d.engine.seams().alignment_qk = [seam](auto tokens, auto const& audio, auto heads) -> Result<std::vector<Tensor>> {
                  auto out = TRY(seam(tokens, audio, heads));
                  // Only the second head loses a row, and its data shrinks with it, so the tensor
                  // stays consistent in itself and differs only from the other head.
                  out[1].shape[0] -= 1;
                  out[1].data.resize(out[1].numel());
                  return out;
              };
          }),
            "reason=inconsistent_token_rows" },
        { "inconsistent_frame_rows", engine_row([](Diagonal& d) { d.second_head_frames = 100; }),
            "reason=inconsistent_frame_rows frame_count=150 content_frames=150" },
        { "token_count_mismatch", engine_row([](Diagonal& d) { d.extra_rows = 1; }), "reason=token_count_mismatch" },
        { "incomplete_dtw_path",
            pure_row(
                [&] {
                    // The path enters row 0 at frame 0 and row 1 at frame 2 but never reaches a
                    // third row: two jumps where three are asked for.
                    std::vector<std::pair<std::size_t, long>> path = { { 0, 0 }, { 0, 1 }, { 1, 2 } };
                    auto problem = one_word();
                    auto jumps = jump_times(path, 3, problem);
                    // Success gives an empty list, not an error, so `pure_row` would report it as
                    // a failed test.
                    return jumps ? Aligned<std::vector<TranscriptSegment>> {}
                                 : std::unexpected(jumps.error());
                },
                "incomplete_dtw_path"),
            "reason=incomplete_dtw_path jump_count=2 rows=3" },
        { "no_predictive_onset", engine_row([](Diagonal& d) {
              auto seam = d.engine.seams().alignment_qk;
              d.engine.seams().alignment_qk = [seam](auto tokens, auto const& audio, auto heads) -> Result<std::vector<Tensor>> {
                  // Row 3 belongs to `<|notimestamps|>`, after the start, language and task
                  // tokens. Zeroed in every head, it is flat and gives the first word no onset.
                  auto out = TRY(seam(tokens, audio, heads));
                  for (auto& t : out) // the onset row attends nowhere in particular
                      std::fill_n(t.data.begin() + 3 * std::ptrdiff_t(t.shape[1]), t.shape[1], 0.0f);
                  return out;
              };
          }),
            "tail_word_pin_alignment_unmeasured: reason=measured_words_rejected" },
        { "zero_word_token_count",
            pure_row([&] { return measure_words({ 0, 1 }, words_problem({ { 0, 1, "a" }, { 1, 0, "b" } })); },
                "zero_word_token_count"),
            "reason=zero_word_token_count word_index=1" },
        { "word_boundary_count_mismatch",
            pure_row(
                [&] {
                    // The single word covers one token while the text claims two, so the
                    // boundaries end at 1 instead of 2.
                    auto problem = one_word();
                    problem.text_token_count = 2;
                    return measure_words({ 0, 1, 2 }, problem);
                },
                "word_boundary_count_mismatch"),
            "reason=word_boundary_count_mismatch boundary_token_end=1 text_tokens=2" },
        { "empty_word_text",
            pure_row([&] { return measure_words({ 0, 1 }, words_problem({ { 0, 1, " \n" } })); }, "empty_word_text"),
            "reason=empty_word_text word_index=0 token_start=0 token_len=1" },
        { "no_measured_word",
            pure_row([&] { return measure_words({ 1, 1, 1 }, words_problem({ { 0, 1, "a" }, { 1, 1, "b" } })); },
                "no_measured_word"),
            "reason=no_measured_word word_count=2" },
        { "nonmonotonic_merged_word",
            pure_row(
                [&] {
                    // "a" ends at 1.0 and "b" runs backwards to 0.5. "c" then starts at 0.5,
                    // before the end of "a"; the logged index 1 goes with the start of "c".
                    return measure_words({ 0.0f, 1.0f, 0.5f, 1.5f },
                        words_problem({ { 0, 1, "a" }, { 1, 1, "b" }, { 2, 1, "c" } }));
                },
                "nonmonotonic_merged_word"),
            "reason=nonmonotonic_merged_word word_index=1 start_secs=0.5 previous_end_secs=1" },
        { "nonpositive_clamped_word_duration",
            pure_row([&] { return measure_words({ 4.0f, 5.0f }, words_problem({ { 0, 1, "late" } }, 48000)); },
                "nonpositive_clamped_word_duration"),
            "reason=nonpositive_clamped_word_duration word_index=0" },
    };
    for (auto const& c : cases) {
        // The log is shared by all cases, and the count below must see the lines of this case
        // alone.
        log.clear();
        EXPECT_TRUE(c.run()) << c.reason;
        EXPECT_EQ(log.count(c.logged), 1u) << c.reason;
        // A declined alignment must not also log the line that reports measured words.
        EXPECT_EQ(log.count("tail_word_pin_alignment: words="), 0u) << c.reason;
    }
}

// The measuring split over a pool (rows, blocks of columns, heads) must give
// the words it gives alone, bit for bit, for windows of any length.
TEST(AlignWordsFromScores, SameWordsOnAPoolAsAlone)
{
    ThreadPool pool(3);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (std::size_t frames : { 90u, 700u, 1500u }) {
        // 3 + 40 + 2 = 45 rows: the prompt, the text, `<|notimestamps|>` and end-of-text.
        std::size_t const prefix = 3, text_tokens = 40, rows = prefix + text_tokens + 2;
        AlignmentProblem problem;
        problem.prefix_len = prefix;
        problem.text_token_count = text_tokens;
        problem.window_samples = frames * samples_per_encoder_frame;
        // Two tokens a word make 20 words, which cover all 40 text tokens as the boundary check
        // requires.
        for (std::size_t t = 0; t < text_tokens; t += 2)
            problem.words.push_back({ t, 2, "w" + std::to_string(t) });
        // Three heads with a noisy diagonal over all 1500 positions.
        std::vector<Tensor> heads(3);
        for (auto& head : heads) {
            // The heads always span 1500 positions, also when the window has only 90 frames; the
            // rest lies past the audio.
            head.shape = { rows, 1500 };
            head.data.resize(rows * 1500);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t j = 0; j < 1500; ++j) {
                    // The centre of the ridge moves evenly with the rows: with 90 frames, row 9 of
                    // 45 peaks at position 18. Its height of 3 stands out from noise of deviation
                    // 1.
                    float const offset = (float(j) - float(r * frames) / float(rows)) / 20.0f;
                    head.data[r * 1500 + j] = 3.0f * std::exp(-offset * offset) + noise(rng);
                }
        }
        auto alone = align_words_from_scores(heads, problem);
        auto pooled = align_words_from_scores(heads, problem, &pool);
        ASSERT_TRUE(alone) << frames;
        ASSERT_TRUE(pooled) << frames;
        // More than half of the 20 words must be measured, so that the equality compares lists
        // with real content.
        EXPECT_GT(alone->size(), 10u) << frames;
        EXPECT_EQ(*alone, *pooled) << frames;
    }
}

} // namespace
} // namespace palavo::whisper
