// One window through the engine: prompt, token loop with the suppression and
// timestamp rules, text and segments, quality measures and the capture kept
// for word alignment; and spoken-language detection.
#include <palavo/whisper/engine.h>

#include <palavo/audio/resample.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/whisper/decode_rules.h>
#include <palavo/whisper/segments.h>

#include "encoder_receipt.h"

#include <cmath>
#include <limits>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper";
constexpr std::size_t detection_samples = 480'000; // 30 s at 16 kHz

} // namespace

// The encoder runs the same way with or without an observer. With one, the receipt is created
// before the run and finished after it, on failure too, before the result goes back to the caller.
Result<Tensor> LocalWhisperEngine::encoder_forward_observed(Tensor const& mel, std::size_t input_samples,
    std::string_view stage, LocalExecutionControl const& control)
{
    auto const& observation = control.observation();
    if (!observation)
        return run_encoder(mel);
    WhisperEncoderExecutionReceipt receipt(observation, stage, input_samples);
    auto output = run_encoder(mel);
    receipt.finish(output ? "success" : "failure");
    return output;
}

Result<RawTranscript> LocalWhisperEngine::transcribe_samples_16k_raw(std::span<float const> samples,
    std::optional<std::string_view> language, bool debug_tokens, LocalExecutionControl const& control)
{
    return transcribe_samples_16k_raw_with_encoder(samples, language, debug_tokens, control, nullptr);
}

