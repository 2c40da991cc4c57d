// The decision trail read back: one line of a trail file in, one typed record
// out, with the word slots, slot receipts and mutation receipts the ledger
// embedded in it. Keys are matched exactly; unknown keys are dropped at every
// level; a repeated key, a missing required key, a wrong type or an unknown
// variant fails the whole line with the reader's words followed by
// " at line L column C". Any `schema` text is accepted: the caller decides.
//
//   auto record = TRY(decision_trail::read_trail_line(line));
//   if (auto const* decision = std::get_if<read_event::Decision>(&record.event)) …
//
// The reader keeps no state between lines; order and completeness are the
// caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/decision_trail/trail_records.h>

namespace palavo::decision_trail {

// A trail line longer than this is refused unread.
inline constexpr std::size_t trail_line_limit = std::size_t(16) << 20;

// The events as they read back, in the declaration order that a numeric
// `kind` indexes.
namespace read_event {
struct RecoveryRequired {
    RecoveryDiagnostic recovery;
};
struct CoverageDiagnosticsRead {
    CoverageDiagnostics diagnostics;
};
struct DecodeSkippedNoSpeech {
    OccurrenceIdentity decode;
    TrailSpeechEvidence speech;
};
struct DecodeWork {
    ObservationIdentity observation;
    OccurrenceIdentity decode;
    TrailSpeechEvidence speech;
    bool accounted { false };
};
struct OccurrenceSealed {
    OccurrenceIdentity occurrence;
    std::string receipt_id;
    std::vector<WordFinality> word_finality;
};
struct WordTrialOpened {
    WordTrial trial;
};
struct WordTrialClosed {
    WordTrialReceipt receipt;
};
struct Start {
    std::string sample_clock;
};
struct Qualification {
    AcousticEvidence evidence;
    EnergyCalibration calibration;
};
struct Decision {
    TrailDecision decision;
};
struct DecisionEffects {
    TrailDecisionEffects effects;
};
struct Checkpoint {
    std::uint64_t record_count { 0 };
};
struct SlotStart {
    TrailSlotStart operation;
};
struct SlotEnd {
    TrailSlotEnd operation;
};
struct Frontier {
    OccurrenceIdentity occurrence;
    std::string operation;
    std::vector<ObservationProducer> producers;
};
struct Projection {
    std::uint64_t revision_before { 0 };
    std::uint64_t revision_after { 0 };
    std::string action;
    std::vector<std::string> decision_receipts;
};
struct End {
    std::uint64_t dropped_records { 0 };
    bool persistence_complete { false };
    bool evidence_complete { false };
};
} // namespace read_event

using ReadTrailEvent = std::variant<read_event::RecoveryRequired, read_event::CoverageDiagnosticsRead, read_event::DecodeSkippedNoSpeech,
    read_event::DecodeWork, read_event::OccurrenceSealed, read_event::WordTrialOpened, read_event::WordTrialClosed, read_event::Start,
    read_event::Qualification, read_event::Decision, read_event::DecisionEffects, read_event::Checkpoint, read_event::SlotStart,
    read_event::SlotEnd, read_event::Frontier, read_event::Projection, read_event::End>;

// The seventeen `kind` names, in declaration order.
std::span<std::string_view const> trail_kind_names();

struct ReadTrailRecord {
    std::string schema;
    std::string session;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t observed_ns { 0 };
    ReadTrailEvent event;

    std::string_view kind() const { return trail_kind_names()[event.index()]; }
};

// One line (without its line feed). A blank line is malformed JSON.
Result<ReadTrailRecord> read_trail_line(std::string_view line);

// The slot starts whose input brought words ("words" or "split"), in file
// order: the records a word-source banner is built from.
std::vector<ReadTrailRecord const*> word_evidence_coverage(std::span<ReadTrailRecord const> records);

} // namespace palavo::decision_trail
