// Receipts of document changes that are not recogniser words: Light+ shapings
// of committed text, a typed (manual) document bound to a capture and its
// revisions, and presented consultation groups. The ledger issues each one
// and can later authenticate it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>

namespace palavo::ledger {

struct IncrementalShapingReceipt {
    std::string receipt_id; // "light-plus-incremental-{session}-{start}-{end}-{source}-{revision}-{index}"
    std::string provenance { "light-plus" };
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    OccurrenceIdentity occurrence;
    std::optional<std::string> source_seal_receipt;
    bool sentence_break_before { false };
    std::string source_label;
    std::string left_context;
    std::string left_context_sha256;
    std::string shaped_text;

    bool operator==(IncrementalShapingReceipt const&) const = default;
};

// The binding of a typed document to one capture.
struct ManualDocumentCaptureReceipt {
    std::optional<std::uint64_t> completed_revision; // absent while open
    std::string receipt_id;                          // "manual-capture-{uuid v4}"
    std::string session_id;
    std::uint64_t capture_epoch { 0 };

    bool matches(std::string_view session, std::uint64_t epoch) const { return session_id == session && capture_epoch == epoch; }
    std::optional<std::uint64_t> completed() const { return completed_revision; }
    bool operator==(ManualDocumentCaptureReceipt const&) const = default;
};

enum class DocumentRevisionProvenance : std::uint8_t { UserEdit, Retranscribe, Formatter, LightPlus, Navigation };
// In the order of the provenances; their written form.
inline constexpr std::string_view document_revision_provenance_names[] = { "user-edit", "retranscribe", "formatter", "light-plus",
    "navigation" };
std::string_view as_str(DocumentRevisionProvenance provenance);

struct ManualDocumentRevisionReceipt {
    std::string receipt_id; // "{provenance}-{session}-{source}-{revision}-{index}"
    std::string provenance;
    std::string session_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::vector<OccurrenceIdentity> source_occurrences;
    std::vector<std::string> source_seal_receipts;
    std::string rendered_text;
    std::optional<std::uint64_t> capture_epoch;     // capture-bound edits only
    std::optional<std::string> capture_receipt_id; // capture-bound edits only

    bool operator==(ManualDocumentRevisionReceipt const&) const = default;
};

struct ConsultationPresentationReceipt {
    std::string receipt_id; // "max-group-{session}-{epoch}-{index}"
    std::string consultation_id;
    std::string turn_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::vector<ConsultationPresentationMember> members; // in sample order
    std::string rendered_text;

    bool operator==(ConsultationPresentationReceipt const&) const = default;
};

// The Apple transcript and the final-pass transcript of a take side by side.
struct TranscriptComparisonReceipt {
    std::string apple_sha256;
    std::uint64_t apple_char_count { 0 };
    std::string apple_rendered_text;
    std::string final_pass_sha256;
    std::uint64_t final_pass_char_count { 0 };
    std::string final_pass_rendered_text;

    bool operator==(TranscriptComparisonReceipt const&) const = default;
};

} // namespace palavo::ledger
