/*
 * Builds the token prompt for a decode and holds the arithmetic for picking each next token.
 * apply_logit_rules works in place: it sets the logits of forbidden tokens to minus infinity, so
 * that choose_greedy or choose_sampled, run afterwards on the same values, cannot prefer them. The
 * rules depend only on the tokens generated so far, and nothing is kept between steps. The
 * remaining functions bound the length of a decode and measure how repetitive its text is.
 */
#include <palavo/whisper/decode_rules.h>

#include <palavo/base/log.h>
#include <palavo/whisper/compute.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper";
// A forbidden logit gets weight exp(−∞) = 0 when sampling and loses to every finite value in the
// greedy choice.
constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

void forbid_below(std::span<float> logits, std::size_t end)
{
    std::fill(logits.begin(), logits.begin() + std::ptrdiff_t(std::min(end, logits.size())), minus_infinity);
}

// Every logit in [from, to) but `kept`.
void forbid_range_except(std::span<float> logits, std::size_t from, std::size_t to, std::size_t kept)
{
    // The bounds are not checked here: callers must pass from <= to <= logits.size(). An empty
    // range is fine.
    auto const at = [&](std::size_t i) { return logits.begin() + std::ptrdiff_t(i); };
    if (kept >= from && kept < to) {
        std::fill(at(from), at(kept), minus_infinity);
        std::fill(at(kept + 1), at(to), minus_infinity);
    } else {
        std::fill(at(from), at(to), minus_infinity);
    }
}

void forbid(std::span<float> logits, std::optional<std::uint32_t> token)
{
    if (token && *token < logits.size())
        logits[*token] = minus_infinity;
}

// log Σ exp(x) over the values, −∞ when their maximum is −∞. Every step
// takes it over the whole vocabulary, so it runs on the vector kernels.
double log_sum_exp(std::span<float const> values)
{
    return kernels::log_sum_exp(values.data(), values.size());
}

} // namespace

std::vector<std::uint32_t> build_decode_prompt(PromptTokens const& tokens, bool emit_timestamps,
    std::optional<std::string_view> initial_prompt_text, std::optional<std::vector<std::uint32_t>> initial_prompt_ids,
    std::uint32_t vocabulary, std::size_t max_target_positions)
{
    std::vector<std::uint32_t> prompt { tokens.start_of_transcript };
    if (tokens.language)
        prompt.push_back(*tokens.language);
    if (tokens.transcribe)
        prompt.push_back(*tokens.transcribe);
    if (!emit_timestamps && tokens.no_timestamps)
        prompt.push_back(*tokens.no_timestamps);
    // The text serves only as a switch and for the log line; the ids are what enters the prompt.
    if (!initial_prompt_text || !initial_prompt_ids)
        return prompt;
    auto const& ids = *initial_prompt_ids;
    // One bad id discards the whole initial prompt, not just that id; the decode goes on without
    // it.
    if (std::any_of(ids.begin(), ids.end(), [&](auto id) { return id >= vocabulary; })) {
        log::warn(log_target, "Ignoring Whisper initial prompt containing out-of-vocabulary IDs");
        return prompt;
    }
    if (ids.empty())
        return prompt;
    if (!tokens.start_of_prev) {
        log::warn(log_target, "Ignoring Whisper initial prompt: tokenizer missing {}", "<|startofprev|>");
        return prompt;
    }
    // Two positions are held back besides the base prompt: one for the start_of_prev marker and
    // one left free. With a base prompt of 3 tokens and 448 positions, 443 remain for the ids,
    // further capped by max_initial_prompt_tokens.
    auto const reserved = prompt.size() + 2;
    auto const room = max_target_positions > reserved ? max_target_positions - reserved : 0;
    auto const keep = std::min({ ids.size(), room, max_initial_prompt_tokens });
    if (max_target_positions > reserved) {
        // The order is marker, ids, base prompt, so start_of_transcript is no longer the first
        // token. When there are too many ids, the first ones are kept and the tail is dropped.
        std::vector<std::uint32_t> with_prompt { *tokens.start_of_prev };
        with_prompt.insert(with_prompt.end(), ids.begin(), ids.begin() + std::ptrdiff_t(keep));
        with_prompt.insert(with_prompt.end(), prompt.begin(), prompt.end());
        prompt = std::move(with_prompt);
    }
    log::debug(log_target, "Initial prompt: {} ({} tokens)", *initial_prompt_text, keep);
    return prompt;
}

