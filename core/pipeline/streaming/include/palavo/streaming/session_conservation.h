// The conservation receipt of a live capture: the ledger's counters beside
// the seal lane's refinement counts, returned with the worker's outcome and
// carried by the tail-patch session receipt.
#pragma once

#include <cstdint>
#include <string_view>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/streaming/live_seal_lane.h>

namespace palavo::streaming {

// REQUIRES: the caller holds the ledger's lock.
pipeline::SessionConservationReceipt session_conservation(ledger::AcousticLedger const& ledger, std::string_view session_id,
    std::uint64_t capture_epoch, LiveSealLane const& lane);

} // namespace palavo::streaming
