/*
 * Turns per-head scores of token rows against audio frames into start and end times for words.
 * align_words_from_scores normalises the scores, joins the heads into one cost table and finds the
 * cheapest monotonic path through it; the frame at which the path enters each row becomes that
 * token's time. measure_words then maps those times to words, attaches punctuation and checks the
 * result against the window. Every function that can fail returns a decline with a short reason,
 * logged on the way out, in place of doubtful times. The steps overwrite shared tables in place,
 * so their order matters.
 */
#include <palavo/whisper/alignment.h>

#include <palavo/acoustic_ledger/logprob_span.h>
#include <palavo/base/log.h>
#include <palavo/base/utf8.h>
#include <palavo/whisper/segments.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper::alignment";
// Lower bound for the divisor when a frame column is standardised. In a column with the same value
// in every row the deviation is 0, and the floor turns 0 / 0 into 0 / 1e-6 = 0.
constexpr float std_floor = 1e-6f;
// The onset curve must rise by more than this from its lowest finite value to its peak; otherwise
// it counts as flat and gives no onset.
constexpr float onset_flatness_limit = 1.1920929e-7f;
// A word may start up to this much before the end of the previous one, which absorbs rounding,
// before the order counts as broken.
constexpr float monotonic_tolerance_secs = 0.001f;

// Counted from problem.started on the steady clock, so changes of the system time do not affect
// it.
std::uint64_t elapsed_ms(AlignmentProblem const& problem)
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - problem.started)
                             .count());
}

// The closing event of every decline made while checking and measuring.
std::unexpected<AlignmentDecline> rejected(AlignmentProblem const& problem, std::string reason)
{
    // The logged reason is the same for every decline. The specific one travels in the returned
    // value, and refuse logs it beforehand.
    log::info(log_target, "tail_word_pin_alignment_unmeasured: reason=measured_words_rejected elapsed_ms={}",
        elapsed_ms(problem));
    return std::unexpected(AlignmentDecline { std::move(reason) });
}

// Logs the details of a failed check and then goes through rejected, so a refusal leaves two log
// lines. The returned std::unexpected converts to whatever Aligned type the caller returns, which
// lets one helper serve them all.
template<typename... Args>
std::unexpected<AlignmentDecline> refuse(AlignmentProblem const& problem, std::string_view reason,
    fmt::format_string<Args...> fields, Args&&... args)
{
    log::info(log_target, "tail_word_pin_alignment_refused: reason={} {}", reason,
        fmt::format(fields, std::forward<Args>(args)...));
    return rejected(problem, std::string(reason));
}

