// The records of the overlay surface: the delivery truth of an Insert, and
// the live take's document versions and revisions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <palavo/controller/stop_delivery.h>
#include <palavo/presentation/document_history.h>
#include <palavo/take_stop/composer_turn_formatting.h>
#include <palavo/take_stop/live_archive_mirror.h>

#include "config/config_records.h"
#include "frame/codec.h"
#include "threads/threads.h"

namespace palavo::bridge {

using PlPasteOutcome = controller::OverlayPasteDelivery;

// What one overlay Insert did, with the names seen at the delivery boundary.
using PlPasteResult = controller::OverlayPasteResult;

using PlArchiveRefusal = controller::ArchiveRefusal;

struct PlUserRevisionResult {
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::string rendered_text;
    std::string provenance_receipt;
    std::optional<PlArchiveRefusal> archive_refusal;
    bool operator==(PlUserRevisionResult const&) const = default;
};

struct PlDocumentVersions {
    std::uint64_t source_revision { 0 };
    std::uint64_t cursor { 0 };
    std::vector<PlDocumentVersion> versions;
    std::optional<PlArchiveRefusal> archive_refusal;
    bool operator==(PlDocumentVersions const&) const = default;
};

using PlDocumentHistoryEntry = presentation::DocumentHistoryEntry;

using PlArchivedFormatOutcome = controller::ArchivedFormatOutcome::Kind;

struct PlArchivedFormat {
    PlArchivedFormatOutcome outcome { PlArchivedFormatOutcome::Unchanged };
    // The archive after an applied format; none for every other outcome.
    std::optional<PlArchivedDocument> document;
};

// --- wire declarations ---

PALAVO_PLAIN_ENUM(PlPasteOutcome, 5)
PALAVO_WIRE_RECORD(PlPasteResult, &S::outcome, &S::target_app_name, &S::frontmost_app_name, &S::deferred_insert_shortcut,
    &S::deferred_insert_failure)
PALAVO_PLAIN_ENUM(PlArchiveRefusal, 7)
PALAVO_WIRE_RECORD(PlUserRevisionResult, &S::session_id, &S::source_revision, &S::revision, &S::rendered_text,
    &S::provenance_receipt, &S::archive_refusal)
PALAVO_WIRE_RECORD(PlDocumentVersions, &S::source_revision, &S::cursor, &S::versions, &S::archive_refusal)
PALAVO_WIRE_RECORD(PlDocumentHistoryEntry, &S::revision, &S::rendered_text, &S::provenance, &S::emitted_at)
PALAVO_PLAIN_ENUM(PlArchivedFormatOutcome, 4)
PALAVO_WIRE_RECORD(PlArchivedFormat, &S::outcome, &S::document)

} // namespace palavo::bridge
