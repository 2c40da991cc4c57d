// The conversation engine: microphone audio in, the model's spoken answer
// out. Audio moves in 80 ms frames of 1920 samples at 24 kHz; each frame
// goes through the voice detector and the turn manager, the user's voiced
// frames are encoded to codec codes, and when the user's turn ends the
// answer is generated (synchronously, on that frame) and decoded.
//
//   auto engine = TRY(ConversationEngine::create(MoshiConfig::defaults()));
//   TRY(engine->init());
//   TRY(engine->process_audio_any_rate(chunk, 48000));
//   if (auto answer = engine->get_response()) play(*answer, 24000);
//
// One thread at a time (the owner keeps the engine behind a mutex); only the
// generating flag is shared.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/conversation/moshi_config.h>
#include <palavo/conversation/resampler24k.h>
#include <palavo/conversation/speech_model_runtime.h>
#include <palavo/conversation/turns.h>

namespace palavo::vad {
class AccumulatingVad;
}

namespace palavo::conversation {

// Why conversation mode cannot start without a speech-model runtime.
inline constexpr std::string_view no_speech_model_runtime
    = "conversation mode is unavailable: no speech-model runtime for the Moshi language model and Mimi codec exists on this platform";

struct ConversationEngineDeps {
    // Runs the codec and the language model; without one `create` refuses.
    std::shared_ptr<SpeechModelRuntime> runtime;
    // steady_clock when empty.
    MonotonicClock clock;
};

class ConversationEngine {
public:
    static Result<std::unique_ptr<ConversationEngine>> create(MoshiConfig config, ConversationEngineDeps deps = {});
    ~ConversationEngine();
    ConversationEngine(ConversationEngine const&) = delete;
    ConversationEngine& operator=(ConversationEngine const&) = delete;

    // Loads the codec and the language model once.
    Result<void> init();
    // Buffers 24 kHz samples and processes every whole frame; whether one was.
    Result<bool> process_audio(std::span<float const> samples);
    Result<bool> process_audio_any_rate(std::span<float const> samples, std::uint32_t sample_rate);
    // The pending answer (24 kHz mono), once.
    std::optional<std::vector<float>> get_response();
    void reset();

    bool initialized() const { return m_initialized; }
    ConversationState state() const { return m_state; }
    Device device() const { return m_device; }
    MoshiConfig const& config() const { return m_config; }
    ConversationContext const& context() const { return m_context; }
    TurnManager const& turns() const { return m_turns; }
    std::optional<Resampler24k> const& resampler() const { return m_resampler; }
    std::shared_ptr<std::atomic<bool>> const& generating() const { return m_generating; }
    std::size_t buffered_samples() const { return m_input.size(); }
    std::size_t user_code_frames() const { return m_user_codes.size(); }

private:
    ConversationEngine(MoshiConfig config, ConversationEngineDeps deps, Device device, std::unique_ptr<vad::AccumulatingVad> vad);
    Result<void> process_frame(std::span<float const> frame);
    Result<void> respond();

    MoshiConfig m_config;
    ConversationEngineDeps m_deps;
    Device m_device;
    std::unique_ptr<SpeechCodec> m_codec;
    std::shared_ptr<SpeechLanguageModel> m_model;
    std::unique_ptr<GenerationState> m_generation;
    bool m_initialized { false };
    std::unique_ptr<vad::AccumulatingVad> m_vad;
    TurnManager m_turns;
    ConversationState m_state { ConversationState::Idle };
    ConversationContext m_context;
    std::optional<Resampler24k> m_resampler;
    std::vector<float> m_input;
    std::vector<CodeFrame> m_user_codes;
    std::vector<CodeFrame> m_assistant_codes;
    std::vector<float> m_response;
    std::shared_ptr<std::atomic<bool>> m_generating = std::make_shared<std::atomic<bool>>(false);
};

} // namespace palavo::conversation