// fn(i) for every i in [0, n), on the pool when there is one.
template<typename F>
void for_each_task(ThreadPool* pool, std::size_t n, F const& fn)
{
    // On the pool the calls may overlap and come in any order, so fn must write only to places
    // that belong to its own i. Callers go on to read the results directly after this returns.
    if (pool) {
        pool->parallel_for(n, [&](std::size_t i) { fn(i); });
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        fn(i);
}

// Every character of the text is an opening or closing mark.
bool only_marks(std::string_view text, bool (*is_mark)(std::string_view))
{
    for (std::size_t i = 0; i < text.size();) {
        // The length is cut to what is left, so a lead byte that announces three bytes at the end
        // of the text does not move i past it.
        auto const len = std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        if (!is_mark(text.substr(i, len)))
            return false;
        i += len;
    }
    // Empty text also gets here and counts as marks only. Callers rule out empty text before they
    // ask.
    return true;
}

// Joins both tests in one function, as only_marks takes a single function pointer.
bool is_any_mark(std::string_view ch)
{
    return is_leading_mark(ch) || is_trailing_mark(ch);
}

// A word with its token span, token_start up to but not including token_start + token_count, and
// its times in seconds. During merge_punctuation an empty text marks an entry that was absorbed by
// a neighbour and is to be erased.
struct MeasuredWord {
    std::string text;
    std::size_t token_start { 0 };
    std::size_t token_count { 0 };
    float start { 0 };
    float end { 0 };
};

// Takes the least likely token of the word's span as its confidence, in thousandths: a lowest
// value of -0.2534 becomes -253. Without log probabilities, or without a finite lowest value, the
// word simply has no confidence and is still aligned.
std::optional<ledger::WordConfidence> confidence_of(AlignmentProblem const& problem, MeasuredWord const& word)
{
    if (!problem.text_logprobs)
        return std::nullopt;
    auto lowest = ledger::min_logprob_in_span(*problem.text_logprobs, word.token_start, word.token_count);
    if (!lowest || !std::isfinite(*lowest))
        return std::nullopt;
    auto milli = std::round(double(*lowest) * 1000.0);
    // Converting a double below the range of int32 is undefined, so such a value is dropped before
    // the cast.
    if (milli < double(std::numeric_limits<std::int32_t>::min()))
        return std::nullopt;
    // The token count is capped at 65535 to fit its 16 bits instead of wrapping round.
    return ledger::WordConfidence { ledger::WordConfidenceSource::WhisperTokenLogprob, std::int32_t(milli),
        std::uint16_t(std::min<std::size_t>(word.token_count, 0xffff)) };
}

void append_to(MeasuredWord& word, MeasuredWord const& next)
{
    word.text = join_word_text(word.text, next.text);
    // The span is stretched to the end of next. With word at tokens 4 to 5 and next at token 6,
    // the count becomes 6 + 1 - 4 = 3. The times of word stay as they are, since next has no
    // positive duration of its own.
    word.token_count = next.token_start + next.token_count - word.token_start;
}

// Leading marks join the next word, single trailing marks the previous one.
void merge_punctuation(std::vector<MeasuredWord>& words)
{
    // With fewer than two words there is no neighbour, and for an empty list size() - 1 would wrap
    // round.
    if (words.size() >= 2) {
        // This pass runs from right to left, with j on the word that receives marks. A merge
        // leaves j where it is, so several marks in a row gather on the same word in their
        // original order.
        std::size_t j = words.size() - 1;
        for (std::size_t i = words.size() - 1; i-- > 0;) {
            auto& previous = words[i];
            auto& following = words[j];
            auto trimmed = trim_whitespace(previous.text);
            if (previous.text.starts_with(' ') && !trimmed.empty() && only_marks(trimmed, is_leading_mark)) {
                following.text = fmt::format("{}{}", trimmed, trim_whitespace(following.text));
                following.start = previous.start;
                following.token_count = following.token_start + following.token_count - previous.token_start;
                following.token_start = previous.token_start;
                previous.text.clear();
            } else {
                j = i;
            }
        }
        // The second pass runs from left to right, with i on the receiving word. After "yes" has
        // taken "!", i stays, so a closing quote after it joins the same word. The word's end
        // moves to the end of the mark.
        std::size_t i = 0;
        for (std::size_t k = 1; k < words.size(); ++k) {
            auto& previous = words[i];
            auto& following = words[k];
            if (!previous.text.empty() && !previous.text.ends_with(' ')
                && is_trailing_mark(trim_whitespace(following.text))) {
                previous.text = fmt::format("{}{}", trim_whitespace(previous.text), trim_whitespace(following.text));
                previous.end = following.end;
                previous.token_count = following.token_start + following.token_count - previous.token_start;
                following.text.clear();
            } else {
                i = k;
            }
        }
    }
    // Absorbed entries are erased only now, because both passes address the words by index.
    std::erase_if(words, [](auto const& word) { return word.text.empty(); });
}

} // namespace

namespace {

// One anti-diagonal of the warping: the cells first … last of `current` from
// the two diagonals before it, with the comparisons of a row-by-row fill (a
// cell takes the strictly smallest of its diagonal, upper and left
// neighbours, else the left one). Without branches, so that it vectorises.
void dtw_diagonal(float const* before, float const* previous, float const* cost, float* current,
    unsigned char* moves, std::size_t first, std::size_t last)
{
    for (std::size_t i = first; i <= last; ++i) {
        // All three arrays are indexed by row i, so on neighbouring diagonals the same index means
        // another column. For cell (i, j), before[i - 1] is (i - 1, j - 1), previous[i - 1] is (i
        // - 1, j) and previous[i] is (i, j - 1).
        float const c0 = before[i - 1], c1 = previous[i - 1], c2 = previous[i];
        // The single & evaluates both comparisons and so needs no jump. The comparisons are
        // strict, so a tie takes neither: with c0 = c1 = 1 and c2 = 3 the left value 3 is taken.
        bool const take0 = (c0 < c1) & (c0 < c2);
        bool const take1 = (c1 < c0) & (c1 < c2); // never with take0
        float taken = take1 ? c1 : c2;
        taken = take0 ? c0 : taken;
        current[i] = cost[i] + taken;
        // Encodes the move as 0 for diagonal, 1 for up and 2 for left, the values the walk back
        // through the table tests for.
        moves[i] = static_cast<unsigned char>(2 - int(take1) - 2 * int(take0));
    }
}

} // namespace

