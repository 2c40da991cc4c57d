// Entry points over all speech engines: which engine is the default here, the
// warm-up of the active engine before the first take (so that the first
// transcription does not pay for loading the model), and the verdict of a
// whole audio file, which always runs on local Whisper.
//
//   auto snapshot = config::load_startup_runtime_snapshot(false);
//   if (auto warmed = stt::prewarm_active_engine(*snapshot); !warmed)
//       log::warn(..., "{}", warmed.error());        // a take can still start
//   auto verdict = TRY(stt::transcribe_file_verdict(path, "en"));
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/whisper/longform.h>

namespace palavo::whisper {
class WhisperSlot;
}

namespace palavo::stt {

// One second at 16 kHz of a 220 Hz sine at a very low level (amplitude
// 0.0005): enough to run every stage of an engine without words.
std::vector<float> synthetic_warmup_audio();

// The engines a warm-up reaches; `process()` gives the real ones (the
// platform recogniser and the process-wide Whisper slot).
struct WarmupEngines {
    std::function<bool()> apple_default;
    std::function<Result<void>()> apple_init;
    // Transcribes 16 kHz samples with the locale "en".
    std::function<Result<void>(std::span<float const>)> apple_transcribe;
    // Loads the configured Whisper model.
    std::function<Result<void>()> whisper_init;
    // Transcribes 16 kHz samples with the language "en".
    std::function<Result<void>(std::span<float const>)> whisper_transcribe;

    static WarmupEngines process();
    // The platform recogniser as in `process()`, Whisper through `slot`.
    static WarmupEngines with_slot(whisper::WhisperSlot& slot);
};

// Loads and exercises the active engine. Only a failed initialisation (of the
// platform recogniser or of the Whisper model) fails; inference failures are
// logged as warnings. Blocks the calling thread while a model loads.
Result<void> prewarm_active_engine(config::RuntimeSettingsSnapshot const& snapshot);
Result<void> prewarm_active_engine(config::RuntimeSettingsSnapshot const& snapshot, WarmupEngines const& engines);

// The verdict of a whole file from the process-wide Whisper slot, also where
// the platform recogniser is the default (it only serves live takes).
Result<pipeline::TranscriptionVerdict> transcribe_file_verdict(std::filesystem::path const& path,
    std::optional<std::string_view> language);
Result<pipeline::TranscriptionVerdict> transcribe_file_verdict_observed(std::filesystem::path const& path,
    std::optional<std::string_view> language, whisper::SegmentObserver const& observer);
// The same on a given slot, with the default-engine answer given.
Result<pipeline::TranscriptionVerdict> transcribe_file_verdict_observed(std::filesystem::path const& path,
    std::optional<std::string_view> language, whisper::SegmentObserver const& observer, bool apple_is_default,
    whisper::WhisperSlot& slot);

} // namespace palavo::stt
