/*
 * Transcribes an audio file named in a tool call and returns a JSON report. A request passes
 * through path checks, engine start, decoding, speech extraction, language choice and
 * transcription, in that order, and the first failure ends it with an error. The engine is reached
 * through an interface; WhisperSingleton is the default one and forwards to a WhisperSlot, by
 * default the process-wide slot. The registered tool runs the whole sequence on a blocking pool
 * and turns its outcome into result items.
 */
#include <palavo/agent/tools/transcribe_audio.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include <palavo/agent/asset_store.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/json_or_null.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/util/rooted.h>
#include <palavo/vad/extract.h>
#include <palavo/whisper/slot.h>

#include "tool_common.h"

namespace palavo::agent::tools {

namespace {

using OJson = nlohmann::ordered_json;

// A path that cannot be resolved, for instance because the folder does not exist yet, comes back
// as it was given instead of failing the caller.
fs::path canonical_or_original(fs::path const& path)
{
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

// The float's shortest decimal form, as JSON prints it.
OJson shortest(float value) { return OJson(std::stod(fmt::format("{}", value))); }

// A rate of zero yields 0 rather than a division by zero. For example, 24,000 samples at 16,000
// per second give 1.5.
float per_second(std::uint64_t samples, std::uint32_t rate) { return rate == 0 ? 0.0f : float(samples) / float(rate); }

} // namespace

WhisperSingleton::WhisperSingleton()
    : m_slot(&whisper::WhisperSlot::process())
{
}

WhisperSingleton::WhisperSingleton(whisper::WhisperSlot& slot)
    : m_slot(&slot)
{
}

// An already initialized slot is left as it is, so this can be called before each transcription.
Result<void> WhisperSingleton::init()
{
    if (m_slot->is_initialized())
        return {};
    return m_slot->init();
}

// The embedded model wins over a path. Otherwise the last path component serves as the id:
// "/models/small" gives "small", while "/models/small/" has an empty file name and so gives the
// whole path, as does a name that is not valid UTF-8.
Result<std::string> WhisperSingleton::model_id()
{
    if (whisper::is_embedded_available())
        return std::string("embedded");
    auto path = TRY(whisper::get_model_path());
    auto name = path.filename().string();
    if (!name.empty() && is_valid_utf8(name))
        return name;
    return path.string();
}

// No step here produces an error. The Result belongs to the engine interface, and callers check it
// because another engine may fail.
Result<ExtractedSpeechOutput> WhisperSingleton::extract_speech(std::span<float const> samples, std::uint32_t sample_rate)
{
    auto extracted = vad::extract_speech(samples, sample_rate);
    ExtractedSpeechOutput out;
    out.speech = std::move(extracted.speech);
    out.vad.speech_pct = extracted.stats.speech_pct;
    out.vad.speech_windows = extracted.stats.speech_windows;
    out.vad.total_windows = extracted.stats.total_windows;
    out.vad.no_speech_reason = std::move(extracted.stats.no_speech_reason);
    return out;
}

Result<std::string> WhisperSingleton::detect_language(std::span<float const> samples, std::uint32_t sample_rate)
{
    return m_slot->detect_language(samples, sample_rate);
}

Result<std::string> WhisperSingleton::transcribe(std::span<float const> samples, std::uint32_t sample_rate, std::string_view language)
{
    return m_slot->transcribe(samples, sample_rate, language);
}

std::string serialize_output(TranscribeAudioOutput const& output)
{
    // The ordered JSON type keeps insertion order, so the order of these assignments is the order
    // of keys in the report.
    OJson vad = OJson::object();
    vad["speech_pct"] = shortest(output.vad.speech_pct);
    vad["speech_windows"] = output.vad.speech_windows;
    vad["total_windows"] = output.vad.total_windows;
    // A missing reason is written as null, so the key is present in each report.
    vad["no_speech_reason"] = json::or_null<OJson>(output.vad.no_speech_reason);
    OJson out = OJson::object();
    out["path"] = output.path;
    out["transcript"] = output.transcript;
    out["model_id"] = output.model_id;
    out["detected_language"] = json::or_null<OJson>(output.detected_language);
    out["language_source"] = output.language_source;
    out["duration_seconds"] = shortest(output.duration_seconds);
    out["speech_duration_seconds"] = shortest(output.speech_duration_seconds);
    out["sample_rate"] = output.sample_rate;
    out["input_samples"] = output.input_samples;
    out["speech_samples"] = output.speech_samples;
    out["vad"] = std::move(vad);
    return out.dump(2, ' ', false, OJson::error_handler_t::replace);
}

Result<void> ensure_allowed_audio_path(fs::path const& path)
{
    // The roots are resolved as well, since a canonical path would not match a root that is itself
    // reached through a link. Being under either root is enough.
    for (auto const& root : { canonical_or_original(config::config_dir()), canonical_or_original(AgentAssetStore().assets_dir()) })
        if (util::path_starts_with(path, root))
            return {};
    return err(ErrorKind::permission_denied, "Audio path is outside allowed directories (~/.palavo or agent assets): {}", path.string());
}

Result<void> ensure_supported_audio_extension(fs::path const& path)
{
    auto extension = path.extension().string();
    // The extension includes its dot, so "clip." yields just "." and is refused here, as is a name
    // with no extension at all.
    if (extension.size() <= 1 || !is_valid_utf8(extension))
        return err(ErrorKind::invalid_argument, "Audio path must include a supported extension (wav, m4a, mp3, flac, ogg)");
    // Dropping the dot and lowering the case lets "clip.WAV" match "wav".
    auto lower = ascii_lower(std::string_view(extension).substr(1));
    for (std::string_view known : { "wav", "m4a", "mp3", "flac", "ogg" })
        if (lower == known)
            return {};
    return err(ErrorKind::invalid_argument, "Unsupported audio extension '{}'. Expected wav, m4a, mp3, flac, or ogg", lower);
}

Result<std::string> transcribe_audio_from_input_with_engine(nlohmann::json const& input, TranscribeAudioEngine& engine)
{
    auto path_text = detail::optional_string(input, "path");
    // This is a view into path_text, which therefore has to stay alive and unchanged while trimmed
    // is in use. A missing field, a non-text value and a blank text all end as an empty view and
    // get the same error.
    auto trimmed = path_text ? trim_unicode(*path_text) : std::string_view {};
    if (trimmed.empty())
        return err(ErrorKind::invalid_argument, "Missing required non-empty string field 'path'");
    std::optional<std::string> hint;
    // A blank hint counts as none and leads to detection, while " pl " is used as "pl".
    if (auto language = detail::optional_string(input, "language"); language && !trim_unicode(*language).empty())
        hint = std::string(trim_unicode(*language));

    TRY(refuse_control_characters(trimmed));
    fs::path const requested { std::string(trimmed) };
    // The lease object stays in scope until the function returns, so it covers the decoding below.
    // Its path, not the requested one, is what gets loaded and reported.
    auto leased = TRY(audio::AudioReadLease::acquire_for_path(config::config_dir(), requested));

    std::error_code error;
    if (!requested.is_absolute())
        return err(ErrorKind::invalid_argument, "Path must be absolute: {}", requested.string());
    // The error_code overloads keep a failing lookup from throwing; exists() then answers false
    // and the path is reported as missing.
    if (!fs::exists(requested, error))
        return err(ErrorKind::not_found, "Path does not exist: {}", requested.string());
    if (!fs::is_regular_file(requested, error))
        return err(ErrorKind::invalid_argument, "Path is not a file: {}", requested.string());
    TRY(ensure_supported_audio_extension(requested));
    auto canonical = fs::canonical(requested, error);
    if (error)
        return err(ErrorKind::io, "Failed to canonicalize path: {}", requested.string());
    // The location test needs the resolved path: a link inside an allowed folder may lead outside
    // it, and ".." components would mislead a prefix comparison.
    TRY(ensure_allowed_audio_path(canonical));
    // The checks are repeated on the leased path because that is the one opened later, and it need
    // not be spelled like the requested one.
    TRY(ensure_allowed_audio_path(leased.path));
    TRY(ensure_supported_audio_extension(leased.path));

    // Starting the engine can mean loading a model, so it waits until the path has passed all
    // checks.
    if (auto ready = engine.init(); !ready)
        return err(std::move(ready).error().context("Failed to initialize shared Whisper engine. If this build has no embedded "
                                                    "model, set PALAVO_MODEL_PATH to a complete Whisper model directory."));
    auto model_id = engine.model_id();
    if (!model_id)
        return err(std::move(model_id).error().context("Failed to resolve active Whisper model id"));
    auto decoded = audio::load_audio_file(leased.path);
    if (!decoded)
        return err(std::move(decoded).error().context(fmt::format("Failed to load audio from {}", leased.path.string())));
    auto const rate = decoded->sample_rate;
    auto extracted = engine.extract_speech(decoded->samples, rate);
    if (!extracted)
        return err(std::move(extracted).error().context("Failed to run Silero VAD pre-filter"));

    TranscribeAudioOutput output;
    output.path = leased.path.string();
    output.model_id = std::move(*model_id);
    // Both durations divide by the same rate, because the extracted speech is handed on at the
    // rate of the decoded audio.
    output.duration_seconds = per_second(decoded->samples.size(), rate);
    output.speech_duration_seconds = per_second(extracted->speech.size(), rate);
    output.sample_rate = rate;
    output.input_samples = decoded->samples.size();
    output.speech_samples = extracted->speech.size();
    output.vad = std::move(extracted->vad);
    // The sample count and duration have to be taken before this point, as the decoded samples are
    // emptied here. The remaining steps work on the extracted speech alone.
    decoded->samples = {};
    // With no speech found, neither detection nor transcription runs: the transcript keeps its
    // initial value, the language is unset and the VAD statistics carry the explanation.
    if (extracted->speech.empty()) {
        output.language_source = "none";
    } else {
        std::string language;
        if (hint) {
            language = *hint;
            output.language_source = "provided";
        } else {
            auto detected = engine.detect_language(extracted->speech, rate);
            if (!detected)
                return err(std::move(detected).error().context("Failed to detect audio language"));
            language = std::move(*detected);
            output.language_source = "detected";
        }
        auto transcript = engine.transcribe(extracted->speech, rate, language);
        if (!transcript)
            return err(std::move(transcript).error().context("Failed to transcribe audio with shared Whisper engine"));
        output.transcript = std::move(*transcript);
        // The field is filled for a given hint too: the hint "pl" reports detected_language "pl",
        // and only language_source "provided" tells that nothing was detected.
        output.detected_language = std::move(language);
    }
    try {
        return serialize_output(output);
    } catch (std::exception const&) {
        return err("Failed to serialize transcribe_audio output");
    }
}

Result<void> register_transcription_tools(ToolRegistry& registry, TranscriptionToolOptions options)
{
    // Without an engine in the options, the tool gets a WhisperSingleton on the process-wide slot,
    // so separate registrations still share one slot.
    auto engine = options.engine ? options.engine : std::make_shared<WhisperSingleton>();
    return registry.register_native(
        detail::definition("transcribe_audio",
            "Transcribe an existing audio file by absolute path. Read-only; paths must be inside ~/.palavo or the agent "
            "assets directory. Uses the shared Whisper singleton; set PALAVO_MODEL_PATH when no embedded model is "
            "available.",
            { { "path",
                  detail::property("string",
                      "Absolute path to a WAV/M4A/MP3 audio file under ~/.palavo or the agent assets directory.") },
                { "language",
                    detail::property("string", "Optional BCP-47/Whisper language hint such as 'pl' or 'en'. Omit to auto-detect.") } },
            { "path" }),
        [engine](nlohmann::json input) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            // The copy lives in the coroutine's frame, so the engine survives the wait even if the
            // registered handler is destroyed meanwhile.
            auto held = engine;
            std::optional<Result<std::string>> report;
            // A named lambda: GCC 12 destroys a temporary built inside the co_await expression twice.
            auto work = [held, input = std::move(input)] { return transcribe_audio_from_input_with_engine(input, *held); };
            try {
                // Decoding and inference block for long, so they run on the pool and leave the
                // awaiting executor free for other work.
                report = co_await llm::client::on_blocking_pool(std::move(work));
            } catch (std::exception const&) {
                report = err("audio transcription worker join error");
            }
            // The report is set on both ways here, by the result or by the handler above. Of a
            // chain of error contexts, the caller sees only the outermost message.
            co_return detail::items_of(std::move(*report));
        },
        ToolRisk::ReadOnly);
}

} // namespace palavo::agent::tools