// Finds the cheapest path from the first cell to the last. cost must use the layout of the tables
// here, cell (i, j) counted from 1 at (i + j) * (rows + 1) + i. The result lists (row, frame)
// pairs counted from 0, in order of time. A pair on the border holds -1 in its place, which is why
// the frame is a signed long.
std::vector<std::pair<std::size_t, long>> dtw_path_by_diagonal(float const* cost, std::size_t rows,
    std::size_t frames)
{
    auto const inf = std::numeric_limits<float>::infinity();
    // Cells are filled one anti-diagonal (i + j = s) at a time: a cell needs
    // only the two diagonals before its own, so the cells of one diagonal are
    // independent of each other (row by row, each cell waits on its left
    // neighbour). Each cell's value and move are those of the row-by-row fill.
    // Besides the cells inside the table, a diagonal's fill reads only the
    // border cells (i = 0 or j = 0): those alone are set to infinity (and the
    // corner to 0); moves are read only inside the table.
    auto const height = rows + 1, cells = (rows + frames + 1) * height;
    // Left uninitialised for speed, so a read outside the filled cells would give garbage. For 3
    // rows and 5 frames there are 9 diagonals of 4 slots each, 36 in all.
    auto const D = std::make_unique_for_overwrite<float[]>(cells);
    auto const move = std::make_unique_for_overwrite<unsigned char[]>(cells);
    // The corner is the only border cell with a finite value, so every finite path must start
    // there.
    D[0] = 0;
    for (std::size_t s = 1; s <= rows + frames; ++s) {
        // Slot 0 of diagonal s is cell (0, s) and slot s is cell (s, 0). The second exists only
        // while s <= rows, as a diagonal has just rows + 1 slots.
        D[s * height] = inf;
        if (s <= rows)
            D[s * height + s] = inf;
    }
    for (std::size_t s = 2; s <= rows + frames; ++s) {
        // Keeps j = s - i between 1 and frames. With 3 rows, 5 frames and s = 7, i runs from 2 to
        // 3, the cells (2, 5) and (3, 4). The comparison comes before the subtraction because s -
        // frames is unsigned and would wrap.
        auto const first = std::max<std::size_t>(1, s > frames ? s - frames : 1), last = std::min(rows, s - 1);
        dtw_diagonal(D.get() + (s - 2) * height, D.get() + (s - 1) * height, cost + s * height,
            D.get() + s * height, move.get() + s * height, first, last);
    }
    std::vector<std::pair<std::size_t, long>> path;
    std::size_t i = rows, j = frames;
    while (i > 0 || j > 0) {
        // The cell is recorded before the step, so the last cell of the table is part of the path
        // and the corner is not.
        path.emplace_back(i == 0 ? std::size_t(-1) : i - 1, long(j) - 1);
        // No move is stored for border cells, so it is forced there: left along the top, up along
        // the left side. Both indices thus reach 0 and the loop ends.
        unsigned char m = i == 0 ? 2 : j == 0 ? 1 : move[(i + j) * height + i];
        if (m == 0) {
            --i;
            --j;
        } else if (m == 1) {
            --i;
        } else {
            --j;
        }
    }
    // The walk went from the end to the start, while jump_times needs the first cell of each row
    // to come first.
    std::reverse(path.begin(), path.end());
    return path;
}

// Takes an ordinary row-by-row table and lays it out by diagonals for dtw_path_by_diagonal. With 2
// rows and 3 frames, cell (2, 1) lies on diagonal 3 and goes from cost[3] to slot 3 * 3 + 2 = 11.
std::vector<std::pair<std::size_t, long>> dtw_path(std::span<float const> cost, std::size_t rows, std::size_t frames)
{
    auto const height = rows + 1;
    auto const by_diagonal = std::make_unique_for_overwrite<float[]>((rows + frames + 1) * height);
    for (std::size_t s = 2; s <= rows + frames; ++s) {
        auto const first = std::max<std::size_t>(1, s > frames ? s - frames : 1), last = std::min(rows, s - 1);
        for (std::size_t i = first; i <= last; ++i)
            by_diagonal[s * height + i] = cost[(i - 1) * frames + (s - i - 1)];
    }
    return dtw_path_by_diagonal(by_diagonal.get(), rows, frames);
}

