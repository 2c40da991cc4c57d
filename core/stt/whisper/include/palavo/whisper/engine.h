// The local Whisper engine: the loaded network with its tokenizer, mel filter
// bank, decode settings and the capture that word alignment reads after a
// decode. One engine serves one caller at a time.
//
//   auto engine = TRY(LocalWhisperEngine::create(model_dir));
//   {
//       EngineRequest request(engine);            // restores the prompt, resets the cache
//       engine.params().initial_prompt = "Palavo";
//       auto raw = TRY(engine.transcribe_samples_16k_raw(samples, "pl", false, control));
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/stt_execution/execution_control.h>
#include <palavo/whisper/bundle.h>
#include <palavo/whisper/longform.h>
#include <palavo/whisper/network.h>
#include <palavo/whisper/tokenizer.h>

namespace palavo::whisper {

using pipeline::RawTranscript;
using pipeline::TranscriptSegment;
using stt::LocalExecutionControl;

// Where the network computes. Only the CPU exists on this platform; weights
// are fp32 (half weights stay halves and are widened in the kernels).
enum class ComputeDevice : unsigned char { Cpu };
std::string_view debug_name(ComputeDevice device); // "Cpu"

// The process device, chosen (and logged) once per process on first use.
ComputeDevice process_device();
// The process device if it was already chosen; never chooses one.
std::optional<ComputeDevice> cached_process_device();

struct WhisperDecodeParams {
    std::optional<std::string> initial_prompt;
    float temperature { 0.0f };                  // 0: greedy
    float compression_ratio_threshold { 2.2f };  // above it: logged as suspicious
    float logprob_threshold { -1.0f };           // below it: logged as a possible hallucination
    bool suppress_blank { true };                // no spaces in the first four steps, no end-of-text first
    bool emit_timestamps { true };               // when the tokenizer has timestamp tokens

    bool operator==(WhisperDecodeParams const&) const = default;
};

// What the last decode leaves for word alignment.
struct WindowCapture {
    std::vector<std::uint32_t> tokens; // generated, end-of-text excluded
    std::vector<float> logprobs;
    std::optional<Tensor> encoder_output;
    std::size_t window_samples { 0 };

    bool empty() const { return tokens.empty() && logprobs.empty() && !encoder_output && window_samples == 0; }
    void clear() { *this = {}; }
};

// The network calls a decode makes, replaceable so that tests and benchmarks
// can plant logits, attention or encoder behaviour. An empty function means
// the engine's own network.
struct NetworkSeams {
    // mel (1, n_mels, frames) → audio features.
    std::function<Result<Tensor>(Tensor const& mel)> encoder;
    // The whole sequence so far (prompt plus generated tokens); `flush` on the
    // first step of a window. Returns the last position's logits.
    std::function<Result<std::vector<float>>(std::span<std::uint32_t const> tokens, Tensor const& audio, bool flush)>
        logits;
    // Per alignment head, its tokens × audio positions cross-attention scores.
    std::function<Result<std::vector<Tensor>>(std::span<std::uint32_t const> tokens, Tensor const& audio,
        std::span<std::pair<std::size_t, std::size_t> const> heads)>
        alignment_qk;
};

class LocalWhisperEngine {
public:
    // Builds an engine from a validated model bundle directory. `threads`
    // counts the calling thread; 0 uses every core.
    static Result<LocalWhisperEngine> create(std::filesystem::path const& model_dir, unsigned threads = 0);
    static Result<LocalWhisperEngine> new_with_params(std::filesystem::path const& model_dir,
        WhisperDecodeParams params, unsigned threads = 0);

    // Log-mel features of 16 kHz mono samples as a (1, n_mels, frames) tensor.
    Tensor mel_tensor_16k(std::span<float const> samples) const;

    // Decodes one window of at most 30 s of 16 kHz mono audio. With
    // `encoder_output`, no mel and no encoder run happen here.
    Result<RawTranscript> transcribe_samples_16k_raw_with_encoder(std::span<float const> samples,
        std::optional<std::string_view> language, bool debug_tokens, LocalExecutionControl const& control,
        Tensor const* encoder_output);
    Result<RawTranscript> transcribe_samples_16k_raw(std::span<float const> samples,
        std::optional<std::string_view> language, bool debug_tokens, LocalExecutionControl const& control);

    Result<std::string> detect_language_from_encoder_output(Tensor const& encoder_output,
        LocalExecutionControl const& control);
    // Judges the first 30 s of the samples.
    Result<std::string> detect_language_16k_controlled(std::span<float const> samples,
        LocalExecutionControl const& control);
    Result<std::string> detect_language_16k(std::span<float const> samples);
    Result<std::string> detect_language(std::span<float const> samples, std::uint32_t sample_rate);

