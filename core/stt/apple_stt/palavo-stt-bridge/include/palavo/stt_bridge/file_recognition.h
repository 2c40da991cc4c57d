// "transcribe": engine choice, file recognition with the classic recogniser
// under the two deadline policies, and the validation of a whole-file result.
#pragma once

#include <optional>
#include <string>

#include <palavo/stt_bridge/bridge.h>

namespace palavo::stt_bridge {

BridgeResult<TranscriptionPayload> transcribe_file(BridgeContext& context, RequestAudio& audio, std::string const& locale,
    DeadlinePolicy policy);
BridgeResult<TranscriptionPayload> transcribe_with_sf_speech(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, DeadlinePolicy policy);

// The live-final deadline: PALAVO_SFSPEECH_DEADLINE_SECS when 0 < value <= 30, else 2.5.
double sf_speech_recognition_deadline_seconds();
double parse_deadline_seconds(char const* value);
// max(audio seconds + 25, 20).
double whole_file_deadline_seconds(double audio_seconds);

// "(audio_seconds=3.0, processed_audio_seconds=..., ..., final_segments=1[, counts])".
std::string file_coverage_diagnostic(TranscriptionPayload const* payload, double audio_seconds,
    std::optional<double> processed_seconds, std::optional<std::string> const& phrase_counts);
// Fails with runtime "recognition_incomplete {diagnostic} invalid_segments={bool}".
BridgeResult<void> validate_file_result(TranscriptionPayload const& payload, double audio_seconds,
    std::optional<double> processed_seconds, std::optional<std::string> const& phrase_counts);

int run_file_result_self_test();

} // namespace palavo::stt_bridge