// Gives the time at which the path enters each row, taken from the first cell of every run with
// the same row. The path (0,0) (0,1) (1,2) (2,2) gives the frames 0, 2, 2, so two rows may share a
// time and the token between them has no duration.
Aligned<std::vector<float>> jump_times(std::span<std::pair<std::size_t, long> const> path, std::size_t rows,
    AlignmentProblem const& problem)
{
    std::vector<float> jumps;
    for (std::size_t k = 0; k < path.size(); ++k)
        if (k == 0 || path[k].first != path[k - 1].first)
            jumps.push_back(float(path[k].second) * seconds_per_frame);
    // Callers index the result by row, so a list shorter than the number of rows is refused here.
    if (jumps.size() < rows)
        return refuse(problem, "incomplete_dtw_path", "jump_count={} rows={}", jumps.size(), rows);
    return jumps;
}

// Finds the frame where the rise to the highest peak begins. In 0.1, 0.2, 0.5, 0.9, 0.6 the peak
// is at index 3 and half of it is 0.45, so the walk back stops at index 2. An empty, flat or
// non-positive curve gives no frame.
std::optional<std::size_t> predictive_onset_frame(std::span<float const> curve)
{
    std::optional<std::size_t> peak;
    float lowest = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < curve.size(); ++i) {
        if (!std::isfinite(curve[i]))
            continue;
        // With >= the last of several equal peaks wins.
        if (!peak || curve[i] >= curve[*peak])
            peak = i;
        lowest = std::min(lowest, curve[i]);
    }
    if (!peak)
        return std::nullopt;
    float const top = curve[*peak];
    if (!(top > 0) || !(top - lowest > onset_flatness_limit))
        return std::nullopt;
    auto start = *peak;
    // Only an unbroken run next to the peak counts, so an earlier bump behind a dip is not
    // reached. A NaN fails the comparison and also ends the walk.
    while (start > 0 && curve[start - 1] >= top / 2)
        --start;
    return start;
}

