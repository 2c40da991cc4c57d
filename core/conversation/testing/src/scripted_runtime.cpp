/*
 * Stands in for the real speech models so that the engine can be tested without weights or a GPU.
 * The runtime, its codec and its generation state share one script through a shared_ptr: tests set
 * failures in it and read calls and counters back from it. Audio goes in through encode, which
 * turns loudness into codes, step echoes those codes as the answer, and decode turns the number of
 * answer frames into a tone of matching length. The script's mutex is held for short stretches
 * only, never while the test's hook runs.
 */
#include <palavo/conversation/testing/scripted_runtime.h>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace palavo::conversation::testing {

namespace {

constexpr std::uint32_t code_range = 2048;
constexpr double tone_hz = 440.0;
constexpr float tone_amplitude = 0.3f;

// Takes the script's mutex itself, as injected does; it is not recursive, so the caller must not
// hold it.
void note(ScriptedRuntimeScript& script, std::string call)
{
    std::lock_guard lock(script.mutex);
    script.calls.push_back(std::move(call));
}

// Gives the failure that the member pointer selects, or success when it is unset. The error is
// copied and stays in the script, so it comes back on each call until the test clears it.
Result<void> injected(ScriptedRuntimeScript& script, std::optional<Error> ScriptedRuntimeScript::* failure)
{
    std::lock_guard lock(script.mutex);
    if (auto const& error = script.*failure)
        return std::unexpected(*error);
    return {};
}

class ScriptedCodec final : public SpeechCodec {
public:
    ScriptedCodec(std::shared_ptr<ScriptedRuntimeScript> script, std::size_t codebooks)
        : m_script(std::move(script))
        , m_codebooks(codebooks)
    {
    }

    Result<std::optional<CodeFrame>> encode(std::span<float const> frame) override
    {
        TRY(injected(*m_script, &ScriptedRuntimeScript::encode_failure));
        if (frame.size() != frame_samples)
            return err(ErrorKind::invalid_argument, "codec frame holds {} samples, not {}", frame.size(), frame_samples);
        double energy = 0.0;
        for (float sample : frame)
            energy += static_cast<double>(sample) * sample;
        double const rms = std::sqrt(energy / static_cast<double>(frame.size()));
        // Clipped at 1.0 so that the code stays in range. Silence gives base 0 and codes 0, 1, 2
        // and so on; a constant 0.5 gives 1023; full scale gives 2047, where the next codebook
        // wraps to 0.
        auto const base = static_cast<std::uint32_t>(std::min(rms, 1.0) * (code_range - 1));
        CodeFrame codes(m_codebooks);
        for (std::size_t b = 0; b < m_codebooks; ++b)
            codes[b] = static_cast<std::uint32_t>((base + b) % code_range);
        {
            std::lock_guard lock(m_script->mutex);
            ++m_script->encoded_frames;
        }
        return codes;
    }

    Result<std::vector<float>> decode(std::span<CodeFrame const> frames) override
    {
        TRY(injected(*m_script, &ScriptedRuntimeScript::decode_failure));
        note(*m_script, fmt::format("decode {}", frames.size()));
        std::vector<float> pcm(frames.size() * frame_samples);
        double const step = 2.0 * std::numbers::pi * tone_hz / model_rate;
        // The phase carries on across calls, so answers decoded one after another join without a
        // jump. Wrapping it at 24000 samples is seamless because one second holds exactly 440
        // cycles.
        for (std::size_t i = 0; i < pcm.size(); ++i, ++m_phase)
            pcm[i] = tone_amplitude * static_cast<float>(std::sin(step * static_cast<double>(m_phase % model_rate)));
        return pcm;
    }

private:
    static constexpr std::uint64_t model_rate = 24000;
    std::shared_ptr<ScriptedRuntimeScript> m_script;
    std::size_t m_codebooks;
    std::uint64_t m_phase { 0 };
};

// Has nothing to compute: it only gives create_generation_state a model that is not null.
class ScriptedModel final : public SpeechLanguageModel { };

class ScriptedState final : public GenerationState {
public:
    ScriptedState(std::shared_ptr<ScriptedRuntimeScript> script, GenerationStateConfig config)
        : m_script(std::move(script))
        , m_config(std::move(config))
    {
    }