    // Runs the audio encoder; with an observation in the control, logs its
    // started and finished receipt around the run.
    Result<Tensor> encoder_forward_observed(Tensor const& mel, std::size_t input_samples, std::string_view stage,
        LocalExecutionControl const& control);

    // Word times of the captured window from the alignment heads' attention;
    // none (with a logged reason) whenever the alignment is doubtful.
    Result<std::optional<std::vector<TranscriptSegment>>> align_captured_words(
        std::optional<std::string_view> language);

    // --- long form (engine_longform.cpp) ---

    // The long-form pass over samples at any rate with the given detector
    // evidence; segments stream to `observer` as they settle.
    Result<RawTranscript> transcribe_long_with_language_segments_using_silences(std::span<float const> samples,
        std::uint32_t sample_rate, std::optional<std::string_view> language, LongFormVadEvidence const& vad,
        SegmentObserver const& observer, LocalExecutionControl const& control);
    // Runs the detector over the samples first; the decoder cache is reset
    // afterwards, and a control failure then discards the result.
    Result<RawTranscript> transcribe_long_controlled(std::span<float const> samples, std::uint32_t sample_rate,
        std::optional<std::string_view> language, LocalExecutionControl const& control);
    Result<RawTranscript> transcribe_long_with_language_segments(std::span<float const> samples,
        std::uint32_t sample_rate, std::optional<std::string_view> language);
    // A whole file under an audio read lease on the configuration directory
    // (a file outside it is refused); a file without speech is not decoded.
    // `note_skipped_final_pass` adds the skipped-final-pass note to the verdict.
    Result<pipeline::TranscriptionVerdict> transcribe_file_with_language_observed(std::filesystem::path const& path,
        std::optional<std::string_view> language, bool note_skipped_final_pass, SegmentObserver const& observer);

    Whisper& model() { return *m_model; }
    Tokenizer const& tokenizer() const { return m_tokenizer; }
    ComputeDevice device() const { return m_device; }
    WhisperArchitecture const& config() const { return m_config; }
    std::vector<float> const& mel_filters() const { return m_mel_filters; }
    std::vector<std::pair<std::size_t, std::size_t>>& alignment_heads() { return m_alignment_heads; }
    WindowCapture& window_capture() { return m_window_capture; }
    WhisperDecodeParams& params() { return m_params; }
    std::optional<TimestampRange> timestamp_range() const { return m_timestamp_range; }
    pipeline::EngineIdentity const& identity() const { return m_identity; }
    bool& capture_for_alignment() { return m_capture_for_alignment; }
    NetworkSeams& seams() { return m_seams; }

private:
    LocalWhisperEngine() = default;

    Result<Tensor> run_encoder(Tensor const& mel);
    Result<std::vector<float>> step_logits(std::span<std::uint32_t const> tokens, Tensor const& audio, bool flush);
    Result<std::vector<Tensor>> run_alignment_qk(std::span<std::uint32_t const> tokens, Tensor const& audio);
    std::optional<std::uint32_t> usable_token(std::string_view text) const;

    std::shared_ptr<Whisper> m_model;
    Tokenizer m_tokenizer;
    ComputeDevice m_device { ComputeDevice::Cpu };
    WhisperArchitecture m_config;
    std::vector<float> m_mel_filters;
    std::vector<std::pair<std::size_t, std::size_t>> m_alignment_heads;
    WindowCapture m_window_capture;
    WhisperDecodeParams m_params;
    std::optional<TimestampRange> m_timestamp_range;
    pipeline::EngineIdentity m_identity;
    bool m_capture_for_alignment { false };
    NetworkSeams m_seams;
    std::mt19937 m_sampler { std::random_device {}() };
};

// Held for one request on an engine: the caller may install the request's own
// initial prompt; however the guard ends (return, error or exception) it puts
// the earlier prompt back and resets the decoder's key/value cache.
class EngineRequest {
public:
    explicit EngineRequest(LocalWhisperEngine& engine);
    ~EngineRequest();
    EngineRequest(EngineRequest const&) = delete;
    EngineRequest& operator=(EngineRequest const&) = delete;

    LocalWhisperEngine& engine() { return m_engine; }

private:
    LocalWhisperEngine& m_engine;
    std::optional<std::string> m_saved_prompt;
};

// The mel filter bank of a bundle archive: "mel_{n}" or "mel_{n}.npy".
Result<std::vector<float>> load_engine_mel_filters(std::filesystem::path const& path, std::uint32_t n_mels);

} // namespace palavo::whisper