// Each tensor is the score table of one head, a row per token and a column per encoder frame. The
// inputs are checked completely before any table is allocated, as the later steps index without
// further checks.
Aligned<std::vector<TranscriptSegment>> align_words_from_scores(std::span<Tensor const> heads,
    AlignmentProblem const& problem, ThreadPool* pool)
{
    auto const P = problem.prefix_len;
    // Whole frames only: the division drops a remainder shorter than one frame, and the columns
    // beyond the window's audio are left out of all that follows.
    auto const content_frames = problem.window_samples / samples_per_encoder_frame;
    if (heads.empty() || problem.words.empty() || problem.window_samples < samples_per_encoder_frame)
        return refuse(problem, "invalid_alignment_inputs", "head_count={} word_count={} text_count={} content_frames={}",
            heads.size(), problem.words.size(), problem.words.size(), content_frames);
    // A tensor that is not two-dimensional counts as having 0 rows and 0 frames, which the checks
    // below refuse.
    auto rows_of = [](Tensor const& t) { return t.shape.size() == 2 ? t.shape[0] : 0; };
    auto frames_of = [](Tensor const& t) { return t.shape.size() == 2 ? t.shape[1] : 0; };
    auto const L = rows_of(heads[0]);
    // The data size is compared as well, because the copy further down trusts the shape and would
    // otherwise read past the end.
    bool rows_differ = std::any_of(heads.begin(), heads.end(), [&](auto const& h) {
        return rows_of(h) != L || h.data.size() != h.numel();
    });
    if (L <= P + 2 || rows_differ)
        return refuse(problem, "inconsistent_token_rows", "token_rows={} sot_prefix_len={}", L, P);
    // Heads may differ in width as long as each has at least F frames; the excess columns are
    // ignored.
    auto const F = std::min(content_frames, frames_of(heads[0]));
    if (F == 0 || std::any_of(heads.begin(), heads.end(), [&](auto const& h) { return frames_of(h) < F; }))
        return refuse(problem, "inconsistent_frame_rows", "frame_count={} content_frames={}", F, content_frames);
    if (L != P + problem.text_token_count + 2)
        return refuse(problem, "token_count_mismatch", "text_tokens={} rows={}", problem.text_token_count, L);

    // With a prefix of 3 and 5 text tokens L must be 10, and the path runs through 10 - 1 - 3 = 6
    // rows, from row 3 to row 8. The extra row gives the last token an end time as well.
    auto const rows = L - 1 - P; // the "<|notimestamps|>" row and one per text token
    auto const head_count = heads.size();
    // Every value of these two tables is written before it is read: no zero fill.
    auto const matrices = std::make_unique_for_overwrite<float[]>(head_count * L * F);
    auto const matrix_of = [&](std::size_t h) { return matrices.get() + h * L * F; };

    // softmax over the first F frames of each row, with the network's own
    // vector exponential
    constexpr std::size_t rows_per_task = 8;
    // Rounded up, so that a remainder gets its own task: 20 rows make 3 tasks, the last with rows
    // 16 to 19. A task number holds both the head (quotient) and the group of rows (remainder).
    auto const row_tasks = (L + rows_per_task - 1) / rows_per_task;
    for_each_task(pool, head_count * row_tasks, [&](std::size_t task) {
        auto const& head = heads[task / row_tasks];
        float* matrix = matrix_of(task / row_tasks);
        // The source row keeps its full width A while the copy has width F, so the two need
        // different strides.
        auto const A = frames_of(head);
        auto const r0 = (task % row_tasks) * rows_per_task;
        for (std::size_t r = r0; r < std::min(L, r0 + rows_per_task); ++r) {
            std::copy_n(head.data.begin() + std::ptrdiff_t(r * A), F, matrix + r * F);
            // Runs after the cut to F columns, so each row sums to 1 over the window's own frames.
            kernels::softmax_row(matrix + r * F, F);
        }
    });

    // onset curve from the row that predicts the first text token
    std::vector<float> onset(F, 0.0f);
    // Must come before the standardising step, which overwrites these probabilities. The row is
    // copied because the filter works in place and the table still needs the unfiltered values.
    for (std::size_t h = 0; h < head_count; ++h) {
        std::vector<float> row(matrix_of(h) + P * F, matrix_of(h) + (P + 1) * F);
        median_filter_row(row);
        for (std::size_t j = 0; j < F; ++j)
            onset[j] += row[j] / float(head_count);
    }

    // standardise every frame column across the rows, a block of columns at a
    // time walked row by row (the sums are taken in the same order)
    constexpr std::size_t block = 64;
    auto const column_tasks = (F + block - 1) / block;
    for_each_task(pool, head_count * column_tasks, [&](std::size_t task) {
        float* matrix = matrix_of(task / column_tasks);
        // The last block may be narrower: 150 frames make 3 tasks, and the third covers 22 columns
        // from 128 on. Tasks share rows but never a column, so they do not write to the same
        // value.
        auto const j0 = (task % column_tasks) * block, n = std::min(F, j0 + block) - j0;
        double mean[block] = {}, var[block] = {};
        float sd[block];
        // All L rows count, the prefix and the last one included, although the path later uses
        // only some of them.
        for (std::size_t r = 0; r < L; ++r)
            for (std::size_t c = 0; c < n; ++c)
                mean[c] += matrix[r * F + j0 + c];
        for (std::size_t c = 0; c < n; ++c)
            mean[c] /= double(L);
        for (std::size_t r = 0; r < L; ++r)
            for (std::size_t c = 0; c < n; ++c) {
                double dv = matrix[r * F + j0 + c] - mean[c];
                var[c] += dv * dv;
            }
        // The variance is divided by L and not by L - 1, and the floor applies to its root.
        for (std::size_t c = 0; c < n; ++c)
            sd[c] = std::max(float(std::sqrt(var[c] / double(L))), std_floor);
        for (std::size_t r = 0; r < L; ++r)
            for (std::size_t c = 0; c < n; ++c)
                matrix[r * F + j0 + c] = float((matrix[r * F + j0 + c] - mean[c]) / sd[c]);
    });

    // only the rows the path runs through are filtered and averaged: a task
    // per row filters it in every head, then leaves the warping cost (the
    // negated mean of the heads) in the first head's row
    float const scale = float(head_count);
    for_each_task(pool, rows, [&](std::size_t r) {
        // Row r of the path is row P + r of the table. A task touches that row alone in every
        // head, so tasks do not interfere.
        auto const at = (P + r) * F;
        for (std::size_t h = 0; h < head_count; ++h)
            median_filter_row(std::span(matrix_of(h) + at, F));
        for (std::size_t j = 0; j < F; ++j) {
            float sum = 0.0f;
            for (std::size_t h = 0; h < head_count; ++h)
                sum += matrix_of(h)[at + j] / scale;
            // Negated, since the path looks for the smallest sum and a high score should attract
            // it. Overwriting the first head is possible because its value in column j has already
            // gone into the sum.
            matrix_of(0)[at + j] = -sum;
        }
    });
    // The cost is laid out by anti-diagonal for the warping (cell (i, j) from
    // 1 at (i + j) × (rows + 1) + i), a run of diagonals per task; only the
    // cells inside the table are written, and only those are read.
    auto const height = rows + 1, diagonals = rows + F + 1;
    auto const cost = std::make_unique_for_overwrite<float[]>(diagonals * height);
    constexpr std::size_t diagonals_per_task = 32;
    float const* costs = matrix_of(0);
    for_each_task(pool, (diagonals + diagonals_per_task - 1) / diagonals_per_task, [&](std::size_t task) {
        // Starts at 2 because the diagonals 0 and 1 hold border cells only, and s - 1 below needs
        // a positive s.
        auto const s0 = std::max<std::size_t>(2, task * diagonals_per_task);
        auto const s1 = std::min(diagonals, (task + 1) * diagonals_per_task);
        for (std::size_t s = s0; s < s1; ++s) {
            // The same range as in dtw_path_by_diagonal. The two must agree, or the fill would
            // read cells that were never written.
            auto const first = std::max<std::size_t>(1, s > F ? s - F : 1), last = std::min(rows, s - 1);
            float* out = cost.get() + s * height;
            for (std::size_t i = first; i <= last; ++i)
                out[i] = costs[(P + i - 1) * F + (s - i - 1)];
        }
    });
    auto path = dtw_path_by_diagonal(cost.get(), rows, F);
    // A decline from jump_times is returned to the caller from here.
    auto jumps = TRY(jump_times(path, rows, problem));
    auto onset_frame = predictive_onset_frame(onset);
    if (!onset_frame)
        return rejected(problem, "no_predictive_onset");
    // The path begins in the first cell, so its first jump is frame 0 whatever the audio holds.
    // The onset curve supplies a measured start for the first word instead.
    jumps[0] = float(*onset_frame) * seconds_per_frame;
    return measure_words(std::move(jumps), problem);
}

