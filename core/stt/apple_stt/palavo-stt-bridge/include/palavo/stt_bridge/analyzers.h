// File transcription with the analyzer recognisers (the transcriber and the
// armed dictation transcriber lane).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <palavo/stt_bridge/bridge.h>

namespace palavo::stt_bridge {

struct TextAndSegments {
    std::string text;
    std::vector<BridgeSegment> segments;
};

// An analyzer's words as the payload `backend` answered, or its error.
BridgeResult<TranscriptionPayload> analyzer_payload(BridgeResult<TextAndSegments> result, SttBackend backend);

BridgeResult<TextAndSegments> transcribe_with_speech_transcriber(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, bool require_final_results);

// Nothing when the lane is not armed, the locale is not served or its assets
// are not installed.
BridgeResult<std::optional<TranscriptionPayload>> transcribe_with_dictation_transcriber_if_armed(BridgeContext& context,
    RequestAudio& audio, std::string const& locale, bool require_final_results);

// Converter output capacity for 4096 source frames; fails when it is not a
// finite frame count below 2^32 (a source rate of 0, for example).
BridgeResult<std::size_t> converter_output_capacity(double source_rate, double destination_rate);

// Feeds a file to an analyzer in its format, 4096 source frames at a time.
BridgeResult<void> stream_audio(RequestAudio& audio, AudioFormat destination, AnalyzerSession& session);

// Collects an analyzer's results into one text: finals only when final
// results are required, else the finals or (when none) the last volatile result.
class ResultCollector final : public AnalyzerSink {
public:
    void on_result(AnalyzerResult const& result) override;
    void on_results_failed(std::string const& error) override;
    BridgeResult<TextAndSegments> outcome(bool require_final_results) const;

private:
    std::vector<std::string> m_finals;
    std::vector<BridgeSegment> m_final_segments;
    std::string m_volatile_text;
    std::vector<BridgeSegment> m_volatile_segments;
    std::optional<std::string> m_failure;
};

} // namespace palavo::stt_bridge
