// What the conversation engine needs from a speech-model runtime: a neural
// audio codec (24 kHz frames of 1920 samples to codes of 8 codebooks and
// back) and a speech language model whose generation state steps on the
// other speaker's codes and answers with audio tokens.
//
// No runtime able to run these models exists on this platform: the engine
// refuses to start without one (`ConversationEngineDeps::runtime`). The tests
// drive it with a scripted runtime of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/conversation/turns.h>

namespace palavo::conversation {

inline constexpr std::size_t frame_samples = 1920;
inline constexpr std::size_t codec_codebooks = 8;

enum class Device : std::uint8_t { Cpu, Metal };
enum class DType : std::uint8_t { F32, BF16 };
std::string_view debug_name(Device device);
std::string_view debug_name(DType dtype);

struct SamplingConfig {
    std::size_t top_k { 250 };
    double temperature { 0.8 };
    std::uint64_t seed { 42 };
};

// The language model's configuration as the runtime's standard first
// version gives it.
struct LmModelConfig {
    std::size_t audio_codebooks { 16 };
    std::optional<std::size_t> generated_audio_codebooks;
    std::size_t audio_vocab_size { 2049 };
    std::size_t text_out_vocab_size { 32000 };
};

struct GenerationConfig {
    std::size_t generated_audio_codebooks { 8 };
    std::size_t input_audio_codebooks { 8 };
    std::size_t audio_vocab_size { 2049 };
    std::uint32_t text_pad_token { 3 };
    std::size_t acoustic_delay { 2 };
};

struct GenerationStateConfig {
    SamplingConfig text_sampling;
    SamplingConfig audio_sampling;
    std::size_t max_step_idx { 520 };
    std::optional<double> pad_mult;
    std::optional<double> repetition_penalty;
    std::optional<double> cfg_alpha;
    GenerationConfig generation;
};

class SpeechCodec {
public:
    virtual ~SpeechCodec() = default;
    // One 1920-sample frame to one frame of codes, or none while the codec
    // still gathers input.
    virtual Result<std::optional<CodeFrame>> encode(std::span<float const> frame) = 0;
    // Frames of codes to 24 kHz mono PCM.
    virtual Result<std::vector<float>> decode(std::span<CodeFrame const> frames) = 0;
};

class SpeechLanguageModel {
public:
    virtual ~SpeechLanguageModel() = default;
};

class GenerationState {
public:
    virtual ~GenerationState() = default;
    // One step with the other speaker's codes; the model's audio tokens of
    // the step when it yields some.
    virtual Result<std::optional<CodeFrame>> step(CodeFrame const& other_audio) = 0;
    // Back to the first step.
    virtual void restore_first_step() = 0;
};

class SpeechModelRuntime {
public:
    virtual ~SpeechModelRuntime() = default;
    // The accelerator with this ordinal, or why there is none.
    virtual Result<Device> metal_device(int ordinal) = 0;
    virtual bool supports_bf16(Device device) const = 0;
    virtual Result<std::unique_ptr<SpeechCodec>> load_codec(std::filesystem::path const& weights, std::size_t codebooks, Device device) = 0;
    virtual LmModelConfig standard_lm_config() const = 0;
    virtual Result<std::shared_ptr<SpeechLanguageModel>> load_language_model(std::filesystem::path const& weights, LmModelConfig const& config,
        DType dtype, Device device) = 0;
    virtual Result<std::unique_ptr<GenerationState>> create_generation_state(std::shared_ptr<SpeechLanguageModel> model,
        GenerationStateConfig const& config) = 0;
};

} // namespace palavo::conversation
