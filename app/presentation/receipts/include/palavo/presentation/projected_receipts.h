// The bus form of the ledger receipts behind a transcript document: flat,
// self-contained records that a reader of the transcript bus (the GUI shell
// through the bridge, the command-line follower, outside agents) can check
// without access to the ledger. Each record is built from its ledger receipt
// by a total `from`, written with its keys in declared order (`to_json`) and
// read back by a reader that takes keys in any order (`from_json`).
//
//   auto coverage = ProjectedSealCoverageReceipt::from(ledger_receipt);
//   auto text = coverage.to_json();   // {"status":"complete",...}
//   auto back = ProjectedSealCoverageReceipt::from_json(text);
//
// Readers refuse a repeated key, a missing required key, a value of the wrong
// type and an integer outside its width, naming the record ("struct
// ProjectedSealCoverageReceipt: missing field `status`"); unknown keys are
// skipped, except inside a presentation receipt, which refuses them.
// JSON values for rows (declared or sorted key order) are in
// projected_receipts_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/base/error.h>

namespace palavo::presentation {

// One uncovered speech range; the capture is named by the enclosing row.
struct ProjectedSealCoverageRange {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    // The range's samples; its session and epoch are dropped.
    static ProjectedSealCoverageRange from(ledger::OccurrenceIdentity const& range);

    std::string to_json() const;
    static Result<ProjectedSealCoverageRange> from_json(std::string_view text);
    bool operator==(ProjectedSealCoverageRange const&) const = default;
};

struct ProjectedSealCoverageReceipt {
    std::string status; // "complete", "incomplete", "unavailable"
    std::optional<std::uint32_t> sample_rate_hz;
    std::optional<std::string> unavailable_reason; // the gap's token, only when unavailable
    std::uint64_t speech_samples { 0 };
    std::uint64_t covered_samples { 0 };
    std::vector<ProjectedSealCoverageRange> uncovered_speech_ranges;
    std::uint64_t max_uncovered_samples { 0 };
    std::uint64_t incomplete_threshold_samples { 0 };
    std::string speech_producer;
    std::string availability;
    std::optional<std::uint64_t> observed_samples;
    std::optional<double> coverage_ratio; // absent when unavailable

    static ProjectedSealCoverageReceipt from(ledger::SealCoverageReceipt const& receipt);
    // An absent ledger receipt stays absent.
    static std::optional<ProjectedSealCoverageReceipt> from(std::optional<ledger::SealCoverageReceipt> const& receipt);

    std::string to_json() const;
    static Result<ProjectedSealCoverageReceipt> from_json(std::string_view text);
    bool operator==(ProjectedSealCoverageReceipt const&) const = default;
};

// The Light+ shaping proof of one occurrence's presented text.
struct ProjectedPresentationReceipt {
    std::string receipt_id;
    std::string provenance;
    std::string session_id; // the shaping's own; the occurrence's session is not carried
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::optional<std::string> source_seal_receipt;
    bool sentence_break_before { false };
    std::string source_label;
    std::string left_context;
    std::string left_context_sha256;
    std::string shaped_text;

    static ProjectedPresentationReceipt from(ledger::IncrementalShapingReceipt const& receipt);

    std::string to_json() const;
    // Strict: an unknown key is refused, naming it and the fourteen accepted keys.
    static Result<ProjectedPresentationReceipt> from_json(std::string_view text);
    bool operator==(ProjectedPresentationReceipt const&) const = default;
};

// The live Apple rendering of a take against its final-pass rendering: the
// ledger's receipt as it is.
struct ProjectedTranscriptComparisonReceipt : ledger::TranscriptComparisonReceipt {
    static ProjectedTranscriptComparisonReceipt from(ledger::TranscriptComparisonReceipt const& receipt);
    static std::optional<ProjectedTranscriptComparisonReceipt> from(std::optional<ledger::TranscriptComparisonReceipt> const& receipt);

    std::string to_json() const;
    static Result<ProjectedTranscriptComparisonReceipt> from_json(std::string_view text);
    bool operator==(ProjectedTranscriptComparisonReceipt const&) const = default;
};

// One grouped occurrence of a consultation presentation; always sealed.
struct ProjectedConsultationMember {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string source_label;
    std::string seal_receipt;

