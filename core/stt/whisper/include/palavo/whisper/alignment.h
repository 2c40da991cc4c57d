// Word times from the cross-attention of a model's alignment heads: softmax
// and standardise each head's rows, average the heads, find the monotonic
// token-to-frame path by dynamic time warping, cut it at word boundaries and
// merge punctuation into its neighbours. Anything doubtful declines with a
// logged reason instead of guessing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/whisper/network.h>

namespace palavo::whisper {

using pipeline::TranscriptSegment;

inline constexpr std::size_t samples_per_encoder_frame = 320; // 20 ms at 16 kHz
inline constexpr float seconds_per_frame = 0.02f;

// A run of text tokens that makes one word.
struct AlignmentWord {
    std::size_t token_start { 0 };
    std::size_t token_count { 0 };
    std::string text;
};

// Why an alignment declined ("token_count_mismatch", …).
struct AlignmentDecline {
    std::string reason;
};

template<typename T>
using Aligned = std::expected<T, AlignmentDecline>;

// Everything the measuring needs besides the attention.
struct AlignmentProblem {
    std::size_t prefix_len { 0 }; // tokens before "<|notimestamps|>" in the replay
    std::size_t text_token_count { 0 };
    std::vector<AlignmentWord> words;
    std::size_t window_samples { 0 };
    // One per text token, when the capture had as many log-probabilities as tokens.
    std::optional<std::vector<float>> text_logprobs;
    std::chrono::steady_clock::time_point started { std::chrono::steady_clock::now() };
};

// From the heads' raw scores (each L rows × audio positions) to word segments;
// the per-row and per-column work runs on `pool` when one is given.
Aligned<std::vector<TranscriptSegment>> align_words_from_scores(std::span<Tensor const> head_scores,
    AlignmentProblem const& problem, ThreadPool* pool = nullptr);

// The lowest-cost monotonic path through cost (rows × frames, row-major) as
// (token index, frame index) pairs from the start; frame −1 marks steps on the
// border column.
std::vector<std::pair<std::size_t, long>> dtw_path(std::span<float const> cost, std::size_t rows, std::size_t frames);
// The same over a cost laid out by anti-diagonal: cell (i, j), counted from 1,
// at (i + j) × (rows + 1) + i; other positions are not read.
std::vector<std::pair<std::size_t, long>> dtw_path_by_diagonal(float const* cost, std::size_t rows,
    std::size_t frames);

// The time of each step where the path moves to a new token (and of the
// first step); declines with "incomplete_dtw_path" when fewer than `rows`.
Aligned<std::vector<float>> jump_times(std::span<std::pair<std::size_t, long> const> path, std::size_t rows,
    AlignmentProblem const& problem);

// The first frame of the rising run before the last greatest value of the
// onset curve; none when the curve has no clear positive peak.
std::optional<std::size_t> predictive_onset_frame(std::span<float const> curve);

// Words cut from the jump times, punctuation merged, clamped to the window.
Aligned<std::vector<TranscriptSegment>> measure_words(std::vector<float> jumps, AlignmentProblem const& problem);

} // namespace palavo::whisper
