/*
 * Assembles a local Whisper engine from a model directory and gives its decode code one way to
 * reach the encoder, the decoder and the mel features. Creation checks the files, then loads
 * configuration, tokenizer, weights and filters in that order, each later step using the
 * configuration; the first failure is returned and no partly built engine gets out. The compute
 * device is chosen once for the process and shared by all engines. EngineRequest brackets one
 * request and puts the engine's prompt and cache back afterwards.
 */
#include <palavo/whisper/engine.h>

#include <palavo/base/log.h>
#include <palavo/whisper/mel.h>

#include <chrono>
#include <mutex>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper";

std::once_flag process_device_once;
std::optional<ComputeDevice> process_device_slot;
// The once flag alone is not enough: cached_process_device reads the slot without passing through
// it, possibly while another thread fills it.
std::mutex process_device_mutex;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

std::string_view debug_name(ComputeDevice)
{
    return "Cpu";
}

ComputeDevice process_device()
{
    std::call_once(process_device_once, [] {
        // There is no GPU back end on this platform: the CPU is the device.
        auto const device = ComputeDevice::Cpu;
        {
            // The inner scope releases the lock before the log call.
            std::lock_guard lock(process_device_mutex);
            process_device_slot = device;
        }
        log::info(log_target, "Whisper process device acquired once: {}", debug_name(device));
    });
    std::lock_guard lock(process_device_mutex);
    // The slot is filled by now, because call_once returns only after the initialisation has
    // completed.
    return *process_device_slot;
}

// Only looks: it gives nullopt until process_device has run and does not trigger the choice
// itself.
std::optional<ComputeDevice> cached_process_device()
{
    std::lock_guard lock(process_device_mutex);
    return process_device_slot;
}

Result<std::vector<float>> load_engine_mel_filters(std::filesystem::path const& path, std::uint32_t n_mels)
{
    std::error_code ec;
    // With the error_code overload a failing lookup does not throw; it reads as a missing file.
    if (!std::filesystem::exists(path, ec))
        return err(ErrorKind::not_found, "mel_filters.npz not found at {}. Please download it from OpenAI assets.",
            path.string());
    return with_context(load_mel_filters(path, n_mels), "Failed to load mel filters");
}

Result<LocalWhisperEngine> LocalWhisperEngine::create(std::filesystem::path const& dir, unsigned threads)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    auto const config_path = dir / "config.json";
    if (!fs::is_regular_file(config_path, ec))
        return err(ErrorKind::not_found, "Whisper config not found at {}", dir.string());
    // Either file name is enough here; which one is loaded is settled further down, against the
    // architecture.
    if (!fs::is_regular_file(dir / "weights.safetensors", ec) && !fs::is_regular_file(dir / "model.safetensors", ec))
        return err(ErrorKind::not_found,
            "Whisper weights not found (expected weights.safetensors or model.safetensors) in {}", dir.string());
    auto const tokenizer_path = dir / "tokenizer.json";
    auto const mel_path = dir / "mel_filters.npz";
    // The bundle is validated before the weights are read, so an incomplete directory fails early.
    TRY_CONTEXT(validate_whisper_model_bundle(dir), "validate complete Whisper model bundle");

    LocalWhisperEngine engine;
    engine.m_config = TRY(load_whisper_architecture(config_path));
    engine.m_tokenizer = TRY(load_validated_whisper_tokenizer_for_architecture(tokenizer_path, engine.m_config));
    auto const weights_path = TRY_CONTEXT(resolve_compatible_whisper_weights_path(dir, engine.m_config),
        "resolve architecture-compatible Whisper weights");
    engine.m_device = process_device();
    log::debug(log_target, "LocalWhisperEngine using device: {}", debug_name(engine.m_device));

    auto const started = std::chrono::steady_clock::now();
    // The weights are mapped and copied out tensor by tensor; half tensors
    // stay halves and are widened by the kernels that read them.
    auto loaded = TRY(load_whisper_weights(weights_path));
    auto const read_secs = seconds_since(started);
    auto const plain_started = std::chrono::steady_clock::now();
    // Weights without alignment heads are accepted, and the member then keeps its initial value.
    // Heads that are present are checked against the layer and head counts, and a bad set fails
    // the creation.
    if (loaded.alignment_heads)
        engine.m_alignment_heads = TRY(parse_alignment_heads(*loaded.alignment_heads, loaded.alignment_heads_shape,
            engine.m_config.n_text_layer, engine.m_config.n_text_head));
    auto const plain_secs = seconds_since(plain_started);
    auto const build_started = std::chrono::steady_clock::now();
    auto model = TRY_CONTEXT(Whisper::load(loaded.store, engine.m_config, threads), "Failed to create Whisper Model");
    engine.m_model = std::make_shared<Whisper>(std::move(model));
    auto const build_secs = seconds_since(build_started);
    log::info(log_target, "whisper_cold_load_phases total={:.2f}s read={:.2f}s plain_tensors={:.2f}s build_model={:.2f}s",
        seconds_since(started), read_secs, plain_secs, build_secs);

    // The bin count comes from the model's configuration, so the features have the height that its
    // encoder expects.
    engine.m_mel_filters = TRY(load_engine_mel_filters(mel_path, engine.m_config.n_mels));
    engine.m_timestamp_range = TRY(validated_timestamp_token_range(engine.m_tokenizer, engine.m_config.n_vocab));
    engine.m_identity = { pipeline::TranscriptionEngine::Whisper, pipeline::TranscriptionEngineMode::RuntimeFallback,
        true };
    return engine;
}

