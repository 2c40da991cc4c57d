// transcribe_audio: the agent's transcription of an audio file already on disk
// (under the configuration directory or the agent's asset folder) with the
// process-wide Whisper engine, behind a voice-activity pre-filter: language
// detection and transcription see only the speech the filter kept. The file's
// audio read lease is held from the path's resolution to the finished report,
// so retention never deletes it mid-read.
//
//   WhisperSingleton engine;
//   auto report = TRY(transcribe_audio_from_input_with_engine(input, engine));
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/base/error.h>

namespace palavo::whisper {
class WhisperSlot;
}
namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

namespace fs = std::filesystem;

struct VadOutput {
    float speech_pct { 0 };
    std::uint64_t speech_windows { 0 };
    std::uint64_t total_windows { 0 };
    std::optional<std::string> no_speech_reason;
};

struct ExtractedSpeechOutput {
    std::vector<float> speech;
    VadOutput vad;
};

// What the tool needs of a transcription engine.
class TranscribeAudioEngine {
public:
    virtual ~TranscribeAudioEngine() = default;
    virtual Result<void> init() = 0;
    virtual Result<std::string> model_id() = 0;
    virtual Result<ExtractedSpeechOutput> extract_speech(std::span<float const> samples, std::uint32_t sample_rate) = 0;
    virtual Result<std::string> detect_language(std::span<float const> samples, std::uint32_t sample_rate) = 0;
    virtual Result<std::string> transcribe(std::span<float const> samples, std::uint32_t sample_rate, std::string_view language) = 0;
};

// The shared Whisper slot and the Silero pre-filter.
class WhisperSingleton final : public TranscribeAudioEngine {
public:
    // The process's slot.
    WhisperSingleton();
    explicit WhisperSingleton(whisper::WhisperSlot& slot);

    Result<void> init() override;
    // "embedded", else the final component of the configured model's folder.
    Result<std::string> model_id() override;
    Result<ExtractedSpeechOutput> extract_speech(std::span<float const> samples, std::uint32_t sample_rate) override;
    Result<std::string> detect_language(std::span<float const> samples, std::uint32_t sample_rate) override;
    Result<std::string> transcribe(std::span<float const> samples, std::uint32_t sample_rate, std::string_view language) override;

private:
    whisper::WhisperSlot* m_slot;
};

struct TranscribeAudioOutput {
    std::string path;
    std::string transcript;
    std::string model_id;
    std::optional<std::string> detected_language;
    // "provided", "detected" or "none".
    std::string language_source;
    float duration_seconds { 0 };
    float speech_duration_seconds { 0 };
    std::uint32_t sample_rate { 0 };
    std::uint64_t input_samples { 0 };
    std::uint64_t speech_samples { 0 };
    VadOutput vad;
};

// Indented JSON, keys in the order of the fields, floats in their shortest form.
std::string serialize_output(TranscribeAudioOutput const& output);

// The path lies (component-wise) under the canonical configuration directory
// or the canonical agent asset folder.
Result<void> ensure_allowed_audio_path(fs::path const& path);
// wav, m4a, mp3, flac or ogg, in any case.
Result<void> ensure_supported_audio_extension(fs::path const& path);

Result<std::string> transcribe_audio_from_input_with_engine(nlohmann::json const& input, TranscribeAudioEngine& engine);

struct TranscriptionToolOptions {
    // A `WhisperSingleton` of the process's slot when empty.
    std::shared_ptr<TranscribeAudioEngine> engine;
};

Result<void> register_transcription_tools(ToolRegistry& registry, TranscriptionToolOptions options = {});

} // namespace palavo::agent::tools
