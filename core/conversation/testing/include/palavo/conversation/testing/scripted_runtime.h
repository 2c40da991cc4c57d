// A speech-model runtime for the tests: codes from frame energy, a 440 Hz
// answer to every user frame, its calls recorded and its failures scripted.
#pragma once

#include <palavo/conversation/speech_model_runtime.h>

namespace palavo::conversation::testing {

// What the scripted runtime was asked, and the failures it is told to give.
struct ScriptedRuntimeScript {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::optional<std::size_t> codec_codebooks;
    std::optional<GenerationStateConfig> generation_config;
    std::size_t encoded_frames { 0 };
    std::size_t steps { 0 };
    std::size_t restores { 0 };
    std::optional<Error> codec_load_failure;
    std::optional<Error> lm_load_failure;
    std::optional<Error> encode_failure;
    std::optional<Error> step_failure;
    std::optional<Error> decode_failure;
    // Runs before each step, outside the script's mutex (a test can hold a step here).
    std::function<void()> before_step;
};

// Codes from each frame's energy (code c of codebook b: the frame's RMS
// scaled to 0..2047, plus b, modulo 2048); every step answers with one
// frame, which decodes to 1920 samples of a 440 Hz tone. No Metal device.
class ScriptedSpeechModelRuntime final : public SpeechModelRuntime {
public:
    explicit ScriptedSpeechModelRuntime(std::shared_ptr<ScriptedRuntimeScript> script = std::make_shared<ScriptedRuntimeScript>());

    Result<Device> metal_device(int ordinal) override;
    bool supports_bf16(Device device) const override;
    Result<std::unique_ptr<SpeechCodec>> load_codec(std::filesystem::path const& weights, std::size_t codebooks, Device device) override;
    LmModelConfig standard_lm_config() const override;
    Result<std::shared_ptr<SpeechLanguageModel>> load_language_model(std::filesystem::path const& weights, LmModelConfig const& config,
        DType dtype, Device device) override;
    Result<std::unique_ptr<GenerationState>> create_generation_state(std::shared_ptr<SpeechLanguageModel> model,
        GenerationStateConfig const& config) override;

    std::shared_ptr<ScriptedRuntimeScript> const& script() const { return m_script; }

private:
    std::shared_ptr<ScriptedRuntimeScript> m_script;
};

} // namespace palavo::conversation::testing
