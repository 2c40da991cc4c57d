// The pieces of one window's token loop that do not need the network: the
// decode prompt, the suppression and timestamp rules applied to a step's
// logits, token choice and log-probability, the token budget and the gzip
// compression ratio of the decoded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <palavo/whisper/bundle.h>

namespace palavo::whisper {

// The special tokens a prompt is built from; optional ones are present only
// when usable (known to the tokenizer and inside the vocabulary).
struct PromptTokens {
    std::uint32_t start_of_transcript { 0 };
    std::optional<std::uint32_t> language;
    std::optional<std::uint32_t> transcribe;
    std::optional<std::uint32_t> no_timestamps;
    std::optional<std::uint32_t> start_of_prev;
};

// At most this many initial-prompt tokens go before the prompt.
inline constexpr std::size_t max_initial_prompt_tokens = 224;

// start-of-transcript, language, transcribe, and no-timestamps when
// timestamps are off; preceded by start-of-previous and the kept head of the
// initial prompt's ids when there is one (`initial_prompt_ids` is none when
// the prompt text did not encode). Ids outside the vocabulary or a missing
// start-of-previous token leave the initial prompt out with a warning.
std::vector<std::uint32_t> build_decode_prompt(PromptTokens const& tokens, bool emit_timestamps,
    std::optional<std::string_view> initial_prompt_text, std::optional<std::vector<std::uint32_t>> initial_prompt_ids,
    std::uint32_t vocabulary, std::size_t max_target_positions);

// What the rules of one step need besides the logits and the tokens generated so far.
struct LogitRules {
    std::uint32_t end_of_text { 0 };
    std::optional<std::uint32_t> no_speech;
    std::optional<std::uint32_t> no_timestamps; // usable only
    std::vector<std::uint32_t> space_tokens;
    bool suppress_blank { true };
    // Set when the decode emits timestamps.
    std::optional<TimestampRange> timestamps;
};

// Sets to −∞ every logit the rules forbid after `generated`: spaces in the
// first four steps and end-of-text at the first (blank suppression); a
// timestamp first; text after a lone timestamp pair opening only by a
// timestamp or end-of-text; text after two timestamps; no decreasing
// timestamp; a timestamp whenever the timestamps' total probability beats
// every text token; never end-of-text or no-speech first.
void apply_logit_rules(std::span<float> logits, std::span<std::uint32_t const> generated, LogitRules const& rules);

// The first strictly greatest logit; end-of-text when every logit is −∞ (or NaN).
std::uint32_t choose_greedy(std::span<float const> logits, std::uint32_t end_of_text);
// Softmax at `temperature` and the first index whose running sum exceeds
// `draw` (in [0, 1)); 0 when rounding leaves the draw above every sum.
std::uint32_t choose_sampled(std::span<float const> logits, float temperature, double draw);
// log-softmax of `token` over the logits; NaN when every logit is −∞.
float token_logprob(std::span<float const> logits, std::uint32_t token);

// ⌈samples ÷ 16000 × 20⌉ generated tokens, at least 64.
std::size_t token_budget(std::size_t samples_16k);

// Text bytes ÷ gzip (level 6) bytes; 0 for empty text; none when the text
// could not be compressed.
std::optional<float> compression_ratio(std::string_view text);
// The ratio from the two byte counts; none without a compressed size (a
// failed compression) or when it is 0.
std::optional<float> compression_ratio_of(std::size_t text_bytes, std::optional<std::size_t> compressed_bytes);
// The gzip (level 6) size of the bytes; none on a compressor failure.
std::optional<std::size_t> gzip_size(std::string_view bytes);

} // namespace palavo::whisper
