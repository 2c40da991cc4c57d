// The session's tail-patch receipt read back from the notice it published
// ("tail_patch_session_receipt", whitespace-separated key=value tokens), for
// the replays that only collect a session's events.
//
//   auto receipt = tail_patch_receipt_from_events(collector->events());
#pragma once

#include <optional>
#include <vector>

#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/streaming/tail_patch_lane.h>

namespace palavo::production_replay {

// The latest receipt notice, decoded. None without one, when a required lane
// field is missing or invalid, or when the lane's counters do not balance
// (applied + skipped + timed out + abandoned ≠ submitted + overcount). The
// coverage figures come back as a complete conservation receipt, only when
// "observations_admitted" is present.
std::optional<streaming::TailPatchSessionReceipt> tail_patch_receipt_from_events(std::vector<pipeline::EngineEvent> const& events);

} // namespace palavo::production_replay
