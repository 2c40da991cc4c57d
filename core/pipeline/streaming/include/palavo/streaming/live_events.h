// Engine event emission of the live session: Apple stream events shifted from
// the stream's clock onto the capture clock and interpreted (progressive
// multi-seal with the seal ledger, or the direct transcript without it), the
// delivery of every event to the capture's sink (with the live stream log),
// and the session's fixed warnings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <palavo/apple_stt/live_stream.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/streaming/live_seal_lane.h>

namespace palavo::pipeline {
class EventSink;
}

namespace palavo::streaming {

using apple_stt::LiveStreamEvent;

// Writes the stream-log line of a `RawFinal` (failures ignored), then hands
// the event to the sink.
void deliver_event(EngineEvent const& event, pipeline::EventSink& sink, std::optional<std::filesystem::path> const& stream_log_path);

// Adds the offset to every finite segment time; nothing changes unless the
// offset is a positive finite number.
std::vector<TranscriptSegment> shift_segments(std::vector<TranscriptSegment> segments, double offset_seconds);
std::vector<LiveStreamEvent> shift_events(std::vector<LiveStreamEvent> events, double offset_seconds);

// Interprets one batch of shifted Apple events for the lane's mode.
void emit_stream_events(std::vector<LiveStreamEvent> const& events, EngineEventSender const& sender, LiveSealLane& lane,
    SealLaneContext const& context, double total_seconds);

// The refiner mode token of the Layer-1 lane: "off", "cloud_session", "local_helper".
enum class RefinerMode : std::uint8_t { Off, CloudSession, LocalHelper };
std::string_view as_str(RefinerMode mode);

void emit_layer1_degrade_warning(pipeline::EventSink& sink, std::string_view reason_token);
void emit_layer1_finals_not_admitted_warning(pipeline::EventSink& sink, std::uint64_t count, RefinerMode mode);
void emit_local_tail_patch_degraded_warning(pipeline::EventSink& sink, std::string_view disposition_token);
void report_tail_patch_drain_degrade(pipeline::EventSink& sink, std::uint64_t count);

} // namespace palavo::streaming
