// Turns one authenticated revision of a recording's document into evidence
// rows: one per committed occurrence the ledger holds an acoustic serial for,
// stamped with the revision's number, action, phase and flags. The rows go
// back to the caller (which forwards them to the GUI); the durable subset is
// written to the bus as one shared-revision line.
//
//   auto rows = shared.with_lock([&](AcousticLedger& ledger) { return publish_revision(*bus, revision, ledger); });
//   if (rows.empty()) …   // nothing was published
//
// Each call holds the bus state lock until it returns; the caller holds the
// ledger lock around `publish_revision`, so the order is ledger, then bus state.
// A write error is logged by the bus and the rows are still returned.
#pragma once

#include <vector>

#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/presentation/transcript_types.h>

namespace palavo::presentation {

// The rows of a revision backed by the ledger (possibly none). A seal coverage
// update of a manual document capture is kept silently in the bus state.
std::vector<TranscriptBusEvidenceEvent> publish_revision(TranscriptBus& bus, TranscriptRevision const& revision,
    ledger::AcousticLedger const& ledger);

// The rows of a direct-transcript revision or of an edit of a direct document.
std::vector<TranscriptBusEvidenceEvent> publish_direct_revision(TranscriptBus& bus, TranscriptRevision const& revision);

} // namespace palavo::presentation
