/*
 * Builds a session's receipt in two steps: from_ledger combines the ledger's conservation figures
 * with the lane's counters, then the coverage bounds, the terminal seal time and the lane's energy
 * lookup count are filled in from ledger state and lane.
 */
#include <palavo/streaming/session_conservation.h>

namespace palavo::streaming {

pipeline::SessionConservationReceipt session_conservation(ledger::AcousticLedger const& ledger, std::string_view session_id,
    std::uint64_t capture_epoch, LiveSealLane const& lane)
{
    auto receipt = pipeline::SessionConservationReceipt::from_ledger(std::string(session_id), capture_epoch, ledger.conservation(),
        lane.session_counters(), lane.windows_refused_before_inference());
    auto const& state = ledger.state();
    receipt.first_covered_sample = state.first_covered_sample;
    receipt.last_covered_sample = state.last_covered_sample;
    receipt.transcript_seal_timestamp_ms = state.terminal_sealed_at_ms;
    receipt.energy_lookups_without_voiced_hop = lane.energy_lookups_without_voiced_hop();
    return receipt;
}

} // namespace palavo::streaming
