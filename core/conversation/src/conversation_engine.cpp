/*
 * Buffers incoming audio, cuts it into model frames and answers the user once a spoken turn is
 * over. process_audio passes whole frames to process_frame, which runs the voice detector and the
 * turn manager, collects codes while the user speaks and calls respond when the turn is complete.
 * respond is synchronous, so one process_audio call can last as long as a whole generation.
 * m_state mirrors the turn manager's state and has to be copied again when that changes. Models
 * are loaded by init, at the latest on the first audio.
 */
#include <palavo/conversation/conversation_engine.h>

#include <palavo/base/log.h>
#include <palavo/vad/silero_vad.h>

namespace palavo::conversation {

namespace {

constexpr std::string_view log_target = "palavo::conversation";
constexpr float voiced_probability = 0.5f;

} // namespace

std::string_view debug_name(Device device) { return device == Device::Metal ? "Metal(0)" : "Cpu"; }
std::string_view debug_name(DType dtype) { return dtype == DType::BF16 ? "BF16" : "F32"; }

Result<std::unique_ptr<ConversationEngine>> ConversationEngine::create(MoshiConfig config, ConversationEngineDeps deps)
{
    if (!deps.runtime)
        return err(ErrorKind::unsupported, "{}", no_speech_model_runtime);
    // Turn timing and the context both read this clock, so it must be callable before the
    // constructor runs.
    if (!deps.clock)
        deps.clock = [] { return std::chrono::steady_clock::now(); };
    // CPU is the fallback: failing to get Metal device 0 is only logged, whereas a missing voice
    // detector below stops creation.
    Device device = Device::Cpu;
    if (auto metal = deps.runtime->metal_device(0)) {
        device = *metal;
        log::info(log_target, "Using Metal GPU for Moshi");
    } else {
        log::warn(log_target, "Metal unavailable ({}), falling back to CPU", metal.error().to_string());
    }
    auto vad = vad::AccumulatingVad::create(model_sample_rate);
    if (!vad)
        return std::unexpected(std::move(vad.error()).context("Silero VAD is required for conversation mode"));
    log::info(log_target, "ConversationEngine created (device: {}, voice: {})", debug_name(device), config.voice);
    return std::unique_ptr<ConversationEngine>(new ConversationEngine(std::move(config), std::move(deps), device,
        std::make_unique<vad::AccumulatingVad>(std::move(*vad))));
}

// m_turns and m_context take the clock from m_deps because the parameter has been moved from by
// then; m_deps must stay declared ahead of both, as members are initialised in declaration order.
ConversationEngine::ConversationEngine(MoshiConfig config, ConversationEngineDeps deps, Device device, std::unique_ptr<vad::AccumulatingVad> vad)
    : m_config(std::move(config))
    , m_deps(std::move(deps))
    , m_device(device)
    , m_vad(std::move(vad))
    , m_turns(m_deps.clock)
    , m_context(m_deps.clock)
{
    m_input.reserve(2 * frame_samples);
    m_response.reserve(2 * frame_samples);
}

ConversationEngine::~ConversationEngine() = default;

// Loads everything once; later calls return at once. The results stay in locals until all three
// loads have succeeded, so a failure leaves m_initialized false and the next call starts over from
// validation.
Result<void> ConversationEngine::init()
{
    if (m_initialized)
        return {};
    if (auto valid = m_config.validate(); !valid)
        return std::unexpected(std::move(valid.error()));
    log::info(log_target, "Initializing ConversationEngine with {} voice...", m_config.voice);
    auto& runtime = *m_deps.runtime;
    DType const dtype = runtime.supports_bf16(m_device) ? DType::BF16 : DType::F32;
    log::info(log_target, "Using dtype: {}, device: {}", debug_name(dtype), debug_name(m_device));

    log::info(log_target, "Loading Mimi codec from: {}", m_config.mimi_model_path.string());
    auto codec = runtime.load_codec(m_config.mimi_model_path, codec_codebooks, m_device);
    if (!codec)
        return std::unexpected(std::move(codec.error()).context("Failed to load Mimi codec"));
    log::info(log_target, "Mimi codec loaded");

    log::info(log_target, "Loading LM model from: {}", m_config.lm_model_path.string());
    auto const lm_config = runtime.standard_lm_config();
    auto model = runtime.load_language_model(m_config.lm_model_path, lm_config, dtype, m_device);
    if (!model)
        return std::unexpected(std::move(model.error()).context("Failed to load Moshi LM model"));
    log::info(log_target, "LM model loaded");

    GenerationStateConfig state_config;
    state_config.text_sampling = SamplingConfig { .top_k = 250, .temperature = m_config.temperature, .seed = 42 };
    state_config.audio_sampling = state_config.text_sampling;
    state_config.max_step_idx = m_config.max_steps + 20;
    // The model's own count wins over the codec's when it gives one. The codebooks left over are
    // input: 16 in total with 8 generated leaves 8, and without a surplus the count is 0.
    auto const generated = lm_config.generated_audio_codebooks.value_or(codec_codebooks);
    state_config.generation = GenerationConfig {
        .generated_audio_codebooks = generated,
        .input_audio_codebooks = lm_config.audio_codebooks > generated ? lm_config.audio_codebooks - generated : 0,
        .audio_vocab_size = lm_config.audio_vocab_size,
        .text_pad_token = 3,
        .acoustic_delay = m_config.acoustic_delay,
    };
    auto generation = runtime.create_generation_state(*model, state_config);
    if (!generation)
        return std::unexpected(std::move(generation.error()));

    m_codec = std::move(*codec);
    m_model = std::move(*model);
    m_generation = std::move(*generation);
    m_initialized = true;
    log::info(log_target, "ConversationEngine initialized successfully");
    return {};
}

// Returns whether at least one whole frame was processed, not whether an answer is ready. Samples
// short of a frame wait in m_input for the next call.
Result<bool> ConversationEngine::process_audio(std::span<float const> samples)
{
    TRY(init());
    m_input.insert(m_input.end(), samples.begin(), samples.end());
    // Every whole frame is taken now: with chunks longer than a frame, one
    // frame a call would let the buffer (and the delay) grow without end.
    std::size_t consumed = 0;
    Result<void> outcome;
    while (m_input.size() - consumed >= frame_samples && outcome) {
        outcome = process_frame(std::span<float const>(m_input.data() + consumed, frame_samples));
        // A frame that failed counts as consumed too, so it is not tried again; the frames behind
        // it stay buffered.
        consumed += frame_samples;
    }
    // Erasing once after the loop moves the tail a single time: of 5765 samples, three frames of
    // 1920 go and 5 stay.
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return consumed > 0;
}

Result<void> ConversationEngine::process_frame(std::span<float const> frame)
{
    bool const voiced = m_vad->feed(frame) > voiced_probability;
    if (auto update = m_turns.update(voiced); update.changed) {
        log::debug(log_target, "Turn state changed to: {}", debug_name(update.state));
        m_state = update.state;
    }
    // The turn manager has run first, so the voiced frame that moves Idle to UserSpeaking is
    // already encoded, while the silent frames that end the turn are not.
    if (voiced && m_state == ConversationState::UserSpeaking) {
        auto codes = TRY(m_codec->encode(frame));
        if (codes)
            m_user_codes.push_back(std::move(*codes));
    }
    if (!m_turns.user_turn_complete())
        return {};
    if (m_user_codes.empty()) {
        log::debug(log_target, "No user codes to respond to");
        // Nothing to answer: the turn ends here, else every later frame
        // would find it complete again.
        m_turns.finish_turn();
        m_state = m_turns.state();
        return {};
    }
    return respond();
}

// Takes one generation step per coded user frame, then decodes all collected frames together. Once
// the assistant turn has started, both error returns and the normal one leave it finished, so a
// failure cannot hold the engine in AssistantSpeaking.
Result<void> ConversationEngine::respond()
{
    if (!m_generation)
        return err("LM state not initialized");
    log::info(log_target, "Generating response for {} audio frames...", m_user_codes.size());
    m_generating->store(true);
    // Lowers the flag on each way out, the early error returns included.
    struct ClearGenerating {
        std::atomic<bool>& flag;
        ~ClearGenerating() { flag.store(false); }
    } clear { *m_generating };

    // Empties the member before a step can fail, so these codes are not answered again with the
    // next turn. The context gets a copy because the loop below still reads them.
    auto user_codes = std::exchange(m_user_codes, {});
    m_context.add_turn(Turn::user(user_codes));
    m_turns.start_assistant_turn();
    m_state = m_turns.state();

    m_assistant_codes.clear();
    for (auto const& frame : user_codes) {
        auto tokens = m_generation->step(frame);
        if (!tokens) {
            m_turns.finish_turn();
            m_state = m_turns.state();
            return std::unexpected(std::move(tokens.error()));
        }
        if (*tokens)
            m_assistant_codes.push_back(std::move(**tokens));
    }
    auto pcm = m_codec->decode(m_assistant_codes);
    m_turns.finish_turn();
    m_state = m_turns.state();
    if (!pcm)
        return std::unexpected(std::move(pcm.error()));
    // Appended, so an earlier answer not yet fetched stays in front of this one.
    m_response.insert(m_response.end(), pcm->begin(), pcm->end());
    m_context.add_turn(Turn::assistant(std::exchange(m_assistant_codes, {})));
    log::info(log_target, "Response generated: {} samples ({:.2f}s)", pcm->size(), static_cast<double>(pcm->size()) / model_sample_rate);
    return {};
}

Result<bool> ConversationEngine::process_audio_any_rate(std::span<float const> samples, std::uint32_t sample_rate)
{
    if (sample_rate == model_sample_rate)
        return process_audio(samples);
    if (!m_resampler || m_resampler->input_rate() != sample_rate) {
        log::info(log_target, "Initializing Resampler24k for {}Hz → {}Hz", sample_rate, model_sample_rate);
        // TRY returns before emplace runs, so a refused rate, such as 0, leaves the present
        // resampler as it was.
        m_resampler.emplace(TRY(Resampler24k::create(sample_rate)));
    }
    // The span points into the resampler's own buffer; process_audio copies it into m_input before
    // returning.
    return process_audio(m_resampler->resample(samples));
}

// Hands over all samples gathered since the last fetch and leaves a fresh reserved buffer behind;
// with none it gives nullopt, not an empty vector.
std::optional<std::vector<float>> ConversationEngine::get_response()
{
    if (m_response.empty())
        return std::nullopt;
    std::vector<float> out;
    out.reserve(2 * frame_samples);
    std::swap(out, m_response);
    return out;
}

// Forgets the conversation but keeps the loaded models and m_initialized, so the next audio does
// not load them again.
void ConversationEngine::reset()
{
    m_context.reset();
    m_turns.reset();
    m_state = ConversationState::Idle;
    m_input.clear();
    m_response.clear();
    m_user_codes.clear();
    m_assistant_codes.clear();
    m_generating->store(false);
    if (m_generation)
        m_generation->restore_first_step();
    m_resampler.reset();
    m_vad->reset();
    log::info(log_target, "Conversation reset");
}

} // namespace palavo::conversation
