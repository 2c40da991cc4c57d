// Screens a label's word pins pass before they become candidate word slots:
// Whisper words whose decode reaches into a voiced stretch still open at the
// live edge, and pins whose range contradicts their own decode window. These
// are the questions; the admission answers and holds what they catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::ledger {

class AcousticLedger;

// Measured anchors of one voiced stretch, merged across gaps within the edge tolerance.
struct LiveEdgeWindow {
    OccurrenceIdentity range; // clipped to the label's occurrence
    bool at_live_edge { false };
    OccurrenceIdentity source; // the unclipped anchors it came from

    bool operator==(LiveEdgeWindow const&) const = default;
};

// A Whisper pin whose decode reaches into a voiced window still open at the live edge.
struct LiveEdgeCut {
    std::size_t pin { 0 }; // index into the label's pins
    OccurrenceIdentity target_range;
    bool covered { false }; // a complete committed word already holds it: dropped without trace

    bool operator==(LiveEdgeCut const&) const = default;
};

// 60 ms at the capture's rate (960 samples without one).
std::uint64_t edge_tolerance_samples(AcousticLedger const& ledger);
// The anchors on the occurrence's capture merged into voiced windows.
std::vector<LiveEdgeWindow> live_edge_windows(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence,
    std::vector<energy::SpeechAnchor> const& anchors);
// The pins the windows cut, in pin order, each with the first window that cuts it.
std::vector<LiveEdgeCut> live_edge_cuts(AcousticLedger const& ledger, ObservationIdentity const& observation,
    std::vector<WordPin> const& pins, std::vector<LiveEdgeWindow> const& windows);
// A pin whose range does not lie inside its own decode window.
bool contradictory_decode_bounds(WordPin const& pin);

} // namespace palavo::ledger
