// The take truth card: the observer's account of one finished take, projected
// from the capture's acoustic ledger at the end of the take, written as
// pretty-printed JSON beside the take's audio and read back by the replace
// check and the command-line tools.
//
//   auto card = shared.with_lock([&](AcousticLedger& ledger) {
//       return TakeTruth::observe_ledger(ledger, "take-1", 1);
//   });
//   auto path = write_truth_sidecar("/data/sessions/take-1.wav", card);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/recovery_diagnostics.h>
#include <palavo/base/error.h>
#include <palavo/energy/speech_islands.h>
#include <palavo/pipeline_contracts/transcript.h>

namespace palavo::ledger {
class AcousticLedger;
class WordEvidenceView;
}

namespace palavo::take_truth {

using ledger::CoverageDiagnostics;
using ledger::OccurrenceIdentity;
using pipeline::TranscriptionConfidenceFlag;
using pipeline::TranscriptSegment;

// A committed word pinned to the sample clock.
struct WordPin {
    std::string word;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string pin; // producer token credited with the surface

    bool operator==(WordPin const&) const = default;
};

// An occurrence in card form: the ledger's own, its session written under the
// key "session_id". A fact that is about one occurrence holds it whole and
// writes its four keys among its own.
struct LedgerOccurrenceSpan : OccurrenceIdentity {
    using OccurrenceIdentity::OccurrenceIdentity;
    LedgerOccurrenceSpan() = default;
    explicit LedgerOccurrenceSpan(OccurrenceIdentity occurrence)
        : OccurrenceIdentity(std::move(occurrence))
    {
    }
};

struct LedgerSerialFact {
    std::uint16_t version { 0 };
    std::string digest;
    std::optional<LedgerOccurrenceSpan> occurrence;

    bool operator==(LedgerSerialFact const&) const = default;
};

struct LedgerDecisionFact {
    std::uint64_t ordinal { 0 };
    std::string receipt_id;
    std::string layer;
    std::string producer;
    std::string decision;
    LedgerOccurrenceSpan occurrence;
    std::optional<std::uint64_t> request;
    std::optional<std::uint64_t> generation;
    std::vector<LedgerSerialFact> serials;
    std::optional<std::string> refusal;
    std::optional<std::string> refusal_silence;
    std::optional<std::uint32_t> refusal_distance_ms;
    std::optional<std::uint64_t> predecessor_ordinal;
    bool clock_lie { false };

    bool operator==(LedgerDecisionFact const&) const = default;
};

struct LedgerSealFact {
    std::string scope; // "terminal" or "occurrence"
    std::string receipt_id;
    LedgerOccurrenceSpan occurrence;
    std::vector<LedgerOccurrenceSpan> sealed_occurrences;
    std::vector<LedgerSerialFact> serials;
    std::uint64_t vad_close_sample { 0 };
    std::vector<std::uint64_t> layer_trail_ordinals;

    bool operator==(LedgerSealFact const&) const = default;
};

struct LedgerCoverageFact {
    std::optional<CoverageDiagnostics> diagnostics;
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::optional<std::uint32_t> sample_rate_hz;
    std::uint64_t speech_samples { 0 };
    std::uint64_t covered_samples { 0 };
    std::optional<std::uint64_t> observed_samples;
    std::string status; // "complete", "incomplete" or "unavailable"
    std::optional<std::string> unavailable_reason;
    std::string speech_producer;
    std::string availability;
    std::uint64_t max_uncovered_samples { 0 };
    std::uint64_t incomplete_threshold_samples { 0 };
    std::vector<LedgerOccurrenceSpan> uncovered_speech;

    bool operator==(LedgerCoverageFact const&) const = default;
};

// A speech island and the committed words it holds, written as one object.
struct LedgerIslandFact {
    energy::SpeechIsland island;
    std::uint32_t words { 0 };
    std::optional<std::uint64_t> first_word_start;
    std::optional<std::uint64_t> last_word_end;

    bool operator==(LedgerIslandFact const&) const = default;
};

struct LedgerIslandsFact {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint32_t sample_rate_hz { 0 };
    std::uint64_t observed_samples { 0 };
    std::uint64_t gap_ms { 0 };
    std::optional<float> onset_threshold_dbfs;
    std::optional<float> sound_floor_dbfs;
    std::uint32_t words_outside { 0 };
    std::vector<LedgerIslandFact> islands;

