// Records that travel from the formatter and the Vez consultation lanes to the
// presentation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>

namespace palavo::pipeline {

// A lexicon rewrite the formatted label had to keep.
struct RetainedLexiconConstraint {
    std::string input;
    std::string canonical;

    bool operator==(RetainedLexiconConstraint const&) const = default;
};

// The live formatter's proposal of a formatted label for one occurrence.
struct OccurrenceLabelProposal {
    std::string label;          // the proposed (formatted) text
    std::string source_label;   // the committed text it formats
    std::string formatter;      // which formatter answered
    std::vector<RetainedLexiconConstraint> retained_constraints;
    std::optional<ledger::ObservationIdentity> source;
    std::optional<std::string> note;
    ledger::OccurrenceIdentity occurrence; // the exact PCM identity it answers
    std::uint64_t request { 0 };
    std::uint8_t source_kind { 0 };
    bool format_applied { false };

    bool operator==(OccurrenceLabelProposal const&) const = default;
};

// One sealed consultation group of a capture.
struct SealedConsultationInput {
    std::string session_id;
    std::vector<ledger::ConsultationPresentationMember> members;
    std::string text; // the members' texts joined with one blank
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    bool operator==(SealedConsultationInput const&) const = default;
};

// A completed Vez consultation to present.
struct CompletedConsultationPresentation {
    std::string consultation_id;
    std::string turn_id;
    SealedConsultationInput input;
    std::string rendered_text;

    bool operator==(CompletedConsultationPresentation const&) const = default;
};

} // namespace palavo::pipeline
