// The versions one recording's document went through, read back from the
// transcript bus: ledger commits, Light+ shaping, formatter results, user
// edits, retranscriptions and navigations, one entry per reducer revision.
//
//   auto entries = TRY(document_history(session_id));
//
// The bus is read backward from its end to the session's "session_started"
// row, at most `document_history_scan_budget` bytes; an older session gets the
// newest part of its history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/base/error.h>
#include <palavo/presentation/bus_rows.h>

namespace palavo::presentation {

inline constexpr std::string_view transcript_history_schema = "palavo.transcript-history.v1";
inline constexpr std::uint64_t document_history_scan_budget = std::uint64_t { 64 } << 20;
inline constexpr std::size_t document_history_block_bytes = 65536;

struct DocumentHistoryEntry {
    std::uint64_t revision { 0 };
    std::string rendered_text;
    // "user-edit", "retranscribe", "formatter", "light-plus", "navigation",
    // "acoustic-ledger", "consultation", "formatter-<mode>" or the reducer action.
    std::string provenance;
    std::string emitted_at;

    bool operator==(DocumentHistoryEntry const&) const = default;
};

// The compact form of one history entry that bus compaction writes in place
// of the evidence rows it drops.
// Written `schema`, `session_id`, the entry's four keys, then the receipt.
struct CompactHistoryRow : DocumentHistoryEntry {
    std::string schema { transcript_history_schema };
    std::string session_id;
    std::optional<ledger::ManualDocumentRevisionReceipt> document_revision_receipt;

    // Keys in declared order, compact; the receipt omitted when absent.
    std::string to_json() const;
    // Every key but the receipt is required.
    static Result<CompactHistoryRow> from_json(std::string_view text);
    bool operator==(CompactHistoryRow const&) const = default;
};

// The entry one evidence row stands for: only the row of the first document
// entry of a revision that changed the document text (not the session end).
std::optional<DocumentHistoryEntry> history_entry_from_event(TranscriptBusEvidenceEvent const& row);

struct DocumentHistoryOptions {
    std::uint64_t scan_budget { document_history_scan_budget };
};

// The session's history on the bus at `bus_path`, sorted by time stamp and
// revision. A missing bus is an empty history; storage damage among the
// session's rows (a chunk group cut short: "incomplete document storage") is
// the error.
Result<std::vector<DocumentHistoryEntry>> document_history_at(
    std::filesystem::path const& bus_path, std::string_view session_id, DocumentHistoryOptions options = {});
// The same on the bus at `transcript_bus_path()`.
Result<std::vector<DocumentHistoryEntry>> document_history(std::string_view session_id);

} // namespace palavo::presentation