    Result<std::optional<CodeFrame>> step(CodeFrame const& other_audio) override
    {
        std::function<void()> hold;
        {
            std::lock_guard lock(m_script->mutex);
            // Copied under the lock and called after it is released, so a hook that blocks does
            // not keep the test from reading the script meanwhile.
            hold = m_script->before_step;
        }
        if (hold)
            hold();
        TRY(injected(*m_script, &ScriptedRuntimeScript::step_failure));
        // A limit of 520 lets 520 steps through and refuses the next one; refused and scripted
        // failures are not counted in steps.
        if (m_step >= m_config.max_step_idx)
            return err("generation reached its step limit of {}", m_config.max_step_idx);
        ++m_step;
        {
            std::lock_guard lock(m_script->mutex);
            ++m_script->steps;
        }
        CodeFrame answer(m_config.generation.generated_audio_codebooks);
        // Echoes the user's codes, with 0 for codebooks the input does not have.
        for (std::size_t b = 0; b < answer.size(); ++b)
            answer[b] = b < other_audio.size() ? other_audio[b] : 0;
        return answer;
    }

    void restore_first_step() override
    {
        m_step = 0;
        std::lock_guard lock(m_script->mutex);
        ++m_script->restores;
    }

private:
    std::shared_ptr<ScriptedRuntimeScript> m_script;
    GenerationStateConfig m_config;
    // Steps taken since creation or the last restore_first_step.
    std::size_t m_step { 0 };
};

} // namespace

ScriptedSpeechModelRuntime::ScriptedSpeechModelRuntime(std::shared_ptr<ScriptedRuntimeScript> script)
    : m_script(std::move(script))
{
}

// Always fails, which sends the engine down its CPU path and, with supports_bf16 true for Metal
// alone, to F32.
Result<Device> ScriptedSpeechModelRuntime::metal_device(int)
{
    return err(ErrorKind::unsupported, "no Metal device on this platform");
}

bool ScriptedSpeechModelRuntime::supports_bf16(Device device) const { return device == Device::Metal; }

Result<std::unique_ptr<SpeechCodec>> ScriptedSpeechModelRuntime::load_codec(std::filesystem::path const& weights, std::size_t codebooks, Device)
{
    // Noted before the scripted failure is looked at, so a load that fails still shows up in
    // calls.
    note(*m_script, fmt::format("load_codec {} {}", weights.string(), codebooks));
    TRY(injected(*m_script, &ScriptedRuntimeScript::codec_load_failure));
    {
        std::lock_guard lock(m_script->mutex);
        m_script->codec_codebooks = codebooks;
    }
    return std::make_unique<ScriptedCodec>(m_script, codebooks);
}

LmModelConfig ScriptedSpeechModelRuntime::standard_lm_config() const { return LmModelConfig {}; }

Result<std::shared_ptr<SpeechLanguageModel>> ScriptedSpeechModelRuntime::load_language_model(std::filesystem::path const& weights,
    LmModelConfig const&, DType dtype, Device)
{
    note(*m_script, fmt::format("load_language_model {} {}", weights.string(), debug_name(dtype)));
    TRY(injected(*m_script, &ScriptedRuntimeScript::lm_load_failure));
    return std::make_shared<ScriptedModel>();
}

Result<std::unique_ptr<GenerationState>> ScriptedSpeechModelRuntime::create_generation_state(std::shared_ptr<SpeechLanguageModel> model,
    GenerationStateConfig const& config)
{
    if (!model)
        return err(ErrorKind::invalid_argument, "no language model to generate with");
    note(*m_script, "create_generation_state");
    {
        std::lock_guard lock(m_script->mutex);
        m_script->generation_config = config;
    }
    return std::make_unique<ScriptedState>(m_script, config);
}

} // namespace palavo::conversation::testing
