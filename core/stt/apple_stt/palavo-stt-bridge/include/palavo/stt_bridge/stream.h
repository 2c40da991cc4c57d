// "stream": live PCM from standard input recognised as it arrives, with one
// event line per result and a terminal "end" or "error" line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <palavo/stt_bridge/bridge.h>

namespace palavo::stt_bridge {

BridgeResult<TranscriptionPayload> transcribe_streaming(BridgeContext& context, std::string const& locale,
    std::optional<std::vector<std::string>> const& contextual_strings);

// Writes one event line under the output lock; an event that cannot be encoded is dropped.
void emit_stream_event(BridgeContext& context, StreamEventOut const& event);

// (frames / rate) x 0.05 + 1.5 seconds, limited to 1.5 to 6.0.
double stream_settle_delay_seconds(std::size_t frames, double rate);

// How long after the end of input a stream waits for the recogniser to catch
// up before settling anyway: the audio's length + 20 seconds, at most 230, so
// that the answer (after at most 6 more seconds of settle delay) comes before
// the client's own deadline of the length + 30 seconds, at most 240.
double stream_catch_up_limit_seconds(std::size_t frames, double rate);

// The recogniser errors that mean "nothing was said" rather than a failure.
bool is_benign_no_speech_error(RecognizerError const& error);

} // namespace palavo::stt_bridge
