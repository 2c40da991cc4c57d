// Small shared helpers over recognised segments and vocabulary hints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <palavo/stt_bridge/protocol.h>
#include <palavo/stt_bridge/speech_platform.h>

namespace palavo::stt_bridge {

// Sorted by start (then end, stably), empty or non-finite or reversed segments
// dropped, segments inside what is already covered dropped, overlaps cut so
// that a segment starts no earlier than the previous end; confidences dropped.
std::vector<BridgeSegment> normalize_segments(std::vector<BridgeSegment> segments);

// Trimmed, empty ones dropped, duplicates under full Unicode case folding of the
// composed form dropped (the first spelling wins), at most 100.
std::vector<std::string> sanitized_contextual_strings(std::optional<std::vector<std::string>> const& strings);

// Segments of an analyzer result: one per run with a time range and non-empty
// trimmed text, with finite start <= end.
std::vector<BridgeSegment> segments_from_attributed_text(std::vector<AttributedRun> const& runs);

// The plain characters of an attributed result.
std::string plain_text(std::vector<AttributedRun> const& runs);

// Segments of a classic transcription, shifted by `offset` seconds: trimmed
// text not empty, finite start <= end; confidences kept only when asked.
enum class KeepConfidence : bool { no, yes };
std::vector<BridgeSegment> transcription_segments(Transcription const& transcription, double offset, KeepConfidence keep);

// The shortest text that reads back to the same double, with ".0" for whole
// numbers (2.5, 12.0, 1e-05).
std::string format_double(double value);

} // namespace palavo::stt_bridge