Result<LocalWhisperEngine> LocalWhisperEngine::new_with_params(std::filesystem::path const& dir,
    WhisperDecodeParams params, unsigned threads)
{
    auto engine = TRY(create(dir, threads));
    engine.m_params = std::move(params);
    return engine;
}

Tensor LocalWhisperEngine::mel_tensor_16k(std::span<float const> samples) const
{
    Tensor mel;
    mel.data = pcm_to_mel(m_config.n_mels, samples, m_mel_filters, m_model ? &m_model->pool() : nullptr);
    // The frame count is derived from the data: 240,000 values at 80 bins make 3000 frames.
    mel.shape = { 1, m_config.n_mels, mel.data.size() / m_config.n_mels };
    return mel;
}

std::optional<std::uint32_t> LocalWhisperEngine::usable_token(std::string_view text) const
{
    auto id = m_tokenizer.token_to_id(text);
    // The tokenizer may know ids for which the model has no logit; they are treated as absent, so
    // that they cannot index past the logits.
    if (id && *id < m_config.n_vocab)
        return id;
    return std::nullopt;
}

Result<Tensor> LocalWhisperEngine::run_encoder(Tensor const& mel)
{
    // A seam, when set, replaces the model call entirely, so m_model is not touched on that path.
    // step_logits and run_alignment_qk follow the same pattern.
    if (m_seams.encoder)
        return m_seams.encoder(mel);
    return m_model->encoder().forward(mel);
}

Result<std::vector<float>> LocalWhisperEngine::step_logits(std::span<std::uint32_t const> tokens, Tensor const& audio,
    bool flush)
{
    if (m_seams.logits)
        return m_seams.logits(tokens, audio, flush);
    auto logits = TRY(m_model->decoder().next_token_logits(tokens, 1, audio, flush));
    return std::move(logits.data);
}

Result<std::vector<Tensor>> LocalWhisperEngine::run_alignment_qk(std::span<std::uint32_t const> tokens,
    Tensor const& audio)
{
    if (m_seams.alignment_qk)
        return with_context(m_seams.alignment_qk(tokens, audio, m_alignment_heads), "alignment cross-attention");
    return m_model->decoder().alignment_qk(tokens, 1, audio, m_alignment_heads);
}

EngineRequest::EngineRequest(LocalWhisperEngine& engine)
    : m_engine(engine)
    , m_saved_prompt(engine.params().initial_prompt)
{
}

EngineRequest::~EngineRequest()
{
    m_engine.params().initial_prompt = std::move(m_saved_prompt);
    // Drops the decoder's cached keys and values, so that the next request does not continue from
    // this one's tokens.
    m_engine.model().reset_kv_cache();
}

} // namespace palavo::whisper