// Turns row times into words. Boundaries are running sums of token counts: counts of 2, 1 and 3
// give 0, 2, 3, 6, and the second word lasts from jumps[2] to jumps[3]. A failed check declines
// the whole alignment, but a single lexical word without duration is only left out.
Aligned<std::vector<TranscriptSegment>> measure_words(std::vector<float> jumps, AlignmentProblem const& problem)
{
    auto const& words = problem.words;
    std::vector<std::size_t> boundaries { 0 };
    for (std::size_t w = 0; w < words.size(); ++w) {
        // A word without tokens would have the same boundary twice and so could never get a
        // duration.
        if (words[w].token_count == 0)
            return refuse(problem, "zero_word_token_count", "word_index={}", w);
        boundaries.push_back(boundaries.back() + words[w].token_count);
    }
    if (boundaries.back() != problem.text_token_count)
        return refuse(problem, "word_boundary_count_mismatch", "boundary_token_end={} text_tokens={}",
                boundaries.back(), problem.text_token_count);
    // The last word ends at jumps[boundaries.back()], so one more jump than there are tokens is
    // needed, 7 for the 6 tokens above.
    if (jumps.size() <= boundaries.back())
        return refuse(problem, "incomplete_dtw_path", "jump_count={} rows={}", jumps.size(), boundaries.back() + 1);

    // measured holds the accepted words in order; pending holds marks without duration that wait
    // for the next measured word.
    std::vector<MeasuredWord> measured, pending;
    for (std::size_t w = 0; w < words.size(); ++w) {
        auto const& word = words[w];
        MeasuredWord item { std::string(trim_whitespace(word.text)), word.token_start, word.token_count,
            jumps[boundaries[w]], jumps[boundaries[w + 1]] };
        if (item.text.empty())
            return refuse(problem, "empty_word_text", "word_index={} token_start={} token_len={}", w, word.token_start,
                word.token_count);
        // Written as a negation so that a NaN time also counts as no duration.
        if (!(item.start < item.end)) {
            if (!only_marks(item.text, is_any_mark)) {
                log::info(log_target,
                    "tail_word_pin_lexical_position_unmeasured: reason=nonpositive_lexical_word_duration word_index={} "
                    "token_start={} token_len={} start_secs={} end_secs={}",
                    w, word.token_start, word.token_count, item.start, item.end);
                continue;
            }
            log::info(log_target,
                "tail_word_pin_merged_into_measured_neighbour: reason=nonpositive_word_duration word_index={} "
                "token_start={} token_len={} start_secs={} end_secs={}",
                w, word.token_start, word.token_count, item.start, item.end);
            // A closing mark goes to the word before it only if their tokens touch, so it does not
            // cross a word that was left out. If other marks are already waiting it queues behind
            // them, which keeps the text in order.
            if (is_trailing_mark(item.text) && pending.empty() && !measured.empty()
                && measured.back().token_start + measured.back().token_count == item.token_start)
                append_to(measured.back(), item);
            else
                pending.push_back(std::move(item));
            continue;
        }
        if (!pending.empty()) {
            std::string text;
            for (auto const& mark : pending)
                text = join_word_text(text, mark.text);
            item.text = join_word_text(text, item.text);
            // The count is worked out before token_start is overwritten, as it needs the old
            // value. A mark at token 3 before a word at tokens 4 to 5 gives 4 + 2 - 3 = 3 tokens
            // from 3 on. The word keeps its own start time.
            item.token_count = item.token_start + item.token_count - pending.front().token_start;
            item.token_start = pending.front().token_start;
            pending.clear();
        }
        measured.push_back(std::move(item));
    }
    // Marks left over after the last word have no word to wait for. Each one that is attached
    // extends the span, so the next mark in line touches it in turn; a mark that does not touch is
    // dropped.
    for (auto const& mark : pending)
        if (!measured.empty() && measured.back().token_start + measured.back().token_count == mark.token_start)
            append_to(measured.back(), mark);
    if (measured.empty())
        return refuse(problem, "no_measured_word", "word_count={}", words.size());
    // Handles the marks that do have a duration and so passed the loop above as words of their
    // own.
    merge_punctuation(measured);

    float const window_secs = float(problem.window_samples) / 16000.0f;
    float previous_end = 0;
    std::vector<TranscriptSegment> out;
    for (std::size_t w = 0; w < measured.size(); ++w) {
        auto const& word = measured[w];
        // With a previous end of 1.200 a start of 1.1995 passes and one of 1.190 declines the
        // whole alignment. The check comes after the merging, as that can change the times of a
        // word.
        if (word.start + monotonic_tolerance_secs < previous_end) {
            log::info(log_target,
                "tail_word_pin_alignment_unmeasured: reason=nonmonotonic_merged_word word_index={} start_secs={} "
                "previous_end_secs={} elapsed_ms={}",
                w, word.start, previous_end, elapsed_ms(problem));
            return std::unexpected(AlignmentDecline { "nonmonotonic_merged_word" });
        }
        float const start = std::clamp(word.start, 0.0f, window_secs);
        float const end = std::min(word.end, window_secs);
        // A word that starts at or after the end of the window shrinks to nothing: in a window of
        // 5 s, 5.0 to 5.2 becomes 5.0 to 5.0. The log line carries the times before and after
        // clamping.
        if (!(end > start)) {
            log::info(log_target,
                "tail_word_pin_alignment_unmeasured: reason=nonpositive_clamped_word_duration word_index={} "
                "start_secs={} end_secs={} source_start_secs={} source_end_secs={} duration_secs={} elapsed_ms={}",
                w, start, end, word.start, word.end, window_secs, elapsed_ms(problem));
            return std::unexpected(AlignmentDecline { "nonpositive_clamped_word_duration" });
        }
        out.push_back({ word.text, start, end, confidence_of(problem, word) });
        // The clamped end is carried on, so the next word is compared with the time that was
        // really returned.
        previous_end = end;
    }
    log::info(log_target, "tail_word_pin_alignment: words={} elapsed_ms={}", out.size(), elapsed_ms(problem));
    return out;
}

} // namespace palavo::whisper