    bool operator==(LedgerIslandsFact const&) const = default;
};

struct LedgerTerminalFact {
    std::string status; // "sealed", "observed_silence" or "refused"
    std::optional<std::string> reason;
    std::optional<std::string> receipt_id;
    std::optional<std::string> scope;

    bool operator==(LedgerTerminalFact const&) const = default;
};

struct LedgerShapingFact {
    std::string receipt_id;
    std::string provenance;
    LedgerOccurrenceSpan occurrence;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::optional<std::string> source_seal_receipt;
    bool sentence_break_before { false };
    std::string left_context_sha256;

    bool operator==(LedgerShapingFact const&) const = default;
};

struct LedgerManualRevisionFact {
    std::string receipt_id;
    std::string session_id;
    std::optional<std::uint64_t> capture_epoch;
    std::string provenance;
    std::uint64_t source_revision { 0 };
    std::uint64_t revision { 0 };
    std::vector<std::string> source_seal_receipts;
    std::vector<LedgerOccurrenceSpan> source_occurrences;
    std::optional<std::string> capture_receipt_id;

    bool operator==(LedgerManualRevisionFact const&) const = default;
};

struct LedgerManualEditFact {
    std::string receipt_id;
    LedgerOccurrenceSpan occurrence;
    std::string supersedes_seal;
    std::string producer;

    bool operator==(LedgerManualEditFact const&) const = default;
};

struct LedgerSummary {
    std::uint64_t occurrences { 0 };
    bool sealed { false };
    std::vector<std::string> refusals;
    std::vector<LedgerDecisionFact> decisions;
    std::vector<LedgerSealFact> seals;
    std::optional<LedgerCoverageFact> coverage;
    std::optional<LedgerIslandsFact> islands;
    std::optional<LedgerTerminalFact> terminal;
    std::vector<LedgerShapingFact> shapings;
    std::vector<LedgerManualRevisionFact> manual_revisions;
    std::vector<LedgerManualEditFact> manual_edits;

    bool operator==(LedgerSummary const&) const = default;
};

struct TakeTruth {
    std::uint8_t schema_version { 2 };
    std::string source;
    std::string engine;
    std::string mode;
    std::optional<std::string> fallback_class;
    bool fallback_used { false };
    std::optional<float> vad_speech_pct;
    std::optional<std::string> no_speech_reason;
    std::optional<float> avg_logprob;
    std::vector<TranscriptionConfidenceFlag> confidence_flags;
    std::string sparkline;
    std::optional<std::string> commit_trigger;
    std::optional<std::string> display_status;
    std::optional<std::string> engine_mode;
    std::optional<std::string> fine_sparkline;
    std::optional<std::uint16_t> fine_hop_ms;
    std::optional<std::string> energy_sparkline;
    std::optional<std::uint16_t> energy_hop_ms;
    std::vector<TranscriptSegment> segments;
    std::vector<WordPin> words;
    std::optional<LedgerSummary> ledger;
    std::optional<std::string> generated_at;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> capture_epoch;
    std::optional<std::string> ledger_evidence;

    // Everything the ledger knows about one capture. The caller holds the
    // ledger's lock; never fails, never changes the ledger.
    static TakeTruth observe_ledger(ledger::AcousticLedger const& ledger, std::string_view session_id, std::uint64_t capture_epoch);
    // The card of a take whose ledger could not be read.
    static TakeTruth unavailable_evidence(std::optional<std::string> session_id, std::optional<std::uint64_t> capture_epoch);

    bool operator==(TakeTruth const&) const = default;
};

LedgerSealFact seal_fact(ledger::LedgerSealReceipt const& receipt);
// Current UTC time, RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string generated_now();
// The same text for a given instant (nanoseconds since the Unix epoch).
std::string rfc3339_utc(std::int64_t unix_ns);

// Pretty JSON, two-space indents, no final line feed.
Result<std::string> to_pretty_json(TakeTruth const& card);
// A whole card from UTF-8 text; the error names the first problem.
Result<TakeTruth> parse_take_truth(std::string_view text);

} // namespace palavo::take_truth
