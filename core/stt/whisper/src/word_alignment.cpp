// The engine's side of word alignment: words from the captured tokens, the
// teacher-forced replay through the alignment heads, then the measuring.
#include <palavo/whisper/engine.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/whisper/alignment.h>
#include <palavo/whisper/segments.h>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper::alignment";

// A token whose text starts with white space (or its byte-level form) opens a word.
bool starts_word(std::string_view token_text)
{
    return token_text.starts_with(' ') || token_text.starts_with('\n') || token_text.starts_with("\u0120")
        || token_text.starts_with("\u010a");
}

} // namespace

// Gives an error only for a tokenizer without its special tokens or a step that fails; every
// decline is a value holding no words, so a caller must test both layers. Fills `problem` step by
// step, and `align_words_from_scores` measures it.
Result<std::optional<std::vector<TranscriptSegment>>> LocalWhisperEngine::align_captured_words(
    std::optional<std::string_view> language)
{
    using Words = std::optional<std::vector<TranscriptSegment>>;
    AlignmentProblem problem;
    if (m_alignment_heads.empty()) {
        log::info(log_target, "tail_word_pins_unavailable: checkpoint has no alignment_heads");
        return Words {};
    }
    auto const& capture = m_window_capture;
    if (capture.tokens.empty() || !capture.encoder_output)
        return Words {};
    auto const eot = m_tokenizer.token_to_id("<|endoftext|>");
    if (!eot)
        return std::unexpected(Error("tokenizer missing <|endoftext|>", ErrorKind::corrupt)
                .context("tokenizer missing <|endoftext|>"));

    std::vector<std::uint32_t> text_tokens;
    std::vector<float> text_logprobs;
    // Without one log-probability per token, index `i` would pair values with the wrong tokens, so
    // none are passed on.
    bool const has_logprobs = capture.logprobs.size() == capture.tokens.size();
    // Ids from end-of-text upwards are special tokens and timestamps; only lower ids are text.
    for (std::size_t i = 0; i < capture.tokens.size(); ++i)
        if (capture.tokens[i] < *eot) {
            text_tokens.push_back(capture.tokens[i]);
            if (has_logprobs)
                text_logprobs.push_back(capture.logprobs[i]);
        }
    if (text_tokens.empty())
        return Words {};
    for (std::size_t i = 0; i < text_tokens.size(); ++i) {
        auto token_text = m_tokenizer.id_to_token(text_tokens[i]).value_or("");
        // `i == 0` opens a word even without a leading space, so `back()` below has an element.
        if (i == 0 || starts_word(token_text))
            problem.words.push_back({ i, 0, {} });
        ++problem.words.back().token_count;
    }
    for (auto& word : problem.words) {
        // A character's bytes can be split over tokens, so the run is decoded whole, not token by
        // token.
        auto run = std::span(text_tokens).subspan(word.token_start, word.token_count);
        auto decoded = TRY(m_tokenizer.decode(run, true));
        word.text = std::string(trim_whitespace(decoded));
        if (word.text.empty())
            return Words {};
    }

    // Replay: the prompt without timestamps, the text tokens and end-of-text.
    auto const sot = m_tokenizer.token_to_id("<|startoftranscript|>");
    if (!sot)
        return err(ErrorKind::corrupt, "tokenizer missing <|startoftranscript|>");
    std::vector<std::uint32_t> sequence { *sot };
    // A language without a usable token is left out of the prompt, and `prefix_len` shrinks with
    // it.
    if (language)
        if (auto id = usable_token(fmt::format("<|{}|>", ascii_lower(*language))))
            sequence.push_back(*id);
    if (auto id = usable_token("<|transcribe|>"))
        sequence.push_back(*id);
    auto const no_timestamps = m_tokenizer.token_to_id("<|notimestamps|>");
    if (!no_timestamps)
        return err(ErrorKind::corrupt, "tokenizer missing <|notimestamps|>");
    // Taken before the push, so it is the index of `<|notimestamps|>`, whose row predicts the
    // first text token. With start, language and task tokens before it, that is 3.
    problem.prefix_len = sequence.size();
    sequence.push_back(*no_timestamps);
    sequence.insert(sequence.end(), text_tokens.begin(), text_tokens.end());
    sequence.push_back(*eot);

    auto scores = TRY(run_alignment_qk(sequence, *capture.encoder_output));
    problem.text_token_count = text_tokens.size();
    problem.window_samples = capture.window_samples;
    if (has_logprobs)
        problem.text_logprobs = std::move(text_logprobs);
    auto aligned = align_words_from_scores(scores, problem, m_model ? &m_model->pool() : nullptr);
    // The reason for the decline ends here; the caller learns only that there are no words.
    if (!aligned)
        return Words {};
    return Words(std::move(*aligned));
}

} // namespace palavo::whisper
