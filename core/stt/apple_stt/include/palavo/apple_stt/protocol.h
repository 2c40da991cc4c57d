// The JSON-lines conversation with the speech bridge program: the request line,
// the one-shot response, the stream header and the stream event lines.
//
//   BridgeRequest request { .command = "probe", .locale = "pl-PL", .allow_download = true };
//   request_line(request);  // {"protocol_version":1,"command":"probe","locale":"pl-PL","allow_download":true}\n
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/transcript.h>

namespace palavo::apple_stt {

using pipeline::RawTranscript;
using pipeline::TranscriptSegment;

enum class AppleDeadlinePolicy : unsigned char { LiveFinal, WholeFile };
// "live_final", "whole_file".
std::string_view as_str(AppleDeadlinePolicy policy);

enum class AppleSttBackend : unsigned char { SpeechTranscriber, DictationTranscriber, SfSpeechRecognizer };
// "speech_transcriber", "dictation_transcriber", "sf_speech_recognizer".
std::string_view as_str(AppleSttBackend backend);
namespace apple_stt_backend {
// Trimmed and ASCII-lower-cased, then one of the three words; anything else is none.
std::optional<AppleSttBackend> from_bridge(std::string_view text);
} // namespace apple_stt_backend

struct BridgeRequest {
    std::uint8_t protocol_version { 1 };
    std::string command;
    std::string locale;
    std::optional<std::string> audio_path;
    std::optional<std::vector<std::string>> contextual_strings;
    bool allow_download { false };
    std::optional<AppleDeadlinePolicy> deadline_policy;
    std::optional<std::string> backend;
};

// The request as one compact JSON line with its line feed; absent keys are left
// out. Fails when a text is not valid UTF-8.
Result<std::string> request_line(BridgeRequest const& request);

// The stream header line: {"rate":R,"channels":1} and a line feed.
std::string stream_header_line(std::uint32_t rate);

struct BridgeSegment {
    std::string text;
    float start_ts { 0.0f };
    float end_ts { 0.0f };
    std::optional<float> confidence;
};

struct BridgeResponse {
    bool ok { false };
    std::string status;
    std::string text;
    std::vector<BridgeSegment> segments;
    std::optional<bool> locale_supported;
    std::optional<bool> locale_installed;
    std::optional<std::string> backend;
    std::optional<std::string> error;
    std::optional<std::string> speech_auth;
    std::optional<double> processed_audio_seconds;

    // "ok" true, or else "status" equal to "ok" ignoring ASCII case.
    bool is_ok() const;
};

// One JSON object; every key optional (null counts as absent), unknown keys
// ignored, a key of the wrong type or a segment missing a required key refuses
// the whole text.
Result<BridgeResponse> parse_bridge_response(std::string_view json);

enum class StreamEventKind : unsigned char { Ready, Partial, Final, Error, End };

struct StreamEventLine {
    std::optional<std::string> event;
    std::optional<std::string> text;
    std::optional<std::vector<BridgeSegment>> segments;
    std::optional<std::string> message;
    std::optional<std::string> error;

    // The event word ASCII-lower-cased (not trimmed); none for a missing or unknown word.
    std::optional<StreamEventKind> kind() const;
};

Result<StreamEventLine> parse_stream_event_line(std::string_view json);

// A line holding the seven characters "event" (with the quotes) is an event line.
bool is_stream_event_line(std::string_view line);

// Trimmed text; dropped when blank, when a time is not finite or when the end
// lies before the start. A confidence above 0 and finite becomes an Apple
// segment confidence in thousandths.
std::optional<TranscriptSegment> bridge_segment_to_transcript_segment(BridgeSegment const& segment);

// Trimmed text and the converted segments; nothing else of the response.
RawTranscript raw_transcript_from_bridge_response(BridgeResponse const& response);

// The stream's audio after its header line: each sample as a 32-bit
// little-endian float.
std::string stream_pcm_bytes(std::span<float const> samples);

} // namespace palavo::apple_stt
