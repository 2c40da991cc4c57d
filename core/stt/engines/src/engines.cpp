/*
 * Wires the platform recogniser and a Whisper slot into one set of callbacks and runs them in
 * order to warm the active engine. The short overloads fill in the process-wide slot and the
 * default-engine answer, then hand over to the full ones. A warm-up runs initialisation first,
 * then inference on the synthetic tone; the first can fail the call, the second just logs. File
 * verdicts skip the choice of engine and go straight to the slot.
 */
#include <palavo/stt_engines/engines.h>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/apple_stt/transcribe.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/product_mode.h>
#include <palavo/whisper/slot.h>

#include <cmath>

namespace palavo::stt {

namespace {

constexpr std::string_view log_target = "palavo::stt::engines";
constexpr std::uint32_t warmup_rate = 16000;

} // namespace

std::vector<float> synthetic_warmup_audio()
{
    std::vector<float> samples(warmup_rate);
    // 1382.3008 is about 2π × 220, the angle per second of a 220 Hz tone; sample 0 is exactly 0.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(std::sin((double(i) / 16000.0) * 1382.3008) * 0.0005);
    return samples;
}

// The Whisper callbacks keep a reference to the slot, so the slot must outlive the returned
// object.
WarmupEngines WarmupEngines::with_slot(whisper::WhisperSlot& slot)
{
    WarmupEngines engines;
    engines.apple_default = [] { return apple_stt::default_engine(); };
    engines.apple_init = [] { return apple_stt::init(); };
    engines.apple_transcribe = [](std::span<float const> samples) -> Result<void> {
        auto transcript = apple_stt::transcribe_long_with_segments(samples, warmup_rate, "en");
        // The transcribe error wraps the plain error next to a partial transcript; just the plain
        // one fits Result<void>.
        if (!transcript)
            return std::unexpected(transcript.error().error);
        return {};
    };
    engines.whisper_init = [&slot] { return slot.init(); };
    engines.whisper_transcribe = [&slot](std::span<float const> samples) -> Result<void> {
        TRY(slot.transcribe_with_segments(samples, warmup_rate, "en"));
        return {};
    };
    return engines;
}

WarmupEngines WarmupEngines::process()
{
    return with_slot(whisper::WhisperSlot::process());
}

Result<void> prewarm_active_engine(config::RuntimeSettingsSnapshot const& snapshot)
{
    return prewarm_active_engine(snapshot, WarmupEngines::process());
}

Result<void> prewarm_active_engine(config::RuntimeSettingsSnapshot const& snapshot, WarmupEngines const& engines)
{
    auto audio = synthetic_warmup_audio();

    if (engines.apple_default()) {
        // Whisper is never loaded in place of a platform recogniser that
        // cannot start: the user chose the platform engine.
        if (auto ready = engines.apple_init(); !ready)
            return err(ready.error().kind(), "Apple STT prewarm init failed (Whisper not substituted): {}", ready.error());
        if (auto warmed = engines.apple_transcribe(audio); warmed)
            log::info(log_target, "STT active-engine warmup inference complete (apple)");
        else
            log::warn(log_target, "STT Apple warmup inference failed (non-fatal): {}", warmed.error());

        // AppleOnly returns before the tail patch settings are looked at, so Whisper stays
        // unloaded even when they are armed.
        if (config::resolved_asr_mode(snapshot.settings).mode == config::AsrProductMode::AppleOnly)
            return {};
        // Warm Whisper here only when the local tail patches of the takes
        // will run it in this process.
        bool in_process_refiner = snapshot.local_tail_patch.is_armed()
            && snapshot.tail_provider.value_or(TailProviderId::InProcess) == TailProviderId::InProcess;
        // A provider that is not set counts as in process. whisper_init is not called on this
        // path, so a model that cannot be loaded shows up as a warning here, not as a failed
        // warm-up.
        if (in_process_refiner) {
            if (auto warmed = engines.whisper_transcribe(audio); warmed)
                log::info(log_target, "STT selected in-process refiner warmup inference complete (whisper)");
            else
                log::warn(log_target, "STT selected in-process refiner warmup failed (non-fatal): {}", warmed.error());
        }
        return {};
    }

    // A failed load returns its error unchanged and no inference is tried.
    TRY(engines.whisper_init());
    if (auto warmed = engines.whisper_transcribe(audio); warmed)
        log::info(log_target, "STT active-engine warmup inference complete (whisper)");
    else
        log::warn(log_target, "STT local Whisper warmup inference failed (non-fatal): {}", warmed.error());
    return {};
}

Result<pipeline::TranscriptionVerdict> transcribe_file_verdict(std::filesystem::path const& path,
    std::optional<std::string_view> language)
{
    // The observer accepts the segments it is given and does nothing with them.
    return transcribe_file_verdict_observed(path, language, [](std::span<pipeline::TranscriptSegment const>) -> Result<void> { return {}; });
}

Result<pipeline::TranscriptionVerdict> transcribe_file_verdict_observed(std::filesystem::path const& path,
    std::optional<std::string_view> language, whisper::SegmentObserver const& observer)
{
    return transcribe_file_verdict_observed(path, language, observer, apple_stt::default_engine(), whisper::WhisperSlot::process());
}

Result<pipeline::TranscriptionVerdict> transcribe_file_verdict_observed(std::filesystem::path const& path,
    std::optional<std::string_view> language, whisper::SegmentObserver const& observer, bool apple_is_default,
    whisper::WhisperSlot& slot)
{
    // The flag changes the log line and nothing else; the call below is the same either way.
    if (apple_is_default)
        log::info(log_target, "file final-pass forced to Whisper (Apple is live-only; SFSpeechURL is not final)");
    return slot.transcribe_file_verdict_observed(path, language, false, observer);
}

} // namespace palavo::stt