    static ProjectedConsultationMember from(ledger::ConsultationPresentationMember const& member);

    std::string to_json() const;
    static Result<ProjectedConsultationMember> from_json(std::string_view text);
    bool operator==(ProjectedConsultationMember const&) const = default;
};

struct ProjectedConsultationPresentation {
    std::string receipt_id;
    std::string consultation_id;
    std::string turn_id;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::vector<ProjectedConsultationMember> members; // the presentation's order
    std::string rendered_text;

    static ProjectedConsultationPresentation from(ledger::ConsultationPresentationReceipt const& receipt);
    // One per receipt, in order.
    static std::vector<ProjectedConsultationPresentation> from(std::vector<ledger::ConsultationPresentationReceipt> const& receipts);

    std::string to_json() const;
    static Result<ProjectedConsultationPresentation> from_json(std::string_view text);
    bool operator==(ProjectedConsultationPresentation const&) const = default;
};

// What a document entry cites for its occurrence, copied into its acoustic receipt.
struct AcousticReceiptCitations {
    // "{word position}:{token}:{digests joined with ','}" per word of the composition.
    std::vector<std::string> word_evidence_receipts;
    std::vector<std::string> layer_decision_receipts; // oldest first
    std::optional<std::string> seal_receipt;
    std::optional<std::string> manual_edit_receipt;
    std::optional<ledger::IncrementalShapingReceipt> presentation_receipt;

    bool operator==(AcousticReceiptCitations const&) const = default;
};

// The acoustic evidence, decisions and seal behind one committed occurrence.
struct ProjectedAcousticReceipt {
    std::vector<ledger::WordFinality> word_finality; // the seal's, in its order; empty when unsealed
    std::uint16_t acoustic_serial_version { 1 };
    std::string acoustic_serial; // lower-case hex SHA-256
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint64_t duration_ms { 0 };
    double energy_integral { 0.0 };
    float mean_rms_dbfs { 0.0f };
    float peak_dbfs { 0.0f };
    std::uint64_t vad_open_sample { 0 };
    std::uint64_t vad_close_sample { 0 };
    std::string evidence_calibration_version;
    std::vector<std::string> word_evidence_receipts;
    std::vector<std::string> layer_decision_receipts;
    std::optional<std::string> seal_receipt;
    std::optional<std::string> manual_edit_receipt;
    std::optional<ProjectedPresentationReceipt> presentation_receipt;

    // The serial of the occurrence, its seal receipt when sealed, and what
    // the document entry cites. Levels are rounded to the nearest float, the
    // duration truncated to whole milliseconds (negative or NaN: 0, past the
    // u64 range: its maximum); a serial without voice-activity samples opens
    // and closes at its range.
    static ProjectedAcousticReceipt from(ledger::AcousticSerial const& serial, ledger::LedgerSealReceipt const* seal,
        AcousticReceiptCitations citations);

    std::string to_json() const;
    // A level or energy written as null (not finite) reads back as minus
    // infinity (levels) or infinity (energy), so a row the bus wrote is
    // never refused by its own readers.
    static Result<ProjectedAcousticReceipt> from_json(std::string_view text);
    bool operator==(ProjectedAcousticReceipt const&) const = default;
};

// The whole duration in milliseconds: truncated toward zero; negative or NaN
// is 0; past the u64 range the largest u64.
std::uint64_t whole_milliseconds(double duration_ms);

// The acoustic receipts of a run of rows in one list: rows in their order,
// each row's receipts in their order, every receipt copied. `receipts_of`
// gives a row's receipt list.
template<typename Rows, typename ReceiptsOf>
std::vector<ProjectedAcousticReceipt> collect_acoustic_receipts(Rows const& rows, ReceiptsOf receipts_of)
{
    std::vector<ProjectedAcousticReceipt> collected;
    for (auto const& row : rows) {
        auto const& receipts = receipts_of(row);
        collected.insert(collected.end(), receipts.begin(), receipts.end());
    }
    return collected;
}

} // namespace palavo::presentation