// `generated` must leave out the prompt, since step 0 stands for the first token chosen after it.
void apply_logit_rules(std::span<float> logits, std::span<std::uint32_t const> generated, LogitRules const& rules)
{
    auto const n = logits.size();
    auto const step = generated.size();
    // Blank suppression.
    if (rules.suppress_blank) {
        if (step <= 3)
            for (auto id : rules.space_tokens)
                forbid(logits, id);
        if (step == 0)
            forbid(logits, rules.end_of_text);
    }
    // Timestamp rules.
    if (rules.timestamps && rules.timestamps->begin < n) {
        auto const b = rules.timestamps->begin, e = rules.timestamps->end;
        // The timestamp range may reach past the logits, so its inclusive end is capped at the
        // last valid index.
        auto const e_cap = std::min<std::size_t>(n - 1, e);
        if (e_cap >= b) {
            forbid(logits, rules.no_timestamps);
            auto in_range = [&](std::uint32_t token) { return token >= b && token <= e; };
            bool const last_ts = step >= 1 && in_range(generated[step - 1]);
            // A single generated token counts as if a timestamp came before it. After an opening
            // timestamp, or a closing and opening pair, further timestamps are therefore
            // forbidden.
            bool const penultimate_ts = step < 2 || in_range(generated[step - 2]);
            if (last_ts && penultimate_ts)
                std::fill(logits.begin() + b, logits.begin() + std::ptrdiff_t(e_cap) + 1, minus_infinity);
            if (last_ts && !penultimate_ts) {
                // Only a timestamp or end-of-text may follow. Forbidding just
                // the ids below end-of-text would leave the special tokens
                // between end-of-text and the timestamps open.
                forbid_range_except(logits, 0, b, rules.end_of_text);
                forbid_range_except(logits, e_cap + 1, n, rules.end_of_text);
            }
            // Timestamps never decrease; a closing one may repeat the opening one.
            auto last_timestamp = std::find_if(generated.rbegin(), generated.rend(), in_range);
            if (last_timestamp != generated.rend()) {
                // With b = 100 and a last timestamp of 110, text after it gives bound 111, so the
                // next timestamp is at least 111. If 110 itself has just followed text, the bound
                // is 110 and the next one may repeat it.
                std::size_t bound = (last_ts && !penultimate_ts) ? *last_timestamp : std::size_t(*last_timestamp) + 1;
                auto const stop = std::min(e_cap + 1, bound);
                for (std::size_t t = b; t < stop; ++t)
                    logits[t] = minus_infinity;
            }
            if (step == 0)
                forbid_below(logits, b);
            // When the timestamps together are likelier than any text token, take one.
            auto const s = log_sum_exp(logits.subspan(b, e_cap - b + 1));
            float const m = kernels::max_value(logits.data(), b);
            if (s > double(m))
                forbid_below(logits, b);
        }
    }
    // This holds whatever the blank and timestamp settings are: the first token can be neither of
    // these two.
    if (step == 0) {
        forbid(logits, rules.end_of_text);
        forbid(logits, rules.no_speech);
    }
}

std::uint32_t choose_greedy(std::span<float const> logits, std::uint32_t end_of_text)
{
    // The greatest value (NaNs passed over), then its first position.
    float const best = kernels::max_value(logits.data(), logits.size());
    // Every token is forbidden, so the decode is ended.
    if (best == minus_infinity)
        return end_of_text;
    return std::uint32_t(std::find(logits.begin(), logits.end(), best) - logits.begin());
}

// Samples from the softmax at the given temperature, which must be positive; `draw` is expected in
// [0, 1). With probabilities 0.5, 0.3 and 0.2, a draw of 0.6 passes 0.5 and stops at index 1.
std::uint32_t choose_sampled(std::span<float const> logits, float temperature, double draw)
{
    std::vector<double> scaled(logits.size());
    double peak = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < logits.size(); ++i) {
        scaled[i] = double(logits[i]) / double(temperature);
        peak = std::max(peak, scaled[i]);
    }
    double total = 0;
    for (auto& v : scaled) {
        // Subtracting the peak makes the largest weight exp(0) = 1, so the exponential cannot
        // overflow. An infinite peak zeroes all weights.
        v = std::isinf(peak) ? 0.0 : std::exp(v - peak);
        total += v;
    }
    // Written as a negation so that a NaN total also ends here, with token 0.
    if (!(total > 0))
        return 0;
    double running = 0;
    for (std::size_t i = 0; i < scaled.size(); ++i) {
        running += scaled[i] / total;
        if (running > draw)
            return std::uint32_t(i);
    }
    // Reached when rounding leaves the running sum at or below the draw.
    return 0;
}

float token_logprob(std::span<float const> logits, std::uint32_t token)
{
    if (token >= logits.size())
        return std::numeric_limits<float>::quiet_NaN();
    // The log-softmax of one token: with two equal logits it is −ln 2, about −0.69.
    return float(double(logits[token]) - log_sum_exp(logits));
}

std::size_t token_budget(std::size_t samples_16k)
{
    // 20 tokens per second of 16 kHz audio: one per 800 samples, rounded up.
    return std::max<std::size_t>(samples_16k / 800 + (samples_16k % 800 != 0 ? 1 : 0), 64);
}

std::optional<float> compression_ratio_of(std::size_t text_bytes, std::optional<std::size_t> compressed_bytes)
{
    if (text_bytes == 0)
        return 0.0f;
    if (!compressed_bytes || *compressed_bytes == 0)
        return std::nullopt;
    // 100 bytes that compress to 40 give 2.5; repetitive text gives higher values.
    return float(double(text_bytes) / double(*compressed_bytes));
}

std::optional<float> compression_ratio(std::string_view text)
{
    if (text.empty())
        return 0.0f;
    return compression_ratio_of(text.size(), gzip_size(text));
}

} // namespace palavo::whisper