// With a null encoder_output the mel and the encoder run here; otherwise both are skipped and the
// given tensor is used. The samples are needed either way, since their count sets the token budget
// and is kept in the capture, so both arguments must describe the same window. Control is checked
// between the costly stages and around each decoder step, so a stop takes effect there and returns
// no partial transcript.
Result<RawTranscript> LocalWhisperEngine::transcribe_samples_16k_raw_with_encoder(std::span<float const> samples,
    std::optional<std::string_view> language, bool debug_tokens, LocalExecutionControl const& control,
    Tensor const* encoder_output)
{
    TRY(control.check());
    if (samples.empty())
        return err(ErrorKind::invalid_argument, "audio is empty");
    // Cleared before any work, so a window that fails or yields no text cannot leave the previous
    // window's tokens behind for alignment.
    if (m_capture_for_alignment)
        m_window_capture.clear();
    // The cache holds decoder state for the tokens of an earlier window, which must not mix with
    // this prompt.
    m_model->reset_kv_cache();

    std::optional<Tensor> mel;
    if (!encoder_output)
        mel = mel_tensor_16k(samples);

    auto const sot = m_tokenizer.token_to_id("<|startoftranscript|>");
    if (!sot)
        return err(ErrorKind::corrupt, "Tokenizer missing <|startoftranscript|>");
    auto const eot = m_tokenizer.token_to_id("<|endoftext|>");
    if (!eot)
        return err(ErrorKind::corrupt, "Tokenizer missing <|endoftext|>");
    // Unlike the two tokens above, this one may be missing; the rules receive it as an optional.
    auto const no_speech = m_tokenizer.token_to_id("<|nospeech|>");

    std::vector<std::uint32_t> space_tokens;
    if (m_params.suppress_blank) {
        auto encoded = m_tokenizer.encode(" ");
        if (!encoded)
            return err(ErrorKind::corrupt, "Tokenizer space encoding failed: {}", encoded.error().to_string());
        space_tokens = std::move(*encoded);
    }

    // True only when a timestamp range exists as well, which is why the range can be dereferenced
    // after the loop without another test.
    bool const emit_timestamps = m_params.emit_timestamps && m_timestamp_range;
    // The language is lower-cased before lookup, so "EN" looks for <|en|>. Without a language that
    // slot stays empty.
    PromptTokens prompt_tokens { *sot,
        language ? usable_token(fmt::format("<|{}|>", ascii_lower(*language))) : std::nullopt,
        usable_token("<|transcribe|>"), usable_token("<|notimestamps|>"), usable_token("<|startofprev|>") };
    std::optional<std::vector<std::uint32_t>> initial_ids;
    std::optional<std::string_view> initial_text;
    if (m_params.initial_prompt) {
        initial_text = *m_params.initial_prompt;
        // A prompt that does not encode is left out.
        if (auto encoded = m_tokenizer.encode(*m_params.initial_prompt))
            initial_ids = std::move(*encoded);
    }
    auto tokens = build_decode_prompt(prompt_tokens, emit_timestamps, initial_text, std::move(initial_ids),
        m_config.n_vocab, m_config.n_text_ctx);
    // Taken before the loop, because tokens grows with each step.
    auto const prompt_len = tokens.size();

    TRY(control.check());
    // Owns the encoder result when it is made here. encoder_output then points into it, so it has
    // to live as long as the token loop and the capture below.
    std::optional<Tensor> computed;
    if (!encoder_output) {
        if (!mel)
            return err(ErrorKind::other, "Whisper mel missing for encoder forward");
        computed = TRY(encoder_forward_observed(*mel, samples.size(), "transcription", control));
        encoder_output = &*computed;
    }
    TRY(control.check());

    LogitRules rules { *eot, no_speech, usable_token("<|notimestamps|>"), space_tokens, m_params.suppress_blank,
        emit_timestamps ? m_timestamp_range : std::nullopt };
    // The comparison guards an unsigned subtraction. With a context of 448, a prompt of 4 leaves
    // 444 steps; a prompt of 448 or more leaves none, and the loop is skipped.
    auto const positions = m_config.n_text_ctx > prompt_len ? m_config.n_text_ctx - prompt_len : 0;
    auto const budget = token_budget(samples.size());
    std::vector<std::uint32_t> generated;
    std::vector<float> logprobs;
    double logprob_sum = 0;
    std::size_t counted_steps = 0;
    for (std::size_t step = 0; step < positions; ++step) {
        TRY(control.check());
        // A second limit, tied to the audio length, for output that keeps going without an end
        // token. Tripping it is not an error: the tokens made so far are still turned into text.
        if (generated.size() >= budget) {
            log::warn(log_target, "Runaway watchdog tripped: {} tokens for {:.2f}s audio (budget {})", generated.size(),
                double(samples.size()) / 16000.0, budget);
            break;
        }
        auto logits = TRY(step_logits(tokens, *encoder_output, step == 0));
        TRY(control.check());
        // Changes the logits in place before the choice, based on the tokens generated so far
        // without the prompt. The log-probability below is therefore measured after suppression.
        apply_logit_rules(logits, generated, rules);
        std::uint32_t token;
        // Sampling draws from m_sampler, a member whose state moves on with each draw, so decoding
        // the same window twice can give different tokens. At temperature 0 the choice is greedy
        // and draws nothing.
        if (m_params.temperature > 0.0f) {
            std::uniform_real_distribution<double> uniform(0.0, 1.0);
            token = choose_sampled(logits, m_params.temperature, uniform(m_sampler));
        } else {
            token = choose_greedy(logits, *eot);
        }
        auto const logprob = token_logprob(logits, token);
        // A step whose logits were all −∞ has no log-probability; it would turn
        // the average into NaN, so it stays out of it.
        if (std::isfinite(logprob)) {
            // The end token's step counts here although it is never stored: values of -0.2, -0.4
            // and -0.6 followed by -0.4 for the end token average to -1.6 / 4 = -0.4.
            logprob_sum += logprob;
            ++counted_steps;
        }
        if (debug_tokens && step < 16) {
            // The chosen id may lie beyond the logits; NaN is logged then instead of reading past
            // the end.
            auto const value = token < logits.size() ? logits[token] : std::numeric_limits<float>::quiet_NaN();
            if (auto text = m_tokenizer.id_to_token(token))
                log::debug(log_target, "decoder step: step={} best_token={} best_val={} token={}", step, token, value,
                    *text);
            else
                log::debug(log_target, "decoder step (token decode failed): step={} best_token={} best_val={}", step,
                    token, value);
        }
        // Leaves before the pushes, so the end token is in neither the text nor the capture.
        if (token == *eot)
            break;
        tokens.push_back(token);
        // generated and logprobs grow together, one entry per token. A log-probability that is not
        // finite is still stored, to keep the indexes matched.
        generated.push_back(token);
        logprobs.push_back(logprob);
    }

    RawTranscript raw;
    if (emit_timestamps) {
        auto [text, segments] = extract_segments(generated, m_tokenizer, *m_timestamp_range);
        raw.text = std::move(text);
        raw.segments = std::move(segments);
    } else {
        auto decoded = m_tokenizer.decode(generated, true);
        if (!decoded)
            return err(ErrorKind::corrupt, "Tokenizer error: {}", decoded.error().to_string());
        raw.text = std::move(*decoded);
    }
    raw.text = std::string(trim_whitespace(raw.text));
    // Segments can exist for text that was only whitespace; dropping them keeps an empty
    // transcript free of segments.
    if (raw.text.empty())
        raw.segments.clear();

    // With no counted step the average stays unset, which differs from an average of 0. A low
    // average, like a high compression ratio below, is only logged; the transcript is returned
    // unchanged.
    if (counted_steps > 0) {
        raw.avg_logprob = float(logprob_sum / double(counted_steps));
        if (*raw.avg_logprob < m_params.logprob_threshold)
            log::warn(log_target, "Low avg logprob ({:.2f}) - possible hallucination", *raw.avg_logprob);
    }
    raw.compression_ratio = compression_ratio(raw.text);
    if (raw.compression_ratio && *raw.compression_ratio > m_params.compression_ratio_threshold)
        log::warn(log_target,
            "High compression ratio ({:.2f}); preserving decoded transcript for occurrence-authority adjudication: "
            "threshold={}",
            *raw.compression_ratio, m_params.compression_ratio_threshold);

    // Runs last because it moves generated and logprobs away, after the text and segments have
    // been built from them.
    if (!raw.text.empty() && m_capture_for_alignment) {
        m_window_capture.tokens = std::move(generated);
        m_window_capture.logprobs = std::move(logprobs);
        m_window_capture.encoder_output = computed ? std::move(*computed) : *encoder_output;
        m_window_capture.window_samples = samples.size();
    }
    return raw;
}

