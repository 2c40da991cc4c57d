/*
 * Holds a fixed table that describes environment variables and offers it in three forms: the whole
 * table, one row by name, and a TOML document. The table is constant and shared by all three, so
 * calls may come in any order or at the same time without a lock. Nothing here reads the
 * environment, converts a default or enforces a range; the rows are descriptions for callers to
 * use. For the TOML form, each row passes through the two enum-to-word functions and a quoting
 * helper, and its pieces are appended in table order to one string.
 */
#include <palavo/config/environment/env_registry.h>

#include <array>

#include <fmt/format.h>

namespace palavo::config {

namespace {

// One row per variable in registry order. Descriptions are for people; nothing
// parses them.
constexpr auto registry = std::to_array<EnvVarSpec>({
    { "PALAVO_BIN", "", EnvVarType::Path, false, EnvReload::Hot, "test", "Path of the palavo program that integration tests run", "", "" },
    { "COLUMNS", "", EnvVarType::Usize, false, EnvReload::Hot, "cli", "Terminal width used to wrap command-line output", "", "" },
    { "PALAVO_REPLAY_WAV", "", EnvVarType::String, false, EnvReload::Hot, "test", "WAV file a replay test feeds through the production session", "", "" },
    { "CCACHE_DIR", "", EnvVarType::String, false, EnvReload::Hot, "build", "Compiler cache directory of the build toolchain", "", "" },
    { "PALAVO_STREAM_TEST_WAV", "", EnvVarType::String, false, EnvReload::Hot, "test", "WAV file the streaming tests feed instead of the microphone", "", "" },
    { "PALAVO_APP_RUNTIME_WORKERS", "4", EnvVarType::U64, false, EnvReload::Restart, "runtime", "Worker threads of the application runtime", "1-16", "" },
    { "AUDIO_INPUT_DEVICE", "", EnvVarType::String, false, EnvReload::Restart, "audio", "Name of the capture device; empty uses the system default", "", "" },
    { "PALAVO_CHANNEL_AUTOSEAL_SECS", "5", EnvVarType::U64, false, EnvReload::Restart, "agent", "Seconds of silence after which an agent channel take is sealed", "", "" },
    { "PALAVO_AGENT_SEND_HOLD_SEC", "10", EnvVarType::U32, false, EnvReload::Restart, "agent", "Seconds a finished agent message waits before it is sent automatically", "", "" },
    { "AUTO_SILENCE", "false", EnvVarType::Bool, false, EnvReload::Hot, "audio", "Stop a toggled recording automatically after silence", "", "" },
    { "BEEP_ON_START", "true", EnvVarType::Bool, false, EnvReload::Hot, "audio", "Play a sound when a recording starts", "", "" },
    { "SOUND_NAME", "Tink", EnvVarType::String, false, EnvReload::Hot, "audio", "System sound played at recording start", "", "" },
    { "SOUND_VOLUME", "1.0", EnvVarType::F32, false, EnvReload::Hot, "audio", "Volume of the start sound", "0.0-1.0", "" },
    { "PALAVO_CAPTURE_LEVEL_LOW_DB", "-52", EnvVarType::I64, false, EnvReload::Hot, "audio", "Capture level below which a take is flagged as too quiet", "", "" },
    { "PALAVO_BUFFER_DELAY_MS", "280", EnvVarType::U64, false, EnvReload::Hot, "streaming", "Delay before buffered words are emitted", "", "" },
    { "PALAVO_TYPING_CPS", "90.0", EnvVarType::F32, false, EnvReload::Hot, "streaming", "Characters per second of simulated typing; 0 types at once", "", "" },
    { "PALAVO_EMIT_WORDS_MAX", "2", EnvVarType::U64, false, EnvReload::Hot, "streaming", "Words emitted per streaming step", "1-4", "" },
    { "PALAVO_STREAM_SIMILARITY", "0.93", EnvVarType::F32, false, EnvReload::Hot, "streaming", "Similarity above which a streamed hypothesis counts as a repeat", "", "" },
    { "PALAVO_STREAM_NOVELTY", "0.12", EnvVarType::F32, false, EnvReload::Hot, "streaming", "Share of new words a streamed hypothesis needs to be emitted", "", "" },
    { "PALAVO_STREAM_DISABLE_EMBEDDINGS", "false", EnvVarType::Bool, false, EnvReload::Restart, "streaming", "Compare streamed hypotheses without sentence embeddings", "", "" },
    { "PALAVO_STREAM_FORCE_EMBEDDINGS", "false", EnvVarType::Bool, false, EnvReload::Restart, "streaming", "Use sentence embeddings even where a cheaper comparison would do", "", "" },
    { "PALAVO_STREAM_LEXICON", "true", EnvVarType::Bool, false, EnvReload::Restart, "streaming", "Apply the custom lexicon to streamed words", "", "" },
    { "PALAVO_STRIP_TRAILING_SMILEY_D", "true", EnvVarType::Bool, false, EnvReload::Hot, "transcript", "Remove a trailing \":D\" that recognisers invent at the end of a take", "", "" },
    { "PALAVO_BUFFERED_INTERIM_SEC", "1.2", EnvVarType::F32, false, EnvReload::Hot, "streaming", "Cadence of interim results in buffered mode", "1.0-30.0", "" },
    { "PALAVO_BUFFERED_SILENCE_SEC", "0.55", EnvVarType::F32, false, EnvReload::Hot, "streaming", "Silence that closes an utterance in buffered mode", "0.1-10.0", "" },
    { "PALAVO_BUFFERED_MAX_UTTERANCE_SEC", "12.0", EnvVarType::F32, false, EnvReload::Hot, "streaming", "Longest utterance in buffered mode before it is cut", "3.0-120.0", "" },
    { "PALAVO_UTTERANCE_GAP_SEC", "0.5", EnvVarType::F32, false, EnvReload::Hot, "vad", "Pause that separates two utterances", "", "" },
    { "PALAVO_TAIL_SILENCE_SEC", "2.0", EnvVarType::F32, false, EnvReload::Hot, "vad", "Silence kept after the last speech of a take", "", "" },
    { "TRANSCRIPTION_OVERLAY_ENABLED", "true", EnvVarType::Bool, false, EnvReload::Hot, "ui", "Show the live transcript overlay", "", "" },
    { "PASTE_MODE", "safe", EnvVarType::String, false, EnvReload::Hot, "clipboard", "How the transcript is delivered: safe, comfort or off", "", "" },
    { "TRAY_START_ASSISTIVE", "false", EnvVarType::Bool, false, EnvReload::Restart, "ui", "Start the tray recording in the assistive mode", "", "" },
    { "LLM_ENDPOINT", "https://api.openai.com/v1/responses", EnvVarType::String, false, EnvReload::Restart, "llm", "Retired shared language-model endpoint; folded into the provider lanes", "", "" },
    { "LLM_MODEL", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Retired shared language-model model; folded into the provider lanes", "", "" },
    { "LLM_CORVANE_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "llm", "API key of the corvane gateway", "", "" },
    { "LLM_OPENAI_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "llm", "API key of OpenAI", "", "" },
    { "LLM_XAI_API_KEY", "", EnvVarType::Secret, true, EnvReload::Restart, "llm", "API key of xAI", "", "" },
    { "LLM_ANTHROPIC_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "llm", "API key of Anthropic", "", "" },
    { "LLM_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "llm", "Retired shared language-model key; imported into the credential store", "", "" },
    { "LLM_FORMATTING_ENDPOINT", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Retired formatting endpoint; folded into the formatting lane", "", "" },
    { "LLM_FORMATTING_MODEL", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Model of the formatting lane", "", "" },
    { "LLM_FORMATTING_PROVIDER", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Provider of the formatting lane", "", "" },
    { "LLM_FORMATTING_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "llm", "Retired formatting key; imported into the credential store", "", "" },
    { "LLM_ASSISTIVE_ENDPOINT", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Retired assistive endpoint; folded into the assistive lane", "", "" },
    { "LLM_ASSISTIVE_MODEL", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Model of the assistive lane", "", "" },
    { "LLM_ASSISTIVE_PROVIDER", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Provider of the assistive lane", "", "" },
    { "LLM_ASSISTIVE_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "llm", "Retired assistive key; imported into the credential store", "", "" },
    { "LLM_TEMPERATURE", "", EnvVarType::F32, false, EnvReload::Restart, "llm", "Sampling temperature of language-model requests; unset sends none", "", "" },
    { "LLM_ASSISTIVE_TEMPERATURE", "", EnvVarType::F32, false, EnvReload::Restart, "assistive", "Sampling temperature of assistive requests; falls back to LLM_TEMPERATURE", "", "" },
    { "WHISPER_SERVER_URL", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Old name of the file transcription endpoint", "", "STT_FILE_ENDPOINT" },
    { "LLM_SERVER_URL", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Old name of the language-model endpoint", "", "LLM_ENDPOINT" },
    { "LLM_HOST", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Old name of the language-model endpoint", "", "LLM_ENDPOINT" },
    { "OLLAMA_HOST", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Old name of the language-model endpoint for a local server", "", "LLM_ENDPOINT" },
    { "OLLAMA_MODEL", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Old name of the language-model model", "", "LLM_MODEL" },
    { "USE_LOCAL_STT", "", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Legacy choice of local speech recognition", "", "" },
    { "LOCAL_MODEL", "whisper-large-v3-turbo", EnvVarType::String, false, EnvReload::Restart, "stt", "Local Whisper model id", "", "" },
    { "WHISPER_MODEL", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Whisper model name sent to a remote endpoint", "", "" },
    { "WHISPER_LANGUAGE", "auto", EnvVarType::String, false, EnvReload::Hot, "stt", "Recognition language: auto, pl or en", "", "" },
    { "WHISPER_ADAPTIVE_BUFFER", "false", EnvVarType::Bool, false, EnvReload::Hot, "stt", "Adapt the Whisper context window to the speech rate", "", "" },
    { "WHISPER_CONTEXT_WINDOW_SEC", "8.0", EnvVarType::F32, false, EnvReload::Hot, "stt", "Seconds of audio context for each Whisper pass", "", "" },
    { "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "0.7", EnvVarType::F32, false, EnvReload::Hot, "stt", "Pause that ends a sentence in the live transcript", "", "" },
    { "PALAVO_LEDGER_SENSITIVITY", "0", EnvVarType::I64, false, EnvReload::Hot, "stt", "Bias of word admission, from -100 (strict) to 100 (lenient)", "", "" },
    { "PALAVO_WHISPER_INITIAL_PROMPT", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Initial prompt given to Whisper", "", "" },
    { "PALAVO_STT_INITIAL_PROMPT_ENABLED", "false", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Send the initial prompt to the recognisers", "", "" },
    { "PALAVO_WORD_CONFIDENCE_WHISPER_LOGPROB", "-1.0", EnvVarType::F32, false, EnvReload::Restart, "stt", "Whisper log-probability below which a word counts as unsure", "", "" },
    { "PALAVO_WORD_CONFIDENCE_VENDOR_PROBABILITY", "0.5", EnvVarType::F32, false, EnvReload::Restart, "stt", "Vendor probability below which a word counts as unsure", "", "" },
    { "PALAVO_WORD_CONFIDENCE_APPLE_CONFIDENCE", "", EnvVarType::F32, false, EnvReload::Restart, "stt", "Platform recogniser confidence below which a word counts as unsure; unset never flags one", "", "" },
    { "PALAVO_SILERO_FUSION", "true", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Arm the seal lane that fuses voice activity into the ledger", "", "" },
    { "PALAVO_WHISPER_IDLE_UNLOAD_SECS", "1800", EnvVarType::U64, false, EnvReload::Restart, "models", "Idle seconds after which the Whisper model is unloaded", "", "" },
    { "PALAVO_GPU_COMPUTE_PER_BUFFER", "50", EnvVarType::Usize, false, EnvReload::Restart, "models", "Compute encoders per command buffer of the tensor GPU backend", "", "" },
    { "PALAVO_GPU_COMMAND_POOL_SIZE", "5", EnvVarType::Usize, false, EnvReload::Restart, "models", "Command buffers in the pool of the tensor GPU backend", "", "" },
    { "WHISPER_INITIAL_PROMPT", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Old name of the Whisper initial prompt", "", "PALAVO_WHISPER_INITIAL_PROMPT" },
    { "PALAVO_MODEL_PATH", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Explicit path of a local Whisper model bundle", "", "" },
    { "PALAVO_MODELS_DIR", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Directory of downloaded models", "", "" },
    { "PALAVO_STT_ENGINE", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Retired engine choice; replaced by the product mode", "", "PALAVO_ASR_MODE" },
    { "PALAVO_ASR_MODE", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Speech-recognition product mode: cloud, local_power or apple_only", "", "" },
    { "PALAVO_CLOUD_CONSENT", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Consent to send audio to the cloud: granted or denied", "", "" },
    { "PALAVO_ASR_GATEWAY_URL", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Gateway endpoint from which cloud recognition sessions are minted", "", "" },
    { "PALAVO_LAYERED_TRANSCRIPTION", "false", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Run the layered transcription experiment", "", "" },
    { "PALAVO_SEAL_ATLAS_DUMP", "false", EnvVarType::Bool, false, EnvReload::Hot, "stt", "Write the seal atlas of each take for inspection", "", "" },
    { "PALAVO_INLINE_FORMAT", "false", EnvVarType::Bool, false, EnvReload::Restart, "llm", "Format the transcript inline while it streams", "", "" },
    { "PALAVO_RESPONSES_PROBE_URL", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Endpoint probed to check Responses API support", "", "" },
    { "STT_TAIL_PROVIDER", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Recogniser used for the tail pass", "", "" },
    { "PALAVO_STT_SIDECAR_BIN", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Path of the speech sidecar program", "", "" },
    { "PALAVO_STT_SIDECAR_TOKEN", "", EnvVarType::Secret, false, EnvReload::Restart, "internal", "Token the speech sidecar requires on its socket", "", "" },
    { "PALAVO_TAIL_PATCH_MAX_CHANGE_RATIO", "0.5", EnvVarType::F32, false, EnvReload::Restart, "stt", "Largest share of words a tail patch may change", "", "" },
    { "PALAVO_TAIL_PATCH_SMALL_EDIT_FLOOR", "3", EnvVarType::U64, false, EnvReload::Restart, "stt", "Word edits a tail patch may always make", "", "" },
    { "BENCH_STT_FIXTURES", "", EnvVarType::String, false, EnvReload::Hot, "test", "Directory of recognition benchmark fixtures", "", "" },
    { "BENCH_STT_LIMIT", "", EnvVarType::String, false, EnvReload::Hot, "test", "Number of fixtures a recognition benchmark runs; 0 runs all", "", "" },
    { "BENCH_STT_OUT", "", EnvVarType::String, false, EnvReload::Hot, "test", "Output file of a recognition benchmark", "", "" },
    { "BENCH_STT_LANGUAGE", "pl", EnvVarType::String, false, EnvReload::Hot, "stt", "Language of a recognition benchmark", "", "" },
    { "PALAVO_APPLE_STT_BRIDGE", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Path of the platform speech bridge program", "", "" },
    { "PALAVO_APPLE_STT_LOCALE", "pl-PL", EnvVarType::String, false, EnvReload::Restart, "stt", "Locale of the platform speech recogniser", "", "" },
    { "PALAVO_APPLE_STT_ALLOW_DOWNLOAD", "true", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Let the platform recogniser download its assets", "", "" },
    { "PALAVO_APPLE_STT_LIVE_MODE", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Live mode of the platform recogniser", "", "" },
    { "PALAVO_APPLE_DICTATION_TRANSCRIBER", "false", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Arm the dictation witness lane", "", "" },
    { "PALAVO_SEAL_LEDGER_ENABLED", "false", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Let the seal lane commit words to the ledger", "", "" },
    { "PALAVO_APPLE_LIVE_ENABLED", "false", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Run the platform recogniser as a live lane", "", "" },
    { "STT_FILE_ENDPOINT", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Endpoint of the file transcription lane", "", "" },
    { "STT_LIVE_ENDPOINT", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Endpoint of the live transcription lane", "", "" },
    { "STT_FILE_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "stt", "API key of the file transcription lane", "", "" },
    { "STT_LIVE_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "stt", "API key of the live transcription lane", "", "" },
    { "STT_ENDPOINT", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Retired combined transcription endpoint; split into the two lanes", "", "" },
    { "STT_API_KEY", "", EnvVarType::Secret, false, EnvReload::Restart, "stt", "Retired combined transcription key", "", "" },
    { "FINAL_PASS_MODE", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Retired final pass choice", "", "PALAVO_ASR_MODE" },
    { "PALAVO_FINAL_PASS_MODE", "", EnvVarType::String, false, EnvReload::Restart, "stt", "Retired final pass choice", "", "PALAVO_ASR_MODE" },
    { "PALAVO_LOCAL_STT_FINAL_PASS", "false", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Run a local final pass over cloud transcripts", "", "" },
    { "PALAVO_TOGGLE_FINAL_PASS", "true", EnvVarType::Bool, false, EnvReload::Restart, "stt", "Run a final pass over toggled recordings", "", "" },
    { "PALAVO_HF_CACHE", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Model download cache of the system", "", "" },
    { "HF_HOME", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Hugging Face home directory", "", "" },
    { "HF_HUB_CACHE", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Hugging Face hub cache directory", "", "" },
    { "HUGGINGFACE_HUB_CACHE", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Older name of the Hugging Face hub cache directory", "", "" },
    { "HF_TOKEN", "", EnvVarType::String, true, EnvReload::Restart, "models", "Hugging Face access token for model downloads", "", "" },
    { "BACKEND_MAX_UPLOAD_MB", "20", EnvVarType::U64, false, EnvReload::Restart, "stt", "Largest upload to a remote transcription endpoint", "1-200", "" },
    { "PALAVO_EMBEDDER_PATH", "", EnvVarType::String, false, EnvReload::Restart, "embedder", "Path of the sentence embedder model", "", "" },
    { "PALAVO_EMBEDDER_REPO", "", EnvVarType::String, false, EnvReload::Rebuild, "embedder", "Repository from which the sentence embedder is embedded", "", "" },
    { "PALAVO_EMBEDDER_DEVICE", "cpu", EnvVarType::String, false, EnvReload::Restart, "embedder", "Device that runs the sentence embedder", "", "" },
    { "PALAVO_EMBEDDER_IDLE_UNLOAD_SECS", "300", EnvVarType::U64, false, EnvReload::Restart, "models", "Idle seconds after which the sentence embedder is unloaded", "", "" },
    { "PALAVO_TRANSCRIPT_TAGGING", "false", EnvVarType::Bool, false, EnvReload::Restart, "llm", "Tag transcripts with their source application", "", "" },
    { "PALAVO_TRANSCRIPT_TAG_TEMPLATE", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Template of the transcript tag", "", "" },
    { "AI_MAX_TOKENS", "0", EnvVarType::U64, false, EnvReload::Restart, "llm", "Largest reply of a formatting request", "", "" },
    { "AI_ASSISTIVE_MAX_TOKENS", "0", EnvVarType::U64, false, EnvReload::Restart, "assistive", "Largest reply of an assistive request", "", "" },
    { "FORMATTING_LEVEL", "correction", EnvVarType::String, false, EnvReload::Hot, "llm", "Formatting level: off, correction, smart or max", "", "" },
    { "PALAVO_FORMAT_ON_DEVICE", "false", EnvVarType::Bool, false, EnvReload::Restart, "llm", "Format with the on-device model", "", "" },
    { "LLM_FORMATTING_AUTH_MODE", "", EnvVarType::String, false, EnvReload::Restart, "llm", "Authentication of the formatting lane: api_key or account", "", "" },
    { "LLM_FORMATTING_TEMPERATURE", "", EnvVarType::F32, false, EnvReload::Restart, "llm", "Sampling temperature of formatting requests; falls back to LLM_TEMPERATURE", "", "" },
    { "LLM_ASSISTIVE_AUTH_MODE", "", EnvVarType::String, false, EnvReload::Restart, "assistive", "Authentication of the assistive lane: api_key or account", "", "" },
    { "LLM_ANTHROPIC_ENDPOINT", "https://api.anthropic.com/v1/messages", EnvVarType::String, false, EnvReload::Restart, "llm", "Retired Anthropic endpoint override", "", "" },
    { "PALAVO_OPENAI_OAUTH_CLIENT_ID", "", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth client id for OpenAI account sign-in", "", "" },
    { "PALAVO_OPENAI_OAUTH_ISSUER", "https://auth.openai.com", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth issuer for OpenAI account sign-in", "", "" },
    { "PALAVO_ANTHROPIC_OAUTH_CLIENT_ID", "", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth client id for Anthropic account sign-in", "", "" },
    { "PALAVO_ANTHROPIC_OAUTH_ISSUER", "https://console.anthropic.com", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth issuer for Anthropic account sign-in", "", "" },
    { "LLM_XAI_ENDPOINT", "https://api.x.ai/v1/responses", EnvVarType::String, false, EnvReload::Restart, "llm", "Retired xAI endpoint override", "", "" },
    { "PALAVO_XAI_OAUTH_CLIENT_ID", "", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth client id for xAI account sign-in", "", "" },
    { "PALAVO_XAI_OAUTH_ISSUER", "https://auth.x.ai", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth issuer for xAI account sign-in", "", "" },
    { "LLM_USE_STREAMING", "true", EnvVarType::Bool, false, EnvReload::Restart, "llm", "Stream language-model replies", "", "" },
    { "TRANSCRIPT_SEND_MODE", "end_of_utterance", EnvVarType::String, false, EnvReload::Hot, "streaming", "When the transcript goes to the agent: end_of_utterance or streaming", "", "" },
    { "PALAVO_AI_MAX_RETRIES", "3", EnvVarType::U64, false, EnvReload::Restart, "llm", "Retries of a failed language-model request", "", "" },
    { "PALAVO_AI_RETRY_DELAY_MS", "2000", EnvVarType::U64, false, EnvReload::Restart, "llm", "Delay before a language-model retry", "", "" },
    { "PALAVO_AI_ATTEMPT_TIMEOUT_MS", "30000", EnvVarType::U64, false, EnvReload::Restart, "llm", "Deadline of one language-model attempt", "", "" },
    { "PALAVO_AI_OLLAMA_ATTEMPT_TIMEOUT_MS", "120000", EnvVarType::U64, false, EnvReload::Restart, "llm", "Deadline of one attempt against a local model server", "", "" },
    { "PALAVO_AI_INTER_CHUNK_TIMEOUT_MS", "30000", EnvVarType::U64, false, EnvReload::Restart, "llm", "Longest pause between two streamed chunks", "", "" },
    { "PALAVO_AGENT_BRIDGE_HOME", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Home directory of the agent bridge", "", "" },
    { "PALAVO_CODEX_BACKEND_ENDPOINT", "https://chatgpt.com/backend-api/codex/responses", EnvVarType::String, false, EnvReload::Restart, "llm", "Backend endpoint used with an OpenAI account sign-in", "", "" },
    { "PALAVO_AGENT_USE_PREVIOUS_RESPONSE_ID", "true", EnvVarType::Bool, false, EnvReload::Restart, "llm", "Chain agent requests by the previous response id", "", "" },
    { "PALAVO_AGENT_MAX_TURN_ITERATIONS", "200", EnvVarType::U64, false, EnvReload::Restart, "llm", "Tool iterations an agent turn may take", "", "" },
    { "PALAVO_AI_CLIENT_TIMEOUT_MS", "90000", EnvVarType::U64, false, EnvReload::Restart, "llm", "Overall deadline of the language-model HTTP client", "", "" },
    { "PALAVO_AI_CONNECT_TIMEOUT_MS", "5000", EnvVarType::U64, false, EnvReload::Restart, "llm", "Connect deadline of the language-model HTTP client", "", "" },
    { "PALAVO_AI_POOL_IDLE_TIMEOUT_MS", "90000", EnvVarType::U64, false, EnvReload::Restart, "llm", "Idle time after which pooled connections close", "", "" },
    { "PALAVO_AI_TCP_KEEPALIVE_MS", "30000", EnvVarType::U64, false, EnvReload::Restart, "llm", "TCP keep-alive interval of language-model connections", "", "" },
    { "PALAVO_TTS_PATH", "", EnvVarType::String, false, EnvReload::Restart, "tts", "Path of the local speech synthesis program", "", "" },
    { "HOLD_EXCLUSIVE", "false", EnvVarType::Bool, false, EnvReload::Hot, "hotkeys", "Ignore other keys pressed during a hold", "", "" },
    { "HOLD_START_DELAY_MS", "800", EnvVarType::U64, false, EnvReload::Hot, "hotkeys", "Hold time before a recording starts", "", "" },
    { "HOLD_ARM_MODIFIER", "shift", EnvVarType::String, false, EnvReload::Hot, "hotkeys", "Modifier that arms a hold: shift or cmd", "", "" },
    { "WIDGET_SHORTCUT", "ctrl+shift+b", EnvVarType::String, false, EnvReload::Hot, "hotkeys", "Chord that summons the widget", "", "" },
    { "AGENT_CHANNEL_MODIFIER", "ctrl", EnvVarType::String, false, EnvReload::Hot, "hotkeys", "Modifier of the agent channel: ctrl, fn or off", "", "" },
    { "FN_TAP_TOGGLES_DICTATION", "false", EnvVarType::Bool, false, EnvReload::Hot, "hotkeys", "A tap of fn toggles dictation", "", "" },
    { "MIDDLE_MOUSE_ACTS_AS_FN", "false", EnvVarType::Bool, false, EnvReload::Hot, "hotkeys", "The middle mouse button acts as fn", "", "" },
    { "MIDDLE_MOUSE_AGENT_GESTURE", "false", EnvVarType::Bool, false, EnvReload::Hot, "hotkeys", "The middle mouse button starts the agent gesture", "", "" },
    { "PALAVO_DEFERRED_INSERT_SHORTCUT", "disabled", EnvVarType::String, false, EnvReload::Hot, "hotkeys", "Shortcut that inserts a deferred transcript", "", "" },
    { "DOUBLE_TAP_INTERVAL_MS", "200", EnvVarType::U64, false, EnvReload::Hot, "hotkeys", "Longest gap between the taps of a double tap", "", "" },
    { "TOGGLE_SILENCE_SEC", "5.0", EnvVarType::F32, false, EnvReload::Hot, "audio", "Silence that stops a toggled recording", "", "" },
    { "SHOW_TRAY_GLYPH", "true", EnvVarType::Bool, false, EnvReload::Restart, "ui", "Show the tray glyph", "", "" },
    { "SHOW_DOCK_ICON", "true", EnvVarType::Bool, false, EnvReload::Restart, "ui", "Show the dock icon", "", "" },
    { "START_AT_LOGIN", "false", EnvVarType::Bool, false, EnvReload::Restart, "system", "Start the application at login", "", "" },
    { "HOLD_INDICATOR", "true", EnvVarType::Bool, false, EnvReload::Hot, "ui", "Show the hold badge while a key is held", "", "" },
    { "HOLD_BADGE_SIZE", "12", EnvVarType::U64, false, EnvReload::Hot, "ui", "Size of the hold badge in points", "", "" },
    { "HOLD_BADGE_OFFSET_X", "10", EnvVarType::I64, false, EnvReload::Hot, "ui", "Horizontal offset of the hold badge", "", "" },
    { "HOLD_BADGE_OFFSET_Y", "-10", EnvVarType::I64, false, EnvReload::Hot, "ui", "Vertical offset of the hold badge", "", "" },
    { "OVERLAY_POSITION_MODE", "snapped_top_right", EnvVarType::String, false, EnvReload::Hot, "ui", "Overlay placement: snapped_top_right or custom", "", "" },
    { "OVERLAY_CUSTOM_X", "", EnvVarType::F32, false, EnvReload::Hot, "ui", "Horizontal position of a custom-placed overlay", "", "" },
    { "OVERLAY_CUSTOM_Y", "", EnvVarType::F32, false, EnvReload::Hot, "ui", "Vertical position of a custom-placed overlay", "", "" },
    { "PALAVO_OVERLAY_STABLE_PREVIEW", "true", EnvVarType::Bool, false, EnvReload::Hot, "stt", "Show only stable words in the overlay preview", "", "" },
    { "RESTORE_CLIPBOARD", "true", EnvVarType::Bool, false, EnvReload::Hot, "clipboard", "Restore the clipboard after pasting", "", "" },
    { "RESTORE_CLIPBOARD_DELAY_MS", "200", EnvVarType::U64, false, EnvReload::Hot, "clipboard", "Delay before the clipboard is restored", "", "" },
    { "HISTORY_ENABLED", "true", EnvVarType::Bool, false, EnvReload::Restart, "storage", "Keep the transcript archive", "", "" },
    { "DUMP_AUDIO_LOGS", "true", EnvVarType::Bool, false, EnvReload::Hot, "debug", "Write audio diagnostics to the log", "", "" },
    { "QUICK_NOTES_ENABLED", "false", EnvVarType::Bool, false, EnvReload::Restart, "storage", "Enable quick notes", "", "" },
    { "QUICK_NOTES_SAVE_ONLY", "false", EnvVarType::Bool, false, EnvReload::Restart, "storage", "Save quick notes without pasting them", "", "" },
    { "PALAVO_NOTES_DIR", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Directory of quick notes", "", "" },
    { "PALAVO_DATA_DIR", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Data directory; also holds the settings", "", "" },
    { "PALAVO_TRANSCRIPT_BUS_PATH", "", EnvVarType::String, false, EnvReload::Restart, "storage", "Path of the transcript bus journal", "", "" },
    { "XDG_STATE_HOME", "", EnvVarType::String, false, EnvReload::Restart, "storage", "State directory of the desktop session", "", "" },
    { "QUILLMOOR_CONTROL_PLANE_DIR", "", EnvVarType::String, false, EnvReload::Restart, "system", "Control-plane directory of the run monitors", "", "" },
    { "PALAVO_DISABLE_KEYCHAIN", "", EnvVarType::Bool, false, EnvReload::Restart, "system", "Never touch the credential store (any value)", "", "" },
    { "PALAVO_ENV_PATH", "", EnvVarType::String, false, EnvReload::Restart, "install", "Path of the .env overlay file", "", "" },
    { "PALAVO_LEXICON_MIN_CORRECTIONS", "3", EnvVarType::U64, false, EnvReload::Hot, "quality", "Corrections needed before a word enters the custom lexicon", "", "" },
    { "ORVIK_DAEMON_AUTOSTART", "false", EnvVarType::Bool, false, EnvReload::Restart, "quality", "Start the quality daemon with the application", "", "" },
    { "PALAVO_ORVIK_DONOR", "off", EnvVarType::String, false, EnvReload::Restart, "quality", "Donate takes to the quality daemon: on or off", "", "" },
    { "ORVIK_DAEMON_USE_CLOUD_STT", "false", EnvVarType::Bool, false, EnvReload::Restart, "quality", "Let the quality daemon use cloud recognition", "", "" },
    { "QUALITY_DEBUG_MODE", "false", EnvVarType::Bool, false, EnvReload::Hot, "quality", "Verbose quality-loop diagnostics", "", "" },
    { "EDITOR", "", EnvVarType::String, false, EnvReload::Hot, "cli", "Editor the command-line program opens", "", "" },
    { "VISUAL", "", EnvVarType::String, false, EnvReload::Hot, "test", "Visual editor; checked before EDITOR in tests", "", "" },
    { "HOME", "", EnvVarType::String, false, EnvReload::Restart, "install", "Home directory of the user", "", "" },
    { "PALAVO_EMBED_MODEL", "", EnvVarType::String, false, EnvReload::Rebuild, "stt", "Model embedded in the library at build time", "", "" },
    { "PALAVO_NO_EMBED", "", EnvVarType::String, false, EnvReload::Rebuild, "build", "Build without embedded models", "", "" },
    { "PALAVO_EMBED_WHISPER", "", EnvVarType::String, false, EnvReload::Rebuild, "stt", "Embed the Whisper model at build time", "", "" },
    { "PALAVO_EMBED_EMBEDDER", "", EnvVarType::String, false, EnvReload::Rebuild, "build", "Embed the sentence embedder at build time", "", "" },
    { "PALAVO_EMBED_TTS", "", EnvVarType::String, false, EnvReload::Rebuild, "build", "Embed the speech synthesis model at build time", "", "" },
    { "PALAVO_DEBUG_TOKENS", "false", EnvVarType::Bool, false, EnvReload::Hot, "stt", "Log the tokens of each Whisper pass", "", "" },
    { "PALAVO_STREAM_LOG", "false", EnvVarType::Bool, false, EnvReload::Hot, "debug", "Log every streaming step", "", "" },
    { "PALAVO_STREAM_LOG_PATH", "", EnvVarType::String, false, EnvReload::Restart, "debug", "File of the streaming step log", "", "" },
    { "SPDLOG_LEVEL", "", EnvVarType::String, false, EnvReload::Restart, "debug", "Full log filter expression of the logging facade", "", "" },
    { "LOG_LEVEL", "info", EnvVarType::String, false, EnvReload::Restart, "debug", "Log level when no filter expression is set", "", "" },
    { "PALAVO_UI_TESTS", "false", EnvVarType::Bool, false, EnvReload::Hot, "test", "Run the interface tests", "", "" },
    { "PALAVO_E2E_LANG", "pl", EnvVarType::String, false, EnvReload::Hot, "test", "Language of the end-to-end tests", "", "" },
    { "PALAVO_E2E_MIC", "false", EnvVarType::Bool, false, EnvReload::Hot, "test", "Run the end-to-end tests against a real microphone", "", "" },
    { "PALAVO_E2E_MIC_LANGUAGE", "pl", EnvVarType::String, false, EnvReload::Hot, "test", "Language spoken in the microphone end-to-end test", "", "" },
    { "PALAVO_E2E_MIC_SEC", "5", EnvVarType::U64, false, EnvReload::Hot, "test", "Seconds recorded by the microphone end-to-end test", "", "" },
    { "PALAVO_E2E_OLLAMA", "false", EnvVarType::Bool, false, EnvReload::Hot, "test", "Run the end-to-end tests against a local model server", "", "" },
    { "PALAVO_E2E_RUN_MEDIUM", "false", EnvVarType::Bool, false, EnvReload::Hot, "test", "Run the end-to-end tests with the medium model", "", "" },
    { "PALAVO_E2E_STT", "false", EnvVarType::Bool, false, EnvReload::Hot, "test", "Run the recognition end-to-end tests", "", "" },
    { "PL_PRIVATE_CLOUD_READER_CHILD", "", EnvVarType::String, false, EnvReload::Hot, "test", "Marks a cloud reader child process of a test", "", "" },
    { "PL_PRIVATE_RETENTION_CHILD", "", EnvVarType::String, false, EnvReload::Hot, "test", "Marks a retention child process of a test", "", "" },
    { "PL_PRIVATE_RECOVERY_CHILD", "", EnvVarType::String, false, EnvReload::Hot, "test", "Marks a recovery child process of a test", "", "" },
    { "ASSISTIVE_CONTEXT_MAX_CHARS", "20000", EnvVarType::Usize, false, EnvReload::Hot, "assistive", "Longest selection captured as assistive context", "", "" },
    { "ASSISTIVE_CONTEXT_COPY_DELAY_MS", "150", EnvVarType::U64, false, EnvReload::Hot, "assistive", "Delay before the selection is read after a copy", "", "" },
    { "PALAVO_ATTACH_PDF_PAGES", "20", EnvVarType::Usize, false, EnvReload::Hot, "assistive", "Pages of an attached PDF that are read", "", "" },
    { "PALAVO_ATTACH_PDF_OCR", "false", EnvVarType::Bool, false, EnvReload::Hot, "assistive", "Recognise text in scanned PDF pages", "", "" },
    { "PALAVO_ATTACH_PDF_OCR_LANG", "pol+eng", EnvVarType::String, false, EnvReload::Hot, "assistive", "Languages of PDF text recognition", "", "" },
    { "PALAVO_DRAWER_INCLUDE_LEGACY", "false", EnvVarType::Bool, false, EnvReload::Hot, "ui", "List legacy items in the drawer", "", "" },
    { "AGENT_ENTER_SENDS", "true", EnvVarType::Bool, false, EnvReload::Hot, "ui", "The return key sends the agent message", "", "" },
    { "AGENT_AUTO_SEND", "false", EnvVarType::Bool, false, EnvReload::Hot, "assistive", "Send the agent message when dictation ends", "", "" },
    { "BUS_EVIDENCE_RETENTION_DAYS", "0", EnvVarType::U32, false, EnvReload::Restart, "storage", "Days the transcript bus keeps evidence segments; 0 keeps them all", "", "" },
    { "AGENT_WORKSPACE_ROOTS", "", EnvVarType::String, false, EnvReload::Restart, "agent", "Colon-separated workspace roots of the agent", "", "" },
    { "ASSISTIVE_CONTEXT_PROMPT_MAX_CHARS", "4000", EnvVarType::Usize, false, EnvReload::Hot, "assistive", "Longest context placed in the assistive prompt", "", "" },
    { "PALAVO_ASSISTIVE_DEADLINE_SECS", "60", EnvVarType::U64, false, EnvReload::Hot, "assistive", "Deadline of an assistive reply", "", "" },
    { "TRACE_PIPELINE", "false", EnvVarType::Bool, false, EnvReload::Hot, "debug", "Trace every pipeline event", "", "" },
    { "TRANSCRIPTION_OVERLAY_AUTO_HIDE_SECS", "3", EnvVarType::U32, false, EnvReload::Hot, "ui", "Seconds after which the overlay hides", "", "" },
    { "VOICE_CHAT_RECENT_CONTEXT_TTL_SECS", "120", EnvVarType::Int, false, EnvReload::Hot, "assistive", "Seconds a recent context stays attached to voice chat", "", "" },
    { "VOICE_CHAT_RECENT_SELECTION_MAX_CHARS", "2000", EnvVarType::Int, false, EnvReload::Hot, "assistive", "Longest recent selection attached to voice chat", "", "" },
    { "TOVASCO_REPO_URL", "", EnvVarType::String, false, EnvReload::Rebuild, "install", "Repository of the operator packs", "", "" },
    { "PALAVO_TOVASCO_SRC", "", EnvVarType::String, false, EnvReload::Rebuild, "build", "Source tree of the operator packs", "", "" },
    { "TOVASCO_INSTALL_SETTINGS", "", EnvVarType::Bool, false, EnvReload::Rebuild, "build", "Retired installer switch", "", "" },
    { "SPEECH_TTS_VOICE_OPENAI", "cedar", EnvVarType::String, false, EnvReload::Restart, "llm", "OpenAI speech synthesis voice", "", "" },
    { "SPEECH_TTS_VOICE_XAI", "", EnvVarType::String, false, EnvReload::Restart, "llm", "xAI speech synthesis voice", "", "" },
    { "SPEECH_TTS_SPEED", "1.25", EnvVarType::F32, false, EnvReload::Restart, "llm", "Speech synthesis speed", "", "" },
    { "SPEECH_TTS_MODEL_OPENAI", "gpt-4o-mini-tts-2025-12-15", EnvVarType::String, false, EnvReload::Restart, "llm", "OpenAI speech synthesis model", "", "" },
    { "PL_SAY_VOICE", "", EnvVarType::String, false, EnvReload::Hot, "llm", "Voice of the say command", "", "" },
    { "PL_SAY_SPEED", "1.0", EnvVarType::F32, false, EnvReload::Hot, "llm", "Speed of the say command", "", "" },
    { "PL_SAY_TTS_VENDOR", "openai", EnvVarType::String, false, EnvReload::Hot, "llm", "Vendor of the say command", "", "" },
    { "LLM_ANTHROPIC_OAUTH_CLIENT_ID", "", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth client id stored in the settings for Anthropic sign-in", "", "" },
    { "LLM_OPENAI_OAUTH_CLIENT_ID", "", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth client id stored in the settings for OpenAI sign-in", "", "" },
    { "LLM_XAI_OAUTH_CLIENT_ID", "", EnvVarType::String, false, EnvReload::Restart, "llm", "OAuth client id stored in the settings for xAI sign-in", "", "" },
    { "ONBOARDING_MODE", "", EnvVarType::String, false, EnvReload::Restart, "onboarding", "Onboarding flow chosen by the user", "", "" },
    { "TRANSCRIPT_TAGGING_ENABLED", "false", EnvVarType::Bool, false, EnvReload::Hot, "llm", "Tag transcripts with their source application", "", "" },
    { "PALAVO_DEVELOPER_SURFACE", "false", EnvVarType::Bool, false, EnvReload::Restart, "ui", "Show developer settings", "", "" },
    { "PALAVO_AX_PROBE", "false", EnvVarType::Bool, false, EnvReload::Hot, "debug", "Probe the accessibility tree and log it", "", "" },
    { "PALAVO_TEST_ISOLATED_GUI", "false", EnvVarType::Bool, false, EnvReload::Hot, "test", "Run the interface in an isolated test home", "", "" },
});

// Appends text to out as a complete TOML basic string, both quotes included, and leaves what out
// already holds untouched. The caller writes the key and the equals sign before the call and ends
// the line after it. Characters other than the quote and the backslash are copied as they are,
// line breaks and control characters included, and TOML does not accept those raw in this kind of
// string. Defaults and descriptions in the table therefore have to stay on one line.
void append_toml_string(std::string& out, std::string_view text)
{
    // The quotes are written even when text is empty, so a row without a default gives the two
    // characters "" and not a key with nothing after the equals sign, which TOML would reject.
    out += '"';
    // Works byte by byte, which also suits UTF-8 text: every byte of a multi-byte character is
    // 0x80 or higher, so none can be mistaken for a quote or a backslash, and the sequence comes
    // out whole.
    for (char c : text) {
        // The backslash needs escaping as much as the quote does: a text ending in a lone
        // backslash would otherwise turn the closing quote into an escaped one and leave the
        // string open. Each input character is tested once and the added backslash goes straight
        // to out, so it is never escaped a second time.
        if (c == '"' || c == '\\')
            out += '\\';
        // The character itself follows in both cases; the test above only puts a backslash in
        // front of it. The description of PALAVO_STRIP_TRAILING_SMILEY_D holds the four characters
        // ":D" with real quotes, and they leave here as the six characters \":D\".
        out += c;
    }
    // Closes the value but adds no line break, so the caller decides what follows on the line and
    // must add the break before the next key.
    out += '"';
}

} // namespace

// Gives the word that the TOML document uses for a type. These words also appear in the "type"
// line of the legend in env_registry_toml, which is plain text and does not follow this switch, so
// a new or renamed type needs a change in both places. The result views a string literal and stays
// valid for the whole run.
std::string_view as_str(EnvVarType type)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a type is added. With a default label the new type would quietly take the fallback
    // word.
    switch (type) {
    case EnvVarType::String: return "string";
    // The word says how the default is to be read, but the default itself stays text. A bool row
    // holds "true", "false" or, as USE_LOCAL_STT does, an empty string, which means that no
    // default is documented and not that it is false.
    case EnvVarType::Bool: return "bool";
    case EnvVarType::U64: return "u64";
    // Number texts are not normalised on the way out: "12.0" stays "12.0" and "1.25" stays "1.25".
    // An empty default, as for LLM_TEMPERATURE, stays empty and does not become 0, which matters
    // because its description gives being unset a meaning of its own.
    case EnvVarType::F32: return "f32";
    // This is a label like the others. Choosing it does not mask the row's default or leave it out
    // of the document.
    case EnvVarType::Secret: return "secret";
    // Kept apart from u64 although both are unsigned, so the document shows the declared kind:
    // ASSISTIVE_CONTEXT_MAX_CHARS comes out as "usize" and AI_MAX_TOKENS as "u64".
    case EnvVarType::Usize: return "usize";
    // Signed, which rows with negative defaults need, such as PALAVO_CAPTURE_LEVEL_LOW_DB with
    // "-52" and HOLD_BADGE_OFFSET_Y with "-10".
    case EnvVarType::I64: return "i64";
    case EnvVarType::U32: return "u32";
    // A separate word from "i64" and "u32". The two VOICE_CHAT_RECENT rows use it, and a reader of
    // the document has to accept it as a type of its own.
    case EnvVarType::Int: return "int";
    // The word follows the declared type and not what the description suggests. PALAVO_BIN is
    // declared Path and gives "path", while PALAVO_MODEL_PATH is declared String and gives
    // "string" although it too holds a path.
    case EnvVarType::Path: return "path";
    }
    // Reached when the value matches none of the cases, for example a number cast to the enum. The
    // function then still returns a word from the legend instead of running off its end, which
    // would be undefined behaviour.
    return "string";
}

// Gives the word for when a change to a variable takes effect; the legend in env_registry_toml
// explains the three words and must be kept in step with them. It shares its name with the
// overload for types, and the argument's enum type selects between them.
std::string_view as_str(EnvReload reload)
{
    // Like the switch for types, it has no default label, so an unhandled enumerator can be
    // reported when the code is compiled.
    switch (reload) {
    // The mark belongs to a single row and not to a feature, so related variables can differ:
    // PALAVO_STREAM_LOG is hot, while PALAVO_STREAM_LOG_PATH, which names the file of that log, is
    // restart.
    case EnvReload::Hot: return "hot";
    case EnvReload::Restart: return "restart";
    // Carried by rows whose value is taken when the program is built, such as PALAVO_NO_EMBED.
    // Setting one of them for a program that is already built is not expected to change it, and a
    // restart does not help either.
    case EnvReload::Rebuild: return "rebuild";
    }
    // A value outside the three cases is reported as "restart", which keeps the document within
    // the words of its legend.
    return "restart";
}

// Hands out a view of the table without copying it. The array has static storage, so the span and
// pointers into it stay valid for the whole run, and the elements are const, so callers cannot
// change a row. The length comes from the number of rows, which std::to_array counts, so adding a
// row needs no change here. An index gives a row's place in the table and shifts when a row is
// inserted before it, so keep the name and not the index if a reference has to last.
std::span<EnvVarSpec const> env_registry() { return registry; }

// Finds the row whose name equals the argument exactly, with upper and lower case distinct: "HOME"
// is found and "home" is not. The pointer refers to the table itself, so the caller does not own
// it, must not free it, and may keep it for the whole run. An old name leads to its own row and
// not to its successor: "LLM_HOST" returns the LLM_HOST row, whose deprecated field holds
// "LLM_ENDPOINT", and a caller that wants the newer row has to look that name up in a second call.
EnvVarSpec const* find_env_var(std::string_view name)
{
    // Goes through the rows from the top and stops at the first match, so if a name were listed
    // twice, the later row could never be found this way. The loop variable has to be a reference:
    // with a copy, the address returned below would point to a local that is gone once the
    // function returns. The rows are not sorted by name, so a binary search would not work without
    // reordering them.
    for (auto const& spec : registry)
        if (spec.name == name)
            return &spec;
    // A null result means that the name is not in the table; it says nothing about whether the
    // variable is set in the environment. An empty name ends here too, since no row has one.
    // Callers must test the result before they use it.
    return nullptr;
}

// Builds the whole document afresh on each call and returns it as a string that the caller owns.
// Neither the clock nor the environment is consulted, so a given build yields the same text every
// time, which suits comparing it with a stored copy. Rows come out in table order, so moving a row
// in the table also moves its section in the document. Name, category, range and replacement name
// are written without escaping; a quote or backslash in one of those columns would break the TOML,
// while the default and the description may contain both.
std::string env_registry_toml()
{
    // Everything below appends to this one string, and several steps leave a line half written for
    // the next step to finish, so their order is part of the format.
    std::string out;
    // A raw string, so its line breaks and quotes reach the document exactly as typed. The text
    // starts right after the opening parenthesis, which avoids a blank first line, and it is not
    // indented because the indentation would be copied too. It must not contain a closing
    // parenthesis directly followed by a quote, since that pair ends the literal. The legend is
    // made of TOML comments, so parsers skip it; the first real content is the [meta] header on
    // its last line.
    out += R"(# Environment variables known to Palavo.
#
# [vars.NAME]
# default     = documented default ("" when none)
# type        = string | bool | u64 | f32 | secret | usize | i64 | u32 | int | path
# secret      = true when the value is a credential (optional)
# reload      = hot (read at each use) | restart (read at start-up) | rebuild (fixed at build time)
# category    = area of the system that reads it
# description = what it controls
# range       = "low-high" (optional)
# deprecated  = name of the replacing variable (optional)

[meta]
)";
    // These two keys belong to [meta] because TOML assigns a key to the nearest table header above
    // it. They have to be written before the loop opens the first [vars.NAME] table; after that
    // they would count as fields of a variable.
    out += fmt::format("version = \"{}\"\nupdated = \"{}\"\n", env_registry_version, env_registry_updated);
    // Each pass writes one complete table, so no state carries over from row to row. Names must be
    // unique across the rows, because TOML rejects a document that defines the same table twice.
    // The COLUMNS row, for example, gives an empty line, then [vars.COLUMNS], default = "", type =
    // "usize", reload = "hot", category = "cli" and its description, with no secret, range or
    // deprecated line.
    for (auto const& spec : registry) {
        // The leading line break leaves an empty line before each table, the first one included.
        // The name goes in as a bare TOML key, which allows letters, digits, underscores and
        // hyphens; a dot in a name would split it into nested tables. The text stops after
        // "default = " so that the next call can finish the line.
        out += fmt::format("\n[vars.{}]\ndefault = ", spec.name);
        // The default is written as a quoted string whatever the type is:
        // PALAVO_APP_RUNTIME_WORKERS gives default = "4" and not the number 4, so a reader of the
        // document converts it by the type line. The column is copied out for every row, those of
        // type secret as well, so a real credential must never be entered as a default.
        append_toml_string(out, spec.default_value);
        // The line break at the start ends the default line, which the quoting helper leaves open.
        // Without it the type key would land on the same line and the document would not parse.
        out += fmt::format("\ntype = \"{}\"\n", as_str(spec.type));
        // Written only for rows that set the flag, so a reader has to take a missing key as false.
        // The flag is a column of its own and is not derived from the type: HF_TOKEN has the type
        // "string" and is marked as a credential by this line. The value is a bare TOML boolean,
        // unlike the defaults of bool rows, which are quoted text.
        if (spec.secret)
            out += "secret = true\n";
        // Writes two finished lines and opens a third, which the next two statements complete. The
        // description is kept out of the format call because it may contain quotes and needs the
        // escaping helper.
        out += fmt::format("reload = \"{}\"\ncategory = \"{}\"\ndescription = ", as_str(spec.reload), spec.category);
        // Descriptions are free text for people, so this is where escaping matters in practice;
        // the one for PALAVO_STRIP_TRAILING_SMILEY_D contains quotes.
        append_toml_string(out, spec.description);
        // Ends the description line. It has to come before the optional keys, which start at the
        // beginning of a line, and it also makes a row without them end cleanly.
        out += '\n';
        // An empty range means that the table states no limits, and the key is then left out
        // instead of being written as "". The text is copied and not checked for form:
        // SOUND_VOLUME gives range = "0.0-1.0". Limits mentioned only in a description do not
        // appear here, so PALAVO_LEDGER_SENSITIVITY, whose description names -100 to 100, gets no
        // range line.
        if (!spec.range.empty())
            out += fmt::format("range = \"{}\"\n", spec.range);
        // The key is present only when the row names a replacement, so its absence does not prove
        // that a variable is current. OLLAMA_MODEL gives deprecated = "LLM_MODEL", while
        // STT_API_KEY is called retired in its description but names no successor and gets no
        // line. The name is not looked up here, so renaming a row means updating by hand the rows
        // that point to it.
        if (!spec.deprecated.empty())
            out += fmt::format("deprecated = \"{}\"\n", spec.deprecated);
    }
    // Every path through the loop ends with a line break, so the document does too, with no empty
    // line after the last table. The local string is moved out or built in place, not copied.
    return out;
}

} // namespace palavo::config