// Runs one decoder step on the start token alone and compares the logits of the language tokens;
// no softmax is needed to find the largest. The cache must already be reset, as
// detect_language_16k_controlled does before calling this.
Result<std::string> LocalWhisperEngine::detect_language_from_encoder_output(Tensor const& encoder_output,
    LocalExecutionControl const& control)
{
    TRY(control.check());
    auto const sot = m_tokenizer.token_to_id("<|startoftranscript|>");
    if (!sot)
        return err(ErrorKind::corrupt, "Tokenizer missing <|startoftranscript|>");
    std::uint32_t const prompt[] = { *sot };
    auto logits = TRY(step_logits(prompt, encoder_output, true));
    TRY(control.check());
    auto candidates = language_token_candidates(m_tokenizer, m_config.n_vocab);
    if (candidates.empty())
        return err(ErrorKind::corrupt, "No language token candidates available in tokenizer");
    std::string best = "en";
    float best_value = -std::numeric_limits<float>::infinity();
    for (auto const& [id, code] : candidates) {
        if (id >= logits.size())
            continue;
        // The strict comparison keeps the earlier candidate on a tie: en 1.2, de 3.4, fr 3.4 in
        // that order gives de. If no candidate beats −∞, the answer stays "en".
        if (logits[id] > best_value) {
            best_value = logits[id];
            best = code;
        }
    }
    return best;
}

Result<std::string> LocalWhisperEngine::detect_language_16k_controlled(std::span<float const> samples,
    LocalExecutionControl const& control)
{
    TRY(control.check());
    if (samples.empty())
        return err(ErrorKind::invalid_argument, "audio is empty");
    m_model->reset_kv_cache();
    // Longer audio is judged by its beginning: of 45 s, or 720000 samples, the first 480000 are
    // used. Shorter audio is taken whole.
    auto const head = samples.first(std::min(samples.size(), detection_samples));
    auto mel = mel_tensor_16k(head);
    TRY(control.check());
    auto output = TRY(encoder_forward_observed(mel, head.size(), "language_detection", control));
    TRY(control.check());
    return detect_language_from_encoder_output(output, control);
}

Result<std::string> LocalWhisperEngine::detect_language_16k(std::span<float const> samples)
{
    return detect_language_16k_controlled(samples, LocalExecutionControl {});
}

// Brings audio of another rate to 16 kHz and then follows the same path as the methods above, with
// a default control. Resampler errors have their own type and are converted to Error.
Result<std::string> LocalWhisperEngine::detect_language(std::span<float const> samples, std::uint32_t sample_rate)
{
    // The resampler passes rate 0 through unchanged; no audio has that rate.
    if (sample_rate == 0)
        return err(ErrorKind::invalid_argument, "sample rate must be non-zero");
    auto resampled = audio::resample_to_16k(samples, sample_rate);
    if (!resampled)
        return std::unexpected(resampled.error().to_error());
    return detect_language_16k(*resampled);
}

} // namespace palavo::whisper
